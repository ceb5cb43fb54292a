// Swap plans: every discarded copy of a duplicate replaced by its cluster's keeper in the
// imported playlists, previewed as counts or exported through the XML writer together
// with a trash playlist of the discarded copies.

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "commands/commands.hpp"
#include "commands/library/export_common.hpp"
#include "db/db_state.hpp"
#include "support/json_text.hpp"
#include "support/text_hash.hpp"

namespace tracklume::commands {

namespace {

// Each losing track and the effective keeper that replaces it.
using LoserMap = support::TextMap<std::string>;

// The losers of every cluster that takes part. A cluster whose effective keeper is not one
// of its members, or has no track (the import pruned it), has no losers, as one with no
// keeper has none: mapping its copies to a track that is gone would trash every copy and
// drop their playlist entries. Picking a keeper among its members brings it back.
LoserMap loser_to_keeper(db::DbState& db) {
    auto guard = db.lock();
    db::Statement st = guard->prepare(
        "SELECT m.track_id, COALESCE(c.user_keep_track_id, c.keep_track_id) AS effective_keeper "
        "FROM duplicate_members m JOIN duplicate_clusters c ON c.cluster_id = m.cluster_id WHERE "
        "COALESCE(c.ignored, 0) = 0 AND m.track_id <> COALESCE(c.user_keep_track_id, "
        "c.keep_track_id) AND EXISTS (SELECT 1 FROM duplicate_members k JOIN tracks t ON t.id = "
        "k.track_id WHERE k.cluster_id = c.cluster_id AND k.track_id = "
        "COALESCE(c.user_keep_track_id, c.keep_track_id))");
    LoserMap map;
    while (st.step()) {
        // A track that loses in several clusters keeps the keeper of the row read last.
        map.insert_or_assign(st.text(0), st.text(1));
    }
    return map;
}

constexpr const char* kPlaylistsSql =
    "SELECT id, name, track_ids FROM playlists WHERE is_folder = 0";

// Calls `each(id, name, entries)` for every playlist that holds a losing track, `entries`
// its track list as stored. A list that does not parse is read as empty and so leaves the
// plan alone.
template <typename F>
void for_each_affected_playlist(const db::Connection& conn, const LoserMap& losers, F&& each) {
    db::Statement st = conn.prepare(kPlaylistsSql);
    std::vector<std::string_view> entries;
    std::vector<std::string> storage;
    while (st.step()) {
        const std::string_view id = st.text_view(0);
        const std::string_view name = st.text_view(1);
        support::read_json_string_array(st.text_view(2), entries, storage);
        const bool any = std::any_of(entries.begin(), entries.end(), [&](std::string_view e) {
            return losers.find(e) != losers.end();
        });
        if (any) {
            each(id, name, entries);
        }
    }
}

struct PreviewItem {
    std::string playlist_id;
    std::string playlist_name;
    uint64_t original_count;
    uint64_t swapped_count;
};

struct AffectedPlaylist {
    std::string id;
    std::string name;
    std::vector<std::string> track_ids;
};

}  // namespace

std::string preview_swap_plan(App& app, const Args&) {
    const LoserMap losers = loser_to_keeper(*app.db);
    std::vector<PreviewItem> items;
    uint64_t total_swaps = 0;
    if (!losers.empty()) {
        auto guard = app.db->lock();
        for_each_affected_playlist(
            guard.conn(), losers,
            [&](std::string_view id, std::string_view name,
                const std::vector<std::string_view>& entries) {
                const auto swapped = static_cast<uint64_t>(std::count_if(
                    entries.begin(), entries.end(),
                    [&](std::string_view e) { return losers.find(e) != losers.end(); }));
                items.push_back({std::string(id), std::string(name), entries.size(), swapped});
                total_swaps += swapped;
            });
        std::stable_sort(items.begin(), items.end(),
                         [](const PreviewItem& a, const PreviewItem& b) {
                             return a.swapped_count > b.swapped_count;
                         });
    }

    std::string out = "{\"items\":[";
    for (size_t i = 0; i < items.size(); ++i) {
        out += i == 0 ? "{" : ",{";
        out += "\"playlist_id\":";
        support::append_json_string(out, items[i].playlist_id);
        out += ",\"playlist_name\":";
        support::append_json_string(out, items[i].playlist_name);
        out += ",\"original_count\":";
        support::append_json_uint(out, items[i].original_count);
        out += ",\"swapped_count\":";
        support::append_json_uint(out, items[i].swapped_count);
        out += '}';
    }
    out += "],\"total_swaps\":";
    support::append_json_uint(out, total_swaps);
    out += ",\"trash_count\":";
    support::append_json_uint(out, losers.size());
    out += '}';
    return out;
}

std::string export_swap_plan(App& app, const Args&) {
    const LoserMap losers = loser_to_keeper(*app.db);
    if (losers.empty()) {
        throw AppError::other("No duplicate-losers to act on. Run the duplicate scan first.");
    }
    std::vector<std::string> loser_list;
    loser_list.reserve(losers.size());
    for (const auto& [loser, keeper] : losers) {
        loser_list.push_back(loser);
    }
    std::sort(loser_list.begin(), loser_list.end());

    std::vector<AffectedPlaylist> affected;
    std::vector<ExportTrack> tracks;
    {
        auto guard = app.db->lock();
        for_each_affected_playlist(
            guard.conn(), losers,
            [&](std::string_view id, std::string_view name,
                const std::vector<std::string_view>& entries) {
                AffectedPlaylist p{std::string(id), std::string(name), {}};
                p.track_ids.reserve(entries.size());
                for (std::string_view e : entries) {
                    auto it = losers.find(e);
                    p.track_ids.emplace_back(it != losers.end() ? std::string_view(it->second) : e);
                }
                affected.push_back(std::move(p));
            });

        std::unordered_set<std::string_view> seen;
        std::vector<std::string> ids;
        auto add = [&](const std::string& id) {
            if (seen.insert(id).second) {
                ids.push_back(id);
            }
        };
        for (const auto& p : affected) {
            for (const auto& id : p.track_ids) {
                add(id);
            }
        }
        for (const auto& id : loser_list) {
            add(id);
        }
        tracks = load_export_tracks(guard.conn(), ids);
    }

    const std::filesystem::path out_path = exports_dir() / ("swap-plan-" + export_stamp() + ".xml");

    std::unordered_set<std::string_view> keepers;
    for (const auto& [loser, keeper] : losers) {
        keepers.insert(keeper);
    }
    uint64_t total_swaps = 0;
    std::vector<XmlWriterPlaylist> playlists;
    playlists.reserve(affected.size() + 1);
    for (auto& p : affected) {
        total_swaps += static_cast<uint64_t>(
            std::count_if(p.track_ids.begin(), p.track_ids.end(),
                          [&](const std::string& e) { return keepers.count(e) != 0; }));
        playlists.push_back({std::move(p.name), std::move(p.track_ids)});
    }
    const uint64_t trash_count = loser_list.size();
    playlists.push_back(
        {"tracklume-trash \xE2\x80\x94 " + std::to_string(trash_count) + " duplicates to delete",
         std::move(loser_list)});
    const uint64_t playlists_written = playlists.size();

    XmlWriterRequest request{out_path, "tracklume swap plan", std::move(tracks),
                             std::move(playlists)};
    const XmlWriterReply reply = run_xml_writer(request);

    std::string out = "{\"out_path\":";
    support::append_json_string(out, reply.out_path);
    out += ",\"playlists_written\":";
    support::append_json_uint(out, playlists_written);
    out += ",\"total_swaps\":";
    support::append_json_uint(out, total_swaps);
    out += ",\"trash_count\":";
    support::append_json_uint(out, trash_count);
    out += '}';
    return out;
}

}  // namespace tracklume::commands
