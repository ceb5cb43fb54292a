/*
 * Answers two questions about the stored playlists as JSON text: how many flagged or duplicate
 * tracks each one holds, and which ones contain given tracks. The listing first gathers per-track
 * facts from the tracks and duplicate tables into one hash table, then looks up every playlist
 * entry in it. Both functions read under the database lock and copy what they need into owned
 * strings, so the JSON is built after the lock is released.
 */
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "commands/commands.hpp"
#include "db/db_state.hpp"
#include "support/json_text.hpp"
#include "support/text_hash.hpp"

namespace tracklume::commands {

namespace {

using support::TextSet;

// A track's flag occurrences by group.
struct FlagGroups {
    int64_t low_bitrate = 0;
    int64_t clipping = 0;
    int64_t truncated = 0;
    int64_t low_loudness = 0;

    // Counts words, not tracks: one with both "clipping" and "clipping_risk" adds 2 to clipping.
    // Words outside the four groups are ignored.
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

// What the playlist rows need to know of one track, by identifier.
struct TrackInfo {
    bool loser = false;
    FlagGroups flags;
};

// An open-addressing table from track identifier to TrackInfo. A playlist listing walks
// every entry of every playlist (200,000 for a large library), and with node-based maps
// each look-up is a few cache misses; here it is one probe into a flat array, and keys of
// up to 16 bytes (rekordbox's identifiers) sit in the slot itself.
class TrackTable {
  public:
    // Returns the entry for `key`, adding a default one if it is new. The reference is valid only
    // until the next upsert, which may reallocate values_.
    TrackInfo& upsert(std::string_view key) {
        // Keeps the table at most half full, so a probe always meets an empty slot and ends. With
        // 64 slots, the call made when 32 keys are stored grows it to 128; the first call grows it
        // from nothing.
        if ((count_ + 1) * 2 > slots_.size()) {
            grow();
        }
        const uint64_t h = hash(key);
        // The mask replaces a modulo and works only because the slot count is a power of two: with
        // 64 slots, hash 200 starts at slot 8. Collisions move on to the next slot and wrap at the
        // end.
        size_t i = h & (slots_.size() - 1);
        for (;; i = (i + 1) & (slots_.size() - 1)) {
            Slot& s = slots_[i];
            if (s.value == 0) {
                s.hash = h;
                s.len = static_cast<uint32_t>(key.size());
                if (key.size() <= sizeof s.inline_key) {
                    std::memcpy(s.inline_key, key.data(), key.size());
                } else {
                    // An offset stays right when arena_ reallocates, where a pointer would not.
                    s.off = arena_.size();
                    arena_.append(key);
                }
                values_.emplace_back();
                // Taken after the append, so the first entry gets 1 and lives at values_[0]; 0
                // stays free to mark an empty slot.
                s.value = static_cast<uint32_t>(values_.size());
                ++count_;
                return values_.back();
            }
            // Comparing hashes first avoids reading most unequal keys, but different keys can
            // share a hash, so the text decides.
            if (s.hash == h && key_of(s) == key) {
                return values_[s.value - 1];
            }
        }
    }
    // Returns null for an unknown key; a found pointer is valid until the next upsert.
    const TrackInfo* find(std::string_view key) const {
        // Before the first upsert there are no slots, and size() - 1 would wrap around and index
        // an empty vector.
        if (count_ == 0) {
            return nullptr;
        }
        const uint64_t h = hash(key);
        for (size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
            const Slot& s = slots_[i];
            if (s.value == 0) {
                return nullptr;
            }
            if (s.hash == h && key_of(s) == key) {
                return &values_[s.value - 1];
            }
        }
    }

  private:
    struct Slot {
        uint64_t hash = 0;
        char inline_key[16];
        size_t off = 0;
        uint32_t len = 0;
        uint32_t value = 0;  // index + 1 into values_; 0 marks an empty slot
    };
    static uint64_t hash(std::string_view key) { return std::hash<std::string_view>{}(key); }
    std::string_view key_of(const Slot& s) const {
        // The length alone tells where the key lives, so this limit must match the one in upsert:
        // 16 bytes sit inline, 17 go to the arena.
        return s.len <= sizeof s.inline_key ? std::string_view(s.inline_key, s.len)
                                            : std::string_view(arena_).substr(s.off, s.len);
    }
    // Doubles the slots and places each used one again from its stored hash. Keys are already
    // unique, so no texts are compared; arena_ and values_ stay put because slots refer to them by
    // offset and index.
    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
        for (const Slot& s : old) {
            if (s.value == 0) {
                continue;
            }
            size_t i = s.hash & (slots_.size() - 1);
            while (slots_[i].value != 0) {
                i = (i + 1) & (slots_.size() - 1);
            }
            slots_[i] = s;
        }
    }

