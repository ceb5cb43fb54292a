/*
 * Runs the run_duplicates command against a scripted finder process and checks what comes out at
 * each end: the JSON on the finder's stdin, the progress events, the answer, and the rows in
 * duplicate_clusters, duplicate_members and meta. A test calls plan() first to set what the finder
 * prints, then scan(), and then compares. The final line of the finder splits in two: its clusters
 * go into the tables, its stats into the answer. Tests about failures seed an older result
 * beforehand, so that kept rows and replaced rows can be told apart.
 */
#include <gtest/gtest.h>

#include "integration/health_harness.hpp"

namespace test = tracklume::test;
using nlohmann::json;

namespace {

constexpr const char* kFinder = "duplicate_finder.py";
// Expected both when no final line came at all and when a malformed one cancelled an earlier good
// one.
constexpr const char* kNoFinal = "duplicate_finder did not emit a final clusters payload";

// The reason follows from the keeper flag, so an expected row can be worked out from the call
// alone: true gives best bitrate, false gives lower bitrate.
json member(const std::string& track, bool keeper, double similarity = 1.0) {
    return {{"track_id", track},
            {"similarity", similarity},
            {"is_keeper", keeper},
            {"reason", keeper ? "best bitrate" : "lower bitrate"}};
}

// Lists are taken as vectors: a braced list of one JSON value would be read as a copy of
// that value by some compilers.
json cluster(const std::string& id, const std::string& keeper, const std::vector<json>& members,
             double confidence = 0.9) {
    // The keeper is written as given and not checked against the members, which lets a test name
    // one that is no member, such as ghost.
    return {{"cluster_id", id},
            {"confidence", confidence},
            {"method", "metadata"},
            {"keep_track_id", keeper},
            {"members", json(members)}};
}

// The default stats say one cluster whatever the list holds, so a test that cares about the count
// in the answer has to pass its own stats.
json final_line(const std::vector<json>& clusters,
                json stats = {{"mode", "fast"}, {"clusters", 1}}) {
    // An empty vector becomes [] here and not null. That matters because a null clusters value
    // makes the line invalid, while an empty list is a proper result.
    return {{"clusters", json(clusters)}, {"stats", std::move(stats)}};
}

// The smallest complete result: c1 keeps a and drops b. Tests recognise a store made from it by
// the id c1.
const json kGood = final_line({cluster("c1", "a", {member("a", true), member("b", false, 0.97)})});

}  // namespace

class Duplicates : public test::HealthTest {
  protected:
    // An empty object is a valid request, so scan() without arguments runs with the defaults. To
    // leave out req itself a test has to use call() directly.
    test::RawAnswer scan(json req = json::object()) {
        return call("run_duplicates", {{"req", std::move(req)}});
    }
    // The stored clusters and members, one text each.
    std::string stored() {
        // Cells carry their SQL type: a real reads r:0.990000, an integer i:1, text stands bare
        // and a missing value is NULL. A number stored as text would therefore show up as a
        // difference.
        std::string out;
        // The creation time changes with each run, so only its presence is dumped, as 1 or 0.
        // Ordering by rowid shows the clusters in the order they were inserted.
        for (const auto& r :
             rows("SELECT cluster_id, confidence, method, keep_track_id, user_keep_track_id, "
                  "ignored, created_at IS NOT NULL FROM duplicate_clusters ORDER BY rowid")) {
            for (const auto& cell : r) {
                out += cell + "|";
            }
            out += "\n";
        }
        for (const auto& r : rows("SELECT cluster_id, track_id, similarity, is_keeper, reason FROM "
                                  "duplicate_members ORDER BY rowid")) {
            for (const auto& cell : r) {
                out += cell + "|";
            }
            out += "\n";
        }
        return out;
    }
    // Leaves the traces of an earlier scan: cluster old with finder keeper x, user keeper y and
    // the ignore mark. The text before is no timestamp, so finding it in last_dup_at later means
    // that no scan has stored anything since. Cluster ids are unique, so a second call in one test
    // needs the rows deleted first.
    void seed_old_clusters() {
        sql("INSERT INTO duplicate_clusters (cluster_id, confidence, method, keep_track_id, "
            "user_keep_track_id, ignored) VALUES ('old', 0.5, 'm', 'x', 'y', 1);"
            "INSERT INTO duplicate_members VALUES ('old', 'x', 1.0, 1, 'r'), ('old', 'y', 0.9, 0, "
            "'r');"
            "INSERT INTO meta (key, value) VALUES ('last_dup_at', 'before')");
    }
};

