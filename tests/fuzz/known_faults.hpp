#pragma once

// Inputs that the readers still get wrong in a known way: a NUL byte ends the strict
// reader's document, and a leading byte-order mark is taken as white space. Each check
// asks the reader itself, so the inputs are fuzzed again as soon as the reader refuses them.

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "support/json.hpp"

namespace tracklume::fuzz {

inline bool strict_accepts(std::string_view text) {
    try {
        json::parse_strict(text);
        return true;
    } catch (const AppError&) {
        return false;
    }
}

// TRACKLUME_FUZZ_KNOWN_FAULTS=1 in the environment fuzzes these inputs all the same.
inline bool is_known_fault(std::string_view input) {
    using namespace std::string_view_literals;
    static const bool report_all = std::getenv("TRACKLUME_FUZZ_KNOWN_FAULTS") != nullptr;
    if (report_all) {
        return false;
    }
    static const bool nul_ends_document = strict_accepts("{}\0x"sv);
    static const bool bom_accepted = strict_accepts("\xEF\xBB\xBF{}"sv);
    if (nul_ends_document && input.find('\0') != std::string_view::npos) {
        return true;
    }
    return bom_accepted && input.substr(0, 3) == "\xEF\xBB\xBF"sv;
}

// A broken invariant: printed and aborted, so that libFuzzer keeps the input.
[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
}

#define FUZZ_CHECK(cond)                    \
    do {                                    \
        if (!(cond)) {                      \
            ::tracklume::fuzz::fail(#cond); \
        }                                   \
    } while (false)

}  // namespace tracklume::fuzz
