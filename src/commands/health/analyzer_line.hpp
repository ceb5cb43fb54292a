#pragma once

// One output line of audio_analyzer.py as the analysis reads it: a result to store, a
// failure to store, the end line, or a line to skip (blank, not JSON).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace tracklume::commands {

// The measured values of a success, each absent when the analyser gave none of its type.
struct AnalyzerResult {
    std::optional<std::string> codec;
    std::optional<int64_t> bit_rate_kbps;
    std::optional<int64_t> sample_rate;
    std::optional<double> duration_sec;
    std::optional<double> integrated_lufs;
    std::optional<double> true_peak_db;
    std::optional<double> lra;
    std::optional<double> threshold_lufs;
    json::Json flags;        // as given; an empty list when missing
    std::string flags_text;  // its compact JSON text, as stored
    bool flags_are_texts = false;
};

struct AnalyzerLine {
    enum class Kind { Skip, Success, Failure, Done };
    Kind kind = Kind::Skip;
    std::string id;                        // "" when the line names none
    std::optional<AnalyzerResult> result;  // a success without "result" has none
    std::string error;                     // a failure's message ("unknown" when not text)
};

// Never throws for any line.
AnalyzerLine read_analyzer_line(std::string_view line);

}  // namespace tracklume::commands