// A missing mode and a null mode both become fast. Other text passes through unchecked, as
// whatever does, and the extra request key is not forwarded.
TEST_F(Duplicates, ModeIsHandedToTheFinder) {
    struct Case {
        json req;
        std::string input;
    };
    const Case cases[] = {
        {json::object(), R"({"mode":"fast","tracks":[]})"},
        {{{"mode", nullptr}}, R"({"mode":"fast","tracks":[]})"},
        {{{"mode", "deep"}}, R"({"mode":"deep","tracks":[]})"},
        {{{"mode", "whatever"}, {"other", 1}}, R"({"mode":"whatever","tracks":[]})"},
    };
    for (const auto& c : cases) {
        plan(kFinder, {kGood.dump()});
        EXPECT_TRUE(scan(c.req).ok) << c.req;
        // The whole text is compared, so key order and spacing count as well. No track has been
        // added, hence the empty list.
        EXPECT_EQ(script_stdin(kFinder), c.input) << c.req;
    }
}

// Track n has file facts and no analysis, z the reverse, which shows that a NULL column is sent as
// null and not left out. bpm and analyzed_at are filled in as well and must not appear in the
// input.
TEST_F(Duplicates, EveryTrackIsHandedOverWithTenColumns) {
    sql("INSERT INTO tracks (id, path, title, artist, bitrate_kbps, filesize_bytes, length_sec, "
        "bpm) VALUES ('n', '/m/n.mp3', 'New', NULL, 320, 1000, 200, 120.0);"
        "INSERT INTO tracks (id, actual_bitrate_kbps, codec, quality_flags, analyzed_at) VALUES "
        "('z', 256, 'aac', '[\"clipping\"]', 'x')");
    plan(kFinder, {kGood.dump()});
    ASSERT_TRUE(scan().ok);
    // quality_flags is handed over as the stored text, not as a parsed array, which is why its
    // inner quotes are escaped.
    EXPECT_EQ(script_stdin(kFinder),
              R"({"mode":"fast","tracks":[)"
              R"({"actual_bitrate_kbps":null,"artist":null,"bitrate_kbps":320,"codec":null,)"
              R"("filesize_bytes":1000,"id":"n","length_sec":200,"path":"/m/n.mp3",)"
              R"("quality_flags":null,"title":"New"},)"
              R"({"actual_bitrate_kbps":256,"artist":null,"bitrate_kbps":null,"codec":"aac",)"
              R"("filesize_bytes":null,"id":"z","length_sec":null,"path":null,)"
              R"("quality_flags":"[\"clipping\"]","title":null}]})");
}

// A length of 200 is read without trouble, but 2.5 is refused rather than rounded. The tracks are
// read before the finder is started, so one such row stops the whole scan.
TEST_F(Duplicates, UnreadableTrackRowRunsNoScript) {
    sql("INSERT INTO tracks (id, length_sec) VALUES ('a', 2.5)");
    test::RawAnswer a = scan();
    EXPECT_FALSE(a.ok);
    // rfind with position 0 tests for a prefix. The database's own wording after it is left open.
    EXPECT_EQ(a.error().rfind("db error: ", 0), 0u) << a.error();
    EXPECT_FALSE(script_started(kFinder));
}

