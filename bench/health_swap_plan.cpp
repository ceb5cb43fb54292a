// preview_swap_plan and the reading half of export_swap_plan on a 100,000-track library
// with 2,000 playlists of 100 entries and 5,000 duplicate clusters of 2-4 members.
//
//   build/release/health_swap_plan [runs]

#include <cstdio>
#include <string>

#include "commands/commands.hpp"
#include "commands/library/library_dump.hpp"
#include "commands/library/library_import.hpp"
#include "db/db_state.hpp"
#include "health_common.hpp"
#include "library_bench_data.hpp"

using namespace tracklume;
using bench::median_ms;

// The scratch root and its stub script come first, then the library, then the clusters that refer
// to its tracks. Only after that are the two commands timed, each over the same data.
int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 7;
    bench::ScratchRoot root;
    root.install("playlist_xml_writer.py");
    root.prints("playlist_xml_writer.py", R"({"out_path":"/dev/null","track_count":0})");
    ::setenv("HOME", root.path().c_str(), 1);
    bench::CountingShell shell;
    lib::App app{shell, db::DbState::open(root.path() / "data"), nullptr, nullptr, nullptr};
    {
        // The guard ends with this block, so the commands below do not find the database locked by
        // the set-up.
        auto g = app.db->lock();
        // Has to run before the clusters are added, as they use its ids. Cluster c starts at
        // 10000000 + 20 * c: cluster 10 holds 10000200 and 10000201, the second being its user
        // keeper, and the last one ends at 10099982, still inside the library. A cluster with a
        // user keeper is never an ignored one, since c % 10 = 0 and c % 20 = 5 exclude each other.
        bench::import_generated_library(g.conn());
        // Clusters over tracks spread through the library: 2, 3 or 4 members each, the
        // first one the finder's keeper; every tenth cluster has a user keeper, every
        // twentieth is ignored.
        g.conn().exec(
            "WITH RECURSIVE n(c) AS (SELECT 0 UNION ALL SELECT c + 1 FROM n WHERE c < 4999) "
            "INSERT INTO duplicate_clusters (cluster_id, confidence, method, keep_track_id, "
            "user_keep_track_id, ignored) SELECT 'c' || c, 0.9, 'fingerprint', "
            "CAST(10000000 + c * 20 AS TEXT), CASE WHEN c % 10 = 0 THEN CAST(10000001 + c * 20 AS "
            "TEXT) END, CASE WHEN c % 20 = 5 THEN 1 ELSE 0 END FROM n;"
            "WITH RECURSIVE n(c) AS (SELECT 0 UNION ALL SELECT c + 1 FROM n WHERE c < 4999), "
            "m(k) AS (VALUES (0), (1), (2), (3)) "
            "INSERT INTO duplicate_members (cluster_id, track_id, similarity, is_keeper, reason) "
            "SELECT 'c' || c, CAST(10000000 + c * 20 + k AS TEXT), 0.95, k = 0, 'r' FROM n, m "
            "WHERE k < 2 + c % 3");
    }
    std::string preview;
    const double t = median_ms(runs, [&] {
        preview = bench::handler(app, commands::preview_swap_plan, "preview_swap_plan",
                                 nlohmann::json::object());
    });
    // Parsed after the timing, only to print the counts.
    nlohmann::json p = nlohmann::json::parse(preview);
    std::printf("preview_swap_plan: %.1f ms (%zu playlists, %s swaps, %s losers)\n", t,
                p["items"].size(), p["total_swaps"].dump().c_str(),
                p["trash_count"].dump().c_str());

    std::string answer;
    // An AppError is caught inside the timed lambda, so a refused export is still timed and its
    // message is printed in place of the answer.
    const double e = median_ms(runs, [&] {
        try {
            answer = bench::handler(app, commands::export_swap_plan, "export_swap_plan",
                                    nlohmann::json::object());
        } catch (const AppError& err) {
            answer = err.display();
        }
    });
    std::printf("export_swap_plan (writer a stub): %.1f ms -> %s\n", e, answer.c_str());
    return 0;
}
