#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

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

namespace {

// Every row of `table` in rowid order, each value written with its storage class, over the
// columns named.
std::vector<std::string> dump_rows(const db::Connection& c, const std::string& table,
                                   const std::set<std::string>& cols) {
    std::string list;
    for (const auto& col : cols) {
        list += (list.empty() ? "" : ", ") + ("\"" + col + "\"");
    }
    auto st = c.prepare(("SELECT " + list + " FROM " + table + " ORDER BY rowid").c_str());
    std::vector<std::string> out;
    while (st.step()) {
        std::string row;
        for (int i = 0; i < static_cast<int>(cols.size()); ++i) {
            sqlite3_stmt* s = st.raw();
            switch (sqlite3_column_type(s, i)) {
                case SQLITE_NULL:
                    row += "NULL";
                    break;
                case SQLITE_INTEGER:
                    row += "i:" + std::to_string(sqlite3_column_int64(s, i));
                    break;
                case SQLITE_FLOAT:
                    row += "r:" + std::to_string(sqlite3_column_double(s, i));
                    break;
                default:
                    row +=
                        "t:" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, i)),
                                           static_cast<size_t>(sqlite3_column_bytes(s, i)));
            }
            row += '|';
        }
        out.push_back(std::move(row));
    }
    return out;
}

// A cache.db as an earlier version left it: no keeper or ignore columns on the clusters,
// no artwork path on the tracks, no art flag on the Spotify rows, no download targets,
// and the downloader's address under its old key.
constexpr const char* kOlderSchema = R"(
CREATE TABLE meta ( key TEXT PRIMARY KEY, value TEXT );
CREATE TABLE tracks ( id TEXT PRIMARY KEY, title TEXT, artist TEXT, album TEXT, genre TEXT,
  label TEXT, remixer TEXT, composer TEXT, bpm REAL, key TEXT, rating INTEGER, color TEXT,
  color_id INTEGER, comment TEXT, length_sec INTEGER, bitrate_kbps INTEGER, sample_rate INTEGER,
  bit_depth INTEGER, filesize_bytes INTEGER, file_type INTEGER, filename TEXT, path TEXT,
  play_count INTEGER, date_added TEXT, date_created TEXT, release_year INTEGER, my_tags TEXT,
  uuid TEXT, hot_cues INTEGER, analyzed_at TEXT, codec TEXT, actual_bitrate_kbps INTEGER,
  actual_sample_rate INTEGER, duration_sec REAL, integrated_lufs REAL, true_peak_db REAL,
  lra REAL, threshold_lufs REAL, quality_flags TEXT, analysis_error TEXT );
CREATE INDEX idx_tracks_bpm ON tracks(bpm);
CREATE TABLE playlists ( id TEXT PRIMARY KEY, name TEXT, parent_id TEXT, is_folder INTEGER,
  is_smart INTEGER, seq INTEGER, track_ids TEXT, created_at TEXT, updated_at TEXT );
CREATE TABLE duplicate_clusters ( cluster_id TEXT PRIMARY KEY, confidence REAL, method TEXT,
  keep_track_id TEXT, created_at TEXT DEFAULT CURRENT_TIMESTAMP );
CREATE TABLE duplicate_members ( cluster_id TEXT, track_id TEXT, similarity REAL,
  is_keeper INTEGER, reason TEXT, PRIMARY KEY (cluster_id, track_id), FOREIGN KEY (cluster_id)
  REFERENCES duplicate_clusters(cluster_id) ON DELETE CASCADE );
CREATE TABLE ai_playlists ( id TEXT PRIMARY KEY, created_at TEXT DEFAULT CURRENT_TIMESTAMP,
  name TEXT, gig_type TEXT, mood TEXT, duration_min INTEGER, bpm_min REAL, bpm_max REAL,
  energy_curve TEXT, user_brief TEXT, ai_reasoning TEXT, track_ids TEXT,
  exported_xml_path TEXT );
CREATE TABLE spotify_track_meta ( track_id TEXT PRIMARY KEY, spotify_id TEXT, artist_id TEXT,
  image_url TEXT, image_url_large TEXT, album TEXT, release_year INTEGER, popularity INTEGER,
  explicit INTEGER, genre TEXT, matched INTEGER DEFAULT 0,
  fetched_at TEXT DEFAULT CURRENT_TIMESTAMP );
INSERT INTO meta VALUES ('zotify_server_url', 'http://127.0.0.1:9000'),
  ('last_sync_at', '2025-03-01T10:00:00+00:00'), ('ai_provider', 'claude');
