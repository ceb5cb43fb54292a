/*
 * Gathers library figures for one JSON reply. get_stats takes the database lock once, fills plain
 * local values from several queries and releases the lock at the end of that block. The text is
 * then built from the locals, so the connection is not needed while writing. The key arrays pair
 * with the value arrays by index, so an entry added to one needs its partner at the same position.
 */
#include <array>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/commands.hpp"
#include "db/db_state.hpp"
#include "support/json_text.hpp"

namespace tracklume::commands {

namespace {

using Histogram = std::vector<std::pair<int64_t, int64_t>>;

// The SQL must give an integer in its first column; no row at all reads as 0.
int64_t count_of(const db::Connection& conn, const char* sql) {
    db::Statement st = conn.prepare(sql);
    return st.step() ? st.i64(0) : 0;
}

// Expects the bucket in column 0 and its count in column 1. A bucket without tracks gets no entry.
Histogram histogram(const db::Connection& conn, const char* sql) {
    db::Statement st = conn.prepare(sql);
    Histogram h;
    while (st.step()) {
        h.emplace_back(st.i64(0), st.i64(1));
    }
    return h;
}

void append_histogram(std::string& out, const Histogram& h) {
    out += '[';
    for (size_t i = 0; i < h.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        out += "{\"bucket\":";
        support::append_json_int(out, h[i].first);
        out += ",\"n\":";
        support::append_json_int(out, h[i].second);
        out += '}';
    }
    out += ']';
}

}  // namespace

std::string get_stats(App& app, const Args&) {
    std::array<int64_t, 5> counts{};
    // std::less<> lets find take a string_view without building a string, and the map's ordering
    // gives the flags sorted in the reply.
    std::map<std::string, int64_t, std::less<>> flag_counts;
    Histogram bpm_hist, lufs_hist;
    std::array<std::optional<std::string>, 3> times;
    static constexpr std::array<const char*, 3> kTimeKeys = {"last_sync_at", "last_analyze_at",
                                                             "last_dup_at"};
    {
        auto guard = app.db->lock();
        const db::Connection& conn = guard.conn();
        counts[0] = count_of(conn, "SELECT COUNT(*) FROM tracks");
        counts[1] = count_of(conn, "SELECT COUNT(*) FROM tracks WHERE analyzed_at IS NOT NULL");
        counts[2] = count_of(conn, "SELECT COUNT(*) FROM playlists");
        counts[3] = count_of(conn, "SELECT COUNT(*) FROM duplicate_clusters");
        counts[4] = count_of(conn, "SELECT COUNT(*) FROM ai_playlists");
        {
            db::Statement st = conn.prepare(
                "SELECT quality_flags FROM tracks WHERE quality_flags IS NOT NULL AND "
                "quality_flags != '[]'");
            std::vector<std::string_view> words;
            std::vector<std::string> storage;
            while (st.step()) {
                // A text that is not a JSON list of texts is skipped whole.
                if (!support::read_json_string_array(st.text_view(0), words, storage)) {
                    continue;
                }
                for (std::string_view w : words) {
                    auto it = flag_counts.find(w);
                    if (it == flag_counts.end()) {
                        // The key is copied because words is reused for the next row. Starting at
                        // 0 lets new and known flags share the increment below.
                        it = flag_counts.emplace(std::string(w), 0).first;
                    }
                    ++it->second;
                }
            }
        }
        // Buckets are five wide and named by their lower edge: 127.9/5 is 25.58, cast to 25, times
        // 5 gives 125. BETWEEN includes both ends, so exactly 220 forms a bucket of its own.
        bpm_hist = histogram(
            conn,
            "SELECT CAST(bpm/5 AS INTEGER)*5 AS bucket, COUNT(*) AS n FROM tracks WHERE bpm IS NOT "
            "NULL AND bpm BETWEEN 60 AND 220 GROUP BY bucket ORDER BY bucket");
        // The cast drops the fraction towards zero, so -8.7 lands in -8, and -0.5 and 0.5 share
        // bucket 0. The expression matches the one indexed by idx_tracks_lufs_bucket; a different
        // one would lose that index.
        lufs_hist = histogram(
            conn,
            "SELECT CAST(integrated_lufs AS INTEGER) AS bucket, COUNT(*) AS n FROM tracks WHERE "
            "integrated_lufs IS NOT NULL GROUP BY bucket ORDER BY bucket");
        for (size_t i = 0; i < kTimeKeys.size(); ++i) {
            times[i] = db::get_meta(conn, kTimeKeys[i]);
        }
    }

    static constexpr std::array<const char*, 5> kCountKeys = {
        "{\"tracks\":", ",\"analyzed\":", ",\"playlists\":", ",\"dup_clusters\":",
        ",\"ai_playlists\":"};
    std::string out = "{\"counts\":";
    for (size_t i = 0; i < counts.size(); ++i) {
        out += kCountKeys[i];
        support::append_json_int(out, counts[i]);
    }
    out += "},\"flag_counts\":{";
    bool first = true;
    for (const auto& [word, n] : flag_counts) {
        if (!first) {
            out += ',';
        }
        first = false;
        support::append_json_string(out, word);
        out += ':';
        support::append_json_int(out, n);
    }
    out += "},\"bpm_hist\":";
    append_histogram(out, bpm_hist);
    out += ",\"lufs_hist\":";
    append_histogram(out, lufs_hist);
    for (size_t i = 0; i < kTimeKeys.size(); ++i) {
        out += ",\"";
        out += kTimeKeys[i];
        out += "\":";
        support::append_json_opt_string(out, times[i]);
    }
    out += '}';
    return out;
}

}  // namespace tracklume::commands
