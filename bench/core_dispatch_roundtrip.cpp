// Round trips through tracklume-headless for a command that does no work (cancel_ai),
// with 1 and with 16 calls in flight. Prints calls per second.
//   build/release/core_dispatch_roundtrip [calls]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/process.hpp"

using namespace tracklume;

namespace {

double run(int calls, int in_flight) {
    char tmpl[] = "/tmp/tracklume-bench-XXXXXX";
    std::string home = ::mkdtemp(tmpl);
    support::SpawnOptions o;
    o.program = TRACKLUME_HEADLESS_BIN;
    o.env = {{"HOME", home}, {"XDG_DATA_HOME", home + "/xdg"}, {"TRACKLUME_PROJECT_ROOT", home}};
    o.err = support::SpawnOptions::Stdio::Inherit;
    auto child = support::Child::spawn(o);
    support::LineReader reader(child.stdout_fd().get());
    int in = child.stdin_fd().get();
    auto send = [&](int id) {
        std::string line = R"({"id":)" + std::to_string(id) + R"(,"cmd":"cancel_ai"})" + "\n";
        if (::write(in, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    };
    // Warm-up: the host is up and its database open before timing starts.
    send(-1);
    reader.read_line();
    auto t0 = std::chrono::steady_clock::now();
    int sent = 0, answered = 0;
    while (sent < in_flight && sent < calls) send(sent++);
    while (answered < calls) {
        if (!reader.read_line()) std::abort();
        ++answered;
        if (sent < calls) send(sent++);
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    child.stdin_fd().reset();
    child.wait();
    std::system(("rm -rf '" + home + "'").c_str());
    return calls / secs;
}

}  // namespace

int main(int argc, char** argv) {
    int calls = argc > 1 ? std::atoi(argv[1]) : 100000;
    for (int flight : {1, 16}) {
        std::printf("dispatch round trip, cancel_ai, %2d in flight: %8.0f calls/s (%d calls)\n", flight,
                    run(calls, flight), calls);
    }
}
