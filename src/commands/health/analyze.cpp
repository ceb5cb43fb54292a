// analyze_tracks: audio-quality analysis of chosen tracks through audio_analyzer.py, each
// result written to the analysis columns of `tracks` and reported as "analyze-progress".

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "commands/commands.hpp"
#include "commands/health/analyzer_line.hpp"
#include "commands/health/script_job.hpp"
#include "db/db_state.hpp"
#include "python/bridge.hpp"
#include "support/json_text.hpp"
#include "support/time.hpp"

namespace tracklume::commands {

namespace {

// The defaults here repeat the fallbacks in read_analyze_req, which assigns all three fields;
// change both together.
struct AnalyzeReq {
    std::vector<std::string> track_ids;
    std::string scope = "unanalyzed";
    int64_t limit = 50;
};

// A missing key falls back to its default, and the limit is pulled into 1 to 5000: 0 becomes 1 and
// 9000 becomes 5000. The scope text is not checked here; choose_tracks decides what an unknown one
// means.
AnalyzeReq read_analyze_req(const json::Json& v) {
    json::Record rec(v, "struct AnalyzeReq");
    AnalyzeReq req;
    req.track_ids = rec.opt_string_list("trackIds").value_or(std::vector<std::string>{});
    req.scope = rec.opt_string("scope").value_or("unanalyzed");
    req.limit = std::clamp<int64_t>(rec.opt_int<int64_t>("limit").value_or(50), 1, 5000);
    return req;
}

struct ChosenTrack {
    std::string id;
    std::string path;
};

// Picks the tracks to analyse; rows without a path are left out in each scope, as the script needs
// a file to open. The limit applies to "all" and to the default branch but not to "selected",
// where the id list sets the size. A scope that is neither "all" nor "selected" takes the
// unanalyzed branch. No query has an ORDER BY, so which rows a limit keeps is up to SQLite.
std::vector<ChosenTrack> choose_tracks(const db::Connection& conn, const AnalyzeReq& req) {
    std::optional<db::Statement> st;
    if (req.scope == "all") {
        st.emplace(conn, "SELECT id, path FROM tracks WHERE path IS NOT NULL LIMIT ?1");
        st->bind(1, req.limit);
    } else if (req.scope == "selected") {
        // An empty selection means no tracks at all; it must not fall through to the unanalyzed
        // ones.
        if (req.track_ids.empty()) {
            return {};
        }
        // The text holds one placeholder for each id and the ids are bound afterwards, so no id
        // becomes part of the SQL. Three ids give "IN (?,?,?)". An id listed twice still yields
        // its row once.
        std::string sql = "SELECT id, path FROM tracks WHERE id IN (";
        for (size_t i = 0; i < req.track_ids.size(); ++i) {
            sql += i == 0 ? "?" : ",?";
        }
        sql += ") AND path IS NOT NULL";
        st.emplace(conn, sql);
        for (size_t i = 0; i < req.track_ids.size(); ++i) {
            // SQLite numbers parameters from 1, so the id at index 0 goes to parameter 1.
            st->bind(static_cast<int>(i) + 1, req.track_ids[i]);
        }
    } else {
        st.emplace(conn,
                   "SELECT id, path FROM tracks WHERE analyzed_at IS NULL AND path IS NOT NULL "
                   "LIMIT ?1");
        st->bind(1, req.limit);
    }
    std::vector<ChosenTrack> rows;
    while (st->step()) {
        rows.push_back({st->text(0), st->text(1)});
    }
    return rows;
}

// Builds the script's input, such as {"tracks":[{"id":"a","path":"/m/a.mp3"}]}.
std::string analyzer_input(const std::vector<ChosenTrack>& rows) {
    json::Json tracks = json::Json::array();
    for (const auto& r : rows) {
        tracks.push_back(json::Json{{"id", r.id}, {"path", r.path}});
    }
    json::Json doc = json::Json::object();
    doc["tracks"] = std::move(tracks);
    return json::dump(doc);
}

// Written by hand, which fixes the key order: 3, 2 and 1 give {"total":3,"ok":2,"errors":1}. ok
// and errors can add up to less than total when the script ends early.
std::string result_text(uint64_t total, uint64_t ok, uint64_t errors) {
    std::string out = "{\"total\":";
    support::append_json_uint(out, total);
    out += ",\"ok\":";
    support::append_json_uint(out, ok);
    out += ",\"errors\":";
    support::append_json_uint(out, errors);
    out += '}';
    return out;
}

// One analysis run: the counters, the run's time stamp, and the two statements, prepared
// on first use and finalized under the lock when the run ends.
class AnalysisRun {
  public:
    // The stamp is taken once, so the rows written by one run share the same analyzed_at.
    AnalysisRun(App& app, uint64_t total)
        : app_(app), total_(total), stamp_(support::now_rfc3339_utc()) {}
    // The guard covers both resets, because finalizing a statement uses the shared connection.
    // analyze_tracks closes its own guard in an inner block, so it no longer holds the lock when
    // the run is destroyed.
    ~AnalysisRun() {
        auto guard = app_.db->lock();
        success_.reset();
        failure_.reset();
    }
    AnalysisRun(const AnalysisRun&) = delete;
    AnalysisRun& operator=(const AnalysisRun&) = delete;

    uint64_t ok() const { return ok_; }
    uint64_t errors() const { return errors_; }
    // Whether any result line or the end line was read: the analyser got to work.
    bool heard_from() const { return ok_ + errors_ > 0 || done_seen_; }

