/*
 * Exports a given list of tracks, in the order given, to an XML file named after the playlist and
 * the local time, and returns the path and track count the writer reports as JSON.
 */
#include "commands/commands.hpp"
#include "commands/library/export_common.hpp"
#include "db/db_state.hpp"
#include "support/json_text.hpp"
#include "support/text.hpp"

namespace tracklume::commands {

std::string export_tracks_as_playlist(App& app, const Args& args) {
    const std::string name = args.text("name");
    const std::vector<std::string> track_ids = args.text_list("trackIds");
    if (track_ids.empty()) {
        throw AppError::other("no tracks to export");
    }

    std::vector<ExportTrack> tracks;
    {
        // The guard ends with this block because run_xml_writer below must be called without the
        // database lock.
        auto guard = app.db->lock();
        tracks = export_tracks_in_order(track_ids, load_export_tracks(guard.conn(), track_ids));
    }

    const std::string stamp = export_stamp();
    const std::string slug = playlist_file_slug(name);
    const std::filesystem::path out_path = exports_dir() / (slug + "-" + stamp + ".xml");

    // With std::nullopt the request's JSON has no `playlists` key, so the order of the list
    // travels in `tracks` alone.
    XmlWriterRequest request{out_path, name, std::move(tracks), std::nullopt};
    const XmlWriterReply reply = run_xml_writer(request);

    std::string out = "{\"out_path\":";
    support::append_json_string(out, reply.out_path);
    out += ",\"track_count\":";
    // The writer never reports a negative count; should one come, it reads as 0.
    support::append_json_uint(out,
                              reply.track_count > 0 ? static_cast<uint64_t>(reply.track_count) : 0);
    out += '}';
    return out;
}

}  // namespace tracklume::commands
