#pragma once

// Playlist generation: the request record, the candidate tracks and every prompt text
// handed to the engines.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db_state.hpp"
#include "support/json.hpp"

namespace tracklume::commands {

struct GenerateReq {
    std::string gig_type;
    std::optional<std::string> room_size;
    std::string mood;
    int64_t duration_min = 0;
    std::optional<double> bpm_min;
    std::optional<double> bpm_max;
    std::optional<std::string> energy_curve;
    std::optional<std::string> brief;
    bool avoid_recent = false;
    std::optional<std::vector<std::string>> must_include_ids;
    std::optional<std::string> model;
};
GenerateReq read_generate_req(const json::Json& v);

struct LiteTrack {
    std::string id;
    std::optional<std::string> title;
    std::optional<std::string> artist;
    std::optional<std::string> album;
    std::optional<double> bpm;
    std::optional<std::string> key;
    std::optional<std::string> genre;
    int64_t rating = 0;
    int64_t play_count = 0;
    std::optional<int64_t> length_sec;
    std::optional<double> integrated_lufs;
};
void append_lite_track(std::string& out, const LiteTrack& t);

// At most 800 candidates, best rated, most played and newest first. Takes the lock.
std::vector<LiteTrack> select_library(db::DbState& db, std::optional<double> bpm_min,
                                      std::optional<double> bpm_max);
// The 30 most-played identifiers, most played first. Takes the lock.
std::vector<std::string> recent_played(db::DbState& db);

extern const std::string_view kPlaylistSystemPrompt;

std::string track_table_md(const std::vector<LiteTrack>& tracks);
std::string library_block(const std::vector<LiteTrack>& tracks);
std::string build_user_prompt(const GenerateReq& req, const std::vector<std::string>& recent);
// The create_playlist tool: name, description and input_schema.
json::Json create_playlist_tool();

// The wording for the command-line engines.
std::string cli_system_prompt();
std::string cli_user_prompt(std::string_view user_prompt);
json::Json cli_answer_schema();

}  // namespace tracklume::commands
