/*
 * Lists the saved AI playlists as JSON and exports one of them as Rekordbox XML. Both commands
 * read the stored identifiers through id_list. An export reads under the database lock, lets go of
 * it while the XML writer runs, and takes it again to record the resulting path, which
 * list_playlists then returns as exported_xml_path.
 */
#include "commands/commands.hpp"
#include "commands/library/export_common.hpp"
#include "db/db_state.hpp"
#include "support/json_text.hpp"
#include "support/text.hpp"

namespace tracklume::commands {

namespace {

// A text column holding a JSON list of identifiers; anything else reads as the empty list.
std::vector<std::string> id_list(const std::optional<std::string>& text) {
    std::vector<std::string> ids;
    if (!text) {
        return ids;
    }
    std::vector<std::string_view> views;
    std::vector<std::string> storage;
    // The views do not own their characters, so the identifiers are copied into strings before
    // storage goes out of scope.
    if (support::read_json_string_array(*text, views, storage)) {
        ids.assign(views.begin(), views.end());
    }
    return ids;
}

}  // namespace

std::string list_playlists(App& app, const Args&) {
    std::string out = "{\"playlists\":[";
    auto guard = app.db->lock();
    // The column numbers below follow this SELECT order; a column inserted in the middle shifts
    // all those after it.
    db::Statement st = guard.conn().prepare(
        "SELECT id, name, gig_type, mood, duration_min, bpm_min, bpm_max, created_at, "
        "ai_reasoning, track_ids, exported_xml_path FROM ai_playlists ORDER BY created_at DESC");
    bool first = true;
    while (st.step()) {
        if (!first) {
            out += ',';
        }
        first = false;
        out += "{\"id\":";
        support::append_json_string(out, st.text_view(0));
        out += ",\"name\":";
        support::append_json_string(out, st.text_view(1));
        out += ",\"gig_type\":";
        support::append_json_opt_string(out, st.text_opt(2));
        out += ",\"mood\":";
        support::append_json_opt_string(out, st.text_opt(3));
        out += ",\"duration_min\":";
        support::append_json_opt_int(out, st.i64_opt(4));
        out += ",\"bpm_min\":";
        support::append_json_opt_double(out, st.f64_opt(5));
        out += ",\"bpm_max\":";
        support::append_json_opt_double(out, st.f64_opt(6));
        out += ",\"created_at\":";
        support::append_json_opt_string(out, st.text_opt(7));
        out += ",\"ai_reasoning\":";
        support::append_json_opt_string(out, st.text_opt(8));
        out += ",\"track_ids\":";
        support::append_json_string_array(out, id_list(st.text_opt(9)));
        out += ",\"exported_xml_path\":";
        support::append_json_opt_string(out, st.text_opt(10));
        out += '}';
    }
    out += "]}";
    return out;
}

std::string export_playlist(App& app, const Args& args) {
    const std::string id = args.text("id");

    std::string name;
    std::vector<std::string> ids;
    std::vector<ExportTrack> loaded;
    {
        // The list and its tracks are read under one lock, so they belong together.
        auto guard = app.db->lock();
        {
            // The inner scope ends the statement before the tracks are loaded on the same
            // connection.
            db::Statement st =
                guard.conn().prepare("SELECT name, track_ids FROM ai_playlists WHERE id = ?1");
            st.bind(1, id);
            if (!st.step()) {
                throw AppError::db("Query returned no rows");
            }
            name = st.text(0);
            ids = id_list(st.text(1));
        }
        // A track list that cannot be read as JSON also ends here, since id_list turns it into an
        // empty one.
        if (ids.empty()) {
            throw AppError::other("playlist is empty");
        }
        loaded = load_export_tracks(guard.conn(), ids);
    }
    // Puts the loaded tracks back into playlist order; this needs no database, so the lock is
    // already released.
    std::vector<ExportTrack> tracks = export_tracks_in_order(ids, std::move(loaded));

    // The first eight characters of the id keep playlists with the same name apart: an id starting
    // 3f9a1c72 gives a file name ending in -3f9a1c72.xml.
    const std::filesystem::path out_path =
        exports_dir() /
        (playlist_file_slug(name) + "-" + std::string(support::first_chars(id, 8)) + ".xml");
    XmlWriterRequest request{out_path, name, std::move(tracks), std::nullopt};
    const XmlWriterReply reply = run_xml_writer(request);

    {
        // Recorded only after the writer has succeeded, with the path it reported. If the playlist
        // was deleted in the meantime, the UPDATE matches no row.
        auto guard = app.db->lock();
        db::Statement st =
            guard.conn().prepare("UPDATE ai_playlists SET exported_xml_path = ?1 WHERE id = ?2");
        st.bind(1, reply.out_path).bind(2, id);
        st.run();
    }

    std::string out = "{\"out_path\":";
    support::append_json_string(out, reply.out_path);
    out += ",\"track_count\":";
    support::append_json_int(out, reply.track_count);
    out += '}';
    return out;
}

}  // namespace tracklume::commands
