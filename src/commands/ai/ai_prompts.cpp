/*
 * Prepares what the playlist engines are told: it reads the request, selects tracks from the
 * database and writes the prompts, the library table and the answer schema. The texts are written
 * first for the API, where the model answers through a tool. The command-line variants are made
 * from them by swapping two exact sentences and closing the schema, so both routes share the same
 * rules and fields.
 */
#include "commands/ai/ai_prompts.hpp"

#include <cmath>
#include <cstdio>

#include "support/json_text.hpp"
#include "support/text.hpp"

namespace tracklume::commands {

GenerateReq read_generate_req(const json::Json& v) {
    json::Record r(v, "struct GenerateReq");
    GenerateReq q;
    q.gig_type = r.req_string("gigType");
    q.room_size = r.opt_string("roomSize");
    q.mood = r.req_string("mood");
    q.duration_min = r.req_int<int64_t>("durationMin");
    q.bpm_min = r.opt_f64("bpmMin");
    q.bpm_max = r.opt_f64("bpmMax");
    q.energy_curve = r.opt_string("energyCurve");
    q.brief = r.opt_string("brief");
    // A missing flag means false. The other optional fields stay absent, so that
    // build_user_prompt() can leave their lines out.
    q.avoid_recent = r.opt_bool("avoidRecent").value_or(false);
    q.must_include_ids = r.opt_string_list("mustIncludeIds");
    q.model = r.opt_string("model");
    return q;
}

// Appends the track as one JSON object with a fixed key order. The keys are literals with their
// commas built in, and the values go through the support helpers, which have to write something
// even for an absent value or the object would be malformed.
void append_lite_track(std::string& out, const LiteTrack& t) {
    using namespace support;
    out += "{\"id\":";
    append_json_string(out, t.id);
    out += ",\"title\":";
    append_json_opt_string(out, t.title);
    out += ",\"artist\":";
    append_json_opt_string(out, t.artist);
    out += ",\"album\":";
    append_json_opt_string(out, t.album);
    out += ",\"bpm\":";
    append_json_opt_double(out, t.bpm);
    out += ",\"key\":";
    append_json_opt_string(out, t.key);
    out += ",\"genre\":";
    append_json_opt_string(out, t.genre);
    out += ",\"rating\":";
    append_json_int(out, t.rating);
    out += ",\"play_count\":";
    append_json_int(out, t.play_count);
    out += ",\"length_sec\":";
    append_json_opt_int(out, t.length_sec);
    out += ",\"integrated_lufs\":";
    append_json_opt_double(out, t.integrated_lufs);
    out += '}';
}

std::vector<LiteTrack> select_library(db::DbState& db, std::optional<double> bpm_min,
                                      std::optional<double> bpm_max) {
    // Each condition lets unknown values through: with bounds of 120 and 128, a track at 124 and
    // one without a BPM are both selected, while one at 130 is not. Tracks known to be shorter
    // than a minute are left out.
    std::string where = "title IS NOT NULL";
    if (bpm_min) {
        where += " AND (bpm >= ? OR bpm IS NULL)";
    }
    if (bpm_max) {
        where += " AND (bpm <= ? OR bpm IS NULL)";
    }
    where += " AND (length_sec IS NULL OR length_sec >= 60)";
    // The sort runs before the limit, so in a large library the lowest-rated and least-played
    // tracks are the ones cut. The bounds are bound as parameters and do not enter the text.
    const std::string sql =
        "SELECT id, title, artist, album, bpm, key, genre, rating, play_count, length_sec, "
        "integrated_lufs FROM tracks WHERE " +
        where + " ORDER BY rating DESC, play_count DESC, date_added DESC LIMIT 800";
    std::vector<LiteTrack> out;
    auto guard = db.lock();
    db::Statement st = guard.conn().prepare(sql);
    // Numbers the placeholders that are really in the text, in the order they were added. With
    // just an upper bound, that bound is parameter 1, not 2.
    int idx = 1;
    if (bpm_min) {
        st.bind(idx++, *bpm_min);
    }
    if (bpm_max) {
        st.bind(idx++, *bpm_max);
    }
    while (st.step()) {
        LiteTrack t;
        t.id = st.text(0);
        t.title = st.text_opt(1);
        t.artist = st.text_opt(2);
        t.album = st.text_opt(3);
        t.bpm = st.f64_opt(4);
        t.key = st.text_opt(5);
        t.genre = st.text_opt(6);
        // A missing rating or play count becomes 0, while BPM, length and loudness stay absent and
        // leave an empty cell in the table.
        t.rating = st.i64_opt(7).value_or(0);
        t.play_count = st.i64_opt(8).value_or(0);
        t.length_sec = st.i64_opt(9);
        t.integrated_lufs = st.f64_opt(10);
        out.push_back(std::move(t));
    }
    return out;
}

// Returns up to 30 track ids, ordered by play count with the highest first.
std::vector<std::string> recent_played(db::DbState& db) {
    std::vector<std::string> out;
    auto guard = db.lock();
    db::Statement st = guard.conn().prepare(
        "SELECT id FROM tracks WHERE play_count > 0 ORDER BY play_count DESC LIMIT 30");
    while (st.step()) {
        out.push_back(st.text(0));
    }
    return out;
}

// The last sentence must match kToolOutputLine byte for byte, or cli_system_prompt() finds nothing
// to replace. The literal is split after some escapes because a hex escape takes in all hex digits
// that follow: without the break, the "E" of "Em" would become part of the escape before it.
const std::string_view kPlaylistSystemPrompt =
    "You are an expert DJ assistant. You build playlists from a DJ's own library for a "
    "specific gig and mood.\n"
    "\n"
    "Selection rules:\n"
    "- Use ONLY track ids that appear in the provided library table.\n"
    "- Order matters: arrange tracks for a coherent energy and harmonic arc.\n"
    "- Prefer harmonic compatibility: adjacent tracks should share key or be within \xC2\xB1"
    "1 on the Camelot wheel (so e.g. Am\xE2\x86\x94"
    "Em\xE2\x86\x94"
    "Dm).\n"
    "- Respect the requested BPM range; smooth BPM transitions (avoid jumps >6 BPM unless "
    "intentional).\n"
    "- Target the total duration (in minutes) closely. Each track's \"dur\" is in seconds.\n"
    "- Higher-rated and previously-played-often tracks are generally safer choices; but "
    "include some lower-played gems to keep sets fresh.\n"
    "- Avoid playing more than one track per artist back-to-back.\n"
    "- For warmups/openers: start lower energy, build gradually. For peak time: keep energy "
    "high. For closers: come down.\n"
    "\n"
    "Output format: call the create_playlist tool exactly once with your selection.";

namespace {

constexpr std::string_view kToolOutputLine =
    "Output format: call the create_playlist tool exactly once with your selection.";
constexpr std::string_view kCliOutputLine =
    "Output format: respond with a JSON object {name, track_ids, reasoning} matching the "
    "given schema.";
constexpr std::string_view kToolReturnLine = "Return ONLY the create_playlist tool call.";
constexpr std::string_view kCliReturnLine = "Return ONLY the JSON object.";

// A real rounded to a whole number, ties to even, without a decimal point.
void append_whole(std::string& out, double v) {
    // Large enough for any double: the greatest has 309 digits before the point. As for ties,
    // 126.5 gives "126" and 127.5 gives "128".
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.0f", v);
    out += buf;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    // The search goes on behind the inserted text, so a replacement that contains the searched
    // text is not replaced again. The searched text must not be empty, since an empty one matches
    // everywhere and the loop would not end.
    for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
        s.replace(pos, from.size(), to);
    }
    return s;
}

// Shared by the API tool and the command-line answer, so a field changed here changes for both.
json::Json input_schema() {
    json::Json props = json::Json::object();
    props["name"] = {{"type", "string"},
                     {"description", "Short suggested playlist name (3-6 words)."}};
    props["track_ids"] = {
        {"type", "array"},
        {"items", json::Json::object({{"type", "string"}})},
        {"description", "Ordered list of track ids from the library, in play order."}};
    props["reasoning"] = {
        {"type", "string"},
        {"description",
         "1-3 paragraphs explaining the energy arc, harmonic flow, and key choices."}};
    json::Json schema = json::Json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(props);
    schema["required"] = json::Json::array({"name", "track_ids", "reasoning"});
    return schema;
}

}  // namespace

