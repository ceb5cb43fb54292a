// 50 MB through run_capture with a Python script that echoes its input, beside `cat`
// doing the same pipe copy through the same child-process code.
//   build/release/core_run_capture [megabytes]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "python/bridge.hpp"
#include "support/process.hpp"

using namespace tracklume;
namespace fs = std::filesystem;

namespace {

// Returns seconds and keeps the fastest run, since other load on the machine can only lengthen
// one. The huge starting value gives way to the first real time; with no runs it would be returned
// as it is.
template <typename F>
double best_of(int runs, F&& f) {
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(
            best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

}  // namespace

// Lays out a project root with the interpreter link and the script under python/, and points
// TRACKLUME_PROJECT_ROOT at it before the first run_capture.
int main(int argc, char** argv) {
    size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
    std::string input(mb * 1024 * 1024, 'x');
    char tmpl[] = "/tmp/tracklume-bench-XXXXXX";
    fs::path root = ::mkdtemp(tmpl);
    fs::create_directories(root / "python/.venv/bin");
    fs::create_symlink("/usr/bin/python3", root / "python/.venv/bin/python");
    // read1 hands over what has arrived, so output starts long before the input ends, and the
    // parent has to read while it still writes or both pipes fill up. The temporary stream closes
    // the file at the end of the statement.
    std::ofstream(root / "python/echo.py") << "import sys\n"
                                              "i, o = sys.stdin.buffer, sys.stdout.buffer\n"
                                              "while True:\n"
                                              "    b = i.read1(1 << 20)\n"
                                              "    if not b: break\n"
                                              "    o.write(b)\n";
    ::setenv("TRACKLUME_PROJECT_ROOT", root.c_str(), 1);

    double script = best_of(5, [&] {
        // Only the length is compared; a short answer ends the benchmark, as its time would mean
        // nothing.
        if (python::run_capture("echo.py", std::string_view(input)).size() != input.size()) {
            std::abort();
        }
    });
    double cat = best_of(5, [&] {
        support::SpawnOptions o;
        o.program = "/bin/cat";
        auto child = support::Child::spawn(o);
        auto cap = support::communicate(child, std::string_view(input));
        if (child.wait() != 0 || cap.out.size() != input.size()) {
            std::abort();
        }
    });
    // With 0.150 s for the script and 0.100 s for cat, the ratio reads 1.50.
    std::printf(
        "run_capture %zu MB echo script: %.3f s; cat through the same pipes: %.3f s; ratio %.2f\n",
        mb, script, cat, script / cat);
    fs::remove_all(root);
}