TEST_F(Duplicates, BadArgumentsAreRefused) {
    const std::string prefix = "invalid args `req` for command `run_duplicates`: ";
    EXPECT_EQ(call("run_duplicates").error(),
              prefix + "command run_duplicates missing required key req");
    // A number or a boolean is refused here, although null is accepted as if the key were absent.
    // The refusal comes before the script is started.
    EXPECT_EQ(scan({{"mode", 1}}).error(), prefix + "invalid type: integer `1`, expected a string");
    EXPECT_EQ(scan({{"mode", true}}).error(),
              prefix + "invalid type: boolean `true`, expected a string");
    EXPECT_FALSE(script_started(kFinder));
}

// Progress lines and the events they send, in their key order.
TEST_F(Duplicates, ProgressLinesBecomeEvents) {
    struct Case {
        std::string line;
        std::string event;
    };
    // A field of the wrong kind falls back to its default and the event is still sent. So 5.5 and
    // 1e1 give 0, because both are floating-point numbers in JSON, and stage 7 gives an empty
    // text. 9223372036854775808 is one more than a signed 64-bit integer can hold and gives 0 too,
    // while -3 passes. The last line has clusters and stats as well, but progress decides: it
    // sends an event and does not count as a final line.
    const Case cases[] = {
        {R"({"progress":true,"stage":"fingerprint","done":5})",
         R"({"stage":"fingerprint","done":5,"total":0})"},
        {R"({"progress":true,"stage":"metadata","done":2,"total":9})",
         R"({"stage":"metadata","done":2,"total":9})"},
        {R"({"progress":true,"stage":"x","done":5.5,"total":1e1})",
         R"({"stage":"x","done":0,"total":0})"},
        {R"({"progress":true,"stage":7,"done":-3,"total":9223372036854775808})",
         R"({"stage":"","done":-3,"total":0})"},
        {R"({"progress":true})", R"({"stage":"","done":0,"total":0})"},
        {R"({"progress":true,"clusters":[],"stats":{}})", R"({"stage":"","done":0,"total":0})"},
    };
    std::vector<std::string> lines, expected;
    for (const auto& c : cases) {
        lines.push_back(c.line);
        expected.push_back(c.event);
    }
    // Lines that are neither progress nor final are skipped.
    for (const char* noise : {R"({"progress":1,"stage":"n"})", R"({"progress":"true"})",
                              R"({"stage":"n"})", "[1]", "not json", ""}) {
        // The marker has to be the boolean true; 1 and the text "true" do not count. Since these
        // lines come last, an event sent for one of them would show as a surplus entry at the end.
        lines.push_back(noise);
    }
    plan(kFinder, lines);
    // The events have gone out by the time the scan fails, so a listener sees progress even from a
    // run that stores nothing.
    EXPECT_EQ(scan().error(), kNoFinal);
    EXPECT_EQ(events("dup-progress"), expected);
}

