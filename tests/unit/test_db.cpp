#include <gtest/gtest.h>

#include <set>

#include "db/db_state.hpp"
#include "testing/temp_dir.hpp"

using namespace tracklume;
using test::TempDir;

namespace {

std::set<std::string> names(const db::Connection& c, const char* type) {
    auto st =
        c.prepare("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%'");
    st.bind(1, type);
    std::set<std::string> out;
    while (st.step()) {
        out.insert(st.text(0));
    }
    return out;
}

std::set<std::string> columns(const db::Connection& c, const std::string& table) {
    auto st = c.prepare("SELECT name FROM pragma_table_info(?1)");
    st.bind(1, table);
    std::set<std::string> out;
    while (st.step()) {
        out.insert(st.text(0));
    }
    return out;
}

std::string db_error(const std::function<void()>& f) {
    try {
        f();
    } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), AppError::Kind::Db) << e.display();
        return e.display();
    }
    return "<no error>";
}

}  // namespace

class DbTest : public ::testing::Test {
  protected:
    TempDir dir;
    std::filesystem::path folder = dir / "nested/app";
};

TEST_F(DbTest, FreshFolderGetsTheWholeSchema) {
    auto state = db::DbState::open(folder);
    EXPECT_TRUE(std::filesystem::exists(folder / "cache.db"));
    auto g = state->lock();
    EXPECT_EQ(names(g.conn(), "table"),
              (std::set<std::string>{"meta", "tracks", "playlists", "duplicate_clusters",
                                     "duplicate_members", "ai_playlists", "spotify_track_meta",
                                     "download_targets"}));
    EXPECT_EQ(names(g.conn(), "index"),
              (std::set<std::string>{"idx_tracks_bpm", "idx_tracks_rating", "idx_tracks_play_count",
                                     "idx_tracks_artist", "idx_tracks_analyzed_at",
                                     "idx_tracks_quality_flags", "idx_tracks_lufs_bucket"}));
    EXPECT_TRUE(columns(g.conn(), "duplicate_clusters").count("user_keep_track_id"));
    EXPECT_TRUE(columns(g.conn(), "tracks").count("artwork_path"));
    EXPECT_TRUE(columns(g.conn(), "spotify_track_meta").count("art_embedded"));
    EXPECT_EQ(columns(g.conn(), "tracks").size(), 41u);

    auto mode = g->prepare("PRAGMA journal_mode");
    ASSERT_TRUE(mode.step());
    EXPECT_EQ(mode.text(0), "wal");
    auto fk = g->prepare("PRAGMA foreign_keys");
    ASSERT_TRUE(fk.step());
    EXPECT_EQ(fk.i64(0), 1);

    g->exec("INSERT INTO duplicate_clusters(cluster_id) VALUES ('c1')");
    auto ign = g->prepare("SELECT ignored, created_at FROM duplicate_clusters");
    ASSERT_TRUE(ign.step());
    EXPECT_EQ(ign.i64(0), 0);
    EXPECT_FALSE(ign.is_null(1));
}

// The statistics and playlist statements are answered from the extra indexes, not by a scan
// of the whole table (the index names and the statements' texts must stay in step).
TEST_F(DbTest, StatisticsStatementsUseTheirIndexes) {
    auto state = db::DbState::open(folder);
    auto g = state->lock();
    const std::pair<const char*, const char*> cases[] = {
        {"SELECT COUNT(*) FROM tracks WHERE analyzed_at IS NOT NULL", "idx_tracks_analyzed_at"},
        {"SELECT quality_flags FROM tracks WHERE quality_flags IS NOT NULL AND quality_flags != "
         "'[]'",
         "idx_tracks_quality_flags"},
        {"SELECT id, quality_flags FROM tracks WHERE quality_flags IS NOT NULL AND quality_flags "
         "!= '[]'",
         "idx_tracks_quality_flags"},
        {"SELECT CAST(integrated_lufs AS INTEGER) AS bucket, COUNT(*) AS n FROM tracks WHERE "
         "integrated_lufs IS NOT NULL GROUP BY bucket ORDER BY bucket",
         "idx_tracks_lufs_bucket"},
    };
    for (const auto& [sql, index] : cases) {
        auto plan = g->prepare(std::string("EXPLAIN QUERY PLAN ") + sql);
        std::string steps;
        while (plan.step()) {
            steps += plan.text(3) + "; ";
        }
        EXPECT_NE(steps.find(std::string("INDEX ") + index), std::string::npos)
            << sql << ": " << steps;
        EXPECT_EQ(steps.find("TEMP B-TREE"), std::string::npos) << sql << ": " << steps;
    }
}

