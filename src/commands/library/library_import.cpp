/*
 * Makes the stored library match one parsed document: its records are inserted or updated, stored
 * rows it no longer lists are deleted, and the duplicate-scan tables are pruned to fit. The result
 * of dump_ids goes into import_library together with the same dump. Inside one write transaction,
 * stale identifiers are listed first, then come the upserts, the deletes and the pruning.
 * Identifiers and bound texts are views into the dump's pool, so the dump must stay alive and
 * unchanged throughout.
 */
#include "commands/library/library_import.hpp"

#include <algorithm>
#include <bit>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace tracklume::commands {

// Parameter ?n takes field n-1 of the record, so this column list must keep the order of
// kRawTrackFields: artwork_path is field 29 and binds to ?30. DO UPDATE touches just the columns
// named here, so a known track keeps others such as quality_flags, which replacing the whole row
// would lose. A field absent from the record overwrites the stored value with NULL.
const char* const kUpsertTrack =
    "INSERT INTO tracks ( id, title, artist, album, genre, label, remixer, composer, bpm, key, "
    "rating, color, "
    "color_id, comment, length_sec, bitrate_kbps, sample_rate, bit_depth, filesize_bytes, "
    "file_type, filename, "
    "path, play_count, date_added, date_created, release_year, my_tags, uuid, hot_cues, "
    "artwork_path ) VALUES ( "
    "?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19, "
    "?20,?21,?22,?23,?24,?25,?26,?27,?28,?29,"
    "?30 ) ON CONFLICT(id) DO UPDATE SET title=excluded.title, artist=excluded.artist, "
    "album=excluded.album, "
    "genre=excluded.genre, label=excluded.label, remixer=excluded.remixer, "
    "composer=excluded.composer, "
    "bpm=excluded.bpm, key=excluded.key, rating=excluded.rating, color=excluded.color, "
    "color_id=excluded.color_id, "
    "comment=excluded.comment, length_sec=excluded.length_sec, bitrate_kbps=excluded.bitrate_kbps, "
    "sample_rate=excluded.sample_rate, bit_depth=excluded.bit_depth, "
    "filesize_bytes=excluded.filesize_bytes, "
    "file_type=excluded.file_type, filename=excluded.filename, path=excluded.path, "
    "play_count=excluded.play_count, "
    "date_added=excluded.date_added, date_created=excluded.date_created, "
    "release_year=excluded.release_year, "
    "my_tags=excluded.my_tags, uuid=excluded.uuid, hot_cues=excluded.hot_cues, "
    "artwork_path=excluded.artwork_path";

const char* const kUpsertPlaylist =
    "INSERT INTO playlists (id, name, parent_id, is_folder, is_smart, seq, track_ids, created_at, "
    "updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT(id) DO UPDATE SET name=excluded.name, "
    "parent_id=excluded.parent_id, is_folder=excluded.is_folder, is_smart=excluded.is_smart, "
    "seq=excluded.seq, "
    "track_ids=excluded.track_ids, created_at=excluded.created_at, updated_at=excluded.updated_at";

namespace {

// The three clean-up statements build on each other and must run in this order. If a cluster of
// three loses two tracks, this one removes their member rows, the next drops the cluster because
// one member is left, and the last removes that member. A cluster of three that loses one track
// keeps its two members.
constexpr const char* kCleanMembers =
    "DELETE FROM duplicate_members WHERE track_id NOT IN (SELECT id FROM tracks)";
constexpr const char* kCleanClusters =
    "DELETE FROM duplicate_clusters WHERE cluster_id NOT IN ( SELECT cluster_id FROM "
    "duplicate_members GROUP BY "
    "cluster_id HAVING COUNT(*) >= 2 )";
constexpr const char* kCleanOrphans =
    "DELETE FROM duplicate_members WHERE cluster_id NOT IN (SELECT cluster_id FROM "
    "duplicate_clusters)";

// Each identifier takes one bound parameter, and SQLite limits how many a statement may have.
constexpr size_t kDeleteChunk = 500;

// Rolls back an open transaction unless the import committed; its own failure is ignored.
class RollbackGuard {
  public:
    explicit RollbackGuard(const db::Connection& conn) : db_(conn.raw()) {}
    RollbackGuard(const RollbackGuard&) = delete;
    RollbackGuard& operator=(const RollbackGuard&) = delete;
    ~RollbackGuard() {
        // Autocommit is 0 only while an explicit transaction is open. After a successful COMMIT, a
        // failed BEGIN, or an error on which SQLite has already rolled back, there is nothing to
        // undo and the destructor does nothing.
        if (sqlite3_get_autocommit(db_) == 0) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }

