/*
 * Checks list_rekordbox_playlists, which adds up the problems of the tracks in each playlist, and
 * affected_playlists, which finds where given tracks are used. Tests write rows straight into the
 * database and mostly compare the answer text whole, so key order and row order are part of what
 * is checked. Malformed JSON text in a row counts as empty, while a column of the wrong type fails
 * the whole call.
 */
#include <gtest/gtest.h>

#include "integration/library_harness.hpp"

namespace test = tracklume::test;
using nlohmann::json;

class RbPlaylists : public test::LibraryTest {};

TEST_F(RbPlaylists, NoPlaylists) {
    test::RawAnswer a = call("list_rekordbox_playlists");
    EXPECT_EQ(a.text, R"({"playlists":[]})");
    EXPECT_EQ(call("affected_playlists", {{"trackIds", json::array()}}).text, "[]");
}

TEST_F(RbPlaylists, CountsProblemsPerEntry) {
    // lb carries two flags that both count as low bitrate and stands three times in p1, hence 3 x
    // 2 = 6. It is a non-keeper in two clusters, yet counts as a loser once per occurrence: 3. cl
    // likewise gives 2 for clipping and 2 for truncation. In p2 the ids bad and missing add to
    // track_count alone, and unknown_word adds to nothing.
    sql("INSERT INTO tracks (id, quality_flags) VALUES "
        "('lb', '[\"low_bitrate\",\"very_low_bitrate\"]'), ('ll', "
        "'[\"low_loudness\",\"unknown_word\"]'), "
        "('cl', '[\"clipping\",\"clipping_risk\",\"truncated_3min\",\"suspect_truncated\"]'), "
        "('bad', 'not json'), ('ok', '[]');"
        "INSERT INTO duplicate_clusters (cluster_id, keep_track_id, user_keep_track_id, ignored) "
        "VALUES "
        "('c1', 'ok', 'lb', 1), ('c2', 'cl', NULL, 0);"
        "INSERT INTO duplicate_members (cluster_id, track_id, is_keeper) VALUES "
        "('c1', 'ok', 1), ('c1', 'lb', 0), ('c2', 'cl', 1), ('c2', 'lb', 0);"
        "INSERT INTO playlists (id, name, parent_id, is_folder, track_ids) VALUES "
        "('p1', 'beta', 'f1', 0, '[\"lb\",\"lb\",\"lb\"]'), "
        "('p2', 'alpha', NULL, 0, '[\"ll\",\"cl\",\"bad\",\"missing\"]'), "
        "('f1', 'Beta', NULL, 1, '[\"cl\"]'), "
        "('p3', 'broken', NULL, 0, 'not a list')");
    test::RawAnswer a = call("list_rekordbox_playlists");
    ASSERT_TRUE(a.ok) << a.text;
    // Putting Beta before alpha rules out a sort by name alone that ignores case, and p1 is not
    // moved next to its parent folder f1.
    EXPECT_EQ(
        a.text,
        R"({"playlists":[)"
        R"({"id":"f1","name":"Beta","parent_id":null,"is_folder":1,"track_count":1,"duplicate_loser_count":0,)"
        R"("low_bitrate_count":0,"clipping_count":2,"truncated_count":2,"low_loudness_count":0},)"
        R"({"id":"p2","name":"alpha","parent_id":null,"is_folder":0,"track_count":4,"duplicate_loser_count":0,)"
        R"("low_bitrate_count":0,"clipping_count":2,"truncated_count":2,"low_loudness_count":1},)"
        R"({"id":"p1","name":"beta","parent_id":"f1","is_folder":0,"track_count":3,"duplicate_loser_count":3,)"
        R"("low_bitrate_count":6,"clipping_count":0,"truncated_count":0,"low_loudness_count":0},)"
        R"({"id":"p3","name":"broken","parent_id":null,"is_folder":0,"track_count":0,"duplicate_loser_count":0,)"
        R"("low_bitrate_count":0,"clipping_count":0,"truncated_count":0,"low_loudness_count":0}]})");
}

