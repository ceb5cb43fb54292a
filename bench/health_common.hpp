#pragma once

// Shared pieces of the library-health benchmarks: a shell that serialises events as the
// hosts do and a throwaway project root whose helper scripts print prepared output.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "lib/app.hpp"
#include "support/json.hpp"

namespace tracklume::bench {

class CountingShell : public shell::Shell {
  public:
    void emit(std::string_view, const nlohmann::ordered_json& payload) override {
        bytes += json::dump(payload).size();
        ++events;
    }
    fs::path app_data_dir() override { return fs::temp_directory_path(); }
    std::optional<fs::path> resource_dir() override { return std::nullopt; }
    std::atomic<size_t> events{0};
    std::atomic<size_t> bytes{0};
};

// A project root in a temporary folder; its scripts print <name>.out after reading stdin.
class ScratchRoot {
  public:
    ScratchRoot()
        : dir_(fs::temp_directory_path() / ("tracklume-bench-" + std::to_string(::getpid()))) {
        fs::create_directories(dir_ / "python/.venv/bin");
        fs::create_symlink("/usr/bin/python3", dir_ / "python/.venv/bin/python");
        ::setenv("TRACKLUME_PROJECT_ROOT", dir_.c_str(), 1);
    }
    ~ScratchRoot() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    const fs::path& path() const { return dir_; }
    void install(const std::string& script) const {
        std::ofstream(dir_ / "python" / script)
            << "import os, sys\n"
               "sys.stdin.buffer.read()\n"
               "here = os.path.dirname(os.path.abspath(__file__))\n"
               "name = os.path.splitext(os.path.basename(__file__))[0]\n"
               "with open(os.path.join(here, name + '.out'), 'rb') as f:\n"
               "    sys.stdout.buffer.write(f.read())\n";
    }
    void prints(const std::string& script, const std::string& out) const {
        std::ofstream(dir_ / "python" / (fs::path(script).stem().string() + ".out"),
                      std::ios::binary)
            << out;
    }

  private:
    fs::path dir_;
};

}  // namespace tracklume::bench
