/*
 * Fetches the query argument, then ends get_tracks in not_available.
 */
#include "commands/commands.hpp"

namespace tracklume::commands {

std::string get_tracks(App&, const Args& args) {
    args.value("query");
    not_available("get_tracks");
}

}  // namespace tracklume::commands
