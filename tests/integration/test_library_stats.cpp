/*
 * Checks get_stats by writing rows into the database and comparing the whole answer text, so key
 * order and bucket order are fixed too. An empty database still gives every key, with zeros, empty
 * containers or nulls. Flag text that cannot be used is passed over, but a flags column of the
 * wrong type fails the call.
 */
#include <gtest/gtest.h>

#include "integration/library_harness.hpp"

namespace test = tracklume::test;
using nlohmann::json;

class Stats : public test::LibraryTest {};

TEST_F(Stats, EmptyDatabase) {
    test::RawAnswer a = call("get_stats", {{"ignored", 1}});
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(
        a.text,
        R"({"counts":{"tracks":0,"analyzed":0,"playlists":0,"dup_clusters":0,"ai_playlists":0},)"
        R"("flag_counts":{},"bpm_hist":[],"lufs_hist":[],"last_sync_at":null,"last_analyze_at":null,)"
        R"("last_dup_at":null})");
}

TEST_F(Stats, CountsFlagsHistogramsAndTimes) {
    // Tempo buckets are 5 wide: 64.99 goes to 60 and 219.9 to 215, while 59.9 and 220.5 fall
    // outside 60 to 220. Loudness is cut towards zero, so -14.99 lands in -14 and -0.4 in 0.
    // clipping is 1 + 2 = 3, and t6's mixed list adds nothing, not even its string.
    sql("INSERT INTO tracks (id, bpm, integrated_lufs, analyzed_at, quality_flags) VALUES "
        "('t1', 59.9, -0.4, 'x', '[\"low_loudness\",\"clipping\"]'),"
        "('t2', 60, 0.4, 'x', '[\"clipping\",\"clipping\"]'),"
        "('t3', 64.99, -15.0, 'x', '[]'),"
        "('t4', 219.9, -14.99, 'x', '[ ]'),"
        "('t5', 220, -14.7, 'x', 'not json'),"
        "('t6', 220.5, NULL, 'x', '[\"a\", 1]'),"
        "('t7', NULL, NULL, NULL, '[null]'),"
        "('t8', 100, NULL, NULL, '[\"\\u00e9t\\u00e9\", \"Zed\"]')");
    // Folders and ignored clusters are counted too.
    sql("INSERT INTO playlists (id, name, is_folder, track_ids) VALUES ('f', 'Folder', 1, '[]'), "
        "('p', 'P', 0, '[]');"
        "INSERT INTO duplicate_clusters (cluster_id, ignored) VALUES ('c1', 1), ('c2', 0);"
        "INSERT INTO ai_playlists (id) VALUES ('g1');"
        "INSERT INTO meta (key, value) VALUES ('last_sync_at', '2026-12-21T17:01:02.5+00:00'), "
        "('last_analyze_at', NULL)");
    test::RawAnswer a = call("get_stats");
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(
        a.text,
        R"({"counts":{"tracks":8,"analyzed":6,"playlists":2,"dup_clusters":2,"ai_playlists":1},)"
        R"("flag_counts":{"Zed":1,"clipping":3,"low_loudness":1,"été":1},)"
        R"("bpm_hist":[{"bucket":60,"n":2},{"bucket":100,"n":1},{"bucket":215,"n":1},{"bucket":220,"n":1}],)"
        R"("lufs_hist":[{"bucket":-15,"n":1},{"bucket":-14,"n":2},{"bucket":0,"n":2}],)"
        R"("last_sync_at":"2026-12-21T17:01:02.5+00:00","last_analyze_at":null,"last_dup_at":null})");
}

TEST_F(Stats, UnreadableFlagsColumnFails) {
    sql("INSERT INTO tracks (id, quality_flags) VALUES ('t1', x'01')");
    EXPECT_EQ(call("get_stats").error(),
              "db error: Invalid column type Blob at index: 0, name: quality_flags");
}
