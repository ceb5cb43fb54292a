/*
 * Checks sync_rekordbox, which runs rekordbox_reader.py, parses the library document it prints and
 * makes the database match it. Tests set the reader's output, run the command, and compare rows or
 * a full snapshot. An import overwrites the library columns, keeps the analysis of tracks that
 * stay, deletes rows that are no longer listed and tidies the duplicate tables, all in one
 * transaction; the time of the import is recorded after that commit. Several tests therefore
 * import a first document, to have something to lose, before the one under test.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <regex>

#include "integration/library_harness.hpp"
#include "support/process.hpp"

namespace test = tracklume::test;
namespace db = tracklume::db;
using nlohmann::json;
using test::library_doc;
using test::playlist;

namespace {

// The fraction may be absent or have 3, 6 or 9 digits, and the offset must be written +00:00; a
// trailing Z does not match.
const std::regex kUtcStamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)");

// Sets each of the 30 columns in kLibraryColumns to a value that is neither NULL nor a default, so
// a column that the import drops shows up against kFullRow.
json full_track(const std::string& id) {
    return {{"id", id},
            {"title", "T " + id},
            {"artist", "A"},
            {"album", "Al"},
            {"genre", "House"},
            {"label", "L"},
            {"remixer", "R"},
            {"composer", "C"},
            {"bpm", 124.5},
            {"key", "8A"},
            {"rating", 4},
            {"color", "Red"},
            {"color_id", 2},
            {"comment", "c"},
            {"length_sec", 300},
            {"bitrate_kbps", 320},
            {"sample_rate", 44100},
            {"bit_depth", 16},
            {"filesize_bytes", 1234},
            {"file_type", 1},
            {"filename", id + ".mp3"},
            {"path", "/m/" + id + ".mp3"},
            {"play_count", 7},
            {"date_added", "2024-05-01"},
            {"date_created", "2024-04-01"},
            {"release_year", 1999},
            {"my_tags", {"warm", "deep"}},
            {"uuid", "u-" + id},
            {"hot_cues", 3},
            {"artwork_path", "/art/" + id}};
}

// The order here is what kFullRow and the indexes in bare_row rely on; a change must be made in
// all three.
constexpr const char* kLibraryColumns =
    "id, title, artist, album, genre, label, remixer, composer, bpm, key, rating, color, color_id, "
    "comment, "
    "length_sec, bitrate_kbps, sample_rate, bit_depth, filesize_bytes, file_type, filename, path, "
    "play_count, "
    "date_added, date_created, release_year, my_tags, uuid, hot_cues, artwork_path";

// Values as rows() prints them: i: marks an integer, r: a real with six decimals, and text has no
// mark, so a rating stored as the text 4 would not equal i:4.
const std::vector<std::string> kFullRow = {"t1",         "T t1",    "A",
                                           "Al",         "House",   "L",
                                           "R",          "C",       "r:124.500000",
                                           "8A",         "i:4",     "Red",
                                           "i:2",        "c",       "i:300",
                                           "i:320",      "i:44100", "i:16",
                                           "i:1234",     "i:1",     "t1.mp3",
                                           "/m/t1.mp3",  "i:7",     "2024-05-01",
                                           "2024-04-01", "i:1999",  "[\"warm\",\"deep\"]",
                                           "u-t1",       "i:3",     "/art/t1"};

// A track with nothing but an id: rating (10) and play_count (22) become 0 and my_tags (26) an
// empty list, while the other columns stay NULL.
std::vector<std::string> bare_row(const std::string& id) {
    std::vector<std::string> r(30, "NULL");
    r[0] = id;
    r[10] = "i:0";
    r[22] = "i:0";
    r[26] = "[]";
    return r;
}

// Without a WHERE clause this marks each track now in the table, so run it after the import whose
// rows should count as analysed. It sets columns that are absent from kLibraryColumns and that an
// import must leave alone.
const char* kAnalyse =
    "UPDATE tracks SET analyzed_at='2026-01-01T00:00:00+00:00', codec='mp3', integrated_lufs=-9.5, "
    "quality_flags='[\"clipping\"]', analysis_error=NULL";

}  // namespace

class Sync : public test::LibraryTest {};

TEST_F(Sync, ImportsTracksAndPlaylistsAsPrinted) {
    // White space around the document, unknown keys, nulls and an escaped key are all fine.
    json doc = library_doc(
        {full_track("t1"), {{"id", "t2"}, {"rating", nullptr}, {"extra", {{"x", 1}}}}},
        {playlist("f1", "Folder", json::array(), true), playlist("p1", "Set", {"t2", "t1", "t2"})});
    doc["playlists"][1]["parent_id"] = "f1";
    doc["stats"] = {{"anything", {1, 2}}};
    std::string text = doc.dump();
    // Replaces the 5 characters of "bpm", quotes included, by an escaped spelling of the same key.
    // The first match lies in t1, whose expected tempo of 124.5 then shows that keys are compared
    // after decoding.
    text.replace(text.find("\"bpm\""), 5, "\"\\u0062pm\"");
    reader_prints("\n  " + text + "\n\n");

    test::RawAnswer a = call("sync_rekordbox");
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_TRUE(std::regex_match(
        a.text,
        std::regex(
            R"(\{"tracks":2,"playlists":2,"deleted_tracks":0,"deleted_playlists":0,"ms":\d+\})")))
        << a.text;

    auto tracks = rows(std::string("SELECT ") + kLibraryColumns + " FROM tracks ORDER BY id");
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0], kFullRow);
    EXPECT_EQ(tracks[1], bare_row("t2"));
    // SELECT * fixes the table's column order as well, so a new column changes these rows. p1
    // keeps its repeated t2 and the order of its entries.
    EXPECT_EQ(rows("SELECT * FROM playlists ORDER BY id"),
              (std::vector<std::vector<std::string>>{
                  {"f1", "Folder", "NULL", "i:1", "i:0", "i:1", "[]", "2024-01-01", "2024-01-02"},
                  {"p1", "Set", "f1", "i:0", "i:0", "i:1", R"(["t2","t1","t2"])", "2024-01-01",
                   "2024-01-02"}}));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM tracks WHERE analyzed_at IS NOT NULL"), "i:0");
    // The reader's standard input was closed at once, and the import time was recorded.
    EXPECT_EQ(script_stdin("rekordbox_reader.py"), "");
    std::string stamp = scalar("SELECT value FROM meta WHERE key='last_sync_at'");
    EXPECT_TRUE(std::regex_match(stamp, kUtcStamp)) << stamp;
}

// For a track that stays, library columns are replaced and analysis columns are not: t2 returns
// with an id alone, so its title and path fall to NULL, yet its analysis survives. t4 arrived
// after kAnalyse and so has none.
TEST_F(Sync, ReimportKeepsAnalysisAndForgetsTracksThatLeft) {
    reader_prints(library_doc({full_track("t1"), full_track("t2"), full_track("t3")}));
    ok("sync_rekordbox");
    sql(kAnalyse);

    // t1 moves and is renamed; t2 comes back with its identifier only; t3 leaves; t4 is new.
    json moved = full_track("t1");
    moved["path"] = "/elsewhere/t1.flac";
    moved["title"] = "Renamed";
    reader_prints(library_doc({moved, {{"id", "t2"}}, full_track("t4")}));
    json r = ok("sync_rekordbox");
    EXPECT_EQ(r["deleted_tracks"], 1);

    EXPECT_EQ(rows("SELECT id, title, path, analyzed_at, codec, integrated_lufs, quality_flags "
                   "FROM tracks ORDER BY id"),
              (std::vector<std::vector<std::string>>{
                  {"t1", "Renamed", "/elsewhere/t1.flac", "2026-01-01T00:00:00+00:00", "mp3",
                   "r:-9.500000", "[\"clipping\"]"},
                  {"t2", "NULL", "NULL", "2026-01-01T00:00:00+00:00", "mp3", "r:-9.500000",
                   "[\"clipping\"]"},
                  {"t4", "T t4", "/m/t4.mp3", "NULL", "NULL", "NULL", "NULL"}}));
    auto t2 = rows(std::string("SELECT ") + kLibraryColumns + " FROM tracks WHERE id='t2'");
    EXPECT_EQ(t2.at(0), bare_row("t2"));

    // A track that returns is a new, unanalysed row.
    reader_prints(library_doc(json::array({full_track("t3")})));
    ok("sync_rekordbox");
    EXPECT_EQ(rows("SELECT id, analyzed_at, codec, quality_flags FROM tracks"),
              (std::vector<std::vector<std::string>>{{"t3", "NULL", "NULL", "NULL"}}));
}

// The counts are entries read, not rows stored: two entries with the id t1 report 2 and leave one
// row.
TEST_F(Sync, RepeatedIdentifierKeepsTheLaterEntryAndCountsBoth) {
    json later = full_track("t1");
    later["title"] = "second";
    reader_prints(library_doc({full_track("t1"), later}, {playlist("p", "a", json::array()),
                                                          playlist("p", "b", json::array())}));
    json r = ok("sync_rekordbox");
    EXPECT_EQ(r["tracks"], 2);
    EXPECT_EQ(r["playlists"], 2);
    EXPECT_EQ(rows("SELECT id, title FROM tracks"),
              (std::vector<std::vector<std::string>>{{"t1", "second"}}));
    EXPECT_EQ(rows("SELECT id, name FROM playlists"),
              (std::vector<std::vector<std::string>>{{"p", "b"}}));
}

TEST_F(Sync, StaleRowsAreDeletedInChunksOfFiveHundred) {
    // Of t0 to t1239 the second document keeps t7 and t1000, so 1238 rows are stale and go as 500
    // + 500 + 238. Of four playlists p2 stays, which leaves 3 to delete.
    json many = json::array();
    for (int i = 0; i < 1240; ++i) {
        many.push_back({{"id", "t" + std::to_string(i)}});
    }
    json lists = json::array();
    for (int i = 0; i < 4; ++i) {
        lists.push_back(playlist("p" + std::to_string(i), "P", json::array()));
    }
    reader_prints(library_doc(many, lists));
    ok("sync_rekordbox");

    struct Trace {
        // SQLite calls the trace hook on the thread that executes the statement, so the list is
        // guarded.
        std::mutex mu;
        std::vector<std::string> deletes;
    } trace;
    // sqlite3_trace_v2 takes a plain function pointer, so the lambda captures nothing and reaches
    // its list through ctx. sqlite3_sql returns the text with its placeholders unexpanded, which
    // makes the number of question marks the size of the chunk.
    auto on_statement = [](unsigned, void* ctx, void* stmt, void*) -> int {
        auto* t = static_cast<Trace*>(ctx);
        std::string sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
        if (sql.starts_with("DELETE FROM tracks WHERE id IN (") ||
            sql.starts_with("DELETE FROM playlists WHERE id IN (")) {
            std::lock_guard lock(t->mu);
            // "DELETE FROM " is 12 characters long, so the table name runs from there to the next
            // space, giving for example tracks:500.
            t->deletes.push_back(sql.substr(12, sql.find(' ', 12) - 12) + ":" +
                                 std::to_string(std::count(sql.begin(), sql.end(), '?')));
        }
        return 0;
    };
    {
        auto g = app_.app().db->lock();
        sqlite3_trace_v2(g.conn().raw(), SQLITE_TRACE_STMT, on_statement, &trace);
    }
    reader_prints(library_doc(json::array({many[7], many[1000]}), json::array({lists[2]})));
    json r = ok("sync_rekordbox");
    {
        auto g = app_.app().db->lock();
        // The hook is removed while trace still exists; left in place, later statements on this
        // connection could write through a dangling pointer.
        sqlite3_trace_v2(g.conn().raw(), 0, nullptr, nullptr);
    }
    EXPECT_EQ(r["deleted_tracks"], 1238);
    EXPECT_EQ(r["deleted_playlists"], 3);
    EXPECT_EQ(trace.deletes,
              (std::vector<std::string>{"tracks:500", "tracks:500", "tracks:238", "playlists:3"}));
    EXPECT_EQ(rows("SELECT id FROM tracks ORDER BY id"),
              (std::vector<std::vector<std::string>>{{"t1000"}, {"t7"}}));
}

TEST_F(Sync, ExactlyTwelveHundredThirtyFourStaleTracksTakeThreeStatements) {
    json many = json::array();
    for (int i = 0; i < 1234; ++i) {
        many.push_back({{"id", "s" + std::to_string(i)}});
    }
    reader_prints(library_doc(many));
    ok("sync_rekordbox");
    std::vector<int> sizes;
    auto on_statement = [](unsigned, void* ctx, void* stmt, void*) -> int {
        std::string sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
        if (sql.starts_with("DELETE FROM tracks WHERE id IN (")) {
            static_cast<std::vector<int>*>(ctx)->push_back(
                static_cast<int>(std::count(sql.begin(), sql.end(), '?')));
        }
        return 0;
    };
    {
        auto g = app_.app().db->lock();
        sqlite3_trace_v2(g.conn().raw(), SQLITE_TRACE_STMT, on_statement, &sizes);
    }
    // An empty document makes all 1234 rows stale: 500 + 500 + 234.
    reader_prints(library_doc(json::array()));
    json r = ok("sync_rekordbox");
    {
        auto g = app_.app().db->lock();
        sqlite3_trace_v2(g.conn().raw(), 0, nullptr, nullptr);
    }
    EXPECT_EQ(r["deleted_tracks"], 1234);
    EXPECT_EQ(sizes, (std::vector<int>{500, 500, 234}));
}

TEST_F(Sync, EmptyDocumentEmptiesTheLibraryAndTheDuplicateTables) {
    reader_prints(library_doc({full_track("a"), full_track("b"), full_track("c")},
                              {playlist("p1", "x", {"a"}), playlist("p2", "y", {"b"})}));
    ok("sync_rekordbox");
    sql("INSERT INTO duplicate_clusters(cluster_id, keep_track_id) VALUES ('c1', 'a');"
        "INSERT INTO duplicate_members(cluster_id, track_id, is_keeper) VALUES "
        "('c1','a',1),('c1','b',0);");
    reader_prints(library_doc(json::array()));
    test::RawAnswer a = call("sync_rekordbox");
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_TRUE(std::regex_match(
        a.text,
        std::regex(
            R"(\{"tracks":0,"playlists":0,"deleted_tracks":3,"deleted_playlists":2,"ms":\d+\})")))
        << a.text;
    for (const char* t : {"tracks", "playlists", "duplicate_clusters", "duplicate_members"}) {
        EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM ") + t), "i:0") << t;
    }
}

TEST_F(Sync, DuplicateCleanupKeepsSurvivingClustersAndTheirKeepers) {
    json tracks = json::array();
    for (const char* id : {"a", "b", "c", "d", "e", "f"}) {
        tracks.push_back({{"id", id}});
    }
    reader_prints(library_doc(tracks));
    ok("sync_rekordbox");
    // A cluster survives with at least two members left. Without a, c1 still has b and c; without
    // e, c2 has only d, and without a, c3 has only f, so both go, even though user_keep_track_id
    // names f in c3. The surviving row is not rewritten: its keep_track_id still names the
    // departed a.
    sql("INSERT INTO duplicate_clusters(cluster_id, keep_track_id, user_keep_track_id, ignored) "
        "VALUES "
        "('c1','a','b',1), ('c2','d',NULL,0), ('c3','a','f',0);"
        "INSERT INTO duplicate_members(cluster_id, track_id, is_keeper) VALUES "
        "('c1','a',1),('c1','b',0),('c1','c',0), ('c2','d',1),('c2','e',0), "
        "('c3','a',1),('c3','f',0);");
    // a and e leave rekordbox.
    reader_prints(library_doc({{{"id", "b"}}, {{"id", "c"}}, {{"id", "d"}}, {{"id", "f"}}}));
    ok("sync_rekordbox");
    EXPECT_EQ(rows("SELECT cluster_id, keep_track_id, user_keep_track_id, ignored FROM "
                   "duplicate_clusters"),
              (std::vector<std::vector<std::string>>{{"c1", "a", "b", "i:1"}}));
    EXPECT_EQ(rows("SELECT cluster_id, track_id FROM duplicate_members ORDER BY 1, 2"),
              (std::vector<std::vector<std::string>>{{"c1", "b"}, {"c1", "c"}}));
}

TEST_F(Sync, DocumentsThatAreNotOneValidLibraryDumpChangeNothing) {
    // Gives the database contents that a wrongly accepted document would change or erase.
    reader_prints(
        library_doc(json::array({full_track("t1")}), json::array({playlist("p1", "x", {"t1"})})));
    ok("sync_rekordbox");
    const std::string before = snapshot();

    // Closes the tracks array and completes the document, so a case that uses it has its one fault
    // inside that array.
    const std::string tail = R"(],"playlists":[],"stats":null})";
    // An empty error means that only the json error prefix is checked, as for plain syntax errors.
    // Integer fields refuse floats even when whole: 320.0 and 5e0 both fail. Repeated keys are
    // refused in unknown fields and inside stats too. For nesting, the document, the tracks array
    // and the track take 3 levels, so 510 brackets make 513, one above the limit of 512. The NUL
    // is reported at the document's length, since bytes count from 0.
    struct Case {
        std::string output;
        std::string error;
    } cases[] = {
        {R"({"tracks":[],"playlists":[],"stats":null,"tracks":[]})", "duplicate field `tracks`"},
        {R"({"tracks":[{"id":"a","title":"x","title":"y"})" + tail, "duplicate field `title`"},
        {R"({"tracks":[{"id":"a","zz":1,"zz":2})" + tail, "duplicate field `zz`"},
        {R"({"tracks":[],"playlists":[],"stats":{"n":{"k":1,"k":2}}})", "duplicate field `k`"},
        {R"({"tracks":[{"id":"a","rating":320.0})" + tail,
         "invalid type: floating point `320.0`, expected i64"},
        {R"({"tracks":[{"id":"a","length_sec":5e0})" + tail,
         "invalid type: floating point `5.0`, expected i64"},
        {R"({"tracks":[{"id":"a","bitrate_kbps":9223372036854775808})" + tail,
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"tracks":[{"id":7})" + tail, "invalid type: integer `7`, expected a string"},
        {R"({"tracks":[{"id":"a","bpm":"120"})" + tail,
         "invalid type: string \"120\", expected f64"},
        {R"({"tracks":[{"id":"a","my_tags":["x",1]})" + tail,
         "invalid type: integer `1`, expected a string"},
        {R"({"tracks":[{"title":"no id"})" + tail, "missing field `id`"},
        {R"({"tracks":[1)" + tail, "invalid type: integer `1`, expected struct RawTrack"},
        {R"({"tracks":{},"playlists":[],"stats":null})", "invalid type: map, expected a sequence"},
        {R"({"tracks":[],"playlists":[{"id":"p","name":"n","is_folder":1,"is_smart":false,"track_ids":[],)"
         R"("created_at":"x","updated_at":"y"}],"stats":null})",
         "invalid type: integer `1`, expected a boolean"},
        {R"({"tracks":[],"playlists":[{"id":"p","name":"n","is_folder":true,"is_smart":false,"track_ids":null,)"
         R"("created_at":"x","updated_at":"y"}],"stats":null})",
         "invalid type: null, expected a sequence"},
        {R"({"tracks":[],"playlists":[{"id":"p","name":"n","is_folder":true,"is_smart":false,"track_ids":[]}],)"
         R"("stats":null})",
         "missing field `created_at`"},
        {R"({"tracks":[],"playlists":[]})", "missing field `stats`"},
        {R"({"playlists":[],"stats":1})", "missing field `tracks`"},
        {R"([{"tracks":[]}])", "invalid type: sequence, expected struct LibraryDump"},
        {"", ""},
        {"reading master.db ...\n" + library_doc(json::array()).dump(), ""},
        {library_doc(json::array()).dump() + "\n" + library_doc(json::array()).dump(), ""},
        {library_doc(json::array()).dump() + " x", ""},
        {R"({"tracks":[{"id":"a)"
         "\xff"
         R"("})" +
             tail,
         ""},
        {R"({"tracks":[{"id":"a",}])" + tail, ""},
        // Nesting is bounded wherever the document has room for values of any shape.
        {R"({"tracks":[],"playlists":[],"stats":)" + std::string(40000, '[') +
             std::string(40000, ']') + "}",
         "nesting deeper than 512 levels"},
        {R"({"tracks":[{"id":"a","extra":)" + std::string(510, '[') + std::string(510, ']') + "}" +
             tail,
         "nesting deeper than 512 levels"},
        {"\xEF\xBB\xBF" + library_doc(json::array()).dump(),
         "a byte-order mark is not allowed before the document"},
        {library_doc(json::array()).dump() + std::string(1, '\0') + "junk",
         "a NUL byte is not allowed in a document (at byte " +
             std::to_string(library_doc(json::array()).dump().size()) + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        reader_prints(c.output);
        std::string err = call("sync_rekordbox").error();
        EXPECT_TRUE(err.starts_with("json error: ")) << err;
        if (!c.error.empty()) {
            EXPECT_EQ(err, "json error: " + c.error);
        }
        EXPECT_EQ(snapshot(), before);
    }
}

TEST_F(Sync, FailureInsideTheTransactionLeavesTheDatabaseAsBefore) {
    reader_prints(library_doc({full_track("t1"), full_track("t2"), full_track("t3")},
                              {playlist("p1", "x", {"t1"}), playlist("p2", "y", {"t2"})}));
    ok("sync_rekordbox");
    sql(kAnalyse);
    // c1 joins t1 and t3. The next document drops t3, which leaves one member, so the import has a
    // cluster to delete and the last trigger fires.
    sql("INSERT INTO duplicate_clusters(cluster_id, keep_track_id) VALUES ('c1','t1');"
        "INSERT INTO duplicate_members(cluster_id, track_id, is_keeper) VALUES "
        "('c1','t1',1),('c1','t3',0);");
    const std::string before = snapshot();

    // The next document changes t1, drops t3 and p2, and adds many tracks, so every step has work.
    json next = json::array({full_track("t1"), full_track("t2")});
    next[0]["title"] = "changed";
    for (int i = 0; i < 50; ++i) {
        next.push_back(full_track("n" + std::to_string(i)));
    }
    reader_prints(
        library_doc(next, {playlist("p1", "renamed", {"t1"}), playlist("p3", "z", json::array())}));

    // The triggers stop the import while it inserts tracks or playlists, or deletes playlists or
    // clusters. ABORT and FAIL leave the transaction open, so the import must roll back itself.
    // ROLLBACK has already ended the transaction, and the trigger's own message must still be the
    // one reported.
    struct Case {
        const char* trigger;
        const char* error;
    } cases[] = {
        {"CREATE TRIGGER boom BEFORE INSERT ON tracks WHEN NEW.id = 'n25' BEGIN SELECT "
         "RAISE(ABORT, 'stop at n25'); END",
         "db error: stop at n25"},
        {"CREATE TRIGGER boom BEFORE INSERT ON tracks WHEN NEW.id = 'n40' BEGIN SELECT "
         "RAISE(ROLLBACK, 'rolled'); END",
         "db error: rolled"},
        {"CREATE TRIGGER boom BEFORE INSERT ON playlists WHEN NEW.id = 'p3' BEGIN SELECT "
         "RAISE(FAIL, 'no p3'); END",
         "db error: no p3"},
        {"CREATE TRIGGER boom BEFORE DELETE ON playlists BEGIN SELECT RAISE(ABORT, 'keep "
         "playlists'); END",
         "db error: keep playlists"},
        {"CREATE TRIGGER boom BEFORE DELETE ON duplicate_clusters BEGIN SELECT RAISE(ABORT, 'keep "
         "clusters'); END",
         "db error: keep clusters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trigger);
        sql(c.trigger);
        EXPECT_EQ(call("sync_rekordbox").error(), c.error);
        // Dropped in each round because the next case creates a trigger of the same name.
        sql("DROP TRIGGER boom");
        EXPECT_EQ(snapshot(), before);
        auto g = app_.app().db->lock();
        // Nonzero means autocommit mode, that is, no transaction is open on the connection. The
        // guard ends with the loop body, before the next case needs the database.
        EXPECT_NE(sqlite3_get_autocommit(g.conn().raw()), 0) << "a transaction was left open";
    }
    // With nothing in the way, the same document imports.
    EXPECT_EQ(ok("sync_rekordbox")["deleted_tracks"], 1);
}

TEST_F(Sync, FailedTimeRecordIsReportedAfterTheRowsAreCommitted) {
    // json::array is spelled out because braces around one json value can, depending on the
    // compiler, copy that value instead of wrapping it in a list.
    reader_prints(library_doc(json::array({full_track("t1")})));
    ok("sync_rekordbox");
    const std::string stamp = scalar("SELECT value FROM meta WHERE key='last_sync_at'");
    // The time is written after the commit, so this trigger fails the command while the rows stay
    // imported: t9 has replaced t1 and the old stamp remains. An error from a sync does not by
    // itself mean that nothing changed.
    sql("CREATE TRIGGER no_time BEFORE INSERT ON meta WHEN NEW.key = 'last_sync_at' "
        "BEGIN SELECT RAISE(ABORT, 'meta is read-only'); END");
    reader_prints(library_doc(json::array({full_track("t9")})));
    EXPECT_EQ(call("sync_rekordbox").error(), "db error: meta is read-only");
    EXPECT_EQ(rows("SELECT id FROM tracks"), (std::vector<std::vector<std::string>>{{"t9"}}));
    EXPECT_EQ(scalar("SELECT value FROM meta WHERE key='last_sync_at'"), stamp);
}

TEST_F(Sync, RunningRekordboxOrAFailingReaderStopsTheImport) {
    reader_prints(library_doc(json::array({full_track("t1")})));
    ok("sync_rekordbox");
    // Clears the trace of the first import, so that script_ran below reports later runs alone.
    std::filesystem::remove(python_dir() / "rekordbox_reader.runs");
    const std::string before = snapshot();
    {
        // Set for this block alone; the failing reader after it can run only once the check passes
        // again.
        test::ScopedEnv running("TRACKLUME_FAKE_REKORDBOX_RUNNING", "1");
        EXPECT_EQ(call("sync_rekordbox").error(),
                  "Rekordbox is currently running. Quit Rekordbox (⌘Q) and try again — it holds an "
                  "exclusive lock "
                  "on master.db while open.");
        EXPECT_FALSE(script_ran("rekordbox_reader.py"));
    }
    // The reader prints a valid, empty library but exits with 3. The exit status must win:
    // importing that output would delete the stored track. The two lines of error text are joined
    // with a bar, and the line ends are dropped.
    script_prints("rekordbox_reader.py", library_doc(json::array()).dump(), 3,
                  "boom\r\nsecond line\n");
    EXPECT_EQ(call("sync_rekordbox").error(),
              "python: rekordbox_reader.py exited 3: boom | second line");
    EXPECT_TRUE(script_ran("rekordbox_reader.py"));
    EXPECT_EQ(snapshot(), before);
}

// The whole import is one transaction also when the process dies in the middle of it.
TEST(SyncKilled, KilledDuringTheImportTheFileReopensAsBefore) {
    namespace fs = std::filesystem;
    // The root holds the interpreter under python/.venv/bin, the reader script in python, and data
    // for the cache. The host runs as its own process, so it can be killed without ending the
    // test.
    test::TempDir root, home;
    fs::create_directories(root / "python/.venv/bin");
    fs::create_directories(root / "data");
    fs::create_symlink("/usr/bin/python3", root / "python/.venv/bin/python");
    fs::copy_file(test::library_fixtures() / "fake_script.py", root / "python/rekordbox_reader.py");
    tracklume::support::EnvList env = {{"TRACKLUME_PROJECT_ROOT", root.path().string()},
                                       {"HOME", home.path().string()},
                                       {"PATH", test::path_with_fake_pgrep()}};
    // These two tracks are the committed state that must come back after the kill.
    test::write_file(root / "python/rekordbox_reader.out",
                     library_doc({{{"id", "keep1"}, {"title", "one"}}, {{"id", "keep2"}}},
                                 json::array({playlist("p", "x", {"keep1"})}))
                         .dump());
    namespace support = tracklume::support;
    support::SpawnOptions opts;
    opts.program = TRACKLUME_HEADLESS_BIN;
    opts.env = env;
    opts.err = support::SpawnOptions::Stdio::Null;
    support::Child host = support::Child::spawn(opts);
    support::LineReader answers(host.stdout_fd().get());
    // One request per line. ASSERT_EQ returns from the lambda only, not from the test.
    auto send = [&](const std::string& line) {
        std::string l = line + "\n";
        ASSERT_EQ(::write(host.stdin_fd().get(), l.data(), l.size()),
                  static_cast<ssize_t>(l.size()));
    };
    send(R"({"id":1,"cmd":"sync_rekordbox","args":{}})");
    // Waiting for this answer makes sure that the first import is over before the reader's output
    // file is replaced.
    auto first = answers.read_line();
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(json::parse(*first).contains("ok")) << *first;

    // A large library: the import then spends long enough inside its transaction.
    std::string big = R"({"stats":null,"playlists":[],"tracks":[)";
    // None of these ids is keep1 or keep2, so a finished import would have deleted both, and a
    // partial one would show big rows.
    for (int i = 0; i < 200000; ++i) {
        if (i > 0) {
            big += ',';
        }
        big += R"({"id":"big)" + std::to_string(i) +
               R"(","title":"A fairly long title for a track","artist":"Someone",)"
               R"("album":"Somewhere","path":"/music/folder/file)" +
               std::to_string(i) + R"(.flac","bpm":128.0})";
    }
    big += "]}";
    test::write_file(root / "python/rekordbox_reader.out", big);

    fs::path shm = root / "data/cache.db-shm";
    send(R"({"id":2,"cmd":"sync_rekordbox","args":{}})");
    // SQLite's writer holds the WAL write lock (byte 120 of the -shm file) from the first
    // write of its transaction until the commit; a lock probe does not disturb it.
    bool inside = false;
    // Tries up to 120000 times with a pause of 500 µs, about 60 seconds of sleep in all. F_GETLK
    // does not take the lock; it reports a conflicting lock of another process, or sets l_type to
    // F_UNLCK if there is none.
    for (int i = 0; i < 120000 && !inside; ++i) {
        int fd = ::open(shm.c_str(), O_RDWR);
        if (fd >= 0) {
            struct flock lk {};
            lk.l_type = F_WRLCK;
            lk.l_whence = SEEK_SET;
            lk.l_start = 120;
            lk.l_len = 1;
            if (::fcntl(fd, F_GETLK, &lk) == 0 && lk.l_type != F_UNLCK) {
                inside = true;
            }
            ::close(fd);
        }
        if (!inside) {
            ::usleep(500);
        }
    }
    ASSERT_TRUE(inside) << "the import never started writing";
    host.kill();
    // -1 instead of an exit status: the host ended by the kill, not by finishing.
    EXPECT_EQ(host.wait(), -1);

    // Opened after wait has returned, so the dead process no longer holds locks. SQLite then
    // ignores the log records that have no commit, which leaves the first import's rows.
    auto state = db::DbState::open(root / "data");
    auto g = state->lock();
    std::vector<std::string> ids;
    db::Statement st = g.conn().prepare("SELECT id, title FROM tracks ORDER BY id");
    while (st.step()) {
        ids.push_back(st.text(0) + "=" + st.text_opt(1).value_or("NULL"));
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"keep1=one", "keep2=NULL"}));
    db::Statement check = g.conn().prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check.step());
    EXPECT_EQ(check.text(0), "ok");
}
