/*
 * Refreshes the local library from Rekordbox. The command refuses to start while
 * is_rekordbox_running says yes, then runs rekordbox_reader.py, parses its output and imports the
 * result. The reply takes its totals from the dump and its deletion counts from the import.
 */
#include <chrono>

#include "commands/commands.hpp"
#include "commands/library/library_dump.hpp"
#include "commands/library/library_import.hpp"
#include "commands/library/rekordbox_status.hpp"
#include "db/db_state.hpp"
#include "python/bridge.hpp"
#include "support/json_text.hpp"
#include "support/time.hpp"

namespace tracklume::commands {

std::string sync_rekordbox(App& app, const Args&) {
    if (is_rekordbox_running()) {
        throw AppError::other(
            "Rekordbox is currently running. Quit Rekordbox (⌘Q) and try again — it holds an "
            "exclusive lock on "
            "master.db while open.");
    }
    const auto started = std::chrono::steady_clock::now();
    std::string output = python::run_capture("rekordbox_reader.py", std::nullopt);
    const LibraryDump dump = parse_library_dump(std::move(output));
    const DumpIds ids = dump_ids(dump);

    ImportCounts counts;
    uint64_t ms;
    {
        // Reading and parsing are already done, so the lock is not held while the script runs, and
        // a failure in either comes before the import starts.
        auto guard = app.db->lock();
        counts = import_library(guard.conn(), dump, ids);
        // Written after the import returns, so an import that throws does not move last_sync_at
        // forward.
        db::set_meta(guard.conn(), "last_sync_at", support::now_rfc3339_utc());
        ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - started)
                                       .count());
    }

    std::string out = "{\"tracks\":";
    support::append_json_uint(out, dump.tracks.size());
    out += ",\"playlists\":";
    support::append_json_uint(out, dump.playlists.size());
    out += ",\"deleted_tracks\":";
    support::append_json_uint(out, counts.deleted_tracks);
    out += ",\"deleted_playlists\":";
    support::append_json_uint(out, counts.deleted_playlists);
    out += ",\"ms\":";
    support::append_json_uint(out, ms);
    out += '}';
    return out;
}

}  // namespace tracklume::commands
