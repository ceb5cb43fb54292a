/*
 * Tests the listing of duplicate clusters and the commands that choose a keeper, clear that choice
 * or mark a cluster as ignored. Each test starts from the same seed, and full listings are
 * compared as exact JSON text built from the constants below, with c1() filling in what depends on
 * the keeper. The keeper shown is the user's choice if there is one and the finder's otherwise.
 * The members' is_keeper marks in a listing follow from that keeper, while the stored marks stay
 * as the finder left them.
 */
#include <gtest/gtest.h>

#include "integration/health_harness.hpp"

namespace test = tracklume::test;
using nlohmann::json;

namespace {

// Cluster "c1" (finder keeper "A", members "A" and "B") and the ignored cluster "c2".
constexpr const char* kSeed =
    "INSERT INTO tracks (id, title, artist, bpm, key, length_sec, bitrate_kbps, "
    "actual_bitrate_kbps, analyzed_at, filesize_bytes, path) VALUES "
    "('A', 'Song', 'Art', 124.5, '8A', 300, 320, 318, '2026-01-01T00:00:00+00:00', 9000, "
    "'/m/a.mp3'), ('B', 'Song', NULL, NULL, NULL, NULL, 128, NULL, NULL, NULL, '/m/b.mp3'),"
    "('C', 'Other', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);"
    "INSERT INTO duplicate_clusters (cluster_id, confidence, method, keep_track_id) VALUES "
    "('c2', 0.99, 'fingerprint', 'C'), ('c1', 0.9, 'metadata', 'A');"
    "UPDATE duplicate_clusters SET ignored = 1 WHERE cluster_id = 'c2';"
    "INSERT INTO duplicate_members VALUES ('c1', 'A', 1.0, 1, 'best'), ('c1', 'B', 0.95, 0, "
    "'worse'), ('c2', 'C', 1.0, 1, 'only'), ('c2', 'gone', 0.5, 0, 'no row')";

// Each member of "c1" is cut in two around the is_keeper digit, so that c1() can put 1 or 0 there.
const std::string kMemberA = R"({"cluster_id":"c1","track_id":"A","similarity":1.0,"is_keeper":)";
const std::string kMemberATail =
    R"(,"reason":"best","title":"Song","artist":"Art","bpm":124.5,"key":"8A","length_sec":300,)"
    R"("bitrate_kbps":320,"actual_bitrate_kbps":318,"analyzed_at":"2026-01-01T00:00:00+00:00",)"
    R"("filesize_bytes":9000,"path":"/m/a.mp3"})";
const std::string kMemberB = R"({"cluster_id":"c1","track_id":"B","similarity":0.95,"is_keeper":)";
const std::string kMemberBTail =
    R"(,"reason":"worse","title":"Song","artist":null,"bpm":null,"key":null,"length_sec":null,)"
    R"("bitrate_kbps":128,"actual_bitrate_kbps":null,"analyzed_at":null,"filesize_bytes":null,)"
    R"("path":"/m/b.mp3"})";
// Fixed text, since no step compared with it changes "c2". Its member "gone" has no row in tracks,
// so the title and all that follows are null, but the member is still listed.
const std::string kC2 =
    R"({"cluster_id":"c2","confidence":0.99,"method":"fingerprint","keep_track_id":"C",)"
    R"("auto_keep_track_id":"C","user_keep_track_id":null,"ignored":1,"members":[)"
    R"({"cluster_id":"c2","track_id":"C","similarity":1.0,"is_keeper":1,"reason":"only",)"
    R"("title":"Other","artist":null,"bpm":null,"key":null,"length_sec":null,"bitrate_kbps":null,)"
    R"("actual_bitrate_kbps":null,"analyzed_at":null,"filesize_bytes":null,"path":null},)"
    R"({"cluster_id":"c2","track_id":"gone","similarity":0.5,"is_keeper":0,"reason":"no row",)"
    R"("title":null,"artist":null,"bpm":null,"key":null,"length_sec":null,"bitrate_kbps":null,)"
    R"("actual_bitrate_kbps":null,"analyzed_at":null,"filesize_bytes":null,"path":null}]})";

// keeper is a bare id that gets its quotes here, while user is ready JSON, either null or a quoted
// id. c1("B", "\"B\"") shows "B" as keep_track_id and as the user's choice, marks member A with 0
// and member B with 1, and leaves the finder's keeper at "A".
std::string c1(const std::string& keeper, const std::string& user) {
    return R"({"cluster_id":"c1","confidence":0.9,"method":"metadata","keep_track_id":")" + keeper +
           R"(","auto_keep_track_id":"A","user_keep_track_id":)" + user +
           R"(,"ignored":0,"members":[)" + kMemberA + (keeper == "A" ? "1" : "0") + kMemberATail +
           "," + kMemberB + (keeper == "B" ? "1" : "0") + kMemberBTail + "]}";
}

}  // namespace

