// tracklume-headless: the core without a window, over JSON lines.
//   in:  {"id": <any JSON>, "cmd": "<name>", "args": <JSON>}   or   {"id": …, "cmd": …, "bytes":
//   "<base64>"} out: {"id": …, "ok": <result>} | {"id": …, "err": "<error text>"}, once per call,
//   in completion order;
//        events as {"event": "<name>", "payload": <JSON>}.
// At end of input it waits for the calls in flight, then exits 0.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/app.hpp"
#include "lib/dispatch.hpp"
#include "platform/app_folders.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace tracklume::headless {

namespace {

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

    // Reading input pauses while this many calls are in flight, so that a flood of lines
    // waits in the pipe instead of overflowing the task queue.
    static constexpr size_t kMaxInFlight = 16384;

    void begin_call() {
        std::unique_lock lock(flight_mu_);
        flight_cv_.wait(lock, [this] { return in_flight_ < kMaxInFlight; });
        ++in_flight_;
    }
    void end_call() {
        std::lock_guard lock(flight_mu_);
        --in_flight_;
        if (in_flight_ == 0 || in_flight_ == kMaxInFlight - 1) {
            flight_cv_.notify_all();
        }
    }
    void wait_idle() {
        std::unique_lock lock(flight_mu_);
        flight_cv_.wait(lock, [this] { return in_flight_ == 0; });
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
            lock.unlock();
            std::string_view rest = chunk;
            while (!rest.empty()) {
                ssize_t n = ::write(out_fd_, rest.data(), rest.size());
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n <= 0) {
                    break;  // the reader has gone; the lines are dropped
                }
                rest.remove_prefix(static_cast<size_t>(n));
            }
            chunk.clear();
            lock.lock();
        }
    }

    int out_fd_;
    std::mutex out_mu_;
    std::condition_variable out_cv_;
    std::string pending_;
    bool stopping_ = false;
    std::thread writer_;
    std::mutex flight_mu_;
    std::condition_variable flight_cv_;
    size_t in_flight_ = 0;
};

void answer(HeadlessShell& sh, const std::string& id_text, bool ok, const std::string& json_text) {
    sh.write_line(R"({"id":)" + id_text + (ok ? R"(,"ok":)" : R"(,"err":)") + json_text + "}");
}

void answer_line_error(HeadlessShell& sh, const std::string& id_text, const std::string& what) {
    answer(sh, id_text, false, json::dump(json::Json("invalid request line: " + what)));
}

void handle_line(lib::App& app, HeadlessShell& sh, const std::string& line) {
    json::Json req;
    std::string id_text = "null";
    std::string cmd;
    lib::Payload payload = lib::Payload::from_json(json::Json::object());
    try {
        req = json::parse_strict(line);
        if (!req.is_object()) {
            throw AppError::json("a request line must be an object");
        }
        if (auto it = req.find("id"); it != req.end()) {
            id_text = json::dump(*it);
        }
        json::Record rec(req, "a request");
        cmd = rec.req_string("cmd");
        if (auto bytes = rec.opt_string("bytes")) {
            payload = lib::Payload::from_bytes(support::base64_decode(*bytes));
        } else if (const json::Json* args = rec.find("args")) {
            payload = lib::Payload::from_json(*args);
        }
    } catch (const AppError& e) {
        answer_line_error(sh, id_text, e.message());
        return;
    } catch (const std::bad_alloc&) {
        req = nullptr;
        answer_line_error(sh, id_text, "out of memory");
        return;
    }
    req = nullptr;  // the arguments are in the payload now
    sh.begin_call();
    bool handled = false;
    try {
        handled = lib::dispatch(app, cmd, std::move(payload), [&sh, id_text](const lib::Answer& a) {
            answer(sh, id_text, a.ok, a.json);
            sh.end_call();
        });
    } catch (const std::bad_alloc&) {
        // Nothing was started: the dispatcher takes the call only once its task is queued.
        answer_line_error(sh, id_text, "out of memory");
        sh.end_call();
        return;
    }
    if (!handled) {
        answer(sh, id_text, false, json::dump(json::Json(lib::not_found_message(cmd))));
        sh.end_call();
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

int run() {
    // A reader that goes away must turn our writes into errors, not end the host; this
    // holds from the first line on (children get the default back when they start).
    ::signal(SIGPIPE, SIG_IGN);
    // The protocol owns the real standard output; anything else that writes to fd 1
    // (a program started with the application's own output) lands on standard error.
    int proto_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (proto_fd < 0) {
        std::perror("tracklume-headless: stdout");
        return 1;
    }
    ::dup2(STDERR_FILENO, STDOUT_FILENO);

    {
        HeadlessShell sh(proto_fd);
        auto app = lib::setup(sh);
        read_lines(
            STDIN_FILENO, [&](const std::string& line) { handle_line(*app, sh, line); },
            [&] {
                answer_line_error(
                    sh, "null", "longer than " + std::to_string(lib::kMaxRequestBytes) + " bytes");
            });
        sh.wait_idle();
        [[maybe_unused]] lib::App* kept = app.release();  // the states live until the process ends
    }                                                     // the writer has written everything
    std::_Exit(0);  // worker threads may still sit in the pool; nothing else to tear down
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
