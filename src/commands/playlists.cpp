/*
 * Answers the playlist list and export commands with not_available; export reads its id argument
 * first.
 */
#include "commands/commands.hpp"

namespace tracklume::commands {

std::string list_playlists(App&, const Args& args) {
    (void)args;
    not_available("list_playlists");
}

std::string export_playlist(App&, const Args& args) {
    args.text("id");
    not_available("export_playlist");
}

}  // namespace tracklume::commands
