// The bookkeeping of the two script jobs.
//
// analyze_tracks: a fake analyser prints 5,000 result lines at once; the command's time
// against the same script printing 5,000 lines that are skipped (script start-up and
// reading), and against bare loops of the same 5,000 UPDATEs with the SQLite C API, one
// commit per UPDATE and all in one transaction.
// run_duplicates and get_duplicates: 5,000 clusters of 2-4 members stored from one final
// line, against a final line with no clusters; then the listing.
//
//   build/release/health_jobs [runs [SQL settings...]]

#include <sqlite3.h>

#include <cstdio>
#include <string>

#include "cancel.hpp"
#include "commands/commands.hpp"
#include "commands/health/dup_final.hpp"
#include "db/db_state.hpp"
#include "health_common.hpp"

using namespace tracklume;
using bench::median_ms;

namespace {

// The seeding SQL in main spells this number out as i < 4999, so the two have to change together.
// Otherwise result lines and bare UPDATEs would name tracks that do not exist, or leave some
// untouched.
constexpr int kTracks = 5000;
constexpr int kClusters = 5000;

// The numbers ?1 to ?11 are the bind positions used in bare_updates; the id comes last, as ?11.
constexpr const char* kUpdate =
    "UPDATE tracks SET analyzed_at=?1, codec=?2, actual_bitrate_kbps=?3, actual_sample_rate=?4, "
    "duration_sec=?5, integrated_lufs=?6, true_peak_db=?7, lra=?8, threshold_lufs=?9, "
    "quality_flags=?10, analysis_error=NULL WHERE id=?11";

// The id is the one main seeds, t0 to t4999, and the measurements equal the values bare_updates
// binds, so both sides write the same figures to the same rows. The closing newline makes each
// result a line of its own.
std::string result_line(int i) {
    return R"({"id":"t)" + std::to_string(i) +
           R"(","ok":true,"result":{"codec":"flac","bit_rate_kbps":1411,"sample_rate":44100,)"
           R"("duration_sec":312.5,"integrated_lufs":-9.25,"true_peak_db":-0.4,"lra":5.5,)"
           R"("threshold_lufs":-19.5,"flags":["clipping_risk"]}})"
           "\n";
}

