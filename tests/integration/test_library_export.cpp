/*
 * Drives export_tracks_as_playlist against two seeded tracks and a stub writer, then tests the
 * helpers of export_common directly. The command loads the requested tracks, sends them with a
 * target path to the script as JSON on stdin, and builds its answer from the reply. The tests
 * follow that path through the request, the reading of replies and the failures on the way.
 */
#include <gtest/gtest.h>

#include <regex>

#include "commands/library/export_common.hpp"
#include "integration/library_harness.hpp"

namespace test = tracklume::test;
namespace commands = tracklume::commands;
using nlohmann::json;

namespace {

// Track a fills all 24 columns, b only id and title. The comment of a is empty text, which must
// not come out as null.
constexpr const char* kSeed =
    "INSERT INTO tracks (id, title, artist, album, genre, label, remixer, composer, bpm, key, "
    "rating, comment, "
    "length_sec, bitrate_kbps, sample_rate, filesize_bytes, file_type, path, play_count, "
    "date_added, release_year, "
    "color, my_tags, analyzed_at) VALUES "
    "('a', 'Alpha', 'Art', 'Alb', 'House', 'Lab', 'Rmx', 'Cmp', 124.0, '8A', 4, '', 300, 320, "
    "44100, 1000, 1, "
    "'/m/a.mp3', 3, '2024-01-01', 2001, 'Red', '[\"x\"]', 'now'),"
    "('b', 'Beta', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
    "NULL, NULL, NULL, "
    "NULL, NULL, NULL, NULL, NULL, NULL)";

// Of the seeded columns, color, my_tags and analyzed_at are not sent. Objects are compared whole,
// so an extra field would fail the test.
const json kTrackA = {{"id", "a"},
                      {"title", "Alpha"},
                      {"artist", "Art"},
                      {"album", "Alb"},
                      {"genre", "House"},
                      {"label", "Lab"},
                      {"remixer", "Rmx"},
                      {"composer", "Cmp"},
                      {"bpm", 124.0},
                      {"key", "8A"},
                      {"rating", 4},
                      {"comment", ""},
                      {"length_sec", 300},
                      {"bitrate_kbps", 320},
                      {"sample_rate", 44100},
                      {"filesize_bytes", 1000},
                      {"file_type", 1},
                      {"path", "/m/a.mp3"},
                      {"play_count", 3},
                      {"date_added", "2024-01-01"},
                      {"release_year", 2001}};

// Taking the keys from kTrackA states the rule that a NULL column is sent as null and not left
// out.
json bare_track(const std::string& id, const std::string& title) {
    json t = json::object();
    for (const auto& [k, v] : kTrackA.items()) {
        t[k] = nullptr;
    }
    t["id"] = id;
    t["title"] = title;
    return t;
}

}  // namespace

class Export : public test::LibraryTest {
  protected:
    void SetUp() override {
        sql(kSeed);
        script_prints("playlist_xml_writer.py", R"({"out_path":"/x.xml","track_count":2})");
    }
    std::string exports() const { return (home() / "Documents/tracklume-exports").string(); }
};

TEST_F(Export, WriterGetsTheTracksInRequestOrderEachOnce) {
    // The ids b, a, b, x yield b, a: the second b is dropped and x has no track.
    test::RawAnswer a = call("export_tracks_as_playlist",
                             {{"name", "Friday warm-up"}, {"trackIds", {"b", "a", "b", "x"}}});
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, R"({"out_path":"/x.xml","track_count":2})");

    const std::string input = script_stdin("playlist_xml_writer.py");
    json request = json::parse(input);
    // Compact, keys in ascending byte order at every level: re-serialising changes nothing.
    EXPECT_EQ(request.dump(), input);
    EXPECT_EQ(request.size(), 3u);
    EXPECT_TRUE(std::regex_match(request["out_path"].get<std::string>(),
                                 std::regex(exports() + R"(/Friday_warm-up-\d{8}-\d{6}\.xml)")))
        << request["out_path"];
    EXPECT_EQ(request["playlist_name"], "Friday warm-up");
    EXPECT_EQ(request["tracks"], json::array({bare_track("b", "Beta"), kTrackA}));
    EXPECT_FALSE(
        std::filesystem::exists(exports()));  // the writer creates the folder, not the export
}

TEST_F(Export, EmptyNameAndUnknownTracksStillRunTheWriter) {
    // Only an empty id list is refused; ids that match nothing give an empty tracks array and a
    // normal run. An empty name leaves a file name that starts with the hyphen before the date.
    ok("export_tracks_as_playlist", {{"name", ""}, {"trackIds", {"nope", "never"}}});
    json request = json::parse(script_stdin("playlist_xml_writer.py"));
    EXPECT_TRUE(std::regex_match(request["out_path"].get<std::string>(),
                                 std::regex(exports() + R"(/-\d{8}-\d{6}\.xml)")));
    EXPECT_EQ(request["playlist_name"], "");
    EXPECT_EQ(request["tracks"], json::array());
}

