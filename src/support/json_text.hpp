#pragma once

// Writing JSON text directly (for large results, where building a DOM first costs more
// than the query) and reading the small JSON string lists kept in text columns. The
// output matches json::dump byte for byte: strings escaped the same way, doubles in the
// same shortest round-trip form ("128.0", "1e+21"), non-finite numbers as null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tracklume::support {

// `s` as a JSON string literal, quotes included; invalid UTF-8 is written as U+FFFD.
void append_json_string(std::string& out, std::string_view s);
void append_json_int(std::string& out, int64_t v);
void append_json_uint(std::string& out, uint64_t v);
void append_json_double(std::string& out, double v);

inline void append_json_opt_string(std::string& out, const std::optional<std::string>& s) {
    if (s) {
        append_json_string(out, *s);
    } else {
        out += "null";
    }
}
inline void append_json_opt_int(std::string& out, const std::optional<int64_t>& v) {
    if (v) {
        append_json_int(out, *v);
    } else {
        out += "null";
    }
}
inline void append_json_opt_uint(std::string& out, const std::optional<uint64_t>& v) {
    if (v) {
        append_json_uint(out, *v);
    } else {
        out += "null";
    }
}
inline void append_json_opt_double(std::string& out, const std::optional<double>& v) {
    if (v) {
        append_json_double(out, *v);
    } else {
        out += "null";
    }
}

// `items` as a JSON array of strings.
void append_json_string_array(std::string& out, const std::vector<std::string>& items);

// Reads `text` as a JSON array of strings. On success the elements are in `out`
// (views into `text`, or into `storage` when an element had escapes); false when the
// text is not exactly one JSON array of strings, in which case `out` is left empty.
bool read_json_string_array(std::string_view text, std::vector<std::string_view>& out,
                            std::vector<std::string>& storage);

}  // namespace tracklume::support
