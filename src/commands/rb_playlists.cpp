#include "commands/commands.hpp"

namespace tracklume::commands {

std::string list_rekordbox_playlists(App&, const Args& args) {
    (void)args;
    not_available("list_rekordbox_playlists");
}

std::string affected_playlists(App&, const Args& args) {
    args.text_list("trackIds");
    not_available("affected_playlists");
}

}  // namespace tracklume::commands