class Clusters : public test::HealthTest {
  protected:
    void SetUp() override { sql(kSeed); }
    std::string listing() {
        test::RawAnswer a = call("get_duplicates");
        // EXPECT, because ASSERT cannot be used in a function that returns a value. After a
        // failure the error text is returned and the caller's comparison fails too.
        EXPECT_TRUE(a.ok) << a.text;
        return a.text;
    }
};

TEST_F(Clusters, NoClusters) {
    sql("DELETE FROM duplicate_members; DELETE FROM duplicate_clusters");
    // The key stays and holds an empty array.
    EXPECT_EQ(listing(), R"({"clusters":[]})");
}

// Ignored clusters come last; the members carry their track's columns, null without a row.
TEST_F(Clusters, ListingShowsTheFinderKeeper) {
    // "c2" was inserted first and has the higher confidence, 0.99 against 0.9, so only its ignored
    // mark can put it last.
    EXPECT_EQ(listing(), R"({"clusters":[)" + c1("A", "null") + "," + kC2 + "]}");
}

// The effective keeper through a sequence of user choices; the stored is_keeper of the
// members keeps the finder's choice throughout.
TEST_F(Clusters, UserKeeperChoicesAndIgnoreMarks) {
    struct Step {
        std::string cmd;
        json args;
        std::string answer;
        std::string listing;
    };
    // The quotes belong to the text because the raw answer is a JSON string.
    const std::string not_member = "\"track is not a member of that cluster\"";
    const std::string listed_c2 = kC2;
    // The steps build on each other, so their order matters. "C" exists as a track but not in
    // "c1", so it is refused and the choice of "B" stands. Choosing "A", the finder's own keeper,
    // is still stored as a user choice. For an unknown cluster, setting a keeper is an error,
    // while clearing or ignoring answers null and changes nothing. The last step brings back "B"
    // for the checks after the loop.
    const Step steps[] = {
        {"set_cluster_keeper",
         {{"clusterId", "c1"}, {"trackId", "B"}},
         "null",
         c1("B", "\"B\"") + "," + listed_c2},
        {"set_cluster_keeper",
         {{"clusterId", "c1"}, {"trackId", "C"}},
         not_member,
         c1("B", "\"B\"") + "," + listed_c2},
        {"set_cluster_keeper",
         {{"clusterId", "nope"}, {"trackId", "A"}},
         not_member,
         c1("B", "\"B\"") + "," + listed_c2},
        {"set_cluster_keeper",
         {{"clusterId", "c1"}, {"trackId", "A"}},
         "null",
         c1("A", "\"A\"") + "," + listed_c2},
        {"clear_cluster_keeper", {{"clusterId", "c1"}}, "null", c1("A", "null") + "," + listed_c2},
        {"clear_cluster_keeper",
         {{"clusterId", "nope"}},
         "null",
         c1("A", "null") + "," + listed_c2},
        {"set_cluster_ignored",
         {{"clusterId", "nope"}, {"ignored", true}},
         "null",
         c1("A", "null") + "," + listed_c2},
        {"set_cluster_keeper",
         {{"clusterId", "c1"}, {"trackId", "B"}},
         "null",
         c1("B", "\"B\"") + "," + listed_c2},
    };
    for (const auto& s : steps) {
        test::RawAnswer a = call(s.cmd, s.args);
        EXPECT_EQ(a.text, s.answer) << s.cmd << " " << s.args;
        // Checked after refused steps as well, to show that they left the data alone.
        EXPECT_EQ(listing(), R"({"clusters":[)" + s.listing + "]}") << s.cmd << " " << s.args;
    }
    // Ignore marks move a cluster behind the others and leave its keepers alone.
    EXPECT_EQ(call("set_cluster_ignored", {{"clusterId", "c1"}, {"ignored", true}}).text, "null");
    // With both marks swapped, "c2" has to move in front of "c1".
    EXPECT_EQ(call("set_cluster_ignored", {{"clusterId", "c2"}, {"ignored", false}}).text, "null");
    json listed = ok("get_duplicates");
    EXPECT_EQ(listed["clusters"][0]["cluster_id"], "c2");
    EXPECT_EQ(listed["clusters"][1]["ignored"], 1);
    EXPECT_EQ(listed["clusters"][1]["user_keep_track_id"], "B");
    EXPECT_EQ(call("set_cluster_ignored", {{"clusterId", "c1"}, {"ignored", false}}).text, "null");
    // In SQL, || joins the number 0 and the id into the text "0B". A null on either side would
    // make the whole result null, so this also proves that the choice is still stored.
    EXPECT_EQ(scalar("SELECT ignored || user_keep_track_id FROM duplicate_clusters WHERE "
                     "cluster_id = 'c1'"),
              "0B");
    // "A" keeps its stored mark although the user's keeper is now "B".
    EXPECT_EQ(scalar("SELECT group_concat(track_id || is_keeper) FROM duplicate_members WHERE "
                     "cluster_id = 'c1'"),
              "A1,B0");
}

