/*
 * Checks the get_tracks command against four fixed rows. Each test sends queries as JSON and
 * compares the answers: first the ids, total, limit and offset for many filters, sorts and pages,
 * then the exact text of single rows, and last the messages for arguments or stored values that
 * cannot be read. The seed and the expected lists depend on each other, so a changed row has to be
 * traced through the cases.
 */
#include <gtest/gtest.h>

#include "integration/library_harness.hpp"

namespace test = tracklume::test;
using nlohmann::json;

namespace {

// Row a is filled in except for its error, c has little more than an artist, and b and d mix
// values with nulls. Some values serve one case: lower-case 'beta' sorts after 'Delta', b's
// clipping_risk must not match the flag clipping, and d's empty flag is found by an empty search.
constexpr const char* kSeed =
    "INSERT INTO tracks (id, title, artist, album, genre, bpm, key, rating, length_sec, "
    "bitrate_kbps, play_count, "
    "date_added, color, integrated_lufs, true_peak_db, quality_flags, analyzed_at, analysis_error, "
    "path, "
    "artwork_path) VALUES "
    "('a', 'Alpha', 'Zed', 'Night', 'House', 120.0, '8A', 5, 300, 320, 2, '2024-01-01', 'Red', "
    "-8.5, -0.5, "
    "'[\"clipping\"]', '2026-01-01T00:00:00+00:00', NULL, '/m/a.mp3', '/art/a'), "
    "('b', 'beta', 'Moon', 'Day', NULL, 128, NULL, 3, 200, 128, 1, NULL, NULL, -14.25, NULL, "
    "'[\"clipping_risk\"]', '2026-01-01T00:00:00+00:00', NULL, NULL, NULL), "
    "('c', NULL, 'Alpha Band', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
    "NULL, NULL, NULL, "
    "NULL, NULL, NULL), "
    "('d', 'Delta', 'x\"y', 'Q_Q', NULL, 140.5, NULL, 0, NULL, NULL, 0, NULL, NULL, NULL, NULL, "
    "'[\"\", \"low_bitrate\"]', '2026-01-02T00:00:00+00:00', 'decode failed', '/m/d.flac', NULL)";

// Keeps the order of the answer, so comparing the ids checks the sort as well as the filter.
std::vector<std::string> ids_of(const json& r) {
    std::vector<std::string> ids;
    for (const auto& t : r["tracks"]) {
        ids.push_back(t["id"]);
    }
    return ids;
}

}  // namespace

class Tracks : public test::LibraryTest {
  protected:
    // The expected totals count only these rows, so the library must hold no tracks before the
    // insert.
    void SetUp() override { sql(kSeed); }
};

TEST_F(Tracks, FiltersSortsAndPages) {
    // Bounds include their ends: bpm 120 to 128 finds both a and b. A null fails a lower bound, so
    // rating 0 drops c, and nulls sort last in both directions. The unknown sort BPM falls back to
    // title but still obeys desc, while DESC in capitals counts as ascending. hasError false
    // filters nothing.
    struct Case {
        json query;
        std::vector<std::string> ids;
        // Counts the matches before paging: offset 100 returns no rows but still reports 4.
        int total;
        // The limit and offset that the answer reports after clamping, not the ones asked for: 0
        // and -5 become 1, 10000 becomes 5000, and offset -10 becomes 0.
        int limit = 200;
        int offset = 0;
    } cases[] = {
        {json::object(), {"a", "d", "b", "c"}, 4},  // title, upper case first, untitled last
        {{{"q", "  alpha  "}}, {"a", "c"}, 2},
        {{{"q", " \t "}}, {"a", "d", "b", "c"}, 4},
        {{{"q", "q_q"}}, {"d"}, 1},
        {{{"q", "_"}}, {"a", "d", "b", "c"}, 4},  // "_" is a wildcard
        {{{"q", "x\"y"}}, {"d"}, 1},
        {{{"bpmMin", 125}}, {"d", "b"}, 2},
        {{{"bpmMin", 120}, {"bpmMax", 128.0}}, {"a", "b"}, 2},
        {{{"bpmMin", 130}, {"bpmMax", 120}}, {}, 0},
        {{{"q", "no such"}, {"sort", "rating"}, {"dir", "desc"}}, {}, 0},  // an indexed sort
        {{{"rating", 4}}, {"a"}, 1},
        {{{"rating", 0}}, {"a", "d", "b"}, 3},
        {{{"flag", "clipping"}}, {"a"}, 1},
        {{{"flag", ""}}, {"d"}, 1},
        {{{"hasError", true}}, {"d"}, 1},
        {{{"hasError", false}, {"q", nullptr}, {"sort", nullptr}}, {"a", "d", "b", "c"}, 4},
        {{{"sort", "bpm"}, {"dir", "desc"}}, {"d", "b", "a", "c"}, 4},
        {{{"sort", "bpm"}}, {"a", "b", "d", "c"}, 4},
        {{{"sort", "rating"}, {"dir", "desc"}}, {"a", "b", "d", "c"}, 4},
        {{{"sort", "integrated_lufs"}},
         {"b", "a", "c", "d"},
         4},  // equal values keep the database order
        {{{"sort", "key"}}, {"a", "d", "b", "c"}, 4},
        {{{"sort", "BPM"}, {"dir", "desc"}}, {"b", "d", "a", "c"}, 4},  // by title
        {{{"sort", "title"}, {"dir", "DESC"}}, {"a", "d", "b", "c"}, 4},
        {{{"limit", 0}}, {"a"}, 4, 1},
        {{{"limit", -5}}, {"a"}, 4, 1},
        {{{"limit", 10000}}, {"a", "d", "b", "c"}, 4, 5000},
        {{{"offset", -10}, {"limit", 2}}, {"a", "d"}, 4, 2, 0},
        {{{"offset", 2}}, {"b", "c"}, 4, 200, 2},
        {{{"offset", 100}}, {}, 4, 200, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query.dump());
        json r = ok("get_tracks", {{"query", c.query}});
        EXPECT_EQ(ids_of(r), c.ids);
        EXPECT_EQ(r["total"], c.total);
        EXPECT_EQ(r["limit"], c.limit);
        EXPECT_EQ(r["offset"], c.offset);
    }
}