    std::vector<Slot> slots_;
    std::vector<TrackInfo> values_;
    std::string arena_;
    size_t count_ = 0;
};

// Counts are per playlist entry, so a track listed twice counts twice. The texts are owned because
// rows outlive the statement and the lock.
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
        // Reused for every row. The views in `list` own no text, so each row's list is used up
        // before the next read or step.
        std::vector<std::string_view> list;
        std::vector<std::string> storage;

        // Flags per track, kept as counts per group (all that the rows need of them).
        TrackTable tracks;
        {
            db::Statement st = conn.prepare(
                "SELECT id, quality_flags FROM tracks WHERE quality_flags IS NOT NULL AND "
                "quality_flags != '[]'");
            while (st.step()) {
                const std::string_view id = st.text_view(0);
                // A track whose flags cannot be read is treated as having none.
                if (!support::read_json_string_array(st.text_view(1), list, storage)) {
                    continue;
                }
                FlagGroups g;
                for (std::string_view w : list) {
                    g.add(w);
                }
                // Tracks with no word in the four groups stay out of the table; a failed look-up
                // later means the same as zero counts.
                if (g.any()) {
                    tracks.upsert(id).flags = g;
                }
            }
        }
        // Losers: stored non-keepers of any cluster.
        {
            db::Statement st =
                conn.prepare("SELECT track_id FROM duplicate_members WHERE is_keeper = 0");
            while (st.step()) {
                // Sets only `loser`, so flags stored by the pass above survive. A track that is a
                // non-keeper in several clusters is still marked once.
                tracks.upsert(st.text_view(0)).loser = true;
            }
        }

        db::Statement st = conn.prepare(
            "SELECT id, name, parent_id, is_folder, track_ids FROM playlists ORDER BY name");
        while (st.step()) {
            RbPlaylistRow& row = rows.emplace_back();
            row.id = st.text(0);
            row.name = st.text(1);
            row.parent_id = st.text_opt(2);
            row.is_folder = st.i64(3);
            if (!support::read_json_string_array(st.text_view(4), list, storage)) {
                // An unreadable list still yields a row, with all counts zero; clearing keeps
                // leftover entries from being counted.
                list.clear();
            }
            row.track_count = static_cast<int64_t>(list.size());
            // For example, three entries in which one losing track with a single clipping flag
            // appears twice give track_count 3, duplicate_loser_count 2 and clipping 2.
            for (std::string_view entry : list) {
                const TrackInfo* info = tracks.find(entry);
                if (info == nullptr) {
                    continue;
                }
                if (info->loser) {
                    ++row.duplicate_loser_count;
                }
                row.flags.low_bitrate += info->flags.low_bitrate;
                row.flags.clipping += info->flags.clipping;
                row.flags.truncated += info->flags.truncated;
                row.flags.low_loudness += info->flags.low_loudness;
            }
        }
    }

    std::string out = "{\"playlists\":[";
    for (size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        append_row(out, rows[i]);
    }
    out += "]}";
    return out;
}

// Returns one object per matching playlist entry: a track that sits twice in a playlist is
// reported twice, while asking for the same identifier twice adds nothing. An empty request
// returns "[]" without taking the lock.
std::string affected_playlists(App& app, const Args& args) {
    const std::vector<std::string> track_ids = args.text_list("trackIds");
    if (track_ids.empty()) {
        return "[]";
    }

    struct Hit {
        std::string track_id;
        std::string playlist_id;
        std::string playlist_name;
    };
    std::vector<Hit> hits;
    {
        auto guard = app.db->lock();
        const TextSet wanted(track_ids.begin(), track_ids.end());
        std::vector<std::string_view> list;
        std::vector<std::string> storage;
        // Folders are left out. There is no ORDER BY, so the order of the hits is not guaranteed.
        db::Statement st =
            guard.conn().prepare("SELECT id, name, track_ids FROM playlists WHERE is_folder = 0");
        while (st.step()) {
            const std::string_view id = st.text_view(0);
            const std::string_view name = st.text_view(1);
            // Unlike the listing, a playlist with an unreadable list is skipped here, as it can
            // give no hits.
            if (!support::read_json_string_array(st.text_view(2), list, storage)) {
                continue;
            }
            for (std::string_view entry : list) {
                if (wanted.find(entry) != wanted.end()) {
                    // Copies are needed because the views refer to the current row and the hits
                    // are used after the statement has ended.
                    hits.push_back({std::string(entry), std::string(id), std::string(name)});
                }
            }
        }
    }

    std::string out = "[";
    for (size_t i = 0; i < hits.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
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
