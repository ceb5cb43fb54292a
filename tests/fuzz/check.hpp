#pragma once

// The checks of the fuzz targets.

#include <cstdio>
#include <cstdlib>

namespace tracklume::fuzz {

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
