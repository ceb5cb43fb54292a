#include "db/db_state.hpp"

#include <memory>
#include <system_error>

namespace tracklume::db {

namespace {

constexpr int kBusyTimeoutMs = 5000;

// Guards g_db_path, which open_connection writes and db_path reads.
std::mutex g_path_mu;
std::optional<std::filesystem::path> g_db_path;

// Every statement has IF NOT EXISTS, so running this on an existing file leaves its tables alone.
// For the same reason a column added to this text reaches new files only; an existing table needs
// an ALTER TABLE among the migrations as well.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS meta ( key TEXT PRIMARY KEY, value TEXT );"
    "CREATE TABLE IF NOT EXISTS tracks ( id TEXT PRIMARY KEY, title TEXT, artist TEXT, album TEXT, "
    "genre TEXT, "
    "label TEXT, remixer TEXT, composer TEXT, bpm REAL, key TEXT, rating INTEGER, color TEXT, "
    "color_id INTEGER, "
    "comment TEXT, length_sec INTEGER, bitrate_kbps INTEGER, sample_rate INTEGER, bit_depth "
    "INTEGER, "
    "filesize_bytes INTEGER, file_type INTEGER, filename TEXT, path TEXT, play_count INTEGER, "
    "date_added TEXT, "
    "date_created TEXT, release_year INTEGER, my_tags TEXT, uuid TEXT, hot_cues INTEGER, "
    "analyzed_at TEXT, "
    "codec TEXT, actual_bitrate_kbps INTEGER, actual_sample_rate INTEGER, duration_sec REAL, "
    "integrated_lufs REAL, "
    "true_peak_db REAL, lra REAL, threshold_lufs REAL, quality_flags TEXT, analysis_error TEXT );"
    "CREATE INDEX IF NOT EXISTS idx_tracks_bpm ON tracks(bpm);"
    "CREATE INDEX IF NOT EXISTS idx_tracks_rating ON tracks(rating);"
    "CREATE INDEX IF NOT EXISTS idx_tracks_play_count ON tracks(play_count);"
    "CREATE INDEX IF NOT EXISTS idx_tracks_artist ON tracks(artist);"
    "CREATE TABLE IF NOT EXISTS playlists ( id TEXT PRIMARY KEY, name TEXT, parent_id TEXT, "
    "is_folder INTEGER, "
    "is_smart INTEGER, seq INTEGER, track_ids TEXT, created_at TEXT, updated_at TEXT );"
    "CREATE TABLE IF NOT EXISTS duplicate_clusters ( cluster_id TEXT PRIMARY KEY, confidence REAL, "
    "method TEXT, "
    "keep_track_id TEXT, created_at TEXT DEFAULT CURRENT_TIMESTAMP );"
    "CREATE TABLE IF NOT EXISTS duplicate_members ( cluster_id TEXT, track_id TEXT, similarity "
    "REAL, "
    "is_keeper INTEGER, reason TEXT, PRIMARY KEY (cluster_id, track_id), FOREIGN KEY (cluster_id) "
    "REFERENCES "
    "duplicate_clusters(cluster_id) ON DELETE CASCADE );"
    "CREATE TABLE IF NOT EXISTS ai_playlists ( id TEXT PRIMARY KEY, created_at TEXT DEFAULT "
    "CURRENT_TIMESTAMP, "
    "name TEXT, gig_type TEXT, mood TEXT, duration_min INTEGER, bpm_min REAL, bpm_max REAL, "
    "energy_curve TEXT, "
    "user_brief TEXT, ai_reasoning TEXT, track_ids TEXT, exported_xml_path TEXT );";

// Additive migrations: on every open after the first they fail on the existing column,
// which is expected.
constexpr const char* kIgnoredMigrations[] = {
    "ALTER TABLE duplicate_clusters ADD COLUMN user_keep_track_id TEXT",
    "ALTER TABLE duplicate_clusters ADD COLUMN ignored INTEGER DEFAULT 0",
    "ALTER TABLE tracks ADD COLUMN artwork_path TEXT",
    // clang-format off
    "INSERT OR IGNORE INTO meta(key, value) SELECT 'downloader_server_url', value FROM meta WHERE key = 'zotify_server_url'",
    // clang-format on
    "DELETE FROM meta WHERE key = 'zotify_server_url'",
};

constexpr const char* kSpotifyMeta =
    "CREATE TABLE IF NOT EXISTS spotify_track_meta ( track_id TEXT PRIMARY KEY, spotify_id TEXT, "
    "artist_id TEXT, "
    "image_url TEXT, image_url_large TEXT, album TEXT, release_year INTEGER, popularity INTEGER, "
    "explicit INTEGER, "
    "genre TEXT, matched INTEGER DEFAULT 0, fetched_at TEXT DEFAULT CURRENT_TIMESTAMP );";
// Kept out of kIgnoredMigrations because that list runs before the table exists: on a new file the
// ALTER would fail there unnoticed and the column would be missing until the next open.
constexpr const char* kSpotifyArt =
    "ALTER TABLE spotify_track_meta ADD COLUMN art_embedded INTEGER DEFAULT 0";
constexpr const char* kDownloadTargets =
    "CREATE TABLE IF NOT EXISTS download_targets ( job_id TEXT PRIMARY KEY, track_id TEXT, "
    "local_path TEXT, "
    "new_lufs REAL, new_true_peak_db REAL, new_codec TEXT, new_bitrate_kbps INTEGER, "
    "new_duration_sec REAL, "
    "new_quality_flags TEXT, replaced_at TEXT, replaced_from_path TEXT, created_at TEXT DEFAULT "
    "CURRENT_TIMESTAMP );";

// Indexes for the statistics and the playlist problem counts, beyond the schema above:
// partial, so they hold only analysed tracks and cost the import nothing. A file of an
// earlier version gets them the first time it is opened; they change no result, so a
// database where one cannot be built (an old SQLite, a full disk) still opens.
constexpr const char* kSpeedIndexes[] = {
    // get_stats: the analysed count, read from the index alone
    "CREATE INDEX IF NOT EXISTS idx_tracks_analyzed_at ON tracks(analyzed_at) WHERE analyzed_at "
    "IS NOT NULL",
    // get_stats and list_rekordbox_playlists: the flagged tracks without a table scan
    "CREATE INDEX IF NOT EXISTS idx_tracks_quality_flags ON tracks(quality_flags, id) WHERE "
    "quality_flags IS NOT NULL AND quality_flags != '[]'",
    // get_stats: the loudness histogram, its buckets in index order
    "CREATE INDEX IF NOT EXISTS idx_tracks_lufs_bucket ON tracks(CAST(integrated_lufs AS "
    "INTEGER)) WHERE integrated_lufs IS NOT NULL",
};

// Drops both the result code and the message, so use it only for statements that are allowed to
// fail. Each statement gets its own call, so one failure does not stop those after it.
void exec_ignoring_failure(const Connection& conn, const char* sql) {
    sqlite3_exec(conn.raw(), sql, nullptr, nullptr, nullptr);
}

Connection open_connection(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        throw AppError::io(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    }
    auto path = folder / "cache.db";
    {
        std::lock_guard lock(g_path_mu);
        if (!g_db_path) {
            g_db_path = path;
        }
    }
    Connection conn = Connection::open(path);
    // The chat's MCP server writes the same file from its own process. With a busy
    // timeout each side waits for the other's short write to end instead of failing at
    // once with "database is locked"; the server waits as long for ours.
    sqlite3_busy_timeout(conn.raw(), kBusyTimeoutMs);
    conn.exec("PRAGMA journal_mode = WAL");
    conn.exec("PRAGMA foreign_keys = ON");
    conn.exec(kSchema);
    for (const char* sql : kIgnoredMigrations) {
        exec_ignoring_failure(conn, sql);
    }
    conn.exec(kSpotifyMeta);
    exec_ignoring_failure(conn, kSpotifyArt);
    conn.exec(kDownloadTargets);
    for (const char* sql : kSpeedIndexes) {
        exec_ignoring_failure(conn, sql);
    }
    return conn;
}

}  // namespace

// If opening throws, no DbState is created and the exception goes to the caller.
std::unique_ptr<DbState> DbState::open(const std::filesystem::path& folder) {
    return std::unique_ptr<DbState>(new DbState(open_connection(folder)));
}

// Returns a copy made under the lock; it is empty until a first open has got as far as setting the
// path.
std::optional<std::filesystem::path> db_path() {
    std::lock_guard lock(g_path_mu);
    return g_db_path;
}

// A missing key and a failed query both come back empty, so callers such as get_stats carry on
// without the value but cannot tell the two apart.
std::optional<std::string> get_meta(const Connection& conn, std::string_view key) {
    try {
        Statement st = conn.prepare("SELECT value FROM meta WHERE key = ?1");
        st.bind(1, key);
        if (!st.step()) {
            return std::nullopt;
        }
        return st.text_opt(0);
    } catch (const AppError&) {
        return std::nullopt;
    }
}

// The key is the table's primary key, so an existing row is replaced and each key has one value.
// Unlike get_meta, this catches no errors, so a failed write is not hidden from the caller.
void set_meta(const Connection& conn, std::string_view key, std::string_view value) {
    Statement st = conn.prepare("INSERT OR REPLACE INTO meta(key, value) VALUES (?1, ?2)");
    st.bind(1, key).bind(2, value);
    st.run();
}

}  // namespace tracklume::db
