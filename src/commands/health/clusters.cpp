// The stored duplicate clusters: the listing with the effective keepers, the user's keeper
// choice and the ignore mark.

#include <optional>
#include <string>

#include "commands/commands.hpp"
#include "db/db_state.hpp"
#include "support/json_text.hpp"

namespace tracklume::commands {

namespace {

// The members of one cluster, `is_keeper` set for the effective keeper alone.
void append_members(std::string& out, db::Statement& st, std::string_view cluster_id,
                    std::string_view keeper) {
    // The statement still stands at the end of the previous cluster's rows; it must be reset
    // before the next id can be bound.
    st.reset();
    st.bind(1, cluster_id);
    out += '[';
    bool first = true;
    while (st.step()) {
        out += first ? "{" : ",{";
        first = false;
        // This is a view of the current row, not a copy, so it must be used up before the next
        // step replaces the row.
        const std::string_view track_id = st.text_view(1);
        // Read before anything is written so that a NULL fails the listing.
        const double similarity = st.f64(2);
        (void)st.i64(3);
        out += "\"cluster_id\":";
        support::append_json_string(out, st.text_view(0));
        out += ",\"track_id\":";
        support::append_json_string(out, track_id);
        out += ",\"similarity\":";
        support::append_json_double(out, similarity);
        out += ",\"is_keeper\":";
        out += track_id == keeper ? '1' : '0';
        out += ",\"reason\":";
        support::append_json_string(out, st.text_view(4));
        out += ",\"title\":";
        // From here on the columns come from the LEFT JOIN on tracks. A member whose track row is
        // gone is still listed, with null for each of these values.
        support::append_json_opt_string(out, st.text_opt(5));
        out += ",\"artist\":";
        support::append_json_opt_string(out, st.text_opt(6));
        out += ",\"bpm\":";
        support::append_json_opt_double(out, st.f64_opt(7));
        out += ",\"key\":";
        support::append_json_opt_string(out, st.text_opt(8));
        out += ",\"length_sec\":";
        support::append_json_opt_int(out, st.i64_opt(9));
        out += ",\"bitrate_kbps\":";
        support::append_json_opt_int(out, st.i64_opt(10));
        out += ",\"actual_bitrate_kbps\":";
        support::append_json_opt_int(out, st.i64_opt(11));
        out += ",\"analyzed_at\":";
        support::append_json_opt_string(out, st.text_opt(12));
        out += ",\"filesize_bytes\":";
        support::append_json_opt_int(out, st.i64_opt(13));
        out += ",\"path\":";
        support::append_json_opt_string(out, st.text_opt(14));
        out += '}';
    }
    out += ']';
}

}  // namespace

// Builds the whole listing under one lock, so clusters and members come from the same state and no
// scan can replace them half-way. Both statements are declared after the guard and are therefore
// finalized before it lets go. An empty table gives {"clusters":[]}.
std::string get_duplicates(App& app, const Args&) {
    auto guard = app.db->lock();
    const db::Connection& conn = guard.conn();
    // Clusters that are not ignored come first, and within each group the highest confidence
    // leads. SQLite sorts NULL before 0, which fits the reading of a NULL mark as 0 below.
    db::Statement clusters = conn.prepare(
        "SELECT cluster_id, confidence, method, keep_track_id, user_keep_track_id, ignored FROM "
        "duplicate_clusters ORDER BY ignored ASC, confidence DESC");
    // One members statement, bound afresh for every cluster.
    db::Statement members = conn.prepare(
        "SELECT m.cluster_id, m.track_id, m.similarity, m.is_keeper, m.reason, t.title, "
        "t.artist, t.bpm, t.key, t.length_sec, t.bitrate_kbps, t.actual_bitrate_kbps, "
        "t.analyzed_at, t.filesize_bytes, t.path FROM duplicate_members m LEFT JOIN tracks t ON "
        "t.id = m.track_id WHERE m.cluster_id = ?1");

    std::string out = "{\"clusters\":[";
    bool first = true;
    while (clusters.step()) {
        const std::string cluster_id = clusters.text(0);
        const double confidence = clusters.f64(1);
        const std::string method = clusters.text(2);
        const std::string auto_keeper = clusters.text(3);
        const std::optional<std::string> user_keeper = clusters.text_opt(4);
        const int64_t ignored = clusters.i64_opt(5).value_or(0);
        // The user's choice wins over the scan's. With auto keeper "a" and user keeper "b",
        // keep_track_id is "b", auto_keep_track_id stays "a", and only member "b" gets is_keeper
        // 1.
        const std::string& keeper = user_keeper ? *user_keeper : auto_keeper;

        out += first ? "{" : ",{";
        first = false;
        out += "\"cluster_id\":";
        support::append_json_string(out, cluster_id);
        out += ",\"confidence\":";
        support::append_json_double(out, confidence);
        out += ",\"method\":";
        support::append_json_string(out, method);
        out += ",\"keep_track_id\":";
        support::append_json_string(out, keeper);
        out += ",\"auto_keep_track_id\":";
        support::append_json_string(out, auto_keeper);
        out += ",\"user_keep_track_id\":";
        support::append_json_opt_string(out, user_keeper);
        out += ",\"ignored\":";
        support::append_json_int(out, ignored);
        out += ",\"members\":";
        // The members query runs to its end while the clusters query is still open; SQLite lets
        // two statements on one connection be stepped side by side.
        append_members(out, members, cluster_id, keeper);
        out += '}';
    }
    out += "]}";
    return out;
}

// Stores the user's keeper after checking that the track belongs to the cluster. The check and the
// update share one lock, so a scan cannot replace the members between them.
std::string set_cluster_keeper(App& app, const Args& args) {
    const std::string cluster_id = args.text("clusterId");
    const std::string track_id = args.text("trackId");
    auto guard = app.db->lock();
    db::Statement count = guard->prepare(
        "SELECT COUNT(*) FROM duplicate_members WHERE cluster_id = ?1 AND track_id = ?2");
    count.bind(1, cluster_id).bind(2, track_id);
    // COUNT(*) gives one row even when nothing matches, so the zero is what tells that the pair
    // does not exist.
    if (!count.step() || count.i64(0) == 0) {
        throw AppError::other("track is not a member of that cluster");
    }
    // The choice goes into its own column and leaves keep_track_id alone, which is what lets
    // clear_cluster_keeper return to the scan's keeper. It lasts until the next stored scan, which
    // deletes the cluster rows.
    db::Statement update = guard->prepare(
        "UPDATE duplicate_clusters SET user_keep_track_id = ?1 WHERE cluster_id = ?2");
    update.bind(1, track_id).bind(2, cluster_id);
    update.run();
    return lib::null_result();
}

// With the column NULL again, get_duplicates falls back to keep_track_id. An id that matches no
// cluster updates no row, and this method does not check for that.
std::string clear_cluster_keeper(App& app, const Args& args) {
    const std::string cluster_id = args.text("clusterId");
    auto guard = app.db->lock();
    db::Statement update = guard->prepare(
        "UPDATE duplicate_clusters SET user_keep_track_id = NULL WHERE cluster_id = ?1");
    update.bind(1, cluster_id);
    update.run();
    return lib::null_result();
}

// Marks or unmarks a cluster. The mark moves the cluster to the end of the listing and is reported
// there, but does not remove it. Like the keeper choice, it goes away with the row when a scan is
// stored.
std::string set_cluster_ignored(App& app, const Args& args) {
    const std::string cluster_id = args.text("clusterId");
    const bool ignored = args.boolean("ignored");
    auto guard = app.db->lock();
    db::Statement update =
        guard->prepare("UPDATE duplicate_clusters SET ignored = ?1 WHERE cluster_id = ?2");
    // The mark is stored as the integer 1 or 0, the form in which get_duplicates reads it back.
    update.bind(1, static_cast<int64_t>(ignored ? 1 : 0)).bind(2, cluster_id);
    update.run();
    return lib::null_result();
}

}  // namespace tracklume::commands
