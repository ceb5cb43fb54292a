/*
 * Serves one filtered, sorted page of tracks as JSON, with the total number of matches. get_tracks
 * turns each filter that is set into an SQL condition and stores the values for its placeholders
 * alongside; the count and page statements share that filter text and get the values through
 * bind_all. Column, direction, limit and offset go into the SQL as text, after being reduced to
 * fixed words or bounded numbers. append_row then writes each result row by column position.
 */
#include <algorithm>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "commands/commands.hpp"
#include "db/db_state.hpp"
#include "support/json_text.hpp"
#include "support/text.hpp"

namespace tracklume::commands {

namespace {

// An empty optional means the request did not set that field, so no condition or a default
// applies. has_error is a plain bool because false and absent both mean no filter.
struct TracksQuery {
    std::optional<std::string> q;
    std::optional<double> bpm_min;
    std::optional<double> bpm_max;
    std::optional<int64_t> rating;
    std::optional<std::string> flag;
    bool has_error = false;
    std::optional<std::string> sort;
    std::optional<std::string> dir;
    std::optional<int64_t> limit;
    std::optional<int64_t> offset;
};

TracksQuery read_query(const json::Json& v) {
    json::Record rec(v, "struct TracksQuery");
    TracksQuery q;
    q.q = rec.opt_string("q");
    q.bpm_min = rec.opt_f64("bpmMin");
    q.bpm_max = rec.opt_f64("bpmMax");
    q.rating = rec.opt_int<int64_t>("rating");
    q.flag = rec.opt_string("flag");
    q.has_error = rec.opt_bool("hasError").value_or(false);
    q.sort = rec.opt_string("sort");
    q.dir = rec.opt_string("dir");
    q.limit = rec.opt_int<int64_t>("limit");
    q.offset = rec.opt_int<int64_t>("offset");
    return q;
}

// The sort columns a page may ask for; anything else sorts by title.
std::string_view sort_column(const std::optional<std::string>& sort) {
    static constexpr std::string_view kAllowed[] = {
        "bpm",        "title",      "artist",       "rating",         "play_count",
        "date_added", "length_sec", "bitrate_kbps", "integrated_lufs"};
    if (sort) {
        for (auto word : kAllowed) {
            if (*sort == word) {
                // Returns the table's own literal, not the request text, because the result is
                // pasted into the SQL: a placeholder cannot stand for a column name.
                return word;
            }
        }
    }
    return "title";
}

using Bound = std::variant<std::string, double, int64_t>;

void bind_all(db::Statement& st, const std::vector<Bound>& values) {
    for (size_t i = 0; i < values.size(); ++i) {
        // SQLite numbers placeholders from 1, hence the + 1. visit passes the held type on, so
        // text, doubles and integers each reach bind as themselves.
        std::visit([&](const auto& v) { st.bind(static_cast<int>(i) + 1, v); }, values[i]);
    }
}

// One TrackRow, written as JSON text in its declared key order.
void append_row(std::string& out, const db::Statement& st) {
    static constexpr const char* kKeys[] = {"{\"id\":",           ",\"title\":",
                                            ",\"artist\":",       ",\"album\":",
                                            ",\"genre\":",        ",\"bpm\":",
                                            ",\"key\":",          ",\"rating\":",
                                            ",\"length_sec\":",   ",\"bitrate_kbps\":",
                                            ",\"play_count\":",   ",\"date_added\":",
                                            ",\"color\":",        ",\"integrated_lufs\":",
                                            ",\"true_peak_db\":", ",\"quality_flags\":",
                                            ",\"analyzed_at\":",  ",\"analysis_error\":",
                                            ",\"path\":",         ",\"artwork_path\":"};
    // How a column is written. TextOpt turns a null into JSON null; IntOrZero turns it into 0, for
    // rating and play_count; Text has no null check and is used for id.
    enum Kind { Text, TextOpt, Real, Int, IntOrZero };
    static constexpr Kind kKinds[] = {Text,      TextOpt, TextOpt,   TextOpt, TextOpt,
                                      Real,      TextOpt, IntOrZero, Int,     Int,
                                      IntOrZero, TextOpt, TextOpt,   Real,    Real,
                                      TextOpt,   TextOpt, TextOpt,   TextOpt, TextOpt};
    // Column numbers index kKeys, kKinds and the SELECT list in get_tracks alike, so all three
    // must change together, and the 20 with them.
    for (int col = 0; col < 20; ++col) {
        out += kKeys[col];
        switch (kKinds[col]) {
            case Text:
                support::append_json_string(out, st.text_view(col));
                break;
            case TextOpt:
                if (st.is_null(col)) {
                    out += "null";
                } else {
                    support::append_json_string(out, st.text_view(col));
                }
                break;
            case Real:
                support::append_json_opt_double(out, st.f64_opt(col));
                break;
            case Int:
                support::append_json_opt_int(out, st.i64_opt(col));
                break;
            case IntOrZero:
                support::append_json_int(out, st.i64_opt(col).value_or(0));
                break;
        }
    }
    out += '}';
}

}  // namespace

std::string get_tracks(App& app, const Args& args) {
    const TracksQuery query = args.record("query", read_query);

    // Held until return, because rows are formatted straight from the live statement.
    auto guard = app.db->lock();
    std::vector<std::string> conditions;
    std::vector<Bound> values;
    if (query.q) {
        std::string_view q = support::trim_white_space(*query.q);
        if (!q.empty()) {
            conditions.emplace_back("(title LIKE ? OR artist LIKE ? OR album LIKE ?)");
            std::string pattern = "%" + std::string(q) + "%";
            // Three copies, one for each placeholder in the condition. bind_all goes by position,
            // so values must be appended in the order of the question marks.
            values.insert(values.end(), {pattern, pattern, pattern});
        }
    }
    if (query.bpm_min) {
        conditions.emplace_back("bpm >= ?");
        values.emplace_back(*query.bpm_min);
    }
    if (query.bpm_max) {
        conditions.emplace_back("bpm <= ?");
        values.emplace_back(*query.bpm_max);
    }
    if (query.rating) {
        conditions.emplace_back("rating >= ?");
        values.emplace_back(*query.rating);
    }
    if (query.flag) {
        conditions.emplace_back("quality_flags LIKE ?");
        // The quotes are part of the pattern, so the flag clipping matches ["clipping"] but not
        // ["clipping_risk"].
        values.emplace_back("%\"" + *query.flag + "\"%");
    }
    if (query.has_error) {
        conditions.emplace_back("analysis_error IS NOT NULL");
    }

    // With a BPM minimum and a rating this becomes WHERE bpm >= ? AND rating >= ?; with no
    // conditions it stays empty and both statements cover the whole table.
    std::string filter;
    for (size_t i = 0; i < conditions.size(); ++i) {
        filter += i == 0 ? "WHERE " : " AND ";
        filter += conditions[i];
    }
    const std::string_view column = sort_column(query.sort);
    // The match is exact, so DESC in capitals, any other text or no value sorts ascending.
    const std::string_view direction = query.dir && *query.dir == "desc" ? "DESC" : "ASC";
    // A limit of 0 becomes 1 and 9000 becomes 5000; with none given the page holds up to 200 rows.
    const int64_t limit = query.limit ? std::clamp<int64_t>(*query.limit, 1, 5000) : 200;
    const int64_t offset = query.offset ? std::max<int64_t>(*query.offset, 0) : 0;

    std::string sql =
        "SELECT id, title, artist, album, genre, bpm, key, rating, length_sec, bitrate_kbps, "
        "play_count, date_added, "
        "color, integrated_lufs, true_peak_db, quality_flags, analyzed_at, analysis_error, path, "
        "artwork_path FROM "
        "tracks ";
    sql += filter;
    sql += " ORDER BY ";
    sql += column;
    sql += ' ';
    sql += direction;
    // SQLite orders NULL below other values, so without this an ascending sort would open with the
    // tracks lacking a value.
    sql += " NULLS LAST LIMIT ";
    sql += std::to_string(limit);
    sql += " OFFSET ";
    sql += std::to_string(offset);

    // The count first, under the same lock: when no row matches, or the page starts past the
    // last match, the page is empty whatever the plan, and the page statement is not run. A
    // search that matches nothing would otherwise walk the whole index of the sort column.
    db::Statement count = guard.conn().prepare("SELECT COUNT(*) FROM tracks " + filter);
    bind_all(count, values);
    int64_t total = count.step() ? count.i64(0) : 0;

    std::string out = "{\"tracks\":[";
    // Offsets count from 0: with 200 matches, offset 199 still has one row and 200 has none.
    if (offset < total) {
        db::Statement rows = guard.conn().prepare(sql);
        bind_all(rows, values);
        bool first = true;
        while (rows.step()) {
            if (!first) {
                out += ',';
            }
            first = false;
            append_row(out, rows);
        }
    }

    out += "],\"total\":";
    support::append_json_int(out, total);
    out += ",\"limit\":";
    support::append_json_int(out, limit);
    out += ",\"offset\":";
    support::append_json_int(out, offset);
    out += '}';
    return out;
}

}  // namespace tracklume::commands
