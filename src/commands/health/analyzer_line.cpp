/*
 * Turns one line of script output into an AnalyzerLine. read_analyzer_line sorts the line by its
 * "done" and "ok" members, and read_result collects the measurements of a success. A value of the
 * wrong type becomes an absent one, so one odd field does not cost the others.
 */
#include "commands/health/analyzer_line.hpp"

#include <algorithm>

#include "commands/health/script_job.hpp"

namespace tracklume::commands {

namespace {

// An empty list passes, as all_of holds for an empty range.
bool is_text_list(const json::Json& v) {
    return v.is_array() &&
           std::all_of(v.begin(), v.end(), [](const json::Json& e) { return e.is_string(); });
}

AnalyzerResult read_result(const json::Json& result) {
    AnalyzerResult r;
    r.codec = text_of(member(result, "codec"));
    r.bit_rate_kbps = exact_i64(member(result, "bit_rate_kbps"));
    r.sample_rate = exact_i64(member(result, "sample_rate"));
    r.duration_sec = number_of(member(result, "duration_sec"));
    r.integrated_lufs = number_of(member(result, "integrated_lufs"));
    r.true_peak_db = number_of(member(result, "true_peak_db"));
    r.lra = number_of(member(result, "lra"));
    r.threshold_lufs = number_of(member(result, "threshold_lufs"));
    const json::Json* flags = member(result, "flags");
    // Only a missing key becomes an empty list, stored as "[]"; an explicit null is kept and
    // stored as "null".
    r.flags = flags != nullptr ? *flags : json::Json::array();
    r.flags_text = json::dump(r.flags);
    r.flags_are_texts = is_text_list(r.flags);
    return r;
}

}  // namespace

AnalyzerLine read_analyzer_line(std::string_view line) {
    AnalyzerLine out;
    std::optional<json::Json> parsed = parse_script_line(line);
    if (!parsed) {
        return out;
    }
    const json::Json& v = *parsed;
    if (const json::Json* done = member(v, "done"); done != nullptr && *done == true) {
        out.kind = AnalyzerLine::Kind::Done;
        return out;
    }
    out.id = text_of(member(v, "id")).value_or("");
    const json::Json* ok = member(v, "ok");
    if (ok != nullptr && *ok == true) {
        out.kind = AnalyzerLine::Kind::Success;
        if (const json::Json* result = member(v, "result")) {
            out.result = read_result(*result);
        }
        return out;
    }
    out.kind = AnalyzerLine::Kind::Failure;
    out.error = text_of(member(v, "error")).value_or("unknown");
    return out;
}

}  // namespace tracklume::commands
