#pragma once

// Pieces the benchmarks share: a shell that drops events, median timing, calling a handler
// directly and the SQL settings to compare that a run is given on its command line.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/sqlite.hpp"
#include "lib/app.hpp"
#include "lib/dispatch.hpp"

namespace tracklume::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class NoShell : public shell::Shell {
  public:
    void emit(std::string_view, const nlohmann::ordered_json&) override {}
    fs::path app_data_dir() override { return fs::temp_directory_path(); }
    std::optional<fs::path> resource_dir() override { return std::nullopt; }
};

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// `before` runs untimed ahead of every timed run of `f`.
template <typename B, typename F>
double median_ms(int runs, B&& before, F&& f) {
    std::vector<double> v;
    for (int i = 0; i < runs; ++i) {
        before();
        auto t0 = Clock::now();
        f();
        v.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    return median(std::move(v));
}

template <typename F>
double median_ms(int runs, F&& f) {
    return median_ms(
        runs, [] {}, std::forward<F>(f));
}

inline std::string handler(lib::App& app, lib::Handler h, const char* name, nlohmann::json args) {
    lib::Payload p = lib::Payload::from_json(std::move(args));
    lib::Args a(name, p);
    return h(app, a);
}

// Runs the SQL given after the run count on the command line (e.g. "PRAGMA synchronous =
// NORMAL"), so that connection settings can be compared.
inline void apply_settings(const db::Connection& conn, int argc, char** argv) {
    for (int i = 2; i < argc; ++i) {
        std::printf("setting: %s\n", argv[i]);
        conn.exec(argv[i]);
    }
}

}  // namespace tracklume::bench
