// The duplicate scan's reading of duplicate_finder.py's output lines, valid UTF-8 as the job
// hands them on. Nothing escapes the reader; a final line that fits gives its clusters as
// the strict reader sees them, and storing them in a real SQLite database either replaces
// both tables with exactly those rows or fails with AppError::Db and leaves them as they were.

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "check.hpp"
#include "commands/health/dup_final.hpp"
#include "commands/health/script_job.hpp"
#include "db/sqlite.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace {

namespace json = tracklume::json;
namespace commands = tracklume::commands;
namespace db = tracklume::db;
using commands::FinderLine;
using tracklume::AppError;
using tracklume::support::is_valid_utf8;

// One in-memory database, built on the first call and shared by all later inputs. Rows from an
// earlier input are still there when the next is stored, which puts the replacing of old rows to
// the test.
const db::Connection& store() {
    static const db::Connection conn = [] {
        db::Connection c = db::Connection::open(":memory:");
        c.exec(
            "PRAGMA foreign_keys = ON;"
            "CREATE TABLE duplicate_clusters ( cluster_id TEXT PRIMARY KEY, confidence REAL, "
            "method TEXT, keep_track_id TEXT, created_at TEXT DEFAULT CURRENT_TIMESTAMP, "
            "user_keep_track_id TEXT, ignored INTEGER DEFAULT 0 );"
            "CREATE TABLE duplicate_members ( cluster_id TEXT, track_id TEXT, similarity "
            "REAL, is_keeper INTEGER, reason TEXT, PRIMARY KEY (cluster_id, track_id), "
            "FOREIGN KEY (cluster_id) REFERENCES duplicate_clusters(cluster_id) ON DELETE "
            "CASCADE );");
        return c;
    }();
    return conn;
}

// A table name cannot be a bound parameter, so it is joined into the SQL; callers pass literals.
// COUNT(*) yields a row even for an empty table.
int64_t count(const char* table) {
    db::Statement st = store().prepare(std::string("SELECT COUNT(*) FROM ") + table);
    st.step();
    return st.i64(0);
}

// Expects a line that read_final has accepted, so the at() lookups find their members. First
// compares the clusters with the JSON, then stores them and checks the row counts.
void check_final(const commands::PyFinal& f, const json::Json& line) {
    const json::Json& clusters = line.at("clusters");
    // Equal sizes are established before the loop uses one index for both lists.
    FUZZ_CHECK(clusters.is_array() && clusters.size() == f.clusters.size());
    size_t members = 0;
    for (size_t i = 0; i < f.clusters.size(); ++i) {
        const commands::PyCluster& c = f.clusters[i];
        FUZZ_CHECK(c.cluster_id == clusters[i].at("cluster_id").get<std::string>());
        FUZZ_CHECK(is_valid_utf8(c.cluster_id) && is_valid_utf8(c.method) &&
                   is_valid_utf8(c.keep_track_id));
        FUZZ_CHECK(c.members.size() == clusters[i].at("members").size());
        for (const commands::PyMember& m : c.members) {
            FUZZ_CHECK(is_valid_utf8(m.track_id) && is_valid_utf8(m.reason));
        }
        members += c.members.size();
    }
    // Taken before storing, since a failed store must leave the rows of earlier inputs in place.
    const int64_t clusters_before = count("duplicate_clusters");
    const int64_t members_before = count("duplicate_members");
    try {
        commands::store_clusters(store(), f.clusters);
    } catch (const AppError& e) {
        // Input can rightly fail here, for instance when two clusters share an id, but only as a
        // Db error and with both counts unchanged.
        FUZZ_CHECK(e.kind() == AppError::Kind::Db);
        FUZZ_CHECK(count("duplicate_clusters") == clusters_before);
        FUZZ_CHECK(count("duplicate_members") == members_before);
        return;
    }
    // The counts must equal this input's alone: with 4 clusters stored before and 2 now, the table
    // holds 2, not 6. Members are summed over the clusters, so 3 and 2 make 5 rows.
    FUZZ_CHECK(count("duplicate_clusters") == static_cast<int64_t>(f.clusters.size()));
    FUZZ_CHECK(count("duplicate_members") == static_cast<int64_t>(members));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    if (!is_valid_utf8(line)) {
        return 0;
    }
    const FinderLine got = commands::read_finder_line(line);
    const std::optional<json::Json> v = commands::parse_script_line(line);
    if (!v) {
        FUZZ_CHECK(got.kind == FinderLine::Kind::Skip);
        return 0;
    }
    const json::Json* progress = commands::member(*v, "progress");
    // Progress is tested before clusters, so a line carrying both must be read as Progress.
    if (progress != nullptr && progress->is_boolean() && progress->get<bool>()) {
        FUZZ_CHECK(got.kind == FinderLine::Kind::Progress);
        FUZZ_CHECK(got.progress.stage ==
                   commands::text_of(commands::member(*v, "stage")).value_or(""));
        FUZZ_CHECK(is_valid_utf8(got.progress.stage));
        return 0;
    }
    if (commands::member(*v, "clusters") == nullptr) {
        FUZZ_CHECK(got.kind == FinderLine::Kind::Skip);
        return 0;
    }
    FUZZ_CHECK(got.kind == FinderLine::Kind::Final);
    // read_final is called only to learn whether it throws. A line whose clusters do not fit is
    // still of kind Final, but its final must be empty; an exception other than AppError is not
    // caught and ends the run.
    bool fits = true;
    try {
        commands::read_final(*v);
    } catch (const AppError& e) {
        FUZZ_CHECK(e.kind() == AppError::Kind::Json);
        fits = false;
    }
    FUZZ_CHECK(got.final.has_value() == fits);
    if (got.final) {
        check_final(*got.final, *v);
    }
    return 0;
}