// The import removed the user's keeper from the members: no member is marked.
TEST_F(Clusters, RemovedKeeperMarksNoMember) {
    ASSERT_EQ(call("set_cluster_keeper", {{"clusterId", "c1"}, {"trackId", "B"}}).text, "null");
    sql("DELETE FROM duplicate_members WHERE track_id = 'B'");
    json c = ok("get_duplicates")["clusters"][0];
    // The user's choice still counts although no member matches it; the finder's "A" does not take
    // its place and stays at 0.
    EXPECT_EQ(c["keep_track_id"], "B");
    ASSERT_EQ(c["members"].size(), 1u);
    EXPECT_EQ(c["members"][0]["is_keeper"], 0);
}

TEST_F(Clusters, StoredNullFailsTheListing) {
    // Each statement spoils one column. Two of them hit the ignored cluster "c2", so a single bad
    // row anywhere fails the whole listing, not just its own cluster.
    for (const char* corrupt :
         {"UPDATE duplicate_clusters SET method = NULL WHERE cluster_id = 'c1'",
          "UPDATE duplicate_clusters SET confidence = NULL WHERE cluster_id = 'c2'",
          "UPDATE duplicate_members SET similarity = NULL WHERE track_id = 'B'",
          "UPDATE duplicate_members SET is_keeper = NULL WHERE track_id = 'C'",
          "UPDATE duplicate_members SET reason = NULL WHERE track_id = 'A'"}) {
        // A null left from the previous case would fail the listing by itself, and the seed's ids
        // would clash with the old rows.
        sql("DELETE FROM duplicate_members; DELETE FROM duplicate_clusters; DELETE FROM tracks");
        sql(kSeed);
        sql(corrupt);
        test::RawAnswer a = call("get_duplicates");
        EXPECT_FALSE(a.ok) << corrupt;
        // rfind() with position 0 tests for a prefix. The rest of the message is left open.
        EXPECT_EQ(a.error().rfind("db error: ", 0), 0u) << corrupt << ": " << a.error();
    }
}

TEST_F(Clusters, BadArgumentsAreRefusedAndChangeNothing) {
    // Taken once before all cases and compared once after them, so a change made by any refused
    // call shows.
    const std::string before = snapshot();
    struct Case {
        std::string cmd;
        json args;
        std::string error;
    };
    // With no arguments at all, only clusterId is reported as missing. The ignored flag must be a
    // JSON boolean: 1 is refused even though listings show the mark as 0 or 1. The cases about
    // trackId and ignored name the real cluster "c1", so a call wrongly let through could alter
    // it.
    const Case cases[] = {
        {"set_cluster_keeper", json::object(),
         "invalid args `clusterId` for command `set_cluster_keeper`: command set_cluster_keeper "
         "missing required key clusterId"},
        {"set_cluster_keeper",
         {{"clusterId", "c1"}},
         "invalid args `trackId` for command `set_cluster_keeper`: command set_cluster_keeper "
         "missing required key trackId"},
        {"set_cluster_keeper",
         {{"clusterId", "c1"}, {"trackId", nullptr}},
         "invalid args `trackId` for command `set_cluster_keeper`: invalid type: null, expected a "
         "string"},
        {"clear_cluster_keeper",
         {{"clusterId", 1}},
         "invalid args `clusterId` for command `clear_cluster_keeper`: invalid type: integer `1`, "
         "expected a string"},
        {"set_cluster_ignored",
         {{"clusterId", "c1"}, {"ignored", "true"}},
         "invalid args `ignored` for command `set_cluster_ignored`: invalid type: string "
         "\"true\", expected a boolean"},
        {"set_cluster_ignored",
         {{"clusterId", "c1"}, {"ignored", 1}},
         "invalid args `ignored` for command `set_cluster_ignored`: invalid type: integer `1`, "
         "expected a boolean"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call(c.cmd, c.args).error(), c.error) << c.cmd << " " << c.args;
    }
    EXPECT_EQ(snapshot(), before);
}
