/*
 * Each command here passes control to not_available under its own name, without touching App; the
 * arguments a command does read are read first, so an error in reading them comes before that
 * call.
 */
#include "commands/commands.hpp"

namespace tracklume::commands {

std::string run_duplicates(App&, const Args& args) {
    args.value("req");
    not_available("run_duplicates");
}

std::string get_duplicates(App&, const Args& args) {
    (void)args;
    not_available("get_duplicates");
}

std::string set_cluster_keeper(App&, const Args& args) {
    args.text("clusterId");
    args.text("trackId");
    not_available("set_cluster_keeper");
}

std::string clear_cluster_keeper(App&, const Args& args) {
    args.text("clusterId");
    not_available("clear_cluster_keeper");
}

std::string set_cluster_ignored(App&, const Args& args) {
    args.text("clusterId");
    args.boolean("ignored");
    not_available("set_cluster_ignored");
}

}  // namespace tracklume::commands
