// The library import against a bare prepared-statement upsert of the same rows, side by
// side: 100,000 tracks and 2,000 playlists of 100 entries, the reader's time excluded.
// Also the import's peak memory beyond the document it is handed.
//
//   build/release/library_import [runs]

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "bench_common.hpp"
#include "commands/library/library_dump.hpp"
#include "commands/library/library_import.hpp"
#include "db/db_state.hpp"
#include "library_bench_data.hpp"
#include "support/json.hpp"
#include "support/time.hpp"

namespace fs = std::filesystem;
using namespace tracklume;
using bench::Clock;
using bench::median;

namespace {

using Cell = std::variant<std::monostate, int64_t, double, std::string>;
using Row = std::vector<Cell>;

// The rows as plain values, made before any clock runs.
struct BareRows {
    // One Row per track or playlist, its cells in the order of the field tables; cell i is bound
    // to parameter i + 1 of the upsert.
    std::vector<Row> tracks, playlists;
};

// Turns a JSON value into what is bound for its column. Nulls are settled first, as get on a null
// would throw: IntOrZero becomes 0, TextList an empty array as text, and the other kinds SQL NULL.
Cell cell_of(const nlohmann::json& v, commands::FieldKind kind) {
    using commands::FieldKind;
    if (v.is_null()) {
        if (kind == FieldKind::IntOrZero) {
            return int64_t{0};
        }
        if (kind == FieldKind::TextList) {
            return std::string("[]");
        }
        return std::monostate{};
    }
    switch (kind) {
        case FieldKind::Text:
            return v.get<std::string>();
        case FieldKind::Real:
            return v.get<double>();
        case FieldKind::Bool:
            // SQLite has no boolean type of its own, so true and false are bound as 1 and 0.
            return int64_t{v.get<bool>() ? 1 : 0};
        case FieldKind::TextList:
            // The list is stored as its JSON text, such as ["warm-up","peak"].
            return v.dump();
        // Takes the integer kinds, IntOrZero with a value among them.
        default:
            return v.get<int64_t>();
    }
}

BareRows bare_rows(const std::string& text) {
    nlohmann::json doc = nlohmann::json::parse(text);
    BareRows rows;
    for (const auto& t : doc["tracks"]) {
        Row r;
        for (const auto& f : commands::kRawTrackFields) {
            // A key that is absent yields a null here, so it is treated just like an explicit
            // null.
            r.push_back(cell_of(t.value(f.key, nlohmann::json()), f.kind));
        }
        rows.tracks.push_back(std::move(r));
    }
    for (const auto& p : doc["playlists"]) {
        Row r;
        for (const auto& f : commands::kRawPlaylistFields) {
            r.push_back(cell_of(p.value(f.key, nlohmann::json()), f.kind));
        }
        rows.playlists.push_back(std::move(r));
    }
    return rows;
}

void check(sqlite3* db, int rc) {
    // An upsert that worked ends its step with SQLITE_DONE, prepare with SQLITE_OK. Anything else
    // ends the program, so no time is printed for a failed load.
    if (rc != SQLITE_OK && rc != SQLITE_DONE) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
}

void bare_upsert(sqlite3* db, const char* sql, const std::vector<Row>& rows) {
    sqlite3_stmt* st = nullptr;
    check(db, sqlite3_prepare_v2(db, sql, -1, &st, nullptr));
    for (const Row& r : rows) {
        for (size_t i = 0; i < r.size(); ++i) {
            // SQLite counts parameters from 1, the row's cells from 0.
            int p = static_cast<int>(i) + 1;
            const Cell& c = r[i];
            if (auto* s = std::get_if<std::string>(&c)) {
                // SQLITE_STATIC leaves the text where it is instead of copying it, which holds
                // because the rows are not changed and outlive the statement.
                sqlite3_bind_text(st, p, s->data(), static_cast<int>(s->size()), SQLITE_STATIC);
            } else if (auto* n = std::get_if<int64_t>(&c)) {
                sqlite3_bind_int64(st, p, *n);
            } else if (auto* d = std::get_if<double>(&c)) {
                sqlite3_bind_double(st, p, *d);
            } else {
                // Only the empty variant is left at this point, and it stands for NULL.
                sqlite3_bind_null(st, p);
            }
        }
        check(db, sqlite3_step(st));
        // The statement must be reset before it can take the next row. Old bindings cannot leak
        // into it, as each row binds all its cells again.
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
}

// Both tables go into one transaction, and the commit is inside the clock.
double bare_ms(const db::Connection& conn, const BareRows& rows) {
    auto t0 = Clock::now();
    conn.exec("BEGIN");
    bare_upsert(conn.raw(), commands::kUpsertTrack, rows.tracks);
    bare_upsert(conn.raw(), commands::kUpsertPlaylist, rows.playlists);
    conn.exec("COMMIT");
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// parse is contained in total, so the two are not to be added up.
struct OursTimes {
    double parse = 0, total = 0;
};

OursTimes ours_ms(const db::Connection& conn, const std::string& text) {
    // Copied before the clock starts, because the parse is given the string to keep and text is
    // needed again for the next run.
    std::string input = text;  // the reader's output as the command holds it
    auto t0 = Clock::now();
    commands::LibraryDump dump = commands::parse_library_dump(std::move(input));
    commands::DumpIds ids = commands::dump_ids(dump);
    auto t1 = Clock::now();
    commands::import_library(conn, dump, ids);
    // Writing the sync time falls before t2 and so counts towards the total, but not towards
    // parse.
    db::set_meta(conn, "last_sync_at", support::now_rfc3339_utc());
    auto t2 = Clock::now();
    return {std::chrono::duration<double, std::milli>(t1 - t0).count(),
            std::chrono::duration<double, std::milli>(t2 - t0).count()};
}

// Finds a line such as "VmRSS:   123456 kB" by its beginning; atol skips the blanks and stops at
// the unit, giving 123456. Returns -1 if the field or the file is not there, as on systems without
// this Linux interface.
long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) {
            return std::atol(line.c_str() + std::strlen(field));
        }
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
    // The import sets a 64 MB page cache on its connection; the bare upsert gets the same
    // unless "default-cache" is asked for.
    const bool big_cache = !(argc > 2 && std::string(argv[2]) == "default-cache");
    const std::string text = bench::generate_library_dump();
    const BareRows rows = bare_rows(text);
    std::printf("document: %.1f MB, %zu tracks, %zu playlists\n",
                static_cast<double>(text.size()) / 1e6, rows.tracks.size(), rows.playlists.size());
    const fs::path base =
        fs::temp_directory_path() / ("tracklume-bench-import-" + std::to_string(::getpid()));

    // Peak memory of one import beyond what the process held before it (the document included).
    {
        fs::remove_all(base);
        auto state = db::DbState::open(base / "mem");
        // This copy exists before the starting level is read, so the document is not counted as
        // memory of the import.
        std::string input = text;
        // Writing 5 resets the kernel's peak value, VmHWM, to the present size; otherwise the peak
        // from generating and parsing the document would remain. The temporary stream closes
        // within this statement, so the reset is done before the next reading.
        std::ofstream("/proc/self/clear_refs") << "5";
        long before = status_kb("VmRSS:");
        // The kernel's high-water mark can miss a short-lived peak; a sampler cross-checks it.
        std::atomic<bool> stop{false};
        // Starts at the level before the import, so it can only rise. Only the sampler thread
        // writes it, which makes the separate test and store below sufficient.
        std::atomic<long> sampled_peak{before};
        std::thread sampler([&] {
            while (!stop) {
                long now = status_kb("VmRSS:");
                if (now > sampled_peak) {
                    sampled_peak = now;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        {
            // The string is moved in, so the import does not begin with one more copy of the
            // document. Dump and ids are freed at the end of the block, which does not lower the
            // recorded peak.
            commands::LibraryDump dump = commands::parse_library_dump(std::move(input));
            commands::DumpIds ids = commands::dump_ids(dump);
            auto g = state->lock();
            commands::import_library(g.conn(), dump, ids);
        }
        long peak = std::max(status_kb("VmHWM:"), sampled_peak.load());
        stop = true;
        // The thread uses stop and sampled_peak by reference, so it has to end before they go out
        // of scope.
        sampler.join();
        std::printf(
            "memory: document %.1f MB, peak above the document %.1f MB (%.2fx the document; "
            "SQLite's page cache included)\n",
            static_cast<double>(text.size()) / 1e6, static_cast<double>(peak - before) / 1024.0,
            static_cast<double>(peak - before) * 1024.0 / static_cast<double>(text.size()));
    }

    std::vector<double> bare_fresh, ours_fresh, parse_fresh, bare_again, ours_again;
    for (int r = 0; r < runs; ++r) {
        // Both databases are created anew in each run, so the first load of either one always
        // meets empty tables.
        fs::remove_all(base);
        {
            auto state = db::DbState::open(base / "bare");
            auto g = state->lock();
            if (big_cache) {
                // A negative cache_size counts KiB, so this is 65536 KiB or 64 MiB.
                g.conn().exec("PRAGMA cache_size = -65536");
            }
            bare_fresh.push_back(bare_ms(g.conn(), rows));
            // The same rows once more: every key is there already, so this times the update side
            // of the upsert.
            bare_again.push_back(bare_ms(g.conn(), rows));
        }
        {
            auto state = db::DbState::open(base / "ours");
            auto g = state->lock();
            OursTimes t = ours_ms(g.conn(), text);
            ours_fresh.push_back(t.total);
            parse_fresh.push_back(t.parse);
            // The second import into the same database is the counterpart of bare_again.
            ours_again.push_back(ours_ms(g.conn(), text).total);
        }
    }
    // Both states were closed at the end of their blocks, so no database is open when the folder
    // goes.
    fs::remove_all(base);
    // The import's time includes reading the document, while the bare rows were made ahead of the
    // clock, so the ratio also carries that share.
    std::printf(
        "empty database: bare upsert %.0f ms, import %.0f ms (of which reading the document %.0f "
        "ms), ratio %.2f\n",
        median(bare_fresh), median(ours_fresh), median(parse_fresh),
        median(ours_fresh) / median(bare_fresh));
    std::printf("re-import over the same rows: bare upsert %.0f ms, import %.0f ms, ratio %.2f\n",
                median(bare_again), median(ours_again), median(ours_again) / median(bare_again));
    return 0;
}
