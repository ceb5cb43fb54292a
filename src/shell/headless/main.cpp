// tracklume-headless: the core without a window, over JSON lines.
//   in:  {"id": <any JSON>, "cmd": "<name>", "args": <JSON>}
//        or {"id": …, "cmd": …, "bytes": "<base64>"}
//   out: {"id": …, "ok": <result>} | {"id": …, "err": "<error text>"}, once per call, in
//        completion order; events as {"event": "<name>", "payload": <JSON>}.
// At end of input it waits for the calls in flight, then exits 0. SIGTERM, SIGINT or the
// output's reader going away quit it at once: the running jobs are stopped and their
// scripts and engines killed, and the host is gone within two seconds.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/app.hpp"
#include "lib/dispatch.hpp"
#include "lib/quit.hpp"
#include "platform/app_folders.hpp"
#include "shell/headless/quit_watch.hpp"
#include "shell/headless/request_line.hpp"
#include "support/json.hpp"

namespace tracklume::headless {

namespace {

// Reading input pauses while this many calls are in flight, or while the request lines of
// the calls in flight hold this many bytes, so that a flood of lines waits in the pipe
// instead of overflowing the task queue or the memory.
constexpr size_t kMaxInFlight = 16384;
constexpr size_t kMaxPendingBytes = size_t{256} << 20;

// The byte bound; TRACKLUME_HEADLESS_PENDING_BYTES sets another, for tests that would
// otherwise have to send hundreds of megabytes.
size_t pending_bytes_bound() {
    const char* text = std::getenv("TRACKLUME_HEADLESS_PENDING_BYTES");
    if (text == nullptr || *text == '\0') {
        return kMaxPendingBytes;
    }
    char* end = nullptr;
    unsigned long long n = std::strtoull(text, &end, 10);
    return *end == '\0' && n > 0 ? static_cast<size_t>(n) : kMaxPendingBytes;
}

class HeadlessShell : public shell::Shell {
  public:
    // Output lines are gathered by a writer thread so that answers arriving together
    // leave in one write.
    explicit HeadlessShell(int out_fd) : out_fd_(out_fd), writer_([this] { write_loop(); }) {}
    ~HeadlessShell() override {
        {
            std::lock_guard lock(out_mu_);
            stopping_ = true;
        }
        out_cv_.notify_one();
        writer_.join();
    }

    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        write_line(R"({"event":)" + json::dump(json::Json(std::string(event))) + R"(,"payload":)" +
                   json::dump(payload) + "}");
    }
    std::filesystem::path app_data_dir() override { return platform::app_data_dir(); }
    std::optional<std::filesystem::path> resource_dir() override { return std::nullopt; }

    void write_line(const std::string& line) {
        {
            std::lock_guard lock(out_mu_);
            pending_ += line;
            pending_ += '\n';
        }
        out_cv_.notify_one();
    }

    // Takes a call of `bytes` request bytes in, once there is room for it; with nothing
    // else in flight there always is.
    void begin_call(size_t bytes) {
        std::unique_lock lock(flight_mu_);
        flight_cv_.wait(lock, [&] {
            return in_flight_ < kMaxInFlight &&
                   (pending_bytes_ == 0 || pending_bytes_ + bytes <= max_pending_bytes_);
        });
        ++in_flight_;
        pending_bytes_ += bytes;
    }
    void end_call(size_t bytes) {
        {
            std::lock_guard lock(flight_mu_);
            --in_flight_;
            pending_bytes_ -= bytes;
        }
        flight_cv_.notify_all();
    }
    void wait_idle() {
        std::unique_lock lock(flight_mu_);
        flight_cv_.wait(lock, [this] { return in_flight_ == 0; });
    }

    // Called (on the writer thread) when a write finds the output's reader gone.
    void on_output_gone(std::function<void()> f) {
        std::lock_guard lock(out_mu_);
        output_gone_ = std::move(f);
    }
    // Waits until every line handed over so far is written (or dropped because the reader
    // has gone), at most `limit`; true when it got there.
    bool drain(std::chrono::milliseconds limit) {
        std::unique_lock lock(out_mu_);
        return drained_cv_.wait_for(lock, limit, [this] { return pending_.empty() && !writing_; });
    }

  private:
    void write_loop() {
        std::string chunk;
        std::unique_lock lock(out_mu_);
        for (;;) {
            out_cv_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
            if (pending_.empty()) {
                return;  // stopping, everything written
            }
            chunk.swap(pending_);
            writing_ = true;
            lock.unlock();
            std::string_view rest = chunk;
            bool gone = false;
            while (!rest.empty()) {
                ssize_t n = ::write(out_fd_, rest.data(), rest.size());
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n <= 0) {
                    gone = n < 0 && errno == EPIPE;
                    break;  // the reader has gone; the lines are dropped
                }
                rest.remove_prefix(static_cast<size_t>(n));
            }
            chunk.clear();
            lock.lock();
            writing_ = false;
            if (gone && output_gone_) {
                output_gone_();
            }
            drained_cv_.notify_all();
        }
    }

