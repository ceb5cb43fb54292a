#pragma once

// Shared set-up of the library-health command tests: the library harness plus the fake
// streaming script (tests/fixtures/health/fake_stream.py) installed as the analyser and the
// duplicate finder, calls started without waiting, and the events they send.

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "integration/library_harness.hpp"

namespace tracklume::test {

class HealthTest : public LibraryTest {
  protected:
    HealthTest() {
        for (const char* script : {"audio_analyzer.py", "duplicate_finder.py"}) {
            std::filesystem::copy_file(
                std::filesystem::path(TRACKLUME_FIXTURES_DIR) / "health" / "fake_stream.py",
                python_dir() / script, std::filesystem::copy_options::overwrite_existing);
        }
    }

    static std::string stem(const std::string& script) {
        return std::filesystem::path(script).stem().string();
    }
    // What the fake script does on its next run.
    void plan(const std::string& script, const nlohmann::json& steps, int exit_code = 0,
              size_t stderr_bytes = 0) {
        write_file(
            python_dir() / (stem(script) + ".plan"),
            nlohmann::json{{"steps", steps}, {"exit", exit_code}, {"stderr_bytes", stderr_bytes}}
                .dump());
    }
    // Lets a script waiting for `file` go on.
    void release(const std::string& file) { write_file(python_dir() / file, "go"); }
    nlohmann::json script_input(const std::string& script) const {
        return nlohmann::json::parse(script_stdin(script));
    }
    bool script_started(const std::string& script) const {
        return std::filesystem::exists(python_dir() / (stem(script) + ".pid"));
    }
    pid_t script_pid(const std::string& script) const {
        return static_cast<pid_t>(std::stol(read_file(python_dir() / (stem(script) + ".pid"))));
    }
    // Neither running nor left as a zombie: no process has the pid any more.
    static bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }
    // The long-running child the fake script started (its "start_tool" step).
    pid_t tool_pid(const std::string& script) const {
        return static_cast<pid_t>(std::stol(read_file(python_dir() / (stem(script) + ".tool"))));
    }
    // Gone, or a zombie: an orphan's zombie waits for PID 1, which reaps slowly here.
    static bool process_ended(pid_t pid) {
        if (process_gone(pid)) {
            return true;
        }
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        const size_t paren = line.rfind(')');
        return !stat ||
               (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z');
    }
    // Whether the process has ended by `limit` from now (a deadline, not a measurement).
    static bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!process_ended(pid)) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // Starts a call; its answer arrives through the future.
    std::future<RawAnswer> start(const std::string& cmd,
                                 nlohmann::json args = nlohmann::json::object()) {
        auto promise = std::make_shared<std::promise<RawAnswer>>();
        auto fut = promise->get_future();
        bool handled = lib::dispatch(app_.app(), cmd, lib::Payload::from_json(std::move(args)),
                                     [promise](lib::Answer a) {
                                         promise->set_value({a.ok, a.json});
                                     });
        EXPECT_TRUE(handled) << cmd;
        return fut;
    }
    // The answer of a started call; a call that hangs fails the test instead of blocking it.
    static RawAnswer finish(std::future<RawAnswer>& fut) {
        if (fut.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "call did not finish";
            return {false, "\"<hung>\""};
        }
        return fut.get();
    }

    // Payloads of the events named `name`, as compact JSON text in their own key order.
    std::vector<std::string> events(const std::string& name) {
        std::vector<std::string> out;
        for (const auto& [event, payload] : app_.shell().events()) {
            if (event == name) {
                out.push_back(payload.dump());
            }
        }
        return out;
    }

    // A track with an id and a path (NULL when empty), nothing else.
    void add_track(const std::string& id, const std::string& path = "") {
        auto g = app_.app().db->lock();
        db::Statement st = g.conn().prepare("INSERT INTO tracks (id, path) VALUES (?1, ?2)");
        st.bind(1, id);
        if (path.empty()) {
            st.bind_null(2);
        } else {
            st.bind(2, path);
        }
        st.run();
    }
};

}  // namespace tracklume::test
