/*
 * Drives the command dispatcher inside the test process, from the checking of arguments to the
 * answer callback. Calls go in through TestApp, which hands back a future, or straight to dispatch
 * with a callback where the answers themselves are counted. The tests pin the exact error texts,
 * the size of the command table, and one answer per call under load. The last one blocks long
 * calls on a gate file to show that short commands are still served and the number of threads
 * stays bounded.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>

#include "testing/test_app.hpp"

namespace test = tracklume::test;
namespace lib = tracklume::lib;
namespace support = tracklume::support;
using nlohmann::json;
using test::TestApp;

namespace {
// A bound for waits that normally end at once; it runs out only when an answer fails to come.
constexpr auto kPatience = std::chrono::seconds(60);

// The threads of this process, as the kernel counts them.
int thread_count() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("Threads:")) {
            // The label "Threads:" is eight characters long, and stoi skips the blanks between it
            // and the number.
            return std::stoi(line.substr(8));
        }
    }
    return -1;
}
}  // namespace

TEST(Dispatch, ArgumentErrorsNameKeyCommandAndReason) {
    TestApp t;
    // Each text names the parameter, the command and the reason. An array as arguments is not read
    // by position, so ["x"] still lacks `path`. Lists are checked by element: in ["a", 2] it is
    // the 2 that is reported. Command names must match exactly, and the trailing space of
    // "get_stats " shows up in its message as a double space.
    struct Case {
        const char* cmd;
        json args;
        const char* error;
    } cases[] = {
        {"reveal_in_finder", json::object(),
         "invalid args `path` for command `reveal_in_finder`: command reveal_in_finder missing "
         "required key path"},
        {"set_cluster_ignored",
         {{"clusterId", "c"}, {"ignored", "true"}},
         "invalid args `ignored` for command `set_cluster_ignored`: invalid type: string \"true\", "
         "expected a boolean"},
        // The first parameter that fails is the one named.
        {"set_cluster_keeper", json::object(),
         "invalid args `clusterId` for command `set_cluster_keeper`: command set_cluster_keeper "
         "missing required key "
         "clusterId"},
        {"export_tracks_as_playlist",
         {{"name", "n"}, {"trackIds", {"a", 2}}},
         "invalid args `trackIds` for command `export_tracks_as_playlist`: invalid type: integer "
         "`2`, expected a "
         "string"},
        {"affected_playlists",
         {{"trackIds", nullptr}},
         "invalid args `trackIds` for command `affected_playlists`: invalid type: null, expected a "
         "sequence"},
        {"reveal_in_finder", json::array({"x"}),
         "invalid args `path` for command `reveal_in_finder`: command reveal_in_finder missing "
         "required key path"},
        {"Get_stats", json::object(), "Command Get_stats not found"},
        {"get_stats ", json::object(), "Command get_stats  not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        auto r = t.call(c.cmd, c.args);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error(), c.error);
    }
    // A raw payload has no keys to look up, so a command with parameters fails at its first one,
    // with a reason different from that for a missing key.
    auto bytes = t.start("set_cluster_keeper", lib::Payload::from_bytes("\x01\x02")).get();
    EXPECT_EQ(bytes.error(),
              "invalid args `clusterId` for command `set_cluster_keeper`: command "
              "set_cluster_keeper expected a value "
              "for key clusterId but the IPC call used a bytes payload");
    // Commands without JSON parameters ignore what they are sent.
    EXPECT_TRUE(t.call("cancel_ai", {{"unused", 1}}).ok);
    EXPECT_TRUE(t.start("cancel_ai", lib::Payload::from_bytes("raw")).get().ok);
}

TEST(Dispatch, EveryCommandOfTheTableIsFoundAndAnswersOnce) {
    TestApp t;
    // A new command changes this number. Whoever adds one must also decide whether it may run
    // below, where the rest of the table is really called.
    EXPECT_EQ(lib::command_table().size(), 28u);
    std::vector<std::future<test::CallResult>> futures;
    for (const auto& c : lib::command_table()) {
        if (c.name == "reveal_in_finder" || c.name == "backup_rekordbox" ||
            c.name == "sync_rekordbox" || c.name == "open_ai_chat") {
            continue;  // these reach outside programs or the user's folders
        }
        // Called without arguments, so commands that need some answer with an error, which counts
        // as an answer here. The calls are all started before the first is waited for.
        futures.push_back(t.start(std::string(c.name), json::object()));
    }
    for (auto& f : futures) {
        ASSERT_EQ(f.wait_for(kPatience), std::future_status::ready);
        auto r = f.get();
        if (!r.ok) {
            EXPECT_NE(r.error().find(' '), std::string::npos);  // an error text, not a crash
        }
    }
}

TEST(Dispatch, TwoHundredConcurrentCallsAreEachAnsweredOnce) {
    TestApp t;
    // The callbacks may run on several threads at once, so the counters are atomic. They and the
    // promise are captured by reference and must outlive the last callback.
    std::atomic<int> answers{0};
    std::vector<std::atomic<int>> per_call(200);
    std::promise<void> all;
    for (int i = 0; i < 200; ++i) {
        // Even numbers cancel and odd ones ask for the status, so a hundred of each are mixed
        // together.
        const char* cmd = i % 2 == 0 ? "cancel_analyze" : "rekordbox_status";
        bool handled = lib::dispatch(t.app(), cmd, lib::Payload::from_json(json::object()),
                                     [&, i](lib::Answer a) {
                                         EXPECT_TRUE(a.ok) << a.json;
                                         ++per_call[static_cast<size_t>(i)];
                                         // Only one callback can see the count reach 200, so the
                                         // promise is set once; setting it twice would throw. The
                                         // call's own counter is raised first, so it is up to date
                                         // by the time the wait ends.
                                         if (++answers == 200) {
                                             all.set_value();
                                         }
                                     });
        ASSERT_TRUE(handled);
    }
    ASSERT_EQ(all.get_future().wait_for(kPatience), std::future_status::ready);
    for (auto& n : per_call) {
        // A total of 200 could hide one call answered twice and another not at all, so the calls
        // are also checked one by one.
        EXPECT_EQ(n.load(), 1);
    }
}

TEST(Dispatch, CancelIsServedWhileLongTasksOccupyTheRuntime) {
    TestApp t;
    // A pgrep that blocks until the test opens the gate keeps each status call busy.
    test::TempDir bin;
    auto gate = bin / "gate";
    // pgrep exits with 1 when no process matches, which the status command reports as not running.
    // Until the gate file exists, the script only sleeps and looks again.
    test::write_file(
        bin / "pgrep",
        "#!/bin/sh\nwhile [ ! -e '" + gate.string() + "' ]; do sleep 0.02; done\nexit 1\n", true);
    test::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
    std::vector<std::future<test::CallResult>> busy;
    // More calls than the thread bound checked below, so most of them have to queue and a thread
    // per call would show.
    for (int i = 0; i < 300; ++i) {
        busy.push_back(t.start("rekordbox_status"));
    }
    // Cancels and database commands are served while the long calls wait in the queue.
    auto cancel = t.start("cancel_analyze");
    ASSERT_EQ(cancel.wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(cancel.get().ok);
    auto stats = t.start("get_stats");
    ASSERT_EQ(stats.wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(stats.get().ok);
    // The pool is capped: far fewer threads than calls.
    EXPECT_LT(thread_count(), 64);
    // A wait of zero only asks for the state. With none of the 300 finished, the cancel and the
    // statistics were truly served during the load.
    for (auto& f : busy) {
        EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    }
    // Lets the scripts go. Calls still in the queue find the gate open when their turn comes, so
    // the whole lot drains.
    test::write_file(gate, "");
    for (auto& f : busy) {
        EXPECT_EQ(f.get().value, json({{"running", false}}));
    }
}