    int out_fd_;
    std::mutex out_mu_;
    std::condition_variable out_cv_;
    std::condition_variable drained_cv_;
    std::string pending_;
    bool writing_ = false;
    bool stopping_ = false;
    std::function<void()> output_gone_;
    std::thread writer_;
    std::mutex flight_mu_;
    std::condition_variable flight_cv_;
    size_t in_flight_ = 0;
    size_t pending_bytes_ = 0;
    const size_t max_pending_bytes_ = pending_bytes_bound();
};

void answer(HeadlessShell& sh, const std::string& id_text, bool ok, const std::string& json_text) {
    sh.write_line(R"({"id":)" + id_text + (ok ? R"(,"ok":)" : R"(,"err":)") + json_text + "}");
}

void answer_line_error(HeadlessShell& sh, const std::string& id_text, const std::string& what) {
    answer(sh, id_text, false, json::dump(json::Json("invalid request line: " + what)));
}

void handle_line(lib::App& app, HeadlessShell& sh, const std::string& line) {
    // The call counts from here until its answer is handed to the writer.
    const size_t bytes = line.size();
    sh.begin_call(bytes);
    Request req;
    try {
        read_request_line(line, req);
    } catch (const AppError& e) {
        answer_line_error(sh, req.id_text, e.message());
        sh.end_call(bytes);
        return;
    } catch (const std::bad_alloc&) {
        answer_line_error(sh, req.id_text, "out of memory");
        sh.end_call(bytes);
        return;
    }
    // The request's document is gone already; the arguments are in the payload.
    const std::string& id_text = req.id_text;
    const std::string& cmd = req.cmd;
    lib::Payload& payload = req.payload;
    bool handled = false;
    try {
        handled = lib::dispatch(app, cmd, std::move(payload),
                                [&sh, id_text, bytes](const lib::Answer& a) {
                                    answer(sh, id_text, a.ok, a.json);
                                    sh.end_call(bytes);
                                });
    } catch (const std::bad_alloc&) {
        // Nothing was started: the dispatcher takes the call only once its task is queued.
        answer_line_error(sh, id_text, "out of memory");
        sh.end_call(bytes);
        return;
    }
    if (!handled) {
        answer(sh, id_text, false, json::dump(json::Json(lib::not_found_message(cmd))));
        sh.end_call(bytes);
    }
}

// Splits standard input into lines, each at most kMaxRequestBytes long: a longer line is
// dropped as it arrives (never held whole) and answered with an error.
template <typename OnLine, typename OnOverlong>
void read_lines(int fd, OnLine on_line, OnOverlong on_overlong) {
    std::string line;
    bool overlong = false;
    std::vector<char> buf(1 << 16);
    auto finish = [&] {
        if (overlong) {
            on_overlong();
        } else if (line.find_first_not_of(" \t\r") != std::string::npos) {
            on_line(line);
        }
        line.clear();
        overlong = false;
    };
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        std::string_view chunk(buf.data(), static_cast<size_t>(n));
        while (!chunk.empty()) {
            size_t nl = chunk.find('\n');
            std::string_view part = chunk.substr(0, nl);
            if (!overlong && line.size() + part.size() > lib::kMaxRequestBytes) {
                overlong = true;
                std::string().swap(line);
            }
            if (!overlong) {
                line.append(part);
            }
            if (nl == std::string_view::npos) {
                break;
            }
            finish();
            chunk.remove_prefix(nl + 1);
        }
    }
    if (overlong || !line.empty()) {
        finish();
    }
}

}  // namespace

// How long a quitting host lets the answers of its stopped jobs reach a reader that is
// still there.
constexpr std::chrono::milliseconds kQuitFlush{300};

int run() {
    // A reader that goes away must turn our writes into errors, not end the host; this
    // holds from the first line on (children get the default back when they start).
    ::signal(SIGPIPE, SIG_IGN);
    QuitWatch::block_signals();  // before the first thread
    // The protocol owns the real standard output; anything else that writes to fd 1
    // (a program started with the application's own output) lands on standard error.
    int proto_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (proto_fd < 0) {
        std::perror("tracklume-headless: stdout");
        return 1;
    }
    ::dup2(STDERR_FILENO, STDOUT_FILENO);

    // Neither the shell nor the states are ever torn down: the process ends with _Exit,
    // from whichever thread ends it first.
    auto* sh = new HeadlessShell(proto_fd);
    static std::atomic<lib::App*> app{nullptr};
    // Watching starts before the setup step, so that a signal ends a host whose setup
    // does not return.
    auto* watch = new QuitWatch(proto_fd, [sh](int signal) {
        if (lib::App* a = app.load()) {
            lib::stop_jobs(*a);
        }
        sh->drain(kQuitFlush);
        lib::end_process(0, signal);
    });
    sh->on_output_gone([watch] { watch->output_gone(); });
    app.store(lib::setup(*sh).release());
    read_lines(
        STDIN_FILENO, [&](const std::string& line) { handle_line(*app.load(), *sh, line); },
        [&] {
            answer_line_error(*sh, "null",
                              "longer than " + std::to_string(lib::kMaxRequestBytes) + " bytes");
        });
    sh->wait_idle();
    // Everything is answered: it is written unless the reader has gone.
    while (!sh->drain(std::chrono::hours(1))) {
    }
    lib::end_process(0);
}

}  // namespace tracklume::headless

int main() {
    try {
        return tracklume::headless::run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tracklume-headless: %s\n", e.what());
        return 1;
    }
}
