// The library's read commands on a 100,000-track library: get_tracks with a search and a
// sort (5,000 rows) against the bare query and a bare serialisation of the same rows, a
// search that matches nothing, get_stats and list_rekordbox_playlists; with the query plans.
//
//   build/release/library_queries [runs]

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "commands/commands.hpp"
#include "commands/library/library_dump.hpp"
#include "commands/library/library_import.hpp"
#include "db/db_state.hpp"
#include "lib/dispatch.hpp"
#include "library_bench_data.hpp"
#include "support/json_text.hpp"

namespace fs = std::filesystem;
using namespace tracklume;
using bench::handler;
using bench::median_ms;

namespace {

// The column order here is a contract with kKeys in bare(), which pairs names and values by
// position only. A column added, dropped or moved here needs the same change there, and the loop
// bound of 20 has to follow. The trailing blank lets a WHERE or ORDER BY clause be appended
// directly.
constexpr const char* kSelect =
    "SELECT id, title, artist, album, genre, bpm, key, rating, length_sec, bitrate_kbps, "
    "play_count, date_added, "
    "color, integrated_lufs, true_peak_db, quality_flags, analyzed_at, analysis_error, path, "
    "artwork_path FROM "
    "tracks ";

// The same rows read with the C API and written as text directly, with no checks.
std::string bare(sqlite3* db, const std::string& where, const std::string& order,
                 const std::string& pattern, bool with_count) {
    // `where` has to hold exactly the three placeholders that the loop below fills, since the same
    // pattern is searched in title, artist and album.
    std::string sql = std::string(kSelect) + where + order;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    for (int i = 1; i <= 3; ++i) {
        // SQLITE_STATIC makes SQLite keep the pointer without copying the text, so `pattern` must
        // stay alive and unchanged until the statement is finalised. Both statements are finalised
        // before the function returns, which also covers a caller that passes a temporary.
        sqlite3_bind_text(st, i, pattern.data(), static_cast<int>(pattern.size()), SQLITE_STATIC);
    }
    std::string out = "{\"tracks\":[";
    static const char* kKeys[] = {"id",           "title",
                                  "artist",       "album",
                                  "genre",        "bpm",
                                  "key",          "rating",
                                  "length_sec",   "bitrate_kbps",
                                  "play_count",   "date_added",
                                  "color",        "integrated_lufs",
                                  "true_peak_db", "quality_flags",
                                  "analyzed_at",  "analysis_error",
                                  "path",         "artwork_path"};
    bool first = true;
    while (sqlite3_step(st) == SQLITE_ROW) {
        out += first ? "{" : ",{";
        first = false;
        for (int c = 0; c < 20; ++c) {
            if (c > 0) {
                out += ',';
            }
            out += '"';
            out += kKeys[c];
            out += "\":";
            // The type is asked for per value, not per column, because SQLite lets one column hold
            // different types from row to row. A track without a bpm is therefore written as null,
            // not as 0.
            switch (sqlite3_column_type(st, c)) {
                case SQLITE_NULL:
                    out += "null";
                    break;
                case SQLITE_INTEGER:
                    support::append_json_int(out, sqlite3_column_int64(st, c));
                    break;
                case SQLITE_FLOAT:
                    support::append_json_double(out, sqlite3_column_double(st, c));
                    break;
                default:
                    // Text is passed with its byte length, so appending doesn't depend on finding
                    // a terminating zero.
                    support::append_json_string(
                        out,
                        std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(st, c)),
                                         static_cast<size_t>(sqlite3_column_bytes(st, c))));
            }
        }
        out += '}';
    }
    sqlite3_finalize(st);
    // The count repeats the filter without the sort and LIMIT, so `total` is the number of all
    // matching tracks and not the size of the page. Only this branch closes the array and the
    // object; without it the text serves for timing alone.
    if (with_count) {
        std::string count = "SELECT COUNT(*) FROM tracks " + where;
        sqlite3_prepare_v2(db, count.c_str(), -1, &st, nullptr);
        for (int i = 1; i <= 3; ++i) {
            sqlite3_bind_text(st, i, pattern.data(), static_cast<int>(pattern.size()),
                              SQLITE_STATIC);
        }
        sqlite3_step(st);
        out += "],\"total\":" + std::to_string(sqlite3_column_int64(st, 0)) + "}";
        sqlite3_finalize(st);
    }
    return out;
}

