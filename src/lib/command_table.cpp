/*
 * Ties the command names a caller may use to their handlers and to the lane their tasks wait in.
 * The dispatcher indexes this table by name and hands the entry's lane to the task runtime, which
 * applies its limits by lane. An entry that names no lane runs as Lane::Long.
 */
#include "commands/commands.hpp"
#include "lib/dispatch.hpp"

namespace tracklume::lib {

const std::vector<Command>& command_table() {
    namespace c = commands;
    // Built once, on the first call. The dispatcher keeps pointers to these entries and views of
    // their names, so the vector must not change afterwards. Names must be unique, since a later
    // duplicate would replace the earlier one in that index. A handler that may block belongs in
    // the Long lane: marked Quick, it would escape the limit on long tasks and could hold the
    // slots quick commands need.
    static const std::vector<Command> table = {
        {"sync_rekordbox", c::sync_rekordbox},
        {"get_tracks", c::get_tracks, Lane::Quick},
        {"get_stats", c::get_stats, Lane::Quick},
        {"list_rekordbox_playlists", c::list_rekordbox_playlists, Lane::Quick},
        {"affected_playlists", c::affected_playlists, Lane::Quick},
        {"rekordbox_status", c::rekordbox_status},
        {"reveal_in_finder", c::reveal_in_finder},
        {"backup_rekordbox", c::backup_rekordbox},
        {"list_backups", c::list_backups, Lane::Quick},
        {"export_tracks_as_playlist", c::export_tracks_as_playlist},
        {"analyze_tracks", c::analyze_tracks},
        {"run_duplicates", c::run_duplicates},
        {"get_duplicates", c::get_duplicates, Lane::Quick},
        {"set_cluster_keeper", c::set_cluster_keeper, Lane::Quick},
        {"clear_cluster_keeper", c::clear_cluster_keeper, Lane::Quick},
        {"set_cluster_ignored", c::set_cluster_ignored, Lane::Quick},
        {"preview_swap_plan", c::preview_swap_plan, Lane::Quick},
        {"export_swap_plan", c::export_swap_plan},
        {"generate_playlist", c::generate_playlist},
        {"list_playlists", c::list_playlists, Lane::Quick},
        {"export_playlist", c::export_playlist},
        {"get_settings", c::get_settings},
        {"set_ai_provider", c::set_ai_provider, Lane::Quick},
        {"set_anthropic_key", c::set_anthropic_key},
        {"open_ai_chat", c::open_ai_chat},
        {"cancel_ai", c::cancel_ai, Lane::Cancel},
        {"cancel_duplicates", c::cancel_duplicates, Lane::Cancel},
        {"cancel_analyze", c::cancel_analyze, Lane::Cancel},
    };
    return table;
}

}  // namespace tracklume::lib
