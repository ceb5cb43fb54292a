/*
 * Starts the real headless host binary as a child process and checks its line protocol: what
 * answer each JSON request line gets, where the database file is made and how the process ends.
 * Each test sets up throwaway folders in an Env and passes them to the host as environment
 * variables. Most tests talk through HeadlessHost, sending lines and then calling finish for the
 * remaining answers and the exit code; those that need standard error or the raw descriptors spawn
 * the child themselves. Where a call must be slow, a fake pgrep placed first on PATH holds up
 * rekordbox_status.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "db/db_state.hpp"
#include "testing/headless.hpp"
#include "testing/temp_dir.hpp"

using tracklume::AppError;
namespace test = tracklume::test;
namespace support = tracklume::support;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Tests declare this before their host, so it is destroyed after it and the folders outlast the
// object that drives the process.
struct Env {
    test::TempDir home, root;
    support::EnvList vars() const {
        return {{"HOME", home.path().string()},
                {"XDG_DATA_HOME", (home / "xdg").string()},
                {"TRACKLUME_PROJECT_ROOT", root.path().string()}};
    }
    // Follows the XDG_DATA_HOME value given in vars(), so the two must change together.
    fs::path app_data() const { return home / "xdg/com.brightharborlab.tracklume"; }
};

// Covers what the fill constructor of std::string cannot, a piece longer than one character:
// repeat("ab", 3) gives "ababab", and a count of zero gives an empty string.
std::string repeat(std::string_view piece, size_t n) {
    std::string out;
    out.reserve(piece.size() * n);
    for (size_t i = 0; i < n; ++i) {
        out += piece;
    }
    return out;
}

// Runs the host to the end of the given input; returns exit code and standard error.
std::pair<int, std::string> run_host(const support::EnvList& env, const std::string& input) {
    support::SpawnOptions o;
    o.program = TRACKLUME_HEADLESS_BIN;
    o.env = env;
    auto child = support::Child::spawn(o);
    // The output is collected before the wait, because a child blocked on a full pipe would never
    // exit.
    auto cap = support::communicate(child, std::string_view(input));
    return {child.wait(), cap.err};
}

}  // namespace

TEST(Headless, AnswersEachCallOnceInCompletionOrderThenExitsAtEndOfInput) {
    Env env;
    test::TempDir bin;
    // Exit status 1 is how pgrep reports no match, which the host turns into running: false. The
    // system folders stay on PATH behind this one so that the script still finds sleep.
    test::write_file(bin / "pgrep", "#!/bin/sh\nsleep 1\nexit 1\n", true);
    auto vars = env.vars();
    vars.emplace_back("PATH", bin.path().string() + ":/usr/bin:/bin");
    test::HeadlessHost host(vars);
    host.send({{"id", "slow"}, {"cmd", "rekordbox_status"}, {"args", json::object()}});
    host.send({{"id", {{"nested", 1}}}, {"cmd", "cancel_ai"}});
    host.send_line(R"({"id":3,"cmd":"set_cluster_keeper","bytes":"AAE="})");
    host.send_line("not json");
    host.send_line(R"({"id":5,"cmd":"nope","args":{}})");
    // A start value that is neither an exit code nor the -1 used for a process ended by a signal,
    // so a code that was never filled in fails the check.
    int code = -2;
    auto out = host.finish(&code);
    EXPECT_EQ(code, 0);
    ASSERT_EQ(out.size(), 5u);
    // The slow call finishes last although it was sent first.
    EXPECT_EQ(out.back(), json({{"id", "slow"}, {"ok", {{"running", false}}}}));
    std::map<std::string, json> by_id;
    for (const auto& m : out) {
        // Keys are the serialised ids, since an id may be any JSON value: 3 becomes 3, the object
        // becomes {"nested":1}, and the line that could not be parsed is found under null.
        by_id[m["id"].dump()] = m;
    }
    EXPECT_EQ(by_id[R"({"nested":1})"], json({{"id", {{"nested", 1}}}, {"ok", nullptr}}));
    EXPECT_EQ(by_id["3"]["err"],
              "invalid args `clusterId` for command `set_cluster_keeper`: command "
              "set_cluster_keeper expected a value "
              "for key clusterId but the IPC call used a bytes payload");
    EXPECT_EQ(by_id["5"]["err"], "Command nope not found");
    EXPECT_TRUE(by_id["null"]["err"].get<std::string>().starts_with("invalid request line: "));
}

TEST(Headless, DatabaseFolderIsDataUnderTheProjectRootWhenItExists) {
    {
        Env env;
        // Empty input is enough, as the host opens its database on start-up, before any request.
        auto [code, err] = run_host(env.vars(), "");
        EXPECT_EQ(code, 0) << err;
        EXPECT_TRUE(fs::exists(env.app_data() / "cache.db"));
    }
    Env env;
    fs::create_directories(env.root / "data");
    auto [code, err] = run_host(env.vars(), "");
    EXPECT_EQ(code, 0) << err;
    EXPECT_TRUE(fs::exists(env.root / "data/cache.db"));
    EXPECT_FALSE(fs::exists(env.app_data() / "cache.db"));
}

TEST(Headless, FatalStartUpFailuresExit101NamingTheStep) {
    {
        Env env;
        test::write_file(env.root / "data", "a file, not a folder");
        auto [code, err] = run_host(env.vars(), "");
        EXPECT_EQ(code, 101);
        EXPECT_NE(err.find("open db: Io("), std::string::npos) << err;
    }
    {
        Env env;
        // 8192 bytes without the SQLite header: the file opens, but it is rejected as a database.
        // The request waiting on the input does not change the exit code.
        test::write_file(env.root / "data/cache.db", std::string(8192, 'z'));
        auto [code, err] = run_host(env.vars(), R"({"id":1,"cmd":"cancel_ai"})"
                                                "\n");
        EXPECT_EQ(code, 101);
        EXPECT_NE(err.find("open db: Db(file is not a database)"), std::string::npos) << err;
    }
    {
        Env env;
        auto [code, err] = run_host(
            {{"HOME", ""}, {"XDG_DATA_HOME", ""}, {"TRACKLUME_PROJECT_ROOT", env.root.path()}}, "");
        // Without HOME the password database still names a home folder; either way no crash.
        EXPECT_TRUE(code == 0 || (code == 101 && err.find("app data dir") != std::string::npos))
            << err;
    }
}

TEST(Headless, HostileRequestLinesAreAnsweredWithAnErrorAndTheHostGoesOn) {
    Env env;
    test::HeadlessHost host(env.vars());
    // The sizes pick which limit trips. 10 << 20 brackets are 10485760 bytes, under the 33554432
    // allowed, so depth is reported; 33 << 20 is 34603008, so length is. In the NUL case the
    // object before it fills bytes 0 to 25, which puts the NUL at 26; it is appended as a separate
    // string because a plain literal would be cut off there.
    struct Case {
        std::string line;
        std::string error;
    } cases[] = {
        {R"({"id":)" + std::string(100000, '[') + std::string(100000, ']') +
             R"(,"cmd":"cancel_ai"})",
         "invalid request line: nesting deeper than 512 levels"},
        {R"({"id":1,"cmd":"cancel_ai","args":)" + repeat(R"({"a":)", 100000),
         "invalid request line: nesting deeper than 512 levels"},
        {std::string(10 << 20, '['), "invalid request line: nesting deeper than 512 levels"},
        {R"({"id":2,"cmd":"cancel_ai","args":")" + std::string(33 << 20, 'x') + R"("})",
         "invalid request line: longer than 33554432 bytes"},
        {std::string(R"({"id":3,"cmd":"get_stats"})") + std::string(1, '\0') + R"({"garbage)",
         "invalid request line: a NUL byte is not allowed in a document (at byte 26)"},
        {"\xEF\xBB\xBF"
         R"({"id":4,"cmd":"cancel_ai"})",
         "invalid request line: a byte-order mark is not allowed before the document"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        host.send_line(c.line);
        // The line is refused as a whole: no call runs, and the host still serves the next.
        EXPECT_EQ(host.next(), json({{"id", nullptr}, {"err", c.error}}));
        EXPECT_EQ(host.call("cancel_ai")["ok"], nullptr);
    }
    int code = -2;
    // Nothing may be left over: a second answer to one of the refused lines would show up here.
    EXPECT_TRUE(host.finish(&code).empty());
    EXPECT_EQ(code, 0);
}

TEST(Headless, AReaderThatClosesTheOutputEarlyEndsTheHostCleanlyNotBySigpipe) {
    Env env;
    support::SpawnOptions o;
    o.program = TRACKLUME_HEADLESS_BIN;
    o.env = env.vars();
    o.err = support::SpawnOptions::Stdio::Null;
    auto child = support::Child::spawn(o);
    child.stdout_fd().reset();  // gone before the host has started any child of its own
    std::string calls = R"({"id":1,"cmd":"cancel_ai"})"
                        "\n"
                        R"({"id":2,"cmd":"get_stats"})"
                        "\n";
    ASSERT_EQ(::write(child.stdin_fd().get(), calls.data(), calls.size()),
              static_cast<ssize_t>(calls.size()));
    // Writing to a pipe without a reader raises SIGPIPE, which ends a process by default, so exit
    // code 0 needs the host to take the failed write as its end.
    EXPECT_EQ(child.wait(), 0);  // not ended by SIGPIPE (-1)
}

TEST(Headless, ARepeatedKeyIsRefusedWithTheLinesIdWhenItCanBeRead) {
    Env env;
    test::HeadlessHost host(env.vars());
    struct Case {
        std::string line;
        // The id the answer must carry. It is found even when it follows the repeated key, as in
        // the "late" case, and is null when the repetition leaves it ambiguous.
        json id;
        std::string field;
    } cases[] = {
        {R"({"id":7,"cmd":"cancel_ai","cmd":"get_stats"})", 7, "cmd"},
        {R"({"id":{"n":[1,"a"]},"cmd":"cancel_ai","args":{"k":1,"k":2}})", {{"n", {1, "a"}}}, "k"},
        {R"({"cmd":"cancel_ai","args":{},"args":{},"id":"late"})", "late", "args"},
        // No single id to name: the id itself repeated, or a key repeated inside it.
        {R"({"id":1,"id":2,"cmd":"cancel_ai"})", nullptr, "id"},
        {R"({"id":{"a":1,"a":2},"cmd":"cancel_ai"})", nullptr, "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        host.send_line(c.line);
        EXPECT_EQ(host.next(),
                  json({{"id", c.id},
                        {"err", "invalid request line: duplicate field `" + c.field + "`"}}));
    }
    EXPECT_EQ(host.call("cancel_ai")["ok"], nullptr);
    int code = -2;
    EXPECT_TRUE(host.finish(&code).empty());
    EXPECT_EQ(code, 0);
}

TEST(Headless, ReadingPausesWhileTheCallsInFlightHoldTooManyRequestBytes) {
    Env env;
    test::TempDir bin;
    // A slow command: every run of pgrep waits until the test lets it go.
    test::write_file(bin / "pgrep",
                     "#!/bin/sh\necho run >> \"" + (bin / "started").string() +
                         "\"\nwhile [ ! -e \"" + (bin / "go").string() +
                         "\" ]; do sleep 0.02; done\nexit 1\n",
                     true);
    auto vars = env.vars();
    vars.emplace_back("PATH", bin.path().string() + ":/usr/bin:/bin");
    // The bound scaled down from 256 MiB, so that the test sends megabytes, not hundreds.
    vars.emplace_back("TRACKLUME_HEADLESS_PENDING_BYTES", "3500000");
    test::HeadlessHost host(vars);
    // Each run of the fake pgrep appends one line, so the newlines count the calls that have got
    // that far.
    auto started = [&] {
        std::string s = test::read_file(bin / "started");
        return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
    };
    // Ten calls of 1 MB each; 3.5 MB of request bytes in flight hold three of them.
    constexpr size_t kCalls = 10, kFit = 3;
    const std::string pad(1'000'000, 'x');
    std::atomic<bool> all_sent{false};
    // Sending needs its own thread: once the host stops reading, send_line blocks, and this thread
    // must stay free to create the go file. Until the join, use only EXPECT checks, since an
    // ASSERT would return with the thread still joinable and terminate the program.
    std::thread sender([&] {
        for (size_t i = 0; i < kCalls; ++i) {
            host.send_line(R"({"id":)" + std::to_string(i) +
                           R"(,"cmd":"rekordbox_status","args":{"pad":")" + pad + R"("}})");
        }
        all_sent = true;
    });
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The deadline only bounds a failing run; the loop normally ends as soon as the third call has
    // started.
    while (started() < kFit && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(started(), kFit);
    // Without the bound every call would be read and started by now.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(started(), kFit);
    EXPECT_FALSE(all_sent.load()) << "the host went on reading";
    // Releases the waiting scripts and lets later ones through at once. It must come before the
    // join, or the sender would stay blocked.
    test::write_file(bin / "go", "");
    sender.join();
    int code = -2;
    auto out = host.finish(&code);
    EXPECT_EQ(code, 0);
    ASSERT_EQ(out.size(), kCalls);
    // Answers may come in any order, so only the ids are compared: ten distinct ids in ten answers
    // mean that each call was answered exactly once.
    std::set<int> ids;
    for (const auto& m : out) {
        EXPECT_EQ(m["ok"], json({{"running", false}}));
        ids.insert(m["id"].get<int>());
    }
    EXPECT_EQ(ids.size(), kCalls);
    EXPECT_EQ(started(), kCalls);
}
