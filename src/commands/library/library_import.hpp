#pragma once

// Brings `tracks` and `playlists` to exactly the content of one reader document, in one
// transaction, and drops duplicate-scan rows that lost their tracks.

#include <cstdint>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "commands/library/library_dump.hpp"
#include "db/sqlite.hpp"

namespace tracklume::commands {

// The two upsert statements of the import, prepared once and run for every record.
extern const char* const kUpsertTrack;
extern const char* const kUpsertPlaylist;

struct ImportCounts {
    uint64_t deleted_tracks = 0;
    uint64_t deleted_playlists = 0;
};

// The identifiers of the document's tracks and playlists (views into its pool).
struct DumpIds {
    std::unordered_set<std::string_view> tracks;
    std::unordered_set<std::string_view> playlists;
};
DumpIds dump_ids(const LibraryDump& dump);

// Runs on a connection whose lock the caller holds. Any failure throws AppError::Db and
// leaves the database as it was before the call.
ImportCounts import_library(const db::Connection& conn, const LibraryDump& dump,
                            const DumpIds& ids);

// Deletes rows of `table` ("tracks" or "playlists") by identifier, at most 500 a statement.
void delete_by_ids(const db::Connection& conn, std::string_view table,
                   const std::vector<std::string>& ids);

}  // namespace tracklume::commands
