// Quitting the headless host while a job runs: SIGTERM, SIGINT and the output's reader
// going away stop the job, its script and the tool the script started, and the host is
// gone within two seconds; the end of input still lets the calls in flight finish.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "testing/temp_dir.hpp"

namespace test = tracklume::test;
namespace support = tracklume::support;
namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kQuitLimit = std::chrono::seconds(2);

// Ended: no process has the pid, or only its zombie is left for its new parent to reap.
bool process_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    if (text.empty()) {
        return true;
    }
    size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// A host with the busy fake script as one of its helper scripts (by default the duplicate
// finder, run by a duplicate scan).
class BusyHost {
  public:
    explicit BusyHost(
        std::string script = "duplicate_finder",
        std::string call = R"({"id":"scan","cmd":"run_duplicates","args":{"req":{"mode":"fast"}}})")
        : script_name_(std::move(script)), call_(std::move(call)) {
        fs::create_directories(root_ / "python/.venv/bin");
        fs::create_symlink("/usr/bin/python3", root_ / "python/.venv/bin/python");
        fs::copy_file(fs::path(TRACKLUME_FIXTURES_DIR) / "quit/busy_script.py",
                      root_ / "python" / (script_name_ + ".py"));
    }
    ~BusyHost() {
        if (host_) {
            host_->kill();
        }
        for (pid_t pid : {script_, tool_}) {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
            }
        }
    }

    void script_sleeps(double seconds) {
        test::write_file(root_ / "python" / (script_name_ + ".sleep"), std::to_string(seconds));
    }

    // Starts the host and the call, and waits until the script and its tool run.
    void start_scan() {
        support::SpawnOptions o;
        o.program = TRACKLUME_HEADLESS_BIN;
        o.env = {{"HOME", home_.path().string()},
                 {"XDG_DATA_HOME", (home_ / "xdg").string()},
                 {"TRACKLUME_PROJECT_ROOT", root_.path().string()},
                 {"TRACKLUME_KEY_STORE", "memory"}};
        o.err = support::SpawnOptions::Stdio::Null;
        host_.emplace(support::Child::spawn(o));
        reader_ = support::LineReader(host_->stdout_fd().get());
        send(call_);
        const fs::path pids = root_ / "python" / (script_name_ + ".pids");
        auto until = Clock::now() + std::chrono::seconds(60);
        while (!fs::exists(pids) && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(fs::exists(pids)) << "the script did not start";
        std::ifstream(pids) >> script_ >> tool_;
        ASSERT_GT(script_, 0);
        ASSERT_GT(tool_, 0);
        ASSERT_FALSE(process_ended(script_));
        ASSERT_FALSE(process_ended(tool_));
    }

    void send(const std::string& line) {
        std::string l = line + "\n";
        ASSERT_EQ(::write(host_->stdin_fd().get(), l.data(), l.size()),
                  static_cast<ssize_t>(l.size()));
    }
    pid_t host_pid() const { return host_->pid(); }
    support::Child& host() { return *host_; }
    // The host's next output line; absent at the end of its output.
    std::optional<json> next() {
        auto line = reader_.read_line();
        if (!line) {
            return std::nullopt;
        }
        return json::parse(*line);
    }

    // Waits at most `limit` until the host has exited and neither the script nor its tool
    // is left; the host's exit code (-1: ended by a signal), absent when something is left.
    std::optional<int> wait_all_gone(std::chrono::milliseconds limit) {
        auto until = Clock::now() + limit;
        std::optional<int> code;
        for (;;) {
            if (!code) {
                code = host_->try_wait();
            }
            if (code && process_ended(script_) && process_ended(tool_)) {
                return code;
            }
            if (Clock::now() >= until) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::string left() const {
        return "script " + std::string(process_ended(script_) ? "ended" : "running") + ", tool " +
               (process_ended(tool_) ? "ended" : "running");
    }

  private:
    std::string script_name_, call_;
    test::TempDir home_, root_;
    std::optional<support::Child> host_;
    support::LineReader reader_;
    pid_t script_ = -1, tool_ = -1;
};

}  // namespace

TEST(HeadlessQuit, SigtermAndSigintStopTheRunningJobAndItsProcessesAndEndTheHost) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        BusyHost host;
        host.start_scan();
        ASSERT_EQ(::kill(host.host_pid(), sig), 0);
        std::optional<int> code = host.wait_all_gone(kQuitLimit);
        ASSERT_TRUE(code) << "still there after 2 s: " << host.left();
        EXPECT_EQ(*code, -1);  // ended by the signal, as its parent expects
        // The scan ended as a cancel ends it, and its answer still reached the reader.
        EXPECT_EQ(host.next(), json({{"id", "scan"}, {"err", "duplicate scan cancelled"}}));
        EXPECT_EQ(host.next(), std::nullopt);
    }
}

TEST(HeadlessQuit, TheOutputsReaderGoingAwayStopsTheJobAndEndsTheHost) {
    BusyHost host;
    host.start_scan();
    host.host().stdout_fd().reset();
    std::optional<int> code = host.wait_all_gone(kQuitLimit);
    ASSERT_TRUE(code) << "still there after 2 s: " << host.left();
    EXPECT_EQ(*code, 0);
}

TEST(HeadlessQuit, EndOfInputStillWaitsForTheCallsInFlight) {
    BusyHost host;
    host.script_sleeps(1.0);
    host.start_scan();
    host.host().stdin_fd().reset();
    // The scan runs to its end (a script that prints no result), it is not cancelled.
    EXPECT_EQ(
        host.next(),
        json({{"id", "scan"}, {"err", "duplicate_finder did not emit a final clusters payload"}}));
    EXPECT_EQ(host.next(), std::nullopt);
    EXPECT_EQ(host.host().wait(), 0);
}

TEST(HeadlessQuit, AScriptThatNoJobCanStopIsEndedWithItsToolsWhenTheGraceRunsOut) {
    // The import waits for its reader script without a notifier: quitting kills the script
    // once the calls in flight have had their time.
    BusyHost host("rekordbox_reader", R"({"id":"sync","cmd":"sync_rekordbox"})");
    host.start_scan();
    ASSERT_EQ(::kill(host.host_pid(), SIGTERM), 0);
    std::optional<int> code = host.wait_all_gone(kQuitLimit);
    ASSERT_TRUE(code) << "still there after 2 s: " << host.left();
    EXPECT_EQ(*code, -1);
}