  private:
    sqlite3* db_;
};

// The set holds views, not copies, so it is valid only as long as the pool is. A repeated
// identifier collapses into one entry.
template <size_t N>
std::unordered_set<std::string_view> id_set(const LibraryDump& dump,
                                            const std::deque<DumpRecord<N>>& records) {
    std::unordered_set<std::string_view> ids;
    ids.reserve(records.size());
    for (const auto& r : records) {
        ids.insert(dump.id(r));
    }
    return ids;
}

// Returns the stored identifiers that `keep` lacks, as owned strings, because they are used after
// this statement is gone. With an empty `keep`, every stored row is stale.
std::vector<std::string> stale_ids(const db::Connection& conn, const char* sql,
                                   const std::unordered_set<std::string_view>& keep) {
    std::vector<std::string> stale;
    db::Statement st = conn.prepare(sql);
    while (st.step()) {
        std::string id = st.text(0);
        if (!keep.contains(id)) {
            stale.push_back(std::move(id));
        }
    }
    return stale;
}

// Executes one prepared upsert per record, binding straight from the dump's pool.
template <size_t N>
void upsert_all(const db::Connection& conn, const char* sql, const LibraryDump& dump,
                const std::deque<DumpRecord<N>>& records, const std::array<FieldSpec, N>& spec) {
    db::Statement st = conn.prepare(sql);
    sqlite3* db = conn.raw();
    sqlite3_stmt* raw = st.raw();
    for (const auto& rec : records) {
        // Every parameter is bound again for each record, if need be to NULL, because
        // sqlite3_reset keeps old bindings and a value from the previous record would otherwise
        // leak into this one.
        for (size_t i = 0; i < N; ++i) {
            const int param = static_cast<int>(i) + 1;
            int rc;
            if (!rec.has(i)) {
                rc = sqlite3_bind_null(raw, param);
            } else {
                switch (spec[i].kind) {
                    case FieldKind::Text:
                    case FieldKind::TextList: {
                        // SQLITE_STATIC makes SQLite read the pool directly, without a copy. An
                        // empty text still has a non-null pointer into the pool, so it is stored
                        // as '' and not as NULL.
                        std::string_view text = dump.text(rec.cells[i]);
                        rc = sqlite3_bind_text64(raw, param, text.data(), text.size(),
                                                 SQLITE_STATIC, SQLITE_UTF8);
                        break;
                    }
                    case FieldKind::Real:
                        rc = sqlite3_bind_double(raw, param, std::bit_cast<double>(rec.cells[i]));
                        break;
                    // Int, IntOrZero and Bool share this path. The cast restores the sign: a cell
                    // with all 64 bits set binds -1.
                    default:
                        rc = sqlite3_bind_int64(raw, param,
                                                static_cast<sqlite3_int64>(rec.cells[i]));
                        break;
                }
            }
            if (rc != SQLITE_OK) {
                throw AppError::db(sqlite3_errmsg(db));
            }
        }
        int rc = sqlite3_step(raw);
        if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
            // The message is copied before the reset, since a later SQLite call may overwrite its
            // buffer.
            std::string msg = sqlite3_errmsg(db);
            sqlite3_reset(raw);
            throw AppError::db(msg);
        }
        sqlite3_reset(raw);
    }
}

std::string delete_statement(std::string_view table, size_t n) {
    std::string sql = "DELETE FROM " + std::string(table) + " WHERE id IN (";
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) {
            sql += ',';
        }
        sql += '?';
    }
    sql += ')';
    return sql;
}

}  // namespace

void delete_by_ids(const db::Connection& conn, std::string_view table,
                   const std::vector<std::string>& ids) {
    // `table` is one of the two words the import passes, never outside text.
    if (table != "tracks" && table != "playlists") {
        throw AppError::db("delete_by_ids: unknown table");
    }
    // The statement for full chunks is prepared once, on first need, and reused. For 1,200
    // identifiers it runs twice and a partial one with 200 placeholders runs once; an empty list
    // prepares nothing.
    std::optional<db::Statement> full;
    for (size_t start = 0; start < ids.size(); start += kDeleteChunk) {
        const size_t n = std::min(kDeleteChunk, ids.size() - start);
        std::optional<db::Statement> partial;
        db::Statement* st;
        if (n == kDeleteChunk) {
            if (!full) {
                full.emplace(conn.prepare(delete_statement(table, n)));
            }
            st = &*full;
        } else {
            partial.emplace(conn.prepare(delete_statement(table, n)));
            st = &*partial;
        }
        for (size_t i = 0; i < n; ++i) {
            st->bind(static_cast<int>(i) + 1, ids[start + i]);
        }
        st->run();
        // A statement that has been stepped must be reset before new values can be bound to it.
        st->reset();
    }
}

DumpIds dump_ids(const LibraryDump& dump) {
    return {id_set(dump, dump.tracks), id_set(dump, dump.playlists)};
}

ImportCounts import_library(const db::Connection& conn, const LibraryDump& dump,
                            const DumpIds& ids) {
    // A whole library touches far more pages than SQLite's default 2 MB cache holds; with
    // 64 MB the upserts no longer spill pages to the WAL mid-transaction (about twice as
    // fast for 100,000 tracks). A connection setting: it has no effect on the data.
    conn.exec("PRAGMA cache_size = -65536");
    // Created before BEGIN so that any exception after it, a failed COMMIT included, ends in a
    // rollback. No transaction may be open on entry, since SQLite does not nest BEGIN.
    RollbackGuard guard(conn);
    // IMMEDIATE: the write lock is taken before the first read. A deferred transaction
    // that reads first and then writes cannot wait for another process's commit made in
    // between (its snapshot is stale), and would fail with "database is locked" whatever
    // the busy timeout.
    conn.exec("BEGIN IMMEDIATE");
    std::vector<std::string> stale_tracks = stale_ids(conn, "SELECT id FROM tracks", ids.tracks);
    std::vector<std::string> stale_playlists =
        stale_ids(conn, "SELECT id FROM playlists", ids.playlists);
    upsert_all(conn, kUpsertTrack, dump, dump.tracks, kRawTrackFields);
    upsert_all(conn, kUpsertPlaylist, dump, dump.playlists, kRawPlaylistFields);
    delete_by_ids(conn, "tracks", stale_tracks);
    delete_by_ids(conn, "playlists", stale_playlists);
    // Must follow the track deletes: this clean-up finds lost members by looking for their tracks.
    conn.prepare(kCleanMembers).run();
    conn.prepare(kCleanClusters).run();
    conn.prepare(kCleanOrphans).run();
    conn.exec("COMMIT");
    return {stale_tracks.size(), stale_playlists.size()};
}

}  // namespace tracklume::commands
