/*
 * Reads the request argument, then ends in not_available, which never returns.
 */
#include "commands/commands.hpp"

namespace tracklume::commands {

std::string analyze_tracks(App&, const Args& args) {
    args.value("req");
    not_available("analyze_tracks");
}

}  // namespace tracklume::commands
