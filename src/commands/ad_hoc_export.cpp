/*
 * Reads the name and track id arguments, discards them and calls not_available().
 */
#include "commands/commands.hpp"

namespace tracklume::commands {

std::string export_tracks_as_playlist(App&, const Args& args) {
    args.text("name");
    args.text_list("trackIds");
    not_available("export_tracks_as_playlist");
}

}  // namespace tracklume::commands
