// The analysis's reading of audio_analyzer.py's output lines. A line reaches the reader only
// as valid UTF-8 (the job refuses other output), so other inputs are left out. Nothing
// escapes the reader; what it takes from a line agrees with the strict reader's view of
// the same line; every text it hands on is valid UTF-8, and the flags text it stores reads
// back as the value the analyser gave.

#include <cstdint>
#include <string>

#include "check.hpp"
#include "commands/health/analyzer_line.hpp"
#include "commands/health/script_job.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace {

namespace json = tracklume::json;
namespace commands = tracklume::commands;
using commands::AnalyzerLine;
using tracklume::support::is_valid_utf8;

// Whether an optional number agrees with the member it was read from: a missing member, or one
// that is not a number, must have given no value.
bool same_number(const std::optional<double>& got, const json::Json* v) {
    if (v == nullptr || !v->is_number()) {
        return !got.has_value();
    }
    const double want = v->get<double>();
    // NaN is unequal to itself, so the second half accepts NaN on both sides, which a plain ==
    // would report as a mismatch.
    return got.has_value() && (*got == want || (*got != *got && want != want));
}

// Compares a parsed result field by field with the JSON object it came from. A member of the wrong
// type must read as absent, not fail the line.
void check_result(const commands::AnalyzerResult& r, const json::Json& result) {
    const json::Json* codec = commands::member(result, "codec");
    FUZZ_CHECK(r.codec.has_value() == (codec != nullptr && codec->is_string()));
    // The check above has shown that codec is not null whenever r.codec is set, so the dereference
    // holds.
    FUZZ_CHECK(!r.codec || (*r.codec == codec->get<std::string>() && is_valid_utf8(*r.codec)));
    for (const auto& [got, key] :
         {std::pair{r.bit_rate_kbps, "bit_rate_kbps"}, std::pair{r.sample_rate, "sample_rate"}}) {
        const json::Json* v = commands::member(result, key);
        const bool integer = v != nullptr && (v->is_number_integer() || v->is_number_unsigned());
        if (!integer) {
            FUZZ_CHECK(!got.has_value());
        } else if (v->is_number_unsigned()) {
            // Unsigned values are compared as uint64_t because the upper half does not fit the
            // signed field: 44100 must come through as 44100, while 9223372036854775808, one above
            // INT64_MAX, must give no value.
            const auto u = v->get<uint64_t>();
            FUZZ_CHECK(got.has_value() == (u <= static_cast<uint64_t>(INT64_MAX)));
            FUZZ_CHECK(!got || static_cast<uint64_t>(*got) == u);
        } else {
            // An empty optional never equals a number, so this also demands that a value is there.
            FUZZ_CHECK(got == v->get<int64_t>());
        }
    }
    FUZZ_CHECK(same_number(r.duration_sec, commands::member(result, "duration_sec")));
    FUZZ_CHECK(same_number(r.integrated_lufs, commands::member(result, "integrated_lufs")));
    FUZZ_CHECK(same_number(r.true_peak_db, commands::member(result, "true_peak_db")));
    FUZZ_CHECK(same_number(r.lra, commands::member(result, "lra")));
    FUZZ_CHECK(same_number(r.threshold_lufs, commands::member(result, "threshold_lufs")));

    const json::Json* flags = commands::member(result, "flags");
    // A result without flags counts as having an empty list; flags of another type are expected
    // back unchanged.
    const json::Json want = flags != nullptr ? *flags : json::Json::array();
    FUZZ_CHECK(r.flags == want);
    FUZZ_CHECK(is_valid_utf8(r.flags_text));
    FUZZ_CHECK(json::parse_strict(r.flags_text) == want);
    // An empty list counts as all texts, ["a", 1] does not, and a value that is no array starts
    // false and stays so whatever the loop sees.
    bool texts = want.is_array();
    for (const json::Json& f : want) {
        texts = texts && f.is_string();
    }
    FUZZ_CHECK(r.flags_are_texts == texts);
    // The event carries the list as it is sent to the pages.
    if (r.flags_are_texts) {
        FUZZ_CHECK(json::parse_strict(json::dump(json::OrderedJson(r.flags))) == want);
    }
}

}  // namespace

// The checks follow the order in which a line is classified: unreadable, done, success, then
// failure for the rest. The reader runs outside a try block, so an exception from it ends the run
// as a finding.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    if (!is_valid_utf8(line)) {
        return 0;
    }
    const AnalyzerLine got = commands::read_analyzer_line(line);
    FUZZ_CHECK(is_valid_utf8(got.id) && is_valid_utf8(got.error));

    const std::optional<json::Json> v = commands::parse_script_line(line);
    if (!v) {
        FUZZ_CHECK(got.kind == AnalyzerLine::Kind::Skip);
        return 0;
    }
    const json::Json* done = commands::member(*v, "done");
    // Only the boolean true counts; "done": 1 falls through to the checks below. Done is tested
    // first, so a line with both done and ok true must be Done.
    if (done != nullptr && done->is_boolean() && done->get<bool>()) {
        FUZZ_CHECK(got.kind == AnalyzerLine::Kind::Done);
        return 0;
    }
    const json::Json* id = commands::member(*v, "id");
    // Tested ahead of the split on ok, so it holds for successes and failures alike; an id that is
    // not a string reads as empty.
    FUZZ_CHECK(got.id == (id != nullptr && id->is_string() ? id->get<std::string>() : ""));
    const json::Json* ok = commands::member(*v, "ok");
    if (ok != nullptr && ok->is_boolean() && ok->get<bool>()) {
        FUZZ_CHECK(got.kind == AnalyzerLine::Kind::Success);
        const json::Json* result = commands::member(*v, "result");
        // A success may come without a result; the reader must then leave it absent rather than
        // fill in an empty one.
        FUZZ_CHECK(got.result.has_value() == (result != nullptr));
        if (result != nullptr) {
            check_result(*got.result, *result);
        }
        return 0;
    }
    // Whatever is neither done nor ok lands here: {"id": "7"} must be a Failure with id "7" and
    // the error "unknown".
    FUZZ_CHECK(got.kind == AnalyzerLine::Kind::Failure && !got.result);
    const json::Json* error = commands::member(*v, "error");
    FUZZ_CHECK(got.error ==
               (error != nullptr && error->is_string() ? error->get<std::string>() : "unknown"));
    return 0;
}