std::string track_table_md(const std::vector<LiteTrack>& tracks) {
    std::string out;
    // An estimate that saves reallocations; longer rows still fit because the string grows.
    out.reserve(160 + tracks.size() * 80);
    out += "| id | title | artist | bpm | key | genre | rating | plays | dur | lufs |\n";
    out += "|---|---|---|---|---|---|---|---|---|---|\n";
    for (const LiteTrack& t : tracks) {
        out += t.id;
        out += " | ";
        // Long texts are cut to keep the prompt small: 60 characters for a title, 40 for an
        // artist, 24 for a genre. An absent value leaves its cell empty, but the separators are
        // still written, so the later columns stay in place.
        out += support::first_chars(t.title.value_or(""), 60);
        out += " | ";
        if (t.artist) {
            out += support::first_chars(*t.artist, 40);
        }
        out += " | ";
        if (t.bpm) {
            append_whole(out, *t.bpm);
        }
        out += " | ";
        if (t.key) {
            out += *t.key;
        }
        out += " | ";
        if (t.genre) {
            out += support::first_chars(*t.genre, 24);
        }
        out += " | ";
        out += std::to_string(t.rating);
        out += " | ";
        out += std::to_string(t.play_count);
        out += " | ";
        if (t.length_sec) {
            out += std::to_string(*t.length_sec);
        }
        out += " | ";
        if (t.integrated_lufs) {
            char buf[400];
            // One decimal is kept for loudness, so -8.36 is shown as -8.4, while a BPM of 127.6 is
            // shown as 128.
            std::snprintf(buf, sizeof buf, "%.1f", *t.integrated_lufs);
            out += buf;
        }
        out += " |\n";
    }
    return out;
}