// Which final line is kept: the last good one, forgotten by a later bad one.
TEST_F(Duplicates, TheLastGoodFinalLineIsStored) {
    // These stats have no cluster count, so the answer reports 0 although c2 is stored.
    const json second = final_line({cluster("c2", "x", {member("x", true), member("y", false)})},
                                   {{"mode", "deep"}});
    // Starts from a valid line for cluster c9 and applies the given edit, so the edit alone
    // decides the outcome. Finding c9 in the table means the edited line was accepted.
    auto broken = [](const std::function<void(json&)>& edit) {
        json line = final_line({cluster("c9", "p", {member("p", true), member("q", false)})});
        edit(line);
        return line.dump();
    };
    struct Case {
        std::string name;
        std::vector<std::string> lines;
        int exit_code;
        std::string result;  // the result, or the error text
        // The ids in the table after the scan; old means that nothing was replaced.
        std::string cluster_ids;
    };
    // A malformed final line is not merely skipped: after a good line it voids that one, and the
    // scan fails. In the opposite order the good line counts. One bad field anywhere in a cluster
    // spoils the whole line, and an exit code of 3 does no harm once a good final line has been
    // read.
    const Case cases[] = {
        {"two good",
         {kGood.dump(), second.dump()},
         0,
         R"({"mode":"deep","total_tracks":0,"metadata_candidates":0,"clusters":0,"fingerprinted":0,"skipped_missing":0})",
         "c2"},
        {"good then no method",
         {kGood.dump(), broken([](json& l) { l["clusters"][0].erase("method"); })},
         0,
         kNoFinal,
         "old"},
        {"is_keeper 1",
         {broken([](json& l) { l["clusters"][0]["members"][0]["is_keeper"] = 1; })},
         0,
         kNoFinal,
         "old"},
        {"null reason",
         {broken([](json& l) { l["clusters"][0]["members"][1]["reason"] = nullptr; })},
         0,
         kNoFinal,
         "old"},
        {"confidence text",
         {broken([](json& l) { l["clusters"][0]["confidence"] = "0.9"; })},
         0,
         kNoFinal,
         "old"},
        {"no stats", {broken([](json& l) { l.erase("stats"); })}, 0, kNoFinal, "old"},
        {"clusters null", {broken([](json& l) { l["clusters"] = nullptr; })}, 0, kNoFinal, "old"},
        {"bad then good",
         {broken([](json& l) { l["clusters"] = 5; }), kGood.dump()},
         0,
         R"({"mode":"fast","total_tracks":0,"metadata_candidates":0,"clusters":1,"fingerprinted":0,"skipped_missing":0})",
         "c1"},
        {"good, then exit 3",
         {kGood.dump()},
         3,
         R"({"mode":"fast","total_tracks":0,"metadata_candidates":0,"clusters":1,"fingerprinted":0,"skipped_missing":0})",
         "c1"},
        {"nothing", {}, 0, kNoFinal, "old"},
        {"integer confidence, extra keys",
         {broken([](json& l) {
             // A whole number is fine where a fraction is expected, unlike the 1 given for
             // is_keeper above, which is no boolean. Unknown keys are ignored.
             l["clusters"][0]["confidence"] = 1;
             l["clusters"][0]["extra"] = nullptr;
         })},
         0,
         R"({"mode":"fast","total_tracks":0,"metadata_candidates":0,"clusters":1,"fingerprinted":0,"skipped_missing":0})",
         "c9"},
    };
    for (const auto& c : cases) {
        // The rows of the previous turn have to go first, because the seed inserts its own
        // cluster, members and last_dup_at again.
        sql("DELETE FROM duplicate_members; DELETE FROM duplicate_clusters; DELETE FROM meta");
        seed_old_clusters();
        plan(kFinder, c.lines, c.exit_code);
        test::RawAnswer a = scan();
        EXPECT_EQ(a.ok ? a.text : a.error(), c.result) << c.name;
        EXPECT_EQ(scalar("SELECT group_concat(cluster_id) FROM duplicate_clusters"), c.cluster_ids)
            << c.name;
        // One check for both directions: a failed scan must leave the old time in place, and a
        // successful one must replace it.
        EXPECT_EQ(scalar("SELECT value FROM meta WHERE key = 'last_dup_at'") == "before", !a.ok)
            << c.name;
    }
}

TEST_F(Duplicates, StoreReplacesBothTablesWithTheFinderValues) {
    seed_old_clusters();
    plan(kFinder,
         {final_line({cluster("c1", "a", {member("a", true), member("b", false, 0.97)}, 0.99),
                      cluster("c2", "ghost", {member("x", false, 0.5), member("y", true)}, 0.25)})
              .dump()});
    ASSERT_TRUE(scan().ok);
    // The finder's values are stored without cross-checking: ghost stays the keeper of c2 although
    // it is no member and y carries the keeper flag. Cluster old is gone together with its user
    // keeper and ignore mark.
    EXPECT_EQ(stored(),
              "c1|r:0.990000|metadata|a|NULL|i:0|i:1|\n"
              "c2|r:0.250000|metadata|ghost|NULL|i:0|i:1|\n"
              "c1|a|r:1.000000|i:1|best bitrate|\n"
              "c1|b|r:0.970000|i:0|lower bitrate|\n"
              "c2|x|r:0.500000|i:0|lower bitrate|\n"
              "c2|y|r:1.000000|i:1|best bitrate|\n");
    const std::string last = scalar("SELECT value FROM meta WHERE key = 'last_dup_at'");
    EXPECT_NE(last, "before");
    // Only the offset is compared, as the time itself differs on each run; +00:00 means it is
    // stored in UTC.
    EXPECT_EQ(last.substr(last.size() - 6), "+00:00");
}