TEST_F(Export, WriterRepliesAreReadLeniently) {
    struct Case {
        std::string reply;
        std::string result;
    } cases[] = {
        {R"( {"out_path":"/x.xml","track_count":3,"extra":true} )",
         R"({"out_path":"/x.xml","track_count":3})"},
        {R"({"out_path":"/x.xml"})", R"({"out_path":"/x.xml","track_count":0})"},
        {R"({"track_count":3.0})", R"({"out_path":"","track_count":0})"},
        {R"({"out_path":7,"track_count":3e0})", R"({"out_path":"","track_count":0})"},
        {R"({"track_count":9223372036854775808})", R"({"out_path":"","track_count":0})"},
        {R"({"track_count":9223372036854775807})",
         R"({"out_path":"","track_count":9223372036854775807})"},
        {R"({"track_count":-2})", R"({"out_path":"","track_count":0})"},
        {R"(["out_path"])", R"({"out_path":"","track_count":0})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        script_prints("playlist_xml_writer.py", c.reply);
        test::RawAnswer a = call("export_tracks_as_playlist", {{"name", "n"}, {"trackIds", {"a"}}});
        EXPECT_TRUE(a.ok);
        EXPECT_EQ(a.text, c.result);
    }
    // By default nlohmann's parser accepts repeated keys, skips a leading byte order mark and
    // takes a NUL byte as the end of input; the command refuses all three. The NUL is added as a
    // counted string because a plain literal would end there.
    const std::string refused[] = {
        "",
        "{\"out_path\":\"/x\"} trailing",
        "{\"a\":1,\"a\":2}",
        std::string("{\"out_path\":\"/x\",\"track_count\":1}") + std::string(1, '\0') + "junk",
        "\xEF\xBB\xBF{\"out_path\":\"/x\",\"track_count\":1}",
    };
    for (const std::string& reply : refused) {
        SCOPED_TRACE(reply);
        script_prints("playlist_xml_writer.py", reply);
        std::string err =
            call("export_tracks_as_playlist", {{"name", "n"}, {"trackIds", {"a"}}}).error();
        EXPECT_TRUE(err.starts_with("json error: ")) << err;
    }
}

TEST_F(Export, FailuresStopBeforeOrAtTheWriter) {
    EXPECT_EQ(
        call("export_tracks_as_playlist", {{"name", "n"}, {"trackIds", json::array()}}).error(),
        "no tracks to export");
    EXPECT_FALSE(script_ran("playlist_xml_writer.py"));

    // Passing -1 reads the limit without changing it. The inner block gives the database guard
    // back before the next command needs the database.
    int limit;
    {
        auto g = app_.app().db->lock();
        limit = sqlite3_limit(g.conn().raw(), SQLITE_LIMIT_VARIABLE_NUMBER, -1);
    }
    json many = json::array();
    // Running up to and including limit makes limit + 1 ids, one more than a statement may bind.
    for (int i = 0; i <= limit; ++i) {
        many.push_back("id" + std::to_string(i));
    }
    EXPECT_EQ(call("export_tracks_as_playlist", {{"name", "n"}, {"trackIds", many}}).error(),
              "db error: too many SQL variables");
    // 1.5 has no integer form, so SQLite keeps it as a real and the integer read fails. Index 18
    // counts from 0.
    sql("UPDATE tracks SET play_count = 1.5 WHERE id = 'a'");
    EXPECT_EQ(call("export_tracks_as_playlist", {{"name", "n"}, {"trackIds", {"a"}}}).error(),
              "db error: Invalid column type Real at index: 18, name: play_count");
    EXPECT_FALSE(script_ran("playlist_xml_writer.py"));

    // This exports b because a still has the bad play_count and would fail before the writer runs.
    script_prints("playlist_xml_writer.py", "", 2, "cannot write\n");
    EXPECT_EQ(call("export_tracks_as_playlist", {{"name", "n"}, {"trackIds", {"b"}}}).error(),
              "python: playlist_xml_writer.py exited 2: cannot write");
}

// One character gives one underscore, however many bytes it has: the four-byte emoji gives one,
// while space, dash, space give three.
TEST(ExportHelpers, SlugKeepsAsciiLettersDigitsAndHyphens) {
    struct Case {
        std::string name;
        std::string slug;
    } cases[] = {
        {"Friday warm-up", "Friday_warm-up"},
        {"Día #1 / Warm-up", "D_a__1___Warm-up"},
        {"tracklume-review — broken or unanalyzable", "tracklume-review___broken_or_unanalyzable"},
        {"", ""},
        {"a.b:c\\d", "a_b_c_d"},
        {"\xF0\x9F\x8E\xA7x", "_x"},
        {std::string(70, 'k'), std::string(60, 'k')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(commands::playlist_file_slug(c.name), c.slug) << c.name;
    }
    // These 61 letters take 122 bytes. Getting 60 underscores shows that the cut counts
    // characters; cutting at 60 bytes would leave 30.
    std::string accented;
    for (int i = 0; i < 61; ++i) {
        accented += "é";
    }
    EXPECT_EQ(commands::playlist_file_slug(accented), std::string(60, '_'));
}

TEST(ExportHelpers, TracksFollowTheRequestedOrder) {
    std::vector<commands::ExportTrack> loaded = {{{"id", "a"}}, {{"id", "b"}}, {{"id", "c"}}};
    auto ordered = commands::export_tracks_in_order({"b", "a", "b", "x", "c"}, loaded);
    std::vector<std::string> ids;
    for (const auto& t : ordered) {
        ids.push_back(t["id"]);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "c"}));
}

TEST(ExportHelpers, SwapPlanRequestsListPlaylistsBeforeTracks) {
    // The byte 0xff is never valid UTF-8 and would make a default dump() throw; here U+FFFD, the
    // bytes EF BF BD, takes its place.
    commands::XmlWriterRequest r{"/out/\xff.xml",
                                 "Plan",
                                 {{{"id", "t"}, {"title", nullptr}}},
                                 std::vector<commands::XmlWriterPlaylist>{{"Set", {"t", "u"}}}};
    // playlist_name sorts before playlists because the underscore is a lower byte than s. Track u
    // stays in the list although no such track is sent.
    EXPECT_EQ(
        commands::serialize_writer_request(r),
        R"({"out_path":"/out/)"
        "\xEF\xBF\xBD"
        R"(.xml","playlist_name":"Plan",)"
        R"("playlists":[{"name":"Set","track_ids":["t","u"]}],"tracks":[{"id":"t","title":null}]})");
}
