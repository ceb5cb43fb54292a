// run_duplicates: the duplicate scan through duplicate_finder.py. Progress lines become
// "dup-progress" events; the last good final line replaces every stored cluster.

#include <optional>
#include <string>
#include <vector>

#include "commands/commands.hpp"
#include "commands/health/dup_final.hpp"
#include "commands/health/script_job.hpp"
#include "db/db_state.hpp"
#include "python/bridge.hpp"
#include "support/json_text.hpp"
#include "support/time.hpp"

namespace tracklume::commands {

namespace {

// Adds the array check to a required key, so the loops in read_final go over list elements and not
// over the values of an object.
const json::Json& required_array(const json::Record& rec, std::string_view key) {
    const json::Json& v = rec.required(key);
    if (!v.is_array()) {
        json::type_mismatch(v, "a sequence");
    }
    return v;
}

}  // namespace

// All or nothing: one member that does not fit refuses the whole line, so store_clusters is not
// handed half of a result.
PyFinal read_final(const json::Json& v) {
    json::Record rec(v, "struct PyFinal");
    PyFinal out;
    const json::Json& clusters = required_array(rec, "clusters");
    out.stats = rec.required("stats");
    out.clusters.reserve(clusters.size());
    for (const json::Json& c : clusters) {
        json::Record cr(c, "struct PyCluster");
        // Braces evaluate their entries from left to right, so when several keys are bad, the
        // first in this order is the one reported.
        PyCluster cluster{cr.req_string("cluster_id"),
                          cr.req_f64("confidence"),
                          cr.req_string("method"),
                          cr.req_string("keep_track_id"),
                          {}};
        const json::Json& members = required_array(cr, "members");
        cluster.members.reserve(members.size());
        for (const json::Json& m : members) {
            json::Record mr(m, "struct PyMember");
            cluster.members.push_back({mr.req_string("track_id"), mr.req_f64("similarity"),
                                       mr.req_bool("is_keeper"), mr.req_string("reason")});
        }
        out.clusters.push_back(std::move(cluster));
    }
    return out;
}

namespace {

// Sends the whole tracks table, including rows without a path, which go out as null. The mode is
// passed on as given, without a check against known names.
std::string finder_input(const db::Connection& conn, const std::string& mode) {
    db::Statement st = conn.prepare(
        "SELECT id, path, title, artist, bitrate_kbps, actual_bitrate_kbps, filesize_bytes, "
        "length_sec, codec, quality_flags FROM tracks");
    json::Json tracks = json::Json::array();
    auto text_or_null = [&](int col) {
        auto v = st.text_opt(col);
        // A NULL column becomes a JSON null, not a left-out key, so the rows have the same keys
        // and an unknown bitrate stays distinct from 0.
        return v ? json::Json(std::move(*v)) : json::Json(nullptr);
    };
    auto int_or_null = [&](int col) {
        auto v = st.i64_opt(col);
        return v ? json::Json(*v) : json::Json(nullptr);
    };
    while (st.step()) {
        json::Json row = json::Json::object();
        row["id"] = st.text(0);
        row["path"] = text_or_null(1);
        row["title"] = text_or_null(2);
        row["artist"] = text_or_null(3);
        row["bitrate_kbps"] = int_or_null(4);
        row["actual_bitrate_kbps"] = int_or_null(5);
        row["filesize_bytes"] = int_or_null(6);
        row["length_sec"] = int_or_null(7);
        row["codec"] = text_or_null(8);
        row["quality_flags"] = text_or_null(9);
        tracks.push_back(std::move(row));
    }
    json::Json doc = json::Json::object();
    doc["mode"] = mode;
    doc["tracks"] = std::move(tracks);
    return json::dump(doc);
}

void send_progress(App& app, const DupProgress& progress) {
    json::OrderedJson event = json::OrderedJson::object();
    event["stage"] = progress.stage;
    event["done"] = progress.done;
    event["total"] = progress.total;
    send_job_event(app, "dup-progress", event);
}

}  // namespace

// The progress test comes first, so a line with "progress" true is read as progress even if it has
// clusters too. After that the "clusters" key alone marks a final line, and other JSON is skipped.
FinderLine read_finder_line(std::string_view line) {
    FinderLine out;
    std::optional<json::Json> v = parse_script_line(line);
    if (!v) {
        return out;
    }
    if (const json::Json* progress = member(*v, "progress");
        progress != nullptr && *progress == true) {
        out.kind = FinderLine::Kind::Progress;
        out.progress.stage = text_of(member(*v, "stage")).value_or("");
        out.progress.done = exact_i64(member(*v, "done")).value_or(0);
        out.progress.total = exact_i64(member(*v, "total")).value_or(0);
        return out;
    }
    if (member(*v, "clusters") == nullptr) {
        return out;
    }
    out.kind = FinderLine::Kind::Final;
    try {
        out.final = read_final(*v);
    } catch (const AppError&) {
        // The kind stays Final although the clusters are gone, which lets run_duplicates tell a
        // bad final line from one to skip.
        out.final.reset();
    }
    return out;
}

void store_clusters(const db::Connection& conn, const std::vector<PyCluster>& clusters) {
    // Opened before the deletes, so an exception on the way leaves the old rows in place; only the
    // commit at the end makes the change last.
    db::Transaction tx(conn);
    // Members go before the clusters they refer to, and the inserts below run the other way round,
    // cluster first. No member row is left without its cluster at any step.
    conn.exec("DELETE FROM duplicate_members");
    conn.exec("DELETE FROM duplicate_clusters");
    // user_keep_track_id and ignored are not set here, so the new rows start with the column
    // defaults and choices made on the previous clusters are not carried over.
    db::Statement ins_cluster = conn.prepare(
        "INSERT INTO duplicate_clusters (cluster_id, confidence, method, keep_track_id) VALUES "
        "(?1,?2,?3,?4)");
    db::Statement ins_member = conn.prepare(
        "INSERT INTO duplicate_members (cluster_id, track_id, similarity, is_keeper, reason) "
        "VALUES (?1,?2,?3,?4,?5)");
    for (const PyCluster& c : clusters) {
        // Both inserts are prepared once and reused for each row, which needs a reset before each
        // new set of values.
        ins_cluster.reset();
        ins_cluster.bind(1, c.cluster_id)
            .bind(2, c.confidence)
            .bind(3, c.method)
            .bind(4, c.keep_track_id);
        ins_cluster.run();
        for (const PyMember& m : c.members) {
            ins_member.reset();
            ins_member.bind(1, c.cluster_id)
                .bind(2, m.track_id)
                .bind(3, m.similarity)
                .bind(4, static_cast<int64_t>(m.is_keeper ? 1 : 0))
                .bind(5, m.reason);
            ins_member.run();
        }
    }
    tx.commit();
}

namespace {

// Reports the mode named in the script's stats, not the one requested. What is missing gets a
// default: stats with only "clusters" 4 give mode "fast", clusters 4 and 0 for the other counts.
// Stats that are not an object give defaults throughout.
std::string result_text(const json::Json& stats) {
    std::string out = "{\"mode\":";
    support::append_json_string(out, text_of(member(stats, "mode")).value_or("fast"));
    for (const char* key :
         {"total_tracks", "metadata_candidates", "clusters", "fingerprinted", "skipped_missing"}) {
        out += ",\"";
        out += key;
        out += "\":";
        support::append_json_int(out, exact_i64(member(stats, key)).value_or(0));
    }
    out += '}';
    return out;
}

}  // namespace

std::string run_duplicates(App& app, const Args& args) {
    const std::string mode = args.record("req", [](const json::Json& v) {
        return json::Record(v, "struct DupRunReq").opt_string("mode").value_or("fast");
    });

    std::string input;
    {
        // The lock is released once the input is built, so the rest of the program can use the
        // database during the scan. Tracks may therefore change before the clusters are stored.
        auto guard = app.db->lock();
        input = finder_input(guard.conn(), mode);
    }
    python::StreamingChild job = python::spawn_streaming("duplicate_finder.py", std::move(input));

    const std::shared_ptr<Notifier> notifier = app.cancel->duplicates;
    std::optional<PyFinal> kept;
    ScriptEnd end = read_script_lines(job, notifier, [&](std::string_view text) {
        FinderLine line = read_finder_line(text);
        if (line.kind == FinderLine::Kind::Progress) {
            send_progress(app, line.progress);
        } else if (line.kind == FinderLine::Kind::Final) {
            // Each final line overwrites the one before, so the last one decides. If that one did
            // not fit, kept is empty and the scan ends in the error below.
            kept = std::move(line.final);
        }
    });
    // Tested before kept, so a cancelled scan stores nothing even if a final line had already
    // arrived; the earlier clusters stay.
    if (end.cancelled) {
        throw AppError::other("duplicate scan cancelled");
    }
    // Success hangs on the final line alone. The exit code is not looked at, so a script that
    // delivered its clusters and then exited with an error still counts.
    if (!kept) {
        // The finder says why on standard error (a missing fpcalc, input it refused).
        throw AppError::other(
            with_stderr_line("duplicate_finder did not emit a final clusters payload", job));
    }
    {
        // One guard covers the clusters and their time. store_clusters commits before set_meta
        // runs, so a failure to write the time does not undo the clusters.
        auto guard = app.db->lock();
        store_clusters(guard.conn(), kept->clusters);
        db::set_meta(guard.conn(), "last_dup_at", support::now_rfc3339_utc());
    }
    return result_text(kept->stats);
}

}  // namespace tracklume::commands
