#pragma once

// Strict JSON reading shared by command arguments, helper-script output and JSON stored
// in the database: a key given twice in one object is an error, integer fields refuse
// fractions, exponents and out-of-range values, unknown keys are ignored and an
// optional key that is absent or null takes its default. Every failure is AppError::Json
// carrying the reader's description.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"

namespace tracklume::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Containers nested deeper than this are refused by every reader, so that no copy, dump
// or destruction of a document read from outside recurses without bound.
inline constexpr size_t kMaxDepth = 512;

// Parses exactly one document (white space around it allowed, nothing else: no NUL byte,
// no byte-order mark) nested at most kMaxDepth deep.
Json parse_strict(std::string_view text);

// The checks every reader makes on the bytes before parsing: throws AppError::Json for a
// leading byte-order mark or a NUL byte anywhere.
void check_document_bytes(std::string_view text);
// The reader's error for a container opened at nesting level kMaxDepth + 1.
[[noreturn]] void too_deep();

// Compact text; invalid UTF-8 in strings is written as U+FFFD.
std::string dump(const Json& value);
std::string dump(const OrderedJson& value);

// "string \"abc\"", "integer `5`", "floating point `5.0`", "boolean `true`", "null", "map",
// "sequence".
std::string describe(const Json& value);
[[noreturn]] void type_mismatch(const Json& value, std::string_view expected);

std::string as_string(const Json& value);
bool as_bool(const Json& value);
double as_f64(const Json& value);
int64_t as_i64_in(const Json& value, int64_t lo, int64_t hi, std::string_view expected);
uint64_t as_u64(const Json& value);

template <typename T>
T as_int(const Json& value) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    if constexpr (std::is_same_v<T, uint64_t>) {
        return as_u64(value);
    } else {
        constexpr std::string_view names[] = {"i8", "i16", "i32", "i64", "u8", "u16", "u32"};
        constexpr int bits = sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3;
        constexpr std::string_view name = std::is_signed_v<T> ? names[bits] : names[4 + bits];
        return static_cast<T>(as_i64_in(value, std::numeric_limits<T>::min(),
                                        static_cast<int64_t>(std::numeric_limits<T>::max()), name));
    }
}

std::vector<std::string> as_string_list(const Json& value);

// A view over an object being read as a typed record. Messages follow the reader's style:
// "missing field `id`", "invalid type: string \"x\", expected a boolean".
class Record {
  public:
    // `what` names the record in a type mismatch: "struct TracksQuery".
    Record(const Json& value, std::string_view what);

    bool has(std::string_view key) const;  // present and not null
    const Json* find(std::string_view key) const;
    const Json& required(std::string_view key) const;

    std::string req_string(std::string_view key) const { return as_string(required(key)); }
    bool req_bool(std::string_view key) const { return as_bool(required(key)); }
    double req_f64(std::string_view key) const { return as_f64(required(key)); }
    template <typename T>
    T req_int(std::string_view key) const {
        return as_int<T>(required(key));
    }
    std::vector<std::string> req_string_list(std::string_view key) const {
        return as_string_list(required(key));
    }

    std::optional<std::string> opt_string(std::string_view key) const;
    std::optional<bool> opt_bool(std::string_view key) const;
    std::optional<double> opt_f64(std::string_view key) const;
    template <typename T>
    std::optional<T> opt_int(std::string_view key) const {
        const Json* v = find(key);
        if (v == nullptr)
            return std::nullopt;
        return as_int<T>(*v);
    }
    std::optional<std::vector<std::string>> opt_string_list(std::string_view key) const;

    const Json& raw() const { return *value_; }

  private:
    const Json* value_;
};

}  // namespace tracklume::json