// No duplicates found is a success, so the old clusters are deleted and the scan time moves on.
// The empty stats object yields mode fast and zero counts.
TEST_F(Duplicates, EmptyClusterListEmptiesBothTables) {
    seed_old_clusters();
    plan(kFinder, {final_line({}, json::object()).dump()});
    EXPECT_EQ(
        scan().text,
        R"({"mode":"fast","total_tracks":0,"metadata_candidates":0,"clusters":0,"fingerprinted":0,"skipped_missing":0})");
    EXPECT_EQ(stored(), "");
    EXPECT_NE(scalar("SELECT value FROM meta WHERE key = 'last_dup_at'"), "before");
}

// The result comes from the finder's stats, not from the request or the stored rows.
TEST_F(Duplicates, ResultIsReadFromStats) {
    struct Case {
        json stats;
        std::string result;
    };
    // Counts have to be JSON integers: 1.0, 1e2 and the text "3" all give 0, while -1 is passed
    // on. A mode that is no text gives fast. Stats that are null or an array are read as if they
    // had no fields, whereas a line without the stats key is not accepted at all.
    const Case cases[] = {
        {{{"mode", "deep"}, {"clusters", 3}},
         R"({"mode":"deep","total_tracks":0,"metadata_candidates":0,"clusters":3,"fingerprinted":0,"skipped_missing":0})"},
        {{{"total_tracks", 10},
          {"metadata_candidates", 4},
          {"clusters", 2},
          {"fingerprinted", -1},
          {"skipped_missing", 1}},
         R"({"mode":"fast","total_tracks":10,"metadata_candidates":4,"clusters":2,"fingerprinted":-1,"skipped_missing":1})"},
        {{{"mode", 5}, {"total_tracks", 1.0}, {"clusters", "3"}, {"fingerprinted", 1e2}},
         R"({"mode":"fast","total_tracks":0,"metadata_candidates":0,"clusters":0,"fingerprinted":0,"skipped_missing":0})"},
        {nullptr,
         R"({"mode":"fast","total_tracks":0,"metadata_candidates":0,"clusters":0,"fingerprinted":0,"skipped_missing":0})"},
        {json::array({1, 2}),
         R"({"mode":"fast","total_tracks":0,"metadata_candidates":0,"clusters":0,"fingerprinted":0,"skipped_missing":0})"},
    };
    for (const auto& c : cases) {
        plan(kFinder, {final_line({}, c.stats).dump()});
        // The request says deep on each turn, so an answer of fast can only be the fallback for
        // stats without a usable mode.
        EXPECT_EQ(scan({{"mode", "deep"}}).text, c.result) << c.stats;
    }
}

// Two clusters with one cluster_id: the transaction is rolled back, the old rows stay.
TEST_F(Duplicates, FailingStoreLeavesEarlierClustersExactlyAsTheyWere) {
    seed_old_clusters();
    const std::string before = snapshot();
    struct Case {
        std::string name;
        std::vector<json> clusters;
        std::string error;
    };
    // Each case fails at the second of two equal keys, when a row of the new result has already
    // been inserted and has to be undone.
    const Case cases[] = {
        {"same cluster id",
         {cluster("c1", "a", {member("a", true)}), cluster("c1", "b", {member("b", true)})},
         "db error: UNIQUE constraint failed: duplicate_clusters.cluster_id"},
        {"member twice",
         {cluster("c1", "a", {member("a", true), member("a", false)})},
         "db error: UNIQUE constraint failed: duplicate_members.cluster_id, "
         "duplicate_members.track_id"},
    };
    for (const auto& c : cases) {
        plan(kFinder, {final_line(c.clusters).dump()});
        EXPECT_EQ(scan().error(), c.error) << c.name;
        // The snapshot dates from before the first turn. A failed store may leave nothing behind,
        // so the second case runs without any clean-up in between.
        EXPECT_EQ(snapshot(), before) << c.name;
    }
}

