#pragma once

// Every command handler, by family. Each reads its JSON arguments through Args in the
// order of the command table and returns its result as JSON text.

#include <string>
#include <string_view>

#include "lib/dispatch.hpp"

namespace tracklume::commands {

using lib::App;
using lib::Args;

// sync
std::string sync_rekordbox(App&, const Args&);
// tracks
std::string get_tracks(App&, const Args&);
// stats
std::string get_stats(App&, const Args&);
// rb_playlists
std::string list_rekordbox_playlists(App&, const Args&);
std::string affected_playlists(App&, const Args&);
// rekordbox_status
std::string rekordbox_status(App&, const Args&);
// reveal
std::string reveal_in_finder(App&, const Args&);
// backup
std::string backup_rekordbox(App&, const Args&);
std::string list_backups(App&, const Args&);
// ad_hoc_export
std::string export_tracks_as_playlist(App&, const Args&);
// analyze
std::string analyze_tracks(App&, const Args&);
// duplicates
std::string run_duplicates(App&, const Args&);
std::string get_duplicates(App&, const Args&);
std::string set_cluster_keeper(App&, const Args&);
std::string clear_cluster_keeper(App&, const Args&);
std::string set_cluster_ignored(App&, const Args&);
// swap_plan
std::string preview_swap_plan(App&, const Args&);
std::string export_swap_plan(App&, const Args&);
// ai
std::string generate_playlist(App&, const Args&);
std::string open_ai_chat(App&, const Args&);
// playlists
std::string list_playlists(App&, const Args&);
std::string export_playlist(App&, const Args&);
// settings
std::string get_settings(App&, const Args&);
std::string set_ai_provider(App&, const Args&);
std::string set_anthropic_key(App&, const Args&);
// cancel_cmd
std::string cancel_ai(App&, const Args&);
std::string cancel_duplicates(App&, const Args&);
std::string cancel_analyze(App&, const Args&);

// The answer of a command whose feature this build does not have yet.
[[noreturn]] void not_available(std::string_view command);

}  // namespace tracklume::commands