// One row per position in a playlist: p1 holds a twice and gives two rows, but asking for a twice
// adds none. Rows follow the playlists, not the request, so c, b answers b first. The folder f and
// the unreadable list of p3 yield nothing.
TEST_F(RbPlaylists, AffectedPlaylistsListsEveryOccurrence) {
    sql("INSERT INTO playlists (id, name, is_folder, track_ids) VALUES "
        "('p1', 'First', 0, '[\"a\",\"b\",\"a\"]'), ('f', 'Folder', 1, '[\"a\"]'), "
        "('p2', 'Second', 0, '[\"c\",\"a\"]'), ('p3', 'Broken', 0, '{')");
    struct Case {
        json ids;
        std::string text;
    } cases[] = {
        {json::array(), "[]"},
        {{"zz"}, "[]"},
        {{"a", "a"},
         R"([{"track_id":"a","playlist_id":"p1","playlist_name":"First"},)"
         R"({"track_id":"a","playlist_id":"p1","playlist_name":"First"},)"
         R"({"track_id":"a","playlist_id":"p2","playlist_name":"Second"}])"},
        {{"c", "b"},
         R"([{"track_id":"b","playlist_id":"p1","playlist_name":"First"},)"
         R"({"track_id":"c","playlist_id":"p2","playlist_name":"Second"}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ids.dump());
        EXPECT_EQ(call("affected_playlists", {{"trackIds", c.ids}}).text, c.text);
    }
    // Unlike a malformed list, a missing name is an error for the whole call.
    sql("UPDATE playlists SET name = NULL WHERE id = 'p2'");
    EXPECT_EQ(call("affected_playlists", {{"trackIds", {"a"}}}).error(),
              "db error: Invalid column type Null at index: 1, name: name");
}

TEST_F(RbPlaylists, LongAndManyIdentifiersAreCountedAlike) {
    // Identifiers longer than sixteen bytes, and enough tracks to grow the look-up table.
    std::string values, list = "[";
    for (int i = 0; i < 300; ++i) {
        const std::string id =
            (i % 2 ? "a-rather-long-track-identifier-" : "t") + std::to_string(i);
        values += (i ? "," : "") + std::string("('") + id + "', '[\"low_loudness\"]')";
        list += (i ? "," : "") + std::string("\"") + id + "\"";
    }
    list += "]";
    // Ids alternate between long and short. Of the three cluster members, t2 is marked keeper,
    // which leaves 2 losers among 300 tracks.
    sql("INSERT INTO tracks (id, quality_flags) VALUES " + values +
        ";"
        "INSERT INTO duplicate_clusters (cluster_id) VALUES ('c');"
        "INSERT INTO duplicate_members (cluster_id, track_id, is_keeper) VALUES "
        "('c', 'a-rather-long-track-identifier-1', 0), ('c', 't0', 0), ('c', 't2', 1);"
        "INSERT INTO playlists (id, name, is_folder, track_ids) VALUES ('p', 'All', 0, '" +
        list + "')");
    json r = ok("list_rekordbox_playlists");
    EXPECT_EQ(r["playlists"][0]["track_count"], 300);
    EXPECT_EQ(r["playlists"][0]["low_loudness_count"], 300);
    EXPECT_EQ(r["playlists"][0]["duplicate_loser_count"], 2);
}

// A NULL track_ids is an error, though text that is not a list counts as zero tracks. The index in
// each message counts the columns from 0 in the listing's query.
TEST_F(RbPlaylists, UnreadableColumnsFailTheListing) {
    struct Case {
        const char* row;
        const char* error;
    } cases[] = {
        {"('p', 'n', NULL, 0, NULL)",
         "db error: Invalid column type Null at index: 4, name: track_ids"},
        {"('p', 'n', NULL, NULL, '[]')",
         "db error: Invalid column type Null at index: 3, name: is_folder"},
        {"('p', 'n', NULL, 0.5, '[]')",
         "db error: Invalid column type Real at index: 3, name: is_folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        // Deleting first leaves each case as the sole row.
        sql(std::string(
                "DELETE FROM playlists; INSERT INTO playlists (id, name, parent_id, is_folder, "
                "track_ids) VALUES ") +
            c.row);
        EXPECT_EQ(call("list_rekordbox_playlists").error(), c.error);
    }
}
