// Serving the whole embedded asset set once (every key), with and without keeping the
// decompressed files for the session, and the cost of a repeated request.
//   build/release/bench_asset_serving [rounds]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "shell/assets.hpp"

using tracklume::shell::AssetServer;
using tracklume::shell::embedded_assets;

namespace {

// Uses the steady clock, which clock adjustments during a run can't move, and keeps fractions of a
// millisecond.
double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// One pass over every key; returns the bytes served.
size_t serve_all(AssetServer& s) {
    const auto& t = s.table();
    size_t bytes = 0;
    for (size_t i = 0; i < t.entry_count; ++i) {
        auto r = s.serve(t.entries[i].key);
        // The keys come from the server's own table, so a miss means table and lookup disagree;
        // stopping beats reporting the time of an incomplete pass.
        if (!r) {
            std::abort();
        }
        bytes += r->body->size();
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    // At least one round is needed, since median reads an element of each list.
    int rounds = argc > 1 ? std::atoi(argv[1]) : 50;
    const auto& t = embedded_assets();
    size_t stored = 0, raw = 0;
    // Sums over streams, not keys, so these totals can differ from the bytes served, which are
    // added up per key.
    for (size_t i = 0; i < t.stream_count; ++i) {
        stored += t.streams[i].size;
        raw += t.streams[i].raw_size;
    }
    std::printf("asset table: %zu keys, %zu streams, %zu bytes stored, %zu bytes decompressed\n",
                t.entry_count, t.stream_count, stored, raw);

    std::vector<double> plain, first, again;
    size_t bytes = 0;
    for (int r = 0; r < rounds; ++r) {
        // New servers in each round keep files cached in one round from speeding up the next.
        AssetServer p(t, false);
        auto t0 = std::chrono::steady_clock::now();
        bytes = serve_all(p);
        plain.push_back(ms_since(t0));

        AssetServer c(t, true);
        t0 = std::chrono::steady_clock::now();
        serve_all(c);
        first.push_back(ms_since(t0));
        // Reuses c on purpose: the pass before it has requested each key once, so this one
        // measures repeated requests.
        t0 = std::chrono::steady_clock::now();
        serve_all(c);
        again.push_back(ms_since(t0));
    }
    auto median = [](std::vector<double> v) {
        // Sorts its own copy. With an even count it takes the upper middle value: for 50 rounds,
        // index 25, the 26th smallest.
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("every key once, decompressing each request:   %.2f ms (median of %d), %zu bytes\n",
                median(plain), rounds, bytes);
    std::printf("every key once, cache on, first pass:          %.2f ms\n", median(first));
    std::printf("every key again, cache on (already served):    %.3f ms\n", median(again));
    return 0;
}
