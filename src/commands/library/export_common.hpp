#pragma once

// The machinery every Rekordbox XML export shares: the tracks handed to
// playlist_xml_writer.py, their order, the file name, the export folder, and the JSON
// that goes to the writer and comes back.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "support/json.hpp"

namespace tracklume::commands {

// One track as handed to the writer: an object with the 21 keys of `tracks` below, null
// where the column is NULL. Being a json::Json object, it lists its keys in byte order.
using ExportTrack = json::Json;

// The ExportTracks of the identifiers that have a row, in the order the database returns
// them, each once. One statement, whatever the number of identifiers. Caller holds the lock.
std::vector<ExportTrack> load_export_tracks(const db::Connection& conn,
                                            const std::vector<std::string>& ids);

// `loaded` in the order of `ids`: identifiers without a row are left out, and an
// identifier given twice appears once, at its first position.
std::vector<ExportTrack> export_tracks_in_order(const std::vector<std::string>& ids,
                                                std::vector<ExportTrack> loaded);

// The file-name stem of a playlist: every character but A–Z, a–z, 0–9 and "-" becomes
// "_", cut to 60 characters.
std::string playlist_file_slug(std::string_view name);

// The current local time as "%Y%m%d-%H%M%S".
std::string export_stamp();

// Documents/tracklume-exports under the home folder (neither created nor checked);
// AppError::Other "no home dir" when the home folder is unknown.
std::filesystem::path exports_dir();

struct XmlWriterPlaylist {
    std::string name;
    std::vector<std::string> track_ids;
};

struct XmlWriterRequest {
    std::filesystem::path out_path;
    std::string playlist_name;
    std::vector<ExportTrack> tracks;
    std::optional<std::vector<XmlWriterPlaylist>> playlists;  // swap plans only
};

struct XmlWriterReply {
    std::string out_path;     // "" when missing or not text
    int64_t track_count = 0;  // 0 when missing or not an integer
};

// The request as the writer reads it: compact JSON, keys in ascending byte order.
std::string serialize_writer_request(const XmlWriterRequest& request);
// The writer's standard output: one JSON value (AppError::Json otherwise).
XmlWriterReply parse_writer_reply(std::string_view output);

// Runs playlist_xml_writer.py with the request on its standard input and reads its reply.
// Fails with the script bridge's error or AppError::Json. Call it without the database lock.
XmlWriterReply run_xml_writer(const XmlWriterRequest& request);

}  // namespace tracklume::commands