// The bare loop: the same statement and values, prepared once.
void bare_updates(sqlite3* db, bool one_transaction) {
    // Without BEGIN, SQLite commits after every statement, which makes 5,000 commits; with it the
    // whole loop is a single one.
    if (one_transaction) {
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    }
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, kUpdate, -1, &st, nullptr);
    for (int i = 0; i < kTracks; ++i) {
        // This string dies at the end of each pass, so it is bound with SQLITE_TRANSIENT, which
        // makes SQLite copy it. The literals live as long as the program and can be bound as
        // SQLITE_STATIC.
        const std::string id = "t" + std::to_string(i);
        sqlite3_bind_text(st, 1, "2026-12-26T12:00:00+00:00", -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 2, "flac", -1, SQLITE_STATIC);
        sqlite3_bind_int64(st, 3, 1411);
        sqlite3_bind_int64(st, 4, 44100);
        sqlite3_bind_double(st, 5, 312.5);
        sqlite3_bind_double(st, 6, -9.25);
        sqlite3_bind_double(st, 7, -0.4);
        sqlite3_bind_double(st, 8, 5.5);
        sqlite3_bind_double(st, 9, -19.5);
        sqlite3_bind_text(st, 10, "[\"clipping_risk\"]", -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 11, id.c_str(), -1, SQLITE_TRANSIENT);
        // The step carries out the UPDATE; the reset makes the prepared statement ready to be
        // bound and run again.
        sqlite3_step(st);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    if (one_transaction) {
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
}

// Builds the finder's last line as text, all on one line. With 0 clusters the loop adds nothing
// and the array stays empty, while the stats part is still there, so the empty scan reads the same
// shape of answer.
std::string final_line(int clusters) {
    std::string out = R"({"clusters":[)";
    for (int c = 0; c < clusters; ++c) {
        // The sizes go 2, 3, 4, 2, 3, 4 and so on, which makes 14,999 members for 5,000 clusters.
        const int members = 2 + c % 3;
        const std::string keeper = "m" + std::to_string(c) + "_0";
        out += c == 0 ? "" : ",";
        // The confidence is put together from digits: 80 + c % 20 has two of them, so c = 7 gives
        // 0.87 and the range is 0.80 to 0.99.
        out += R"({"cluster_id":"c)" + std::to_string(c) + R"(","confidence":0.)" +
               std::to_string(80 + c % 20) + R"(,"method":"fingerprint","keep_track_id":")" +
               keeper + R"(","members":[)";
        // Member 0 is the one named in keep_track_id, and the only one with is_keeper true; the
        // two have to agree.
        for (int m = 0; m < members; ++m) {
            out += m == 0 ? "" : ",";
            out += R"({"track_id":"m)" + std::to_string(c) + "_" + std::to_string(m) +
                   R"(","similarity":0.97,"is_keeper":)" + (m == 0 ? "true" : "false") +
                   R"(,"reason":"highest bit rate, lossless"})";
        }
        out += "]}";
    }
    out += R"(],"stats":{"mode":"deep","total_tracks":5000,"clusters":)" +
           std::to_string(clusters) + "}}\n";
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 7;
    // Declared first and so destroyed last: its destructor deletes the folder that holds the
    // database, after app is gone. Its constructor also sets the project root variable before any
    // command runs.
    bench::ScratchRoot root;
    root.install("audio_analyzer.py");
    root.install("duplicate_finder.py");
    bench::CountingShell shell;
    lib::App app{shell, db::DbState::open(root.path() / "data"), nullptr,
                 std::make_unique<CancelState>(), nullptr};
    sqlite3* db;
    {
        auto g = app.db->lock();
        // The handle still belongs to app's connection and is not closed here. The bare loops use
        // it after the guard has gone, so they run on the command's own connection with the same
        // SQL settings.
        db = g.conn().raw();
        bench::apply_settings(g.conn(), argc, argv);
        g.conn().exec(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 4999) "
            "INSERT INTO tracks (id, title, path) SELECT 't' || i, 'Title ' || i, "
            "'/music/file_' || i || '.flac' FROM n");
    }
    // Runs untimed ahead of each sample of the command and of the bare loops, so that all of them
    // start from rows without an analysis time.
    auto reset = [&] {
        auto g = app.db->lock();
        g.conn().exec("UPDATE tracks SET analyzed_at = NULL");
    };
    const nlohmann::json args = {{"req", {{"scope", "all"}, {"limit", kTracks}}}};
    auto analyze = [&] { bench::handler(app, commands::analyze_tracks, "analyze_tracks", args); };

    std::string results, noise;
    for (int i = 0; i < kTracks; ++i) {
        results += result_line(i);
        noise += "progress " + std::to_string(i) + "\n";
    }
    // The installed script prints whatever its .out file holds, so replacing that file switches
    // the case while start-up stays the same. The series with skipped lines has to finish before
    // the results are put in place.
    root.prints("audio_analyzer.py", noise);
    const double skipped = median_ms(runs, reset, analyze);
    root.prints("audio_analyzer.py", results);
    // Drops the events counted during the skipped-line runs; the total is later divided by runs.
    shell.events = 0;
    // The command and the bare loops take turns, so that both meet the same disk: the
    // time of a commit's sync varies with what else the machine writes.
    std::vector<double> t_ours, t_each, t_tx;
    for (int i = 0; i < runs; ++i) {
        // One run per call, so that each median_ms returns a plain sample and the median is taken
        // over the three vectors afterwards.
        t_ours.push_back(median_ms(1, reset, analyze));
        t_each.push_back(median_ms(1, reset, [&] { bare_updates(db, false); }));
        t_tx.push_back(median_ms(1, reset, [&] { bare_updates(db, true); }));
    }
    using bench::median;
    const double ours = median(t_ours), bare_each = median(t_each), bare_tx = median(t_tx);
    const size_t events = shell.events / static_cast<size_t>(runs);
    std::printf("analyze_tracks, %d result lines: %.1f ms (%zu events a run)\n", kTracks, ours,
                events);
    std::printf("  same script, %d skipped lines: %.1f ms -> bookkeeping %.1f ms\n", kTracks,
                skipped, ours - skipped);
    // The ratio sets the command's time without the script's share against the loop: 300 ms in
    // all, 50 ms skipped and a loop of 200 ms would print 1.25.
    std::printf("  bare loop, one commit per UPDATE: %.1f ms (bookkeeping ratio %.2f)\n", bare_each,
                (ours - skipped) / bare_each);
    std::printf("  bare loop, one transaction: %.1f ms (bookkeeping ratio %.2f)\n", bare_tx,
                (ours - skipped) / bare_tx);

    const nlohmann::json dup_args = {{"req", {{"mode", "deep"}}}};
    auto scan = [&] { bench::handler(app, commands::run_duplicates, "run_duplicates", dup_args); };
    root.prints("duplicate_finder.py", final_line(0));
    // The empty answer is timed first, so no stored clusters of this benchmark are in the database
    // yet. In the full series, each scan after the first meets the clusters of the one before.
    const double scan_empty = median_ms(runs, scan);
    const std::string line = final_line(kClusters);
    root.prints("duplicate_finder.py", line);
    const double scan_full = median_ms(runs, scan);
    std::printf(
        "run_duplicates, %d clusters of 2-4 members (%.1f MB final line): %.1f ms; with no "
        "clusters %.1f ms -> reading and storing the clusters %.1f ms\n",
        kClusters, static_cast<double>(line.size()) / 1e6, scan_full, scan_empty,
        scan_full - scan_empty);
    // The pieces: the strict parse of the line, reading it as a final payload, the store.
    json::Json parsed;
    // The three pieces feed each other: parsed is the input of read_final, and final_payload that
    // of store_clusters, so their order is fixed.
    const double parse = median_ms(runs, [&] { parsed = json::parse_strict(line); });
    commands::PyFinal final_payload;
    const double read = median_ms(runs, [&] { final_payload = commands::read_final(parsed); });
    // Taking the lock is inside the clock, but nothing else in main holds it at this point.
    const double store = median_ms(runs, [&] {
        auto g = app.db->lock();
        commands::store_clusters(g.conn(), final_payload.clusters);
    });
    std::printf(
        "  of which: strict parse of the line %.1f ms, reading the clusters %.1f ms, "
        "storing them (one transaction) %.1f ms\n",
        parse, read, store);
    std::string listing;
    // Lists what the last store left behind, so it has to follow the scans.
    const double list = median_ms(runs, [&] {
        listing = bench::handler(app, commands::get_duplicates, "get_duplicates",
                                 nlohmann::json::object());
    });
    std::printf("get_duplicates, %d clusters: %.1f ms (%.1f MB)\n", kClusters, list,
                static_cast<double>(listing.size()) / 1e6);
    return 0;
}