TEST_F(Duplicates, UserKeepersAndIgnoreMarksDoNotSurviveTheNextScan) {
    plan(kFinder, {kGood.dump()});
    ASSERT_TRUE(scan().ok);
    EXPECT_EQ(call("set_cluster_keeper", {{"clusterId", "c1"}, {"trackId", "b"}}).text, "null");
    EXPECT_EQ(call("set_cluster_ignored", {{"clusterId", "c1"}, {"ignored", true}}).text, "null");
    // The two columns are joined into one text, b and 1 giving b1. If either were NULL, the whole
    // expression would be NULL.
    EXPECT_EQ(scalar("SELECT user_keep_track_id || ignored FROM duplicate_clusters"), "b1");
    // The plan still holds, so the finder reports the very same cluster c1. The user's marks are
    // lost even then, because the rows are replaced and not merged.
    ASSERT_TRUE(scan().ok);
    json listed = ok("get_duplicates");
    EXPECT_EQ(listed["clusters"][0]["user_keep_track_id"], nullptr);
    EXPECT_EQ(listed["clusters"][0]["ignored"], 0);
    EXPECT_EQ(listed["clusters"][0]["keep_track_id"], "a");
}

TEST_F(Duplicates, UnreadableOutputIsAnIoErrorAndStoresNothing) {
    seed_old_clusters();
    // The hex entry puts the bytes ff 0a between two proper lines, and ff cannot occur in UTF-8.
    // The good final line behind it does not rescue the scan.
    plan(kFinder, {R"({"progress":true,"stage":"metadata","done":1,"total":2})",
                   json{{"hex", "ff0a"}}, kGood.dump()});
    EXPECT_EQ(scan().error(), "io error: stream did not contain valid UTF-8");
    EXPECT_EQ(scalar("SELECT group_concat(cluster_id) FROM duplicate_clusters"), "old");
}

TEST_F(Duplicates, ChattyFinderDoesNotStall) {
    // The last argument is 6u << 20, or 6,291,456. A pipe holds 64 KiB by default on Linux, so a
    // finder that writes this much gets stuck unless its output is read while it runs.
    plan(kFinder, {R"({"progress":true,"stage":"metadata","done":1,"total":2})", kGood.dump()}, 0,
         6u << 20);
    EXPECT_TRUE(scan().ok);
    EXPECT_EQ(events("dup-progress").size(), 1u);
}

TEST_F(Duplicates, CancelKillsTheFinderAndKeepsTheClusters) {
    seed_old_clusters();
    const std::string before = snapshot();
    // The finder reports progress once and then waits, so the final line is not reached and the
    // scan is still running when the cancel arrives.
    plan(kFinder, {R"({"progress":true,"stage":"fingerprint","done":1,"total":9})",
                   json{{"wait_for", "never"}}, kGood.dump()});
    auto run = start("run_duplicates", {{"req", {{"mode", "deep"}}}});
    // An analysis cancel does not touch the scan.
    ASSERT_TRUE(app_.shell().wait_for_events(1));
    EXPECT_EQ(call("cancel_analyze").text, "null");
    // After 200 ms the scan must still be running, which shows that the other cancel command had
    // no effect on it.
    EXPECT_NE(run.wait_for(std::chrono::milliseconds(200)), std::future_status::ready);
    // Cancelling is repeated until the scan has ended, and each call has to answer null, including
    // those made while the finder is already being stopped.
    while (run.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
        EXPECT_EQ(call("cancel_duplicates").text, "null");
    }
    // get() can be called only once on this future, and the loop has made sure that it will not
    // block.
    EXPECT_EQ(run.get().error(), "duplicate scan cancelled");
    EXPECT_EQ(snapshot(), before);
    // An error answer alone would not show that the process has ended, so its pid is checked too.
    EXPECT_TRUE(process_gone(script_pid(kFinder)));
}