TEST_F(Tracks, RowsKeepTheirKeyOrderNullsAndZeros) {
    // Compared as text because parsing would hide what is tested: a default json object sorts its
    // keys, and 120.0 equals 120 once parsed.
    test::RawAnswer a = call("get_tracks", {{"query", {{"q", "Night"}}}});
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(
        a.text,
        R"({"tracks":[{"id":"a","title":"Alpha","artist":"Zed","album":"Night","genre":"House","bpm":120.0,)"
        R"("key":"8A","rating":5,"length_sec":300,"bitrate_kbps":320,"play_count":2,"date_added":"2024-01-01",)"
        R"("color":"Red","integrated_lufs":-8.5,"true_peak_db":-0.5,"quality_flags":"[\"clipping\"]",)"
        R"("analyzed_at":"2026-01-01T00:00:00+00:00","analysis_error":null,"path":"/m/a.mp3",)"
        R"("artwork_path":"/art/a"}],"total":1,"limit":200,"offset":0})");
    // In the nearly empty row, rating and play_count read as 0 while the other missing values stay
    // null.
    a = call("get_tracks", {{"query", {{"q", "alpha band"}}}});
    EXPECT_EQ(
        a.text,
        R"({"tracks":[{"id":"c","title":null,"artist":"Alpha Band","album":null,"genre":null,"bpm":null,)"
        R"("key":null,"rating":0,"length_sec":null,"bitrate_kbps":null,"play_count":0,"date_added":null,)"
        R"("color":null,"integrated_lufs":null,"true_peak_db":null,"quality_flags":null,"analyzed_at":null,)"
        R"("analysis_error":null,"path":null,"artwork_path":null}],"total":1,"limit":200,"offset":0})");
    // A whole number stored in a REAL column reads as a real.
    EXPECT_EQ(ok("get_tracks", {{"query", {{"q", "Moon"}}}})["tracks"][0]["bpm"].dump(), "128.0");
}

TEST_F(Tracks, UnreadableArgumentsAndRowsFail) {
    // The limit takes integers only, so even the whole number 5.0 is refused, whereas the bpm
    // bounds above accept 125 as well as 128.0.
    struct Case {
        json args;
        std::string error;
    } cases[] = {
        {json::object(),
         "invalid args `query` for command `get_tracks`: command get_tracks missing required key "
         "query"},
        {{{"query", "x"}},
         "invalid args `query` for command `get_tracks`: invalid type: string \"x\", expected "
         "struct TracksQuery"},
        {{{"query", {{"limit", 5.0}}}},
         "invalid args `query` for command `get_tracks`: invalid type: floating point `5.0`, "
         "expected i64"},
        {{{"query", {{"hasError", 1}}}},
         "invalid args `query` for command `get_tracks`: invalid type: integer `1`, expected a "
         "boolean"},
        {{{"query", {{"bpmMin", "120"}}}},
         "invalid args `query` for command `get_tracks`: invalid type: string \"120\", expected "
         "f64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        EXPECT_EQ(call("get_tracks", c.args).error(), c.error);
    }
    // SQLite keeps 2.5 as a REAL even in an INTEGER column. One such row fails the whole call
    // instead of being skipped, and index 7 is the zero-based place of rating among the selected
    // columns.
    sql("UPDATE tracks SET rating = 2.5 WHERE id = 'b'");
    EXPECT_EQ(call("get_tracks", {{"query", json::object()}}).error(),
              "db error: Invalid column type Real at index: 7, name: rating");
}
