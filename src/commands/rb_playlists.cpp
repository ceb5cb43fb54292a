/*
 * Answers two questions from the playlists table: how many problem tracks each playlist holds, and
 * which playlists contain given tracks. list_rekordbox_playlists first builds a map of flag counts
 * and a set of duplicate losers, then looks up each playlist entry in both, which avoids a query
 * per entry. affected_playlists checks the entries against the requested ids instead. Both copy
 * what they need into locals under the database lock and write the JSON after it is released.
 */
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "commands/commands.hpp"
#include "db/db_state.hpp"
#include "support/json_text.hpp"

namespace tracklume::commands {

namespace {

// Hash and equality that let string-keyed containers be searched with a string_view.
struct TextHash {
    using is_transparent = void;
    // A string and a string_view with the same text must hash alike, or lookups by view would
    // miss; hashing both as views ensures it.
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// A track's flag occurrences by group.
struct FlagGroups {
    int64_t low_bitrate = 0;
    int64_t clipping = 0;
    int64_t truncated = 0;
    int64_t low_loudness = 0;

    // Related words share a counter, and words outside the groups are ignored. Words are counted,
    // not tracks: a track flagged both clipping and clipping_risk adds 2 to clipping.
    void add(std::string_view word) {
        if (word == "clipping" || word == "clipping_risk") {
            ++clipping;
        } else if (word == "low_bitrate" || word == "very_low_bitrate") {
            ++low_bitrate;
        } else if (word == "truncated_3min" || word == "suspect_truncated") {
            ++truncated;
        } else if (word == "low_loudness") {
            ++low_loudness;
        }
    }
    bool any() const { return low_bitrate + clipping + truncated + low_loudness != 0; }
};

struct RbPlaylistRow {
    std::string id;
    std::string name;
    std::optional<std::string> parent_id;
    int64_t is_folder = 0;
    int64_t track_count = 0;
    int64_t duplicate_loser_count = 0;
    FlagGroups flags;
};

void append_row(std::string& out, const RbPlaylistRow& r) {
    out += "{\"id\":";
    support::append_json_string(out, r.id);
    out += ",\"name\":";
    support::append_json_string(out, r.name);
    out += ",\"parent_id\":";
    support::append_json_opt_string(out, r.parent_id);
    out += ",\"is_folder\":";
    support::append_json_int(out, r.is_folder);
    out += ",\"track_count\":";
    support::append_json_int(out, r.track_count);
    out += ",\"duplicate_loser_count\":";
    support::append_json_int(out, r.duplicate_loser_count);
    out += ",\"low_bitrate_count\":";
    support::append_json_int(out, r.flags.low_bitrate);
    out += ",\"clipping_count\":";
    support::append_json_int(out, r.flags.clipping);
    out += ",\"truncated_count\":";
    support::append_json_int(out, r.flags.truncated);
    out += ",\"low_loudness_count\":";
    support::append_json_int(out, r.flags.low_loudness);
    out += '}';
}

}  // namespace

std::string list_rekordbox_playlists(App& app, const Args&) {
    std::vector<RbPlaylistRow> rows;
    {
        auto guard = app.db->lock();
        const db::Connection& conn = guard.conn();
        std::vector<std::string_view> list;
        std::vector<std::string> storage;

        // Flags per track, kept as counts per group (all that the rows need of them).
        std::unordered_map<std::string, FlagGroups, TextHash, std::equal_to<>> flags;
        {
            db::Statement st = conn.prepare(
                "SELECT id, quality_flags FROM tracks WHERE quality_flags IS NOT NULL AND quality_flags != '[]'");
            while (st.step()) {
                std::string id = st.text(0);
                const std::string text = st.text(1);
                if (!support::read_json_string_array(text, list, storage)) continue;
                FlagGroups g;
                for (std::string_view w : list) g.add(w);
                // A track whose flags fall in no group is left out; a failed lookup later adds
                // nothing, just as zero counts would.
                if (g.any()) flags.insert_or_assign(std::move(id), g);
            }
        }

        // A track that is a keeper in one cluster but not in another is in this set too. Losing in
        // several clusters still enters it once.
        TextSet losers;
        {
            db::Statement st = conn.prepare("SELECT track_id FROM duplicate_members WHERE is_keeper = 0");
            while (st.step()) losers.insert(st.text(0));
        }

        db::Statement st = conn.prepare("SELECT id, name, parent_id, is_folder, track_ids FROM playlists ORDER BY name");
        while (st.step()) {
            RbPlaylistRow& row = rows.emplace_back();
            row.id = st.text(0);
            row.name = st.text(1);
            row.parent_id = st.text_opt(2);
            row.is_folder = st.i64(3);
            // list holds string_views, so the text is kept in a named local until the loop over
            // them ends.
            const std::string track_ids = st.text(4);
            // An unreadable list still yields a row, with zero counts. The clear matters because
            // list is shared between rows and could otherwise hold entries from an earlier one.
            if (!support::read_json_string_array(track_ids, list, storage)) list.clear();
            row.track_count = static_cast<int64_t>(list.size());
            // Entries are not deduplicated: a track listed twice adds 2 to track_count and counts
            // twice towards the problem counts as well.
            for (std::string_view entry : list) {
                if (losers.find(entry) != losers.end()) ++row.duplicate_loser_count;
                if (auto it = flags.find(entry); it != flags.end()) {
                    row.flags.low_bitrate += it->second.low_bitrate;
                    row.flags.clipping += it->second.clipping;
                    row.flags.truncated += it->second.truncated;
                    row.flags.low_loudness += it->second.low_loudness;
                }
            }
        }
    }

    std::string out = "{\"playlists\":[";
    for (size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) out += ',';
        append_row(out, rows[i]);
    }
    out += "]}";
    return out;
}

std::string affected_playlists(App& app, const Args& args) {
    const std::vector<std::string> track_ids = args.text_list("trackIds");
    // Returns before the lock is taken, since no playlist can match.
    if (track_ids.empty()) return "[]";

    struct Hit {
        std::string track_id;
        std::string playlist_id;
        std::string playlist_name;
    };
    std::vector<Hit> hits;
    {
        auto guard = app.db->lock();
        // Repeated ids in the request collapse here, so they do not repeat hits.
        const TextSet wanted(track_ids.begin(), track_ids.end());
        std::vector<std::string_view> list;
        std::vector<std::string> storage;
        db::Statement st = guard.conn().prepare("SELECT id, name, track_ids FROM playlists WHERE is_folder = 0");
        while (st.step()) {
            std::string id = st.text(0);
            std::string name = st.text(1);
            const std::string entries = st.text(2);
            if (!support::read_json_string_array(entries, list, storage)) continue;
            for (std::string_view entry : list) {
                // One hit per matching entry, so a track listed twice in a playlist gives two. The
                // entry is copied because list is refilled for the next row.
                if (wanted.find(entry) != wanted.end()) hits.push_back({std::string(entry), id, name});
            }
        }
    }

    std::string out = "[";
    for (size_t i = 0; i < hits.size(); ++i) {
        if (i > 0) out += ',';
        out += "{\"track_id\":";
        support::append_json_string(out, hits[i].track_id);
        out += ",\"playlist_id\":";
        support::append_json_string(out, hits[i].playlist_id);
        out += ",\"playlist_name\":";
        support::append_json_string(out, hits[i].playlist_name);
        out += '}';
    }
    out += ']';
    return out;
}

}  // namespace tracklume::commands