TEST_F(DbTest, ReopenKeepsDataAndMovesTheOldDownloaderKey) {
    {
        auto s = db::DbState::open(folder);
        auto g = s->lock();
        db::set_meta(g.conn(), "zotify_server_url", "http://old");
        db::set_meta(g.conn(), "last_sync_at", "t1");
    }
    {
        auto s = db::DbState::open(folder);
        auto g = s->lock();
        EXPECT_EQ(db::get_meta(g.conn(), "downloader_server_url"), "http://old");
        EXPECT_FALSE(db::get_meta(g.conn(), "zotify_server_url"));
        EXPECT_EQ(db::get_meta(g.conn(), "last_sync_at"), "t1");
        // An existing downloader key keeps its value; the old key goes all the same.
        db::set_meta(g.conn(), "zotify_server_url", "http://newer");
    }
    auto s = db::DbState::open(folder);
    auto g = s->lock();
    EXPECT_EQ(db::get_meta(g.conn(), "downloader_server_url"), "http://old");
    EXPECT_FALSE(db::get_meta(g.conn(), "zotify_server_url"));
}

TEST_F(DbTest, MetaNullReadsAbsentAndSetReplaces) {
    auto s = db::DbState::open(folder);
    auto g = s->lock();
    g->exec("INSERT INTO meta(key, value) VALUES ('k', NULL)");
    EXPECT_FALSE(db::get_meta(g.conn(), "k"));
    db::set_meta(g.conn(), "k", "v1");
    db::set_meta(g.conn(), "k", "v2");
    EXPECT_EQ(db::get_meta(g.conn(), "k"), "v2");
    g->exec("DROP TABLE meta");
    EXPECT_FALSE(db::get_meta(g.conn(), "k"));  // a failing read is just absent
    EXPECT_EQ(db_error([&] { db::set_meta(g.conn(), "k", "v"); }), "db error: no such table: meta");
}

TEST_F(DbTest, DeletingAClusterDeletesItsMembers) {
    auto s = db::DbState::open(folder);
    auto g = s->lock();
    g->exec(
        "INSERT INTO duplicate_clusters(cluster_id) VALUES ('c1'), ('c2');"
        "INSERT INTO duplicate_members(cluster_id, track_id) VALUES ('c1','a'), ('c1','b'), "
        "('c2','c');"
        "DELETE FROM duplicate_clusters WHERE cluster_id = 'c1'");
    auto st = g->prepare("SELECT track_id FROM duplicate_members");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0), "c");
    EXPECT_FALSE(st.step());
}

TEST_F(DbTest, ColumnReadsAreStrict) {
    auto s = db::DbState::open(folder);
    auto g = s->lock();
    g->exec("INSERT INTO tracks(id, rating, bpm, title) VALUES ('t', 2.5, 128, X'41')");
    auto st = g->prepare("SELECT rating, bpm, title, album FROM tracks");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(db_error([&] { st.i64(0); }),
              "db error: Invalid column type Real at index: 0, name: rating");
    EXPECT_DOUBLE_EQ(st.f64(1), 128.0);  // an INTEGER reads as a real
    EXPECT_EQ(db_error([&] { st.text(2); }),
              "db error: Invalid column type Blob at index: 2, name: title");
    EXPECT_FALSE(st.text_opt(3).has_value());
    EXPECT_EQ(db_error([&] { st.i64(3); }),
              "db error: Invalid column type Null at index: 3, name: album");
}

TEST_F(DbTest, OpenFailures) {
    // A file that is not SQLite.
    test::write_file(dir / "bad/cache.db", std::string(4096, 'x'));
    EXPECT_EQ(db_error([&] { db::DbState::open(dir / "bad"); }),
              "db error: file is not a database");
    // A regular file where the folder should be.
    test::write_file(dir / "file", "x");
    try {
        db::DbState::open(dir / "file");
        FAIL() << "expected an error";
    } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), AppError::Kind::Io);
    }
}

TEST_F(DbTest, TransactionRollsBackUnlessCommitted) {
    auto s = db::DbState::open(folder);
    auto g = s->lock();
    {
        db::Transaction tx(g.conn());
        g->exec("INSERT INTO meta VALUES ('a', '1')");
    }
    EXPECT_FALSE(db::get_meta(g.conn(), "a"));
    {
        db::Transaction tx(g.conn());
        g->exec("INSERT INTO meta VALUES ('a', '1')");
        tx.commit();
    }
    EXPECT_EQ(db::get_meta(g.conn(), "a"), "1");
}
