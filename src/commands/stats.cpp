/*
 * Answers get_stats with not_available, without reading an argument.
 */
#include "commands/commands.hpp"

namespace tracklume::commands {

std::string get_stats(App&, const Args& args) {
    (void)args;
    not_available("get_stats");
}

}  // namespace tracklume::commands