// Prints how SQLite would run a statement, without running it, so its placeholders can stay
// unbound. The heading starts at the first "FROM" to leave out the long column list; a statement
// without that word would make substr throw.
void plan(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &st, nullptr);
    std::printf("  plan of %s\n", sql.substr(sql.find("FROM")).c_str());
    while (sqlite3_step(st) == SQLITE_ROW) {
        // Column 3 of EXPLAIN QUERY PLAN holds the readable description of a step; the ones before
        // it are numbers that link the steps into a tree.
        std::printf("    %s\n", reinterpret_cast<const char*>(sqlite3_column_text(st, 3)));
    }
    sqlite3_finalize(st);
}

}  // namespace

int main(int argc, char** argv) {
    // The first argument is the number of timed runs. The whole argument list is also passed to
    // apply_settings further down.
    const int runs = argc > 1 ? std::atoi(argv[1]) : 7;
    // The process id in the name keeps two benchmarks running at once from sharing a database
    // folder.
    const fs::path dir =
        fs::temp_directory_path() / ("tracklume-bench-queries-" + std::to_string(::getpid()));
    // Declared before `app`, which is built from it, so it is destroyed after `app`.
    bench::NoShell shell;
    lib::App app{shell, db::DbState::open(dir), nullptr, nullptr, nullptr};
    {
        // The guard ends with this block, so the lock isn't held by main while the commands are
        // timed.
        auto g = app.db->lock();
        bench::import_generated_library(g.conn());
        // Six tracks in ten analysed, some with flags; a duplicate scan's members.
        g.conn().exec(
            "UPDATE tracks SET analyzed_at = '2026-01-01T00:00:00+00:00', codec = 'flac', "
            "integrated_lufs = -20 + (rowid % 150) / 10.0, true_peak_db = -1.0, "
            "quality_flags = CASE rowid % 4 WHEN 0 THEN '[\"clipping\",\"low_loudness\"]' WHEN 1 "
            "THEN '[]' "
            "WHEN 2 THEN '[\"low_bitrate\"]' ELSE '[\"suspect_truncated\",\"clipping_risk\"]' END "
            "WHERE rowid % 10 < 6;"
            "INSERT INTO duplicate_clusters (cluster_id, keep_track_id) SELECT 'c' || (rowid / 2), "
            "MIN(id) FROM tracks "
            "WHERE rowid <= 4000 GROUP BY rowid / 2;"
            "INSERT INTO duplicate_members (cluster_id, track_id, is_keeper) SELECT 'c' || (rowid "
            "/ 2), id, rowid % 2 "
            "FROM tracks WHERE rowid <= 4000");
    }
    sqlite3* db;
    {
        auto g = app.db->lock();
        // The raw handle is borrowed from the connection that `app.db` holds, so it must not be
        // used after the reset at the end of main.
        db = g.conn().raw();
        // Connection settings to compare, e.g. "PRAGMA mmap_size = 268435456".
        bench::apply_settings(g.conn(), argc, argv);
    }

    const nlohmann::json query = {
        {"query", {{"q", "needle"}, {"sort", "bpm"}, {"dir", "desc"}, {"limit", 5000}}}};
    const std::string where = "WHERE (title LIKE ? OR artist LIKE ? OR album LIKE ?)";
    // Has to ask for the same page as `query` above (bpm, descending, 5000 rows), or the ratios
    // below would compare different work.
    const std::string order = " ORDER BY bpm DESC NULLS LAST LIMIT 5000 OFFSET 0";
    // One run outside the timing gives the size and the total to print, and also touches the data
    // before the first measurement.
    std::string ours_text = handler(app, commands::get_tracks, "get_tracks", query);
    std::string bare_text = bare(db, where, order, "%needle%", true);
    std::printf("get_tracks page: %.1f MB of JSON, %s rows\n",
                static_cast<double>(ours_text.size()) / 1e6,
                nlohmann::json::parse(ours_text)["total"].dump().c_str());

    // The bare variants separate the costs: bare_all minus bare_rows is roughly the price of the
    // COUNT. If ours takes 12 ms and bare_all 10 ms, the ratio printed is 1.20.
    double ours = median_ms(runs, [&] { handler(app, commands::get_tracks, "get_tracks", query); });
    double bare_all = median_ms(runs, [&] { bare(db, where, order, "%needle%", true); });
    double bare_rows = median_ms(runs, [&] { bare(db, where, order, "%needle%", false); });
    std::printf(
        "get_tracks q+sort, 5000 of 100000: %.1f ms; bare select+count+text %.1f ms (ratio %.2f); "
        "bare select+text %.1f ms (ratio %.2f)\n",
        ours, bare_all, ours / bare_all, bare_rows, ours / bare_rows);

    // A search that matches nothing, and one that matches a single track, under each sort;
    // beside them the bare page statement as it stands and with a unary + on the sort column
    // (which keeps the planner off the sort index, but orders rows of equal value otherwise).
    for (const char* q : {"zzzz-no-match", "Track Title Number 99999"}) {
        // With no match or a single one the LIMIT of 5000 is never reached, so no statement can
        // stop early: each row has to be tested against the pattern whichever sort is chosen.
        for (const char* sort : {"rating", "artist", "bpm", "title"}) {
            nlohmann::json search = {
                {"query", {{"q", q}, {"sort", sort}, {"dir", "desc"}, {"limit", 5000}}}};
            double t =
                median_ms(runs, [&] { handler(app, commands::get_tracks, "get_tracks", search); });
            const std::string pattern = std::string("%") + q + "%";
            const std::string tail = std::string(" DESC NULLS LAST LIMIT 5000 OFFSET 0");
            double as_is = median_ms(runs, [&] {
                bare(db, where, std::string(" ORDER BY ") + sort + tail, pattern, false);
            });
            double plus = median_ms(runs, [&] {
                bare(db, where, std::string(" ORDER BY +") + sort + tail, pattern, false);
            });
            std::printf(
                "get_tracks q \"%s\", sort %s desc: %.1f ms; bare page statement %.1f ms, with "
                "+%s %.1f ms\n",
                q, sort, t, as_is, sort, plus);
            // Only the first search text starts with 'z', so each sort's plan is printed once. The
            // second search would give the same statement text, as the pattern is a bound value
            // and not part of it.
            if (q[0] == 'z') {
                plan(db, std::string(kSelect) + where + " ORDER BY " + sort + tail);
            }
        }
    }
    // Without a search text every track qualifies, so unlike the searches above this page can fill
    // up to its limit.
    nlohmann::json plain = {{"query", {{"sort", "rating"}, {"dir", "desc"}, {"limit", 5000}}}};
    std::printf("get_tracks no filter, sort rating desc: %.1f ms\n",
                median_ms(runs, [&] { handler(app, commands::get_tracks, "get_tracks", plain); }));

    std::printf("get_stats: %.1f ms\n", median_ms(runs, [&] {
                    handler(app, commands::get_stats, "get_stats", nlohmann::json::object());
                }));
    std::printf("list_rekordbox_playlists: %.1f ms\n", median_ms(runs, [&] {
                    handler(app, commands::list_rekordbox_playlists, "list_rekordbox_playlists",
                            nlohmann::json::object());
                }));
    // Where the time goes: each statement of the two commands stepped to its end.
    for (const char* sql :
         {"SELECT COUNT(*) FROM tracks",
          "SELECT COUNT(*) FROM tracks WHERE analyzed_at IS NOT NULL",
          "SELECT quality_flags FROM tracks WHERE quality_flags IS NOT NULL AND quality_flags != "
          "'[]'",
          "SELECT CAST(bpm/5 AS INTEGER)*5 AS bucket, COUNT(*) AS n FROM tracks WHERE bpm IS NOT "
          "NULL AND bpm BETWEEN "
          "60 AND 220 GROUP BY bucket ORDER BY bucket",
          "SELECT CAST(integrated_lufs AS INTEGER) AS bucket, COUNT(*) AS n FROM tracks WHERE "
          "integrated_lufs IS NOT "
          "NULL GROUP BY bucket ORDER BY bucket",
          "SELECT id, quality_flags FROM tracks WHERE quality_flags IS NOT NULL AND quality_flags "
          "!= '[]'",
          "SELECT track_id FROM duplicate_members WHERE is_keeper = 0",
          "SELECT id, name, parent_id, is_folder, track_ids FROM playlists ORDER BY name"}) {
        // Preparing is timed along with stepping, but no column is read, so the figure leaves out
        // the cost of turning rows into JSON. The bucket statements group by truncated values: a
        // bpm of 128 gives 25 after the cast and lands in bucket 125, and -18.7 LUFS lands in -18.
        double t = median_ms(runs, [&] {
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
            while (sqlite3_step(st) == SQLITE_ROW) {
            }
            sqlite3_finalize(st);
        });
        std::printf("  %6.1f ms  %s\n", t, sql);
    }
    // The app lets go of the database before its folder is deleted.
    app.db.reset();
    fs::remove_all(dir);
    return 0;
}
