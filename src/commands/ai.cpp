/*
 * Fetches the req argument before handing the command name to not_available.
 */
#include "commands/commands.hpp"

namespace tracklume::commands {

std::string generate_playlist(App&, const Args& args) {
    args.value("req");
    not_available("generate_playlist");
}

}  // namespace tracklume::commands
