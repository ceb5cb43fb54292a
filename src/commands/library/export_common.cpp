/*
 * Carries tracks from the database to the XML writer script and brings its answer back. An export
 * loads its rows as JSON objects, puts them in order if it needs to, and builds a file path from
 * exports_dir and export_stamp. run_xml_writer then serializes the request, runs the script and
 * parses what it printed. The database is touched only while loading, so a caller can drop its
 * lock before the script runs.
 */
#include "commands/library/export_common.hpp"

#include <unordered_map>

#include "python/bridge.hpp"
#include "support/folders.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace tracklume::commands {

namespace {

// The columns stand in the same order as kColumns, since load_export_tracks reads each cell by
// position; a column added here needs its entry at the same place there. The open parenthesis is
// closed once the placeholders are in.
constexpr const char* kExportColumns =
    "SELECT id, title, artist, album, genre, label, remixer, composer, bpm, key, rating, comment, "
    "length_sec, "
    "bitrate_kbps, sample_rate, filesize_bytes, file_type, path, play_count, date_added, "
    "release_year FROM tracks "
    "WHERE id IN (";

enum class Col { Text, Real, Int };
struct Column {
    const char* key;
    Col kind;
};
constexpr Column kColumns[] = {
    {"id", Col::Text},          {"title", Col::Text},
    {"artist", Col::Text},      {"album", Col::Text},
    {"genre", Col::Text},       {"label", Col::Text},
    {"remixer", Col::Text},     {"composer", Col::Text},
    {"bpm", Col::Real},         {"key", Col::Text},
    {"rating", Col::Int},       {"comment", Col::Text},
    {"length_sec", Col::Int},   {"bitrate_kbps", Col::Int},
    {"sample_rate", Col::Int},  {"filesize_bytes", Col::Int},
    {"file_type", Col::Int},    {"path", Col::Text},
    {"play_count", Col::Int},   {"date_added", Col::Text},
    {"release_year", Col::Int},
};

// Keeps a NULL column as a JSON null under its key, so the object has the same keys whatever the
// row lacks.
template <typename T>
json::Json or_null(const std::optional<T>& v) {
    return v ? json::Json(*v) : json::Json(nullptr);
}

}  // namespace

// Builds one placeholder per identifier: three of them give `IN (?,?,?)`. An empty list gives `IN
// ()`, which SQLite accepts and which matches no row.
std::vector<ExportTrack> load_export_tracks(const db::Connection& conn,
                                            const std::vector<std::string>& ids) {
    std::string sql = kExportColumns;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) {
            sql += ',';
        }
        sql += '?';
    }
    sql += ')';
    db::Statement st = conn.prepare(sql);
    for (size_t i = 0; i < ids.size(); ++i) {
        // SQLite numbers parameters from 1, while the columns read below count from 0.
        st.bind(static_cast<int>(i) + 1, ids[i]);
    }
    std::vector<ExportTrack> out;
    while (st.step()) {
        json::Json track = json::Json::object();
        for (int c = 0; c < static_cast<int>(std::size(kColumns)); ++c) {
            const Column& col = kColumns[c];
            switch (col.kind) {
                case Col::Text:
                    // The identifier is read as plain text, not as an optional, because
                    // export_tracks_in_order takes it back out as a string and a JSON null there
                    // would throw.
                    track[col.key] = c == 0 ? json::Json(st.text(c)) : or_null(st.text_opt(c));
                    break;
                case Col::Real:
                    track[col.key] = or_null(st.f64_opt(c));
                    break;
                case Col::Int:
                    track[col.key] = or_null(st.i64_opt(c));
                    break;
            }
        }
        out.push_back(std::move(track));
    }
    return out;
}

std::vector<ExportTrack> export_tracks_in_order(const std::vector<std::string>& ids,
                                                std::vector<ExportTrack> loaded) {
    std::unordered_map<std::string, ExportTrack> by_id;
    by_id.reserve(loaded.size());
    for (auto& t : loaded) {
        std::string id = t.at("id").get<std::string>();
        by_id.insert_or_assign(std::move(id), std::move(t));
    }
    std::vector<ExportTrack> out;
    out.reserve(by_id.size());
    for (const auto& id : ids) {
        // Extracting takes the track out of the map, so a repeated identifier finds nothing the
        // second time: a, b, a comes out as a, b.
        auto node = by_id.extract(id);
        if (!node.empty()) {
            out.push_back(std::move(node.mapped()));
        }
    }
    return out;
}

std::string playlist_file_slug(std::string_view name) {
    std::string slug;
    size_t i = 0;
    // Each character adds exactly one byte to the slug, so its size is also the count of
    // characters taken. "Été 24" becomes "_t__24": each two-byte letter gives one underscore, and
    // so does the space.
    while (i < name.size() && slug.size() < 60) {
        auto c = static_cast<unsigned char>(name[i]);
        // One Unicode scalar value: its lead byte tells its length.
        size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        bool keep = len == 1 && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                 (c >= '0' && c <= '9') || c == '-');
        slug += keep ? static_cast<char>(c) : '_';
        // The step is capped at what is left, so a sequence cut short at the end of the name does
        // not carry the index past it.
        i += std::min(len, name.size() - i);
    }
    return slug;
}

std::string export_stamp() {
    return support::now_local_format("%Y%m%d-%H%M%S");
}

std::filesystem::path exports_dir() {
    auto home = support::home_dir();
    if (!home) {
        throw AppError::other("no home dir");
    }
    return *home / "Documents" / "tracklume-exports";
}

std::string serialize_writer_request(const XmlWriterRequest& request) {
    json::Json doc = json::Json::object();
    doc["out_path"] = support::path_text(request.out_path);
    doc["playlist_name"] = request.playlist_name;
    doc["tracks"] = json::Json(request.tracks);
    if (request.playlists) {
        json::Json lists = json::Json::array();
        for (const auto& p : *request.playlists) {
            lists.push_back(json::Json{{"name", p.name}, {"track_ids", p.track_ids}});
        }
        doc["playlists"] = std::move(lists);
    }
    return json::dump(doc);
}

XmlWriterReply parse_writer_reply(std::string_view output) {
    // Text that is not JSON throws here, while valid JSON of another shape falls through to the
    // empty path and the zero count.
    const json::Json reply = json::parse_strict(output);
    XmlWriterReply out;
    if (!reply.is_object()) {
        return out;
    }
    if (auto it = reply.find("out_path"); it != reply.end() && it->is_string()) {
        out.out_path = it->get<std::string>();
    }
    // Only a plain integer counts: 3.0, 3e0 and anything above 2^63-1 read as 0.
    if (auto it = reply.find("track_count"); it != reply.end()) {
        // An unsigned value also answers true to is_number_integer(), so it is kept out of this
        // branch and checked against the signed range in the next.
        if (it->is_number_integer() && !it->is_number_unsigned()) {
            out.track_count = it->get<int64_t>();
        } else if (it->is_number_unsigned() &&
                   it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
            out.track_count = static_cast<int64_t>(it->get<uint64_t>());
        }
    }
    return out;
}

XmlWriterReply run_xml_writer(const XmlWriterRequest& request) {
    const std::string input = serialize_writer_request(request);
    const std::string output = python::run_capture("playlist_xml_writer.py", input);
    return parse_writer_reply(output);
}

}  // namespace tracklume::commands
