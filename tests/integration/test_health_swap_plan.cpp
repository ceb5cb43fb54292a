/*
 * Checks preview_swap_plan and export_swap_plan by their answer text, the request the writer
 * script receives and the state of the database. In a cluster that is not ignored, the user's
 * keeper goes before the finder's and the other members are losers. Playlists get the keeper in
 * place of each loser, and the losers go into a trash playlist. SetUp lays down the tracks, the
 * SQL builders add clusters and playlists, and a stub stands in for the writer except where the
 * XML is read back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include "integration/health_harness.hpp"

namespace test = tracklume::test;
using nlohmann::json;

namespace {

constexpr const char* kWriter = "playlist_xml_writer.py";
constexpr const char* kNoLosers = "No duplicate-losers to act on. Run the duplicate scan first.";
constexpr const char* kEmptyPreview = R"({"items":[],"total_swaps":0,"trash_count":0})";

// One cluster: its keepers (NULL when empty), the ignore mark and the members.
std::string cluster_sql(const std::string& id, const std::string& keeper, const std::string& user,
                        int ignored, const std::vector<std::string>& members) {
    // An unset keeper must become the bare word NULL, since a quoted empty string would count as a
    // value. Ids are spliced in unescaped and so must hold no single quote.
    auto text_or_null = [](const std::string& s) { return s.empty() ? "NULL" : "'" + s + "'"; };
    std::string sql =
        "INSERT INTO duplicate_clusters (cluster_id, confidence, method, keep_track_id, "
        "user_keep_track_id, ignored) VALUES ('" +
        id + "', 0.9, 'm', " + text_or_null(keeper) + ", " + text_or_null(user) + ", " +
        std::to_string(ignored) + ");";
    for (const auto& m : members) {
        // The 1 goes to the finder's keeper even when the user chose another: with keeper L and
        // user M, the row of L gets 1 and that of M gets 0.
        sql += "INSERT INTO duplicate_members VALUES ('" + id + "', '" + m + "', 1.0, " +
               (m == keeper ? "1" : "0") + ", 'r');";
    }
    return sql;
}

// A playlist row; `track_ids` is stored as given.
std::string playlist_sql(const std::string& id, const std::string& track_ids, int folder = 0) {
    return "INSERT INTO playlists (id, name, is_folder, track_ids) VALUES ('" + id + "', 'List " +
           id + "', " + std::to_string(folder) + ", '" + track_ids + "');";
}

}  // namespace

// X and Z get no track here; cases use X as a playlist entry and Z as a cluster member with
// nothing behind them.
class SwapPlan : public test::HealthTest {
  protected:
    void SetUp() override {
        for (const char* id : {"A", "B", "K", "L", "M", "P", "Q"}) {
            add_track(id, std::string("/m/") + id + ".mp3");
        }
        // Of this reply only out_path shows up in the export's answer; the counts there are worked
        // out from the plan.
        script_prints(kWriter, R"({"out_path":"/x/plan.xml","track_count":5})");
    }
};

// The preview counts entries that are losers, before any rewriting: with A as keeper of A and B,
// the list B, X, B gives swapped_count 2 of 3. The highest swapped_count comes first; z precedes m
// although both have 1, so ties are not settled by id.
TEST_F(SwapPlan, PreviewCountsTheLosersOfEachPlaylist) {
    struct Case {
        std::string name;
        std::string seed;
        std::string preview;
    };
    // A cluster takes part only if its keeper is still a member and has a track. A user keeper
    // that left does not fall back to the finder's: with finder A, user K and members A and B,
    // nothing is a loser. trash_count includes losers that no playlist holds.
    const Case cases[] = {
        {"no clusters", playlist_sql("p", R"(["A","B"])"), kEmptyPreview},
        {"only ignored clusters",
         cluster_sql("c", "A", "", 1, {"A", "B"}) + playlist_sql("p", R"(["A","B"])"),
         kEmptyPreview},
        {"neither keeper set",
         cluster_sql("c", "", "", 0, {"A", "B"}) + playlist_sql("p", R"(["B"])"), kEmptyPreview},
        {"finder keeper; repeats count; folders, unreadable and unaffected lists skipped",
         cluster_sql("c", "A", "", 0, {"A", "B"}) + playlist_sql("z", R"(["A","B"])") +
             playlist_sql("p", R"(["B","X","B"])") + playlist_sql("f", R"(["B"])", 1) +
             playlist_sql("bad", R"(["B",)") + playlist_sql("q", R"(["A","X"])") +
             playlist_sql("m", R"(["B"])"),
         R"({"items":[{"playlist_id":"p","playlist_name":"List p","original_count":3,"swapped_count":2},)"
         R"({"playlist_id":"z","playlist_name":"List z","original_count":2,"swapped_count":1},)"
         R"({"playlist_id":"m","playlist_name":"List m","original_count":1,"swapped_count":1}],)"
         R"("total_swaps":4,"trash_count":1})"},
        {"user keeper makes the finder keeper a loser",
         cluster_sql("c", "A", "B", 0, {"A", "B"}) + playlist_sql("p", R"(["A","B"])"),
         R"({"items":[{"playlist_id":"p","playlist_name":"List p","original_count":2,"swapped_count":1}],)"
         R"("total_swaps":1,"trash_count":1})"},
        {"losers no playlist holds",
         cluster_sql("c", "A", "", 0, {"A", "B", "K"}) + playlist_sql("p", R"(["A"])"),
         R"({"items":[],"total_swaps":0,"trash_count":2})"},
        {"finder keeper no longer a member: no losers",
         cluster_sql("c", "K", "", 0, {"A", "B"}) + playlist_sql("p", R"(["A","B"])"),
         kEmptyPreview},
        {"user keeper no longer a member: no losers, the finder keeper loses nothing either",
         cluster_sql("c", "A", "K", 0, {"A", "B"}) + playlist_sql("p", R"(["A","B"])"),
         kEmptyPreview},
        {"keeper a member without a track: no losers; other clusters still count",
         cluster_sql("c", "Z", "", 0, {"Z", "A"}) + cluster_sql("d", "L", "", 0, {"L", "M"}) +
             playlist_sql("p", R"(["A","M"])"),
         R"({"items":[{"playlist_id":"p","playlist_name":"List p","original_count":2,"swapped_count":1}],)"
         R"("total_swaps":1,"trash_count":1})"},
        {"ignored cluster contributes nothing",
         cluster_sql("c", "A", "", 0, {"A", "B"}) + cluster_sql("i", "P", "", 1, {"P", "Q"}) +
             playlist_sql("p", R"(["Q","B","Q"])"),
         R"({"items":[{"playlist_id":"p","playlist_name":"List p","original_count":3,"swapped_count":1}],)"
         R"("total_swaps":1,"trash_count":1})"},
    };
    for (const auto& c : cases) {
        // The cases share one database, so the previous seed must go first or its clusters would
        // add losers to this case. The tracks from SetUp stay.
        sql("DELETE FROM duplicate_members; DELETE FROM duplicate_clusters; DELETE FROM "
            "playlists;" +
            c.seed);
        const std::string before = snapshot();
        test::RawAnswer a = call("preview_swap_plan");
        EXPECT_EQ(a.text, c.preview) << c.name;
        EXPECT_EQ(snapshot(), before) << c.name;
    }
}

TEST_F(SwapPlan, ExportWithoutLosersFailsAndRunsNoWriter) {
    sql(cluster_sql("i", "P", "", 1, {"P", "Q"}) + playlist_sql("p", R"(["Q"])"));
    EXPECT_EQ(call("export_swap_plan").error(), kNoLosers);
    EXPECT_FALSE(script_ran(kWriter));
}

// The request handed to the writer: rewritten playlists, then the trash playlist; every
// track named in them once; keepers that are losers elsewhere are not replaced again.
TEST_F(SwapPlan, ExportHandsTheRewrittenPlaylistsToTheWriter) {
    // B becomes A, A becomes K and L becomes M, each in a single step: p1 turns from B, A, X, B
    // into A, K, X, A, and p2 into M, M with both entries kept. p3 holds only members of an
    // ignored cluster, f is a folder and the text of bad is not JSON, so these three are not
    // written.
    sql(cluster_sql("c1", "A", "", 0, {"A", "B"}) + cluster_sql("c2", "K", "", 0, {"K", "A"}) +
        cluster_sql("c3", "L", "M", 0, {"L", "M"}) + cluster_sql("c4", "P", "", 1, {"P", "Q"}) +
        playlist_sql("p1", R"(["B","A","X","B"])") + playlist_sql("p2", R"(["L","M"])") +
        playlist_sql("p3", R"(["Q","P"])") + playlist_sql("f", R"(["B"])", 1) +
        playlist_sql("bad", "B"));
    const std::string before = snapshot();
    test::RawAnswer a = call("export_swap_plan");
    // The five swaps are the keeper entries after rewriting, A, K, A in p1 and M, M in p2,
    // although only four entries changed. The three playlists include the trash.
    EXPECT_EQ(
        a.text,
        R"({"out_path":"/x/plan.xml","playlists_written":3,"total_swaps":5,"trash_count":3})");
    EXPECT_EQ(snapshot(), before);

    const std::string input = script_stdin(kWriter);
    json request = json::parse(input);
    EXPECT_EQ(request.dump(), input);  // compact, keys in byte order
    const std::string exports = (home() / "Documents/tracklume-exports/").string();
    EXPECT_TRUE(std::regex_match(request["out_path"].get<std::string>(),
                                 std::regex(exports + R"(swap-plan-\d{8}-\d{6}\.xml)")))
        << request["out_path"];
    EXPECT_EQ(request["playlist_name"], "tracklume swap plan");
    // The trash is in id order; cluster order would put B first. A is both a replacement in p1 and
    // trash, since it keeps c1 but loses in c2.
    EXPECT_EQ(request["playlists"],
              json::parse(R"([{"name":"List p1","track_ids":["A","K","X","A"]},)"
                          R"({"name":"List p2","track_ids":["M","M"]},)"
                          R"({"name":"tracklume-trash — 3 duplicates to delete",)"
                          R"("track_ids":["A","B","L"]}])"));
    std::vector<std::string> ids;
    for (const auto& t : request["tracks"]) {
        // Fields without a value are sent too: the tracks were added with just an id and a path.
        EXPECT_EQ(t.size(), 21u);
        ids.push_back(t["id"]);
    }
    // Sorting leaves the sending order open, but a track sent twice would still fail. X is absent
    // because it has no track, P and Q because no written list names them.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"A", "B", "K", "L", "M"}));
    EXPECT_FALSE(std::filesystem::exists(home() / "Documents/tracklume-exports"));
}

// The export's total_swaps counts the keepers found in rewritten playlists, not the replacements.
// A, B becomes A, A and counts 2 where the preview says 1; B, K becomes A, K and counts 2 because
// K keeps the other cluster. A playlist without losers is not written and adds nothing, even if it
// holds a keeper.
TEST_F(SwapPlan, ExportCounts) {
    struct Case {
        std::string name;
        std::string seed;
        std::string result;
        std::string trash_name;
    };
    const Case cases[] = {
        {"losers that no playlist holds: the trash playlist alone",
         cluster_sql("c", "A", "", 0, {"A", "B"}) + playlist_sql("p", R"(["A","K"])"),
         R"({"out_path":"/x/plan.xml","playlists_written":1,"total_swaps":0,"trash_count":1})",
         "tracklume-trash — 1 duplicates to delete"},
        {"a playlist holding a loser and its keeper",
         cluster_sql("c", "A", "", 0, {"A", "B"}) + playlist_sql("p", R"(["A","B"])"),
         R"({"out_path":"/x/plan.xml","playlists_written":2,"total_swaps":2,"trash_count":1})",
         "tracklume-trash — 1 duplicates to delete"},
        {"the keeper of another cluster counts too",
         cluster_sql("c", "A", "", 0, {"A", "B"}) + cluster_sql("d", "K", "", 0, {"K", "L", "M"}) +
             playlist_sql("p", R"(["B","K"])"),
         R"({"out_path":"/x/plan.xml","playlists_written":2,"total_swaps":2,"trash_count":3})",
         "tracklume-trash — 3 duplicates to delete"},
    };
    for (const auto& c : cases) {
        sql("DELETE FROM duplicate_members; DELETE FROM duplicate_clusters; DELETE FROM "
            "playlists;" +
            c.seed);
        EXPECT_EQ(call("export_swap_plan").text, c.result) << c.name;
        // The trash playlist comes last, after the rewritten ones, and its name keeps the plural
        // for a count of 1.
        EXPECT_EQ(script_input(kWriter)["playlists"].back()["name"], c.trash_name) << c.name;
    }
}

// A missing or non-string out_path becomes empty text, but output that is not exactly one JSON
// document fails the command. A non-zero exit is reported with the lines of stderr joined by a
// bar.
TEST_F(SwapPlan, WriterReplies) {
    sql(cluster_sql("c", "A", "", 0, {"A", "B"}));
    struct Case {
        std::string out;
        int exit_code;
        std::string err;
        std::string answer;  // the result, or the error text
    };
    const Case cases[] = {
        {"{}", 0, "", R"({"out_path":"","playlists_written":1,"total_swaps":0,"trash_count":1})"},
        {R"({"out_path":7,"track_count":"x"})", 0, "",
         R"({"out_path":"","playlists_written":1,"total_swaps":0,"trash_count":1})"},
        {"", 0, "",
         "json error: parse error at line 1, column 1: syntax error while parsing value - "
         "unexpected end of input; expected '[', '{', or a literal"},
        {"{} {}", 0, "",
         "json error: parse error at line 1, column 4: syntax error while parsing value - "
         "unexpected '{'; expected end of input"},
        {"", 2, "boom\nsecond", "python: playlist_xml_writer.py exited 2: boom | second"},
    };
    for (const auto& c : cases) {
        script_prints(kWriter, c.out, c.exit_code, c.err);
        test::RawAnswer a = call("export_swap_plan");
        EXPECT_EQ(a.ok ? a.text : a.error(), c.answer) << c.out;
    }
}

// The real writer turns the plan into Rekordbox XML; read back, the playlists hold the
// keepers' files.
TEST_F(SwapPlan, ExportedXmlReadsBack) {
    // This must follow SetUp, so that the real script takes the place of the stub registered
    // there; overwrite_existing keeps copy_file from failing on a file already present.
    std::filesystem::copy_file(std::filesystem::path(TRACKLUME_SOURCE_DIR) / "python" / kWriter,
                               python_dir() / kWriter,
                               std::filesystem::copy_options::overwrite_existing);
    sql(cluster_sql("c1", "A", "", 0, {"A", "B"}) + cluster_sql("c2", "L", "M", 0, {"L", "M"}) +
        playlist_sql("p1", R"(["B","K","B"])") + playlist_sql("p2", R"(["L"])"));
    json result = ok("export_swap_plan");
    const std::string path = result["out_path"];
    ASSERT_TRUE(std::filesystem::exists(path)) << result;

    tracklume::support::SpawnOptions opts;
    opts.program = "/usr/bin/python3";
    // Collection TRACK elements carry a TrackID and a Location, playlist ones a Key, so the
    // TrackID filter keeps the latter out of the map. A Key with no matching track raises
    // KeyError, which shows up as a non-zero exit code. With -c, the path arrives as sys.argv[1].
    opts.args = {"-c", R"(
import json, sys, urllib.parse, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
files = {t.get("TrackID"): urllib.parse.unquote(t.get("Location")) for t in root.iter("TRACK") if t.get("TrackID")}
lists = [[n.get("Name"), [files[t.get("Key")] for t in n.findall("TRACK")]]
         for n in root.find("PLAYLISTS").find("NODE").findall("NODE")]
print(json.dumps(lists))
)",
                 path};
    tracklume::support::Child child = tracklume::support::Child::spawn(opts);
    tracklume::support::Captured out = tracklume::support::communicate(child, std::nullopt);
    ASSERT_EQ(child.wait(), 0) << out.err;
    EXPECT_EQ(json::parse(out.out),
              json::parse(R"([["List p1", ["file://localhost/m/A.mp3", "file://localhost/m/K.mp3",
                                            "file://localhost/m/A.mp3"]],
                              ["List p2", ["file://localhost/m/M.mp3"]],
                              ["tracklume-trash — 2 duplicates to delete",
                               ["file://localhost/m/B.mp3", "file://localhost/m/L.mp3"]]])"));
    EXPECT_EQ(result["playlists_written"], 3);
    EXPECT_EQ(result["total_swaps"], 3);
    EXPECT_EQ(result["trash_count"], 2);
}

// The DJ deletes a cluster's finder keeper and another cluster's chosen keeper in rekordbox
// and syncs again: the import prunes both members, and the plan leaves both clusters alone
// rather than trash their remaining copies, until a keeper among the members is picked.
TEST_F(SwapPlan, ClustersWhoseKeeperLeftTheLibraryTakePartOnlyOnceAMemberIsPicked) {
    const json all = {"A", "B", "C", "D", "E", "F", "G", "H"};
    // Both syncs send the same playlists, so after the second one Peak still lists A and E, which
    // are gone from the tracks.
    auto library = [&](const json& ids) {
        json tracks = json::array();
        for (const auto& id : ids) {
            tracks.push_back({{"id", id}, {"path", "/m/" + id.get<std::string>() + ".mp3"}});
        }
        return test::library_doc(tracks, {test::playlist("w", "Warmup", {"B", "C", "D", "F", "H"}),
                                          test::playlist("x", "Peak", {"C", "C", "F", "A", "E"})});
    };
    reader_prints(library(all));
    ok("sync_rekordbox");
    // c1: the finder keeps A; c2: the DJ keeps E over the finder's D; c3 is untouched.
    sql(cluster_sql("c1", "A", "", 0, {"A", "B", "C"}) +
        cluster_sql("c2", "D", "E", 0, {"D", "E", "F"}) +
        cluster_sql("c3", "G", "", 0, {"G", "H"}));
    reader_prints(library({"B", "C", "D", "F", "G", "H"}));
    ok("sync_rekordbox");
    ASSERT_EQ(rows("SELECT cluster_id, track_id FROM duplicate_members ORDER BY 1, 2").size(), 6u);

    // Neither orphaned cluster shows a keeper on the Duplicates page.
    const json listing = ok("get_duplicates");
    for (const auto& c : listing["clusters"]) {
        // D is the finder's keeper of c2 and still a member, yet it gets no crown, because the
        // chosen keeper E is gone.
        size_t crowns = 0;
        for (const auto& m : c["members"]) {
            crowns += m["is_keeper"] == 1 ? 1 : 0;
        }
        EXPECT_EQ(crowns, c["cluster_id"] == "c3" ? 1u : 0u) << c;
    }
    // H is the one loser, so Warmup counts 1. Peak holds C, C and F, but their clusters have no
    // keeper and it stays out.
    EXPECT_EQ(
        call("preview_swap_plan").text,
        R"({"items":[{"playlist_id":"w","playlist_name":"Warmup","original_count":5,"swapped_count":1}],)"
        R"("total_swaps":1,"trash_count":1})");
    json result = ok("export_swap_plan");
    EXPECT_EQ(result["trash_count"], 1);
    json request = script_input(kWriter);
    // Every entry of the rewritten playlist stays and names a track the writer is sent.
    EXPECT_EQ(
        request["playlists"],
        json::parse(R"([{"name":"Warmup","track_ids":["B","C","D","F","G"]},)"
                    R"({"name":"tracklume-trash — 1 duplicates to delete","track_ids":["H"]}])"));
    std::set<std::string> sent;
    for (const auto& t : request["tracks"]) {
        sent.insert(t["id"].get<std::string>());
    }
    EXPECT_EQ(sent, (std::set<std::string>{"B", "C", "D", "F", "G", "H"}));

    // Picking a member as keeper brings a cluster back into the plan.
    ok("set_cluster_keeper", {{"clusterId", "c1"}, {"trackId", "B"}});
    ok("set_cluster_keeper", {{"clusterId", "c2"}, {"trackId", "D"}});
    // c1 now loses C and c2 loses F. Warmup holds C, F and H, Peak holds C twice and F, so each
    // counts 3 and the trash takes C, F and H.
    EXPECT_EQ(
        call("preview_swap_plan").text,
        R"({"items":[{"playlist_id":"w","playlist_name":"Warmup","original_count":5,"swapped_count":3},)"
        R"({"playlist_id":"x","playlist_name":"Peak","original_count":5,"swapped_count":3}],)"
        R"("total_swaps":6,"trash_count":3})");
}

// A non-folder playlist with a NULL column fails both commands; folders are not read.
TEST_F(SwapPlan, UnreadablePlaylistRowIsADatabaseError) {
    sql(cluster_sql("c", "A", "", 0, {"A", "B"}) +
        "INSERT INTO playlists (id, name, is_folder, track_ids) VALUES ('f', NULL, 1, NULL);");
    EXPECT_EQ(call("preview_swap_plan").text, R"({"items":[],"total_swaps":0,"trash_count":1})");
    // The row is rebuilt for each column, so exactly one value is NULL at a time. NULL is an
    // error, unlike track_ids text that is not JSON, which the plan skips.
    for (const char* column : {"name", "track_ids", "id"}) {
        sql("DELETE FROM playlists;" + playlist_sql("p", R"(["B"])") + "UPDATE playlists SET " +
            column + " = NULL");
        for (const char* cmd : {"preview_swap_plan", "export_swap_plan"}) {
            test::RawAnswer a = call(cmd);
            EXPECT_FALSE(a.ok) << cmd << " " << column;
            EXPECT_EQ(a.error().rfind("db error: ", 0), 0u) << cmd << " " << column << a.error();
        }
    }
    // Three of the six calls were exports, so the playlists are read before the writer is started.
    EXPECT_FALSE(script_ran(kWriter));
}