// The text depends on nothing but the tracks and their order, so the same selection gives the same
// bytes, as a cached prompt block needs.
std::string library_block(const std::vector<LiteTrack>& tracks) {
    std::string table = track_table_md(tracks);
    std::string out = "# Available library (" + std::to_string(tracks.size()) + " tracks)\n\n";
    out += table;
    return out;
}

std::string build_user_prompt(const GenerateReq& req, const std::vector<std::string>& recent) {
    std::string out = "Gig type: " + req.gig_type + "\n";
    if (req.room_size) {
        out += "Room/crowd: " + *req.room_size + "\n";
    }
    out += "Mood: " + req.mood + "\n";
    out += "Target duration: ~" + std::to_string(req.duration_min) + " minutes\n";
    // One bound is enough for the line, and a dash stands for the open side: a minimum of 120
    // alone gives "BPM range: 120 to —". The bounds are rounded here, while select_library()
    // compares the exact values.
    if (req.bpm_min || req.bpm_max) {
        out += "BPM range: ";
        if (req.bpm_min) {
            append_whole(out, *req.bpm_min);
        } else {
            out += "\xE2\x80\x94";
        }
        out += " to ";
        if (req.bpm_max) {
            append_whole(out, *req.bpm_max);
        } else {
            out += "\xE2\x80\x94";
        }
        out += "\n";
    }
    if (req.energy_curve) {
        out += "Energy curve: " + *req.energy_curve + "\n";
    }
    if (req.brief) {
        out += "Extra notes: " + *req.brief + "\n";
    }
    auto join = [](const std::vector<std::string>& ids, size_t max) {
        std::string s;
        // Stops at the shorter of the list and the cap. The required ids pass their own count as
        // the cap, so none is dropped, while the ids to avoid end after 50.
        for (size_t i = 0; i < ids.size() && i < max; ++i) {
            if (i > 0) {
                s += ", ";
            }
            s += ids[i];
        }
        return s;
    };
    if (req.must_include_ids && !req.must_include_ids->empty()) {
        out += "MUST INCLUDE these track ids (work them in): " +
               join(*req.must_include_ids, req.must_include_ids->size()) + "\n";
    }
    if (req.avoid_recent && !recent.empty()) {
        out += "Try to avoid these recently-played track ids: " + join(recent, 50) + "\n";
    }
    out += "\n";
    // Written from the same constant that cli_user_prompt() searches for, so the two cannot drift
    // apart.
    out += kToolReturnLine;
    return out;
}

json::Json create_playlist_tool() {
    json::Json tool = json::Json::object();
    tool["name"] = "create_playlist";
    tool["description"] = "Submit the final ordered playlist for the requested set.";
    tool["input_schema"] = input_schema();
    return tool;
}

std::string cli_system_prompt() {
    // Changes just the output instruction; the selection rules stay the same for both routes.
    return replace_all(std::string(kPlaylistSystemPrompt), kToolOutputLine, kCliOutputLine);
}

std::string cli_user_prompt(std::string_view user_prompt) {
    return replace_all(std::string(user_prompt), kToolReturnLine, kCliReturnLine);
}

json::Json cli_answer_schema() {
    json::Json schema = input_schema();
    // Forbids fields beyond the three declared ones. It is set on this copy, so the tool's schema
    // stays without it.
    schema["additionalProperties"] = false;
    return schema;
}

}  // namespace tracklume::commands
