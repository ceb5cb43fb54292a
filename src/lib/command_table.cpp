#include "commands/commands.hpp"
#include "lib/dispatch.hpp"

namespace tracklume::lib {

const std::vector<Command>& command_table() {
    namespace c = commands;
    static const std::vector<Command> table = {
        {"sync_rekordbox", c::sync_rekordbox},
        {"get_tracks", c::get_tracks},
        {"get_stats", c::get_stats},
        {"list_rekordbox_playlists", c::list_rekordbox_playlists},
        {"affected_playlists", c::affected_playlists},
        {"rekordbox_status", c::rekordbox_status},
        {"reveal_in_finder", c::reveal_in_finder},
        {"backup_rekordbox", c::backup_rekordbox},
        {"list_backups", c::list_backups},
        {"export_tracks_as_playlist", c::export_tracks_as_playlist},
        {"analyze_tracks", c::analyze_tracks},
        {"run_duplicates", c::run_duplicates},
        {"get_duplicates", c::get_duplicates},
        {"set_cluster_keeper", c::set_cluster_keeper},
        {"clear_cluster_keeper", c::clear_cluster_keeper},
        {"set_cluster_ignored", c::set_cluster_ignored},
        {"preview_swap_plan", c::preview_swap_plan},
        {"export_swap_plan", c::export_swap_plan},
        {"generate_playlist", c::generate_playlist},
        {"list_playlists", c::list_playlists},
        {"export_playlist", c::export_playlist},
        {"get_settings", c::get_settings},
        {"set_ai_provider", c::set_ai_provider},
        {"set_anthropic_key", c::set_anthropic_key},
        {"open_ai_chat", c::open_ai_chat},
        {"cancel_ai", c::cancel_ai},
        {"cancel_duplicates", c::cancel_duplicates},
        {"cancel_analyze", c::cancel_analyze},
    };
    return table;
}

}  // namespace tracklume::lib