INSERT INTO tracks VALUES
  ('t1', 'Rivière', 'A', 'Al', 'House', 'L', 'R', 'C', 124.5, '8A', 4, 'Red', 2, 'c', 300, 320,
   44100, 16, 1234, 1, 't1.mp3', '/m/t1.mp3', 7, '2024-05-01', '2024-04-01', 1999,
   '["warm","deep"]', 'u1', 3, '2025-01-01T00:00:00+00:00', 'mp3', 128, 44100, 299.5, -9.5,
   -0.3, 6.1, -19.5, '["clipping"]', NULL),
  ('t2', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 0, NULL, NULL, NULL, NULL, NULL,
   NULL, NULL, NULL, NULL, NULL, NULL, 0, NULL, NULL, NULL, '[]', NULL, NULL, NULL, NULL, NULL,
   NULL, NULL, NULL, NULL, NULL, NULL, NULL, 'decode failed'),
  ('t3', 'T3', 'B', NULL, NULL, NULL, NULL, NULL, 90, NULL, 5, NULL, NULL, NULL, 200, NULL,
   NULL, NULL, NULL, NULL, NULL, '/m/t3.flac', 1, NULL, NULL, NULL, '[]', NULL, NULL, NULL,
   NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);
INSERT INTO playlists VALUES ('p1', 'Set', NULL, 0, 0, 1, '["t1","t3","t1"]', 'c', 'u'),
  ('f1', 'Folder', NULL, 1, 0, NULL, '[]', 'c', 'u');
INSERT INTO duplicate_clusters VALUES ('c1', 0.97, 'fingerprint', 't1', '2025-02-01 12:00:00');
INSERT INTO duplicate_members VALUES ('c1', 't1', 1.0, 1, 'higher bitrate'),
  ('c1', 't3', 0.97, 0, NULL);
INSERT INTO ai_playlists VALUES ('a1', '2025-02-02T00:00:00+00:00', 'Warm-up', 'club', 'deep',
  60, 118, 124, 'rising', 'brief', 'why', '["t1"]', NULL);
INSERT INTO spotify_track_meta VALUES ('t1', 's1', 'ar1', 'http://i', 'http://I', 'Al', 1999,
  50, 0, 'house', 1, '2025-01-05 00:00:00');
)";

}  // namespace

TEST_F(DbTest, AnOlderFileWithRowsIsBroughtUpToDateKeepingEveryRow) {
    std::filesystem::create_directories(folder);
    const std::vector<std::string> tables = {"meta",
                                             "tracks",
                                             "playlists",
                                             "duplicate_clusters",
                                             "duplicate_members",
                                             "ai_playlists",
                                             "spotify_track_meta"};
    std::map<std::string, std::set<std::string>> old_columns;
    std::map<std::string, std::vector<std::string>> before;
    {
        auto c = db::Connection::open(folder / "cache.db");
        c.exec(kOlderSchema);
        for (const auto& t : tables) {
            old_columns[t] = columns(c, t);
            before[t] = dump_rows(c, t, old_columns[t]);
        }
    }
    ASSERT_EQ(before["tracks"].size(), 3u);
    // Opened twice: the second open finds everything in place already.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto state = db::DbState::open(folder);
        auto g = state->lock();
        for (const auto& t : tables) {
            SCOPED_TRACE(t);
            if (t == "meta") {
                continue;  // checked below: one key moves
            }
            EXPECT_EQ(dump_rows(g.conn(), t, old_columns[t]), before[t]);
        }
        // The columns added later read as their defaults on the old rows.
        EXPECT_EQ(dump_rows(g.conn(), "tracks", {"artwork_path"}),
                  (std::vector<std::string>{"NULL|", "NULL|", "NULL|"}));
        EXPECT_EQ(dump_rows(g.conn(), "duplicate_clusters", {"ignored", "user_keep_track_id"}),
                  (std::vector<std::string>{"i:0|NULL|"}));
        EXPECT_EQ(dump_rows(g.conn(), "spotify_track_meta", {"art_embedded"}),
                  (std::vector<std::string>{"i:0|"}));
        EXPECT_EQ(dump_rows(g.conn(), "download_targets", columns(g.conn(), "download_targets")),
                  std::vector<std::string>{});
        EXPECT_EQ(columns(g.conn(), "tracks").size(), 41u);
        // The downloader's address moves to its new key; the other keys stay as they were.
        EXPECT_EQ(db::get_meta(g.conn(), "downloader_server_url"), "http://127.0.0.1:9000");
        EXPECT_FALSE(db::get_meta(g.conn(), "zotify_server_url"));
        EXPECT_EQ(db::get_meta(g.conn(), "last_sync_at"), "2025-03-01T10:00:00+00:00");
        EXPECT_EQ(db::get_meta(g.conn(), "ai_provider"), "claude");
        // The foreign key still holds on the old rows.
        g->exec("BEGIN");
        g->exec("DELETE FROM duplicate_clusters WHERE cluster_id = 'c1'");
        EXPECT_EQ(dump_rows(g.conn(), "duplicate_members", {"cluster_id"}).size(), 0u);
        g->exec("ROLLBACK");
    }
}
