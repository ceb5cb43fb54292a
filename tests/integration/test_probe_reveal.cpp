/*
 * Exercises the Rekordbox process probe and the reveal command against small shell scripts in a
 * temporary folder that takes the place of PATH, so the tests decide what the external tools print
 * and how they exit. The probe is called directly or through TestApp's dispatcher, reveal through
 * the dispatcher alone. One test leaves PATH as it is and lets the real pgrep look for a renamed
 * copy of sleep.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include "commands/library/rekordbox_status.hpp"
#include "support/process.hpp"
#include "testing/test_app.hpp"

namespace test = tracklume::test;
namespace lib = tracklume::lib;
namespace support = tracklume::support;
namespace commands = tracklume::commands;
using nlohmann::json;
namespace fs = std::filesystem;

class FakeTools : public ::testing::Test {
  protected:
    test::TempDir bin;
    // Must stay declared after bin, since its initialiser reads bin's path and members are built
    // in declaration order.
    test::ScopedEnv path{"PATH", bin.path().string()};

    void tool(const std::string& name, const std::string& body) {
        test::write_file(bin / name, "#!/bin/sh\n" + body + "\n", true);
    }
};

TEST_F(FakeTools, ProbeNeedsStatusZeroAndOutput) {
    // The last script prints only if its first two arguments are -xi and rekordbox; otherwise the
    // test in brackets fails, the script exits 1 and the probe says false. That pins the arguments
    // as well as the result.
    struct Case {
        const char* body;
        bool running;
    } cases[] = {
        {"echo 4242", true},
        {"echo 4242; exit 1", false},
        {"exit 0", false},
        {"echo \"$@\" > /dev/null; [ \"$1 $2\" = '-xi rekordbox' ] && echo 1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        tool("pgrep", c.body);
        EXPECT_EQ(commands::is_rekordbox_running(), c.running);
    }
    fs::remove(bin / "pgrep");
    EXPECT_FALSE(commands::is_rekordbox_running());  // no pgrep at all
}

TEST(Probe, RealPgrepMatchesTheWholeNameIgnoringCase) {
    // Needs Debian's pgrep (procps); a copy of sleep named like the app stands in for it.
    ASSERT_TRUE(fs::exists("/usr/bin/pgrep"));
    test::TempDir dir;
    // The process name comes from the executable's file name, so a renamed copy of sleep is enough
    // for pgrep to see it.
    auto run_named = [&](const std::string& name) {
        fs::copy_file("/bin/sleep", dir / name);
        support::SpawnOptions o;
        o.program = (dir / name).string();
        o.args = {"30"};
        o.in = o.out = o.err = support::SpawnOptions::Stdio::Null;
        return support::Child::spawn(o);
    };
    {
        // The longer name contains rekordbox, so a substring match would report true here.
        auto longer = run_named("rekordbox-helper");
        EXPECT_FALSE(commands::is_rekordbox_running());
        longer.kill();
        longer.wait();
    }
    auto app = run_named("Rekordbox");
    EXPECT_TRUE(commands::is_rekordbox_running());
    app.kill();
    app.wait();
}

TEST_F(FakeTools, RevealOpensTheFolderOrTheFileItsFolderAndReportsFailures) {
    test::TestApp t;
    auto log = bin / "args.log";
    // Logs one argument per line, so a log of exactly one line shows that a path with a space
    // arrived as a single argument.
    tool("xdg-open", "printf '%s\\n' \"$@\" >> '" + log.string() + "'\n[ -e \"$1\" ] || exit 4");
    test::write_file(bin / "music/a b.mp3", "x");
    fs::create_directories(bin / "-odd");
    struct Case {
        std::string path;
        std::string opened;
        std::string error;  // empty: success
    } cases[] = {
        {(bin / "music").string(), (bin / "music").string(), ""},
        {(bin / "music/a b.mp3").string(), (bin / "music").string(), ""},
        {(bin / "missing.mp3").string(), (bin / "missing.mp3").string(), "open exited 4"},
        // Whatever the text, the opener gets an absolute local path.
        {"-odd", (bin / "-odd").string(), ""},
        {"music", (bin / "music").string(), ""},
        {"file://" + (bin / "music/a b.mp3").string(),
         (bin / ("file://" + (bin / "music/a b.mp3").string())).string(), "open exited 4"},
        {"https://example.com/a.mp3", (bin / "https://example.com/a.mp3").string(),
         "open exited 4"},
        {(bin / "music/a b.mp3").string() + std::string(1, '\0') + "x", "",
         "open failed: Invalid argument (os error 22)"},
        {"", "", "empty path"},
    };
    ::chdir(bin.path().c_str());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The script appends, so a log left from the previous case would spoil this one's
        // comparison.
        fs::remove(log);
        auto r = t.call("reveal_in_finder", {{"path", c.path}});
        EXPECT_EQ(r.ok, c.error.empty());
        if (!c.error.empty()) {
            EXPECT_EQ(r.error(), c.error);
        }
        EXPECT_EQ(test::read_file(log), c.opened.empty() ? "" : c.opened + "\n");
    }
    fs::remove(bin / "xdg-open");
    EXPECT_EQ(t.call("reveal_in_finder", {{"path", "/tmp"}}).error(),
              "open failed: No such file or directory (os error 2)");
    // The shell kills itself, so there is no exit code to report and the message carries -1.
    tool("xdg-open", "kill -9 $$");
    EXPECT_EQ(t.call("reveal_in_finder", {{"path", "/tmp"}}).error(), "open exited -1");
}

TEST_F(FakeTools, StatusCommandReportsTheProbe) {
    test::TestApp t;
    tool("pgrep", "echo 1");
    EXPECT_EQ(t.call("rekordbox_status").value, json({{"running", true}}));
    // Replaces the script under the same app; a cached first answer would fail the next check.
    tool("pgrep", "exit 1");
    EXPECT_EQ(t.call("rekordbox_status").value, json({{"running", false}}));
}
