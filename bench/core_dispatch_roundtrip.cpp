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
    std::string batch;
    auto queue = [&](int id) {
        batch += R"({"id":)" + std::to_string(id) + R"(,"cmd":"cancel_ai"})" + "\n";
    };
    auto flush = [&] {
        if (::write(in, batch.data(), batch.size()) != static_cast<ssize_t>(batch.size())) {
            std::abort();
        }
        batch.clear();
    };
    // Warm-up: the host is up and its database open before timing starts.
    queue(-1);
    flush();
    reader.read_line();
    auto t0 = std::chrono::steady_clock::now();
    int sent = 0, answered = 0;
    while (sent < in_flight && sent < calls) {
        queue(sent++);
    }
    flush();
    while (answered < calls) {
        // Every answer that has arrived frees a slot; the refills go out together.
        if (!reader.read_line()) {
            std::abort();
        }
        int got = 1;
        while (reader.take_line()) {
            ++got;
        }
        answered += got;
        for (int i = 0; i < got && sent < calls; ++i) {
            queue(sent++);
        }
        if (!batch.empty()) {
            flush();
        }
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
        std::printf("dispatch round trip, cancel_ai, %2d in flight: %8.0f calls/s (%d calls)\n",
                    flight, run(calls, flight), calls);
    }
}