    // The counter goes up before the store, so the event sent for a track already includes that
    // track. A success without a result is counted, but writes no row and sends no event.
    void handle_line(std::string_view text) {
        AnalyzerLine line = read_analyzer_line(text);
        switch (line.kind) {
            case AnalyzerLine::Kind::Skip:
                return;
            case AnalyzerLine::Kind::Done:
                done_seen_ = true;
                return;
            case AnalyzerLine::Kind::Success:
                ++ok_;
                if (line.result) {
                    store_success(line.id, *line.result);
                }
                return;
            case AnalyzerLine::Kind::Failure:
                ++errors_;
                store_failure(line.id, line.error);
                return;
        }
    }

  private:
    // Writes the measurements and clears analysis_error, so a failure left by an earlier run does
    // not outlive a success. The guard lives to the end of the method, so the event goes out with
    // the lock still held.
    void store_success(const std::string& id, const AnalyzerResult& result) {
        auto guard = app_.db->lock();
        if (!success_) {
            success_.emplace(guard.conn(),
                             "UPDATE tracks SET analyzed_at=?1, codec=?2, actual_bitrate_kbps=?3, "
                             "actual_sample_rate=?4, duration_sec=?5, integrated_lufs=?6, "
                             "true_peak_db=?7, lra=?8, threshold_lufs=?9, quality_flags=?10, "
                             "analysis_error=NULL WHERE id=?11");
        }
        db::Statement& st = *success_;
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // reset comes before the binds.
        st.reset();
        st.bind(1, stamp_)
            .bind(2, result.codec)
            .bind(3, result.bit_rate_kbps)
            .bind(4, result.sample_rate)
            .bind(5, result.duration_sec)
            .bind(6, result.integrated_lufs)
            .bind(7, result.true_peak_db)
            .bind(8, result.lra)
            .bind(9, result.threshold_lufs)
            .bind(10, result.flags_text)
            .bind(11, id);
        st.run();

        json::OrderedJson event = progress(id);
        // The event carries the flags only when they are a list of texts and null otherwise, while
        // the column receives their JSON text in either case.
        event["flags"] =
            result.flags_are_texts ? json::OrderedJson(result.flags) : json::OrderedJson();
        event["lufs"] = result.integrated_lufs ? json::OrderedJson(*result.integrated_lufs)
                                               : json::OrderedJson();
        event["error"] = nullptr;
        send(event);
    }

    // A failure sets analyzed_at too, so the "unanalyzed" scope does not pick the track again. The
    // measurement columns are not touched and keep what an earlier run stored.
    void store_failure(const std::string& id, const std::string& message) {
        auto guard = app_.db->lock();
        if (!failure_) {
            failure_.emplace(guard.conn(),
                             "UPDATE tracks SET analyzed_at=?1, analysis_error=?2 WHERE id=?3");
        }
        db::Statement& st = *failure_;
        st.reset();
        st.bind(1, stamp_).bind(2, message).bind(3, id);
        st.run();

        json::OrderedJson event = progress(id);
        event["flags"] = nullptr;
        event["lufs"] = nullptr;
        event["error"] = message;
        send(event);
    }

    // ok and errors are the running counts, not the outcome of this track: a failure after two
    // successes reports ok 2 and errors 1. The caller adds flags, lufs and error.
    json::OrderedJson progress(const std::string& id) const {
        json::OrderedJson event = json::OrderedJson::object();
        event["id"] = id;
        event["ok"] = ok_;
        event["errors"] = errors_;
        event["total"] = total_;
        return event;
    }

    void send(const json::OrderedJson& event) { send_job_event(app_, "analyze-progress", event); }

    App& app_;
    const uint64_t total_;
    const std::string stamp_;
    uint64_t ok_ = 0;
    uint64_t errors_ = 0;
    bool done_seen_ = false;
    std::optional<db::Statement> success_;
    std::optional<db::Statement> failure_;
};

}  // namespace

std::string analyze_tracks(App& app, const Args& args) {
    const AnalyzeReq req = args.record("req", read_analyze_req);

    std::vector<ChosenTrack> rows;
    {
        // The lock is held only while the tracks are read. It has to be free before the script's
        // lines arrive, as the stores take it again for each result.
        auto guard = app.db->lock();
        rows = choose_tracks(guard.conn(), req);
    }
    const uint64_t total = rows.size();
    // With nothing to analyse no script is started and last_analyze_at keeps its value.
    if (rows.empty()) {
        return result_text(0, 0, 0);
    }

    python::StreamingChild job = python::spawn_streaming("audio_analyzer.py", analyzer_input(rows));
    AnalysisRun run(app, total);
    const std::shared_ptr<Notifier> notifier = app.cancel->analyze;
    ScriptEnd end =
        read_script_lines(job, notifier, [&](std::string_view line) { run.handle_line(line); });
    // Rows stored before the cancel stay, since each result was written by itself; last_analyze_at
    // is not updated.
    if (end.cancelled) {
        throw AppError::other("cancelled (analyzed " + std::to_string(run.ok()) + " of " +
                              std::to_string(total) + " before cancel)");
    }
    // An analyser that failed before any result (input it refused, a crash at start-up)
    // failed the whole run; one that stops part-way ends it as usual.
    if (!run.heard_from() && end.exit_code && *end.exit_code != 0) {
        throw AppError::python(with_stderr_line(
            "audio_analyzer.py exited " + std::to_string(*end.exit_code) + " before any result",
            job));
    }
    {
        // Reached also when some tracks failed or the script stopped part-way, so the time marks
        // the end of a run, not a run without errors.
        auto guard = app.db->lock();
        db::set_meta(guard.conn(), "last_analyze_at", support::now_rfc3339_utc());
    }
    return result_text(total, run.ok(), run.errors());
}

}  // namespace tracklume::commands
