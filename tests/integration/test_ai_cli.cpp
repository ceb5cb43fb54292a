// The command-line engines through generate_playlist: engine choice, the fake `claude` and
// `codex` tools (argument lists, input, working folder, PATH), answer reading, cancel,
// time-out; and the search path itself.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "ai/cli/cli_engine.hpp"
#include "ai/cli/provider.hpp"
#include "ai/cli/search_path.hpp"
#include "integration/ai_harness.hpp"
#include "support/folders.hpp"
#include "testing/headless.hpp"

namespace test = tracklume::test;
namespace ai = tracklume::ai_provider;
using nlohmann::json;

namespace {

// The ids are out of numeric order and end with one that is not in the seeded library. A test that
// uses this answer can thus tell that t3 stays before t1 and that "nope" is dropped.
const json kAnswer = {
    {"name", "From the tool"}, {"track_ids", {"t3", "t1", "nope"}}, {"reasoning", "r"}};

class AiCliTest : public test::AiTest {
  protected:
    AiCliTest() { seed_small_library(); }

    // Runs the real command and blocks until it answers, so a test that has to act during a
    // generation must call this from another thread.
    test::RawAnswer generate(const json& req = test::kSmallGenerateReq) {
        return call("generate_playlist", {{"req", req}});
    }
    // Index 0 is the first argument after the program name: the codex list starts with "exec".
    json argv(const std::string& tool) const { return json::parse(tool_seen(tool, ".argv")); }
    // One folder per effective user id. Both tools are expected to run with it as working folder,
    // and codex's schema and output files are expected inside it.
    std::filesystem::path scratch() const {
        return tracklume::support::temp_dir() / ("tracklume-ai-" + std::to_string(::geteuid()));
    }
    // Waits until the fake has started and read its input; its process id.
    pid_t wait_started(const std::string& tool) {
        // 500 rounds of 10 ms give the tool at least five seconds to appear before the test is
        // marked as failed.
        for (int i = 0; i < 500; ++i) {
            if (std::filesystem::exists(control_ / (tool + ".stdin")) &&
                std::filesystem::exists(control_ / (tool + ".pid"))) {
                // A file can be seen as soon as it is created, before its text is written. The
                // short pause lets the pid arrive, since std::stoi throws on empty text.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return std::stoi(tool_seen(tool, ".pid"));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << tool << " did not start";
        return -1;
    }
    // Signal 0 delivers nothing and just looks the process up. A zombie is still found, so true
    // means that the process has ended and has also been reaped. A failure other than ESRCH, such
    // as a lack of permission, means that the process exists.
    static bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }
};

TEST_F(AiCliTest, ClaudeRunIsExactAndItsAnswerIsStored) {
    install_tool("claude");
    set_provider("claude");
    // The plain first line stands for log output that must be skipped to reach the JSON document.
    // The three input counts differ from one another, so the sum expected below shows that each
    // was added.
    tool_file("claude", ".stdout",
              "starting up\n" +
                  json{{"structured_output", kAnswer},
                       {"usage",
                        {{"input_tokens", 10},
                         {"cache_read_input_tokens", 5},
                         {"cache_creation_input_tokens", 2},
                         {"output_tokens", 9}}}}
                      .dump() +
                  "\n");
    test::RawAnswer a = generate(test::kFullGenerateReq);
    ASSERT_TRUE(a.ok) << a.text;

    test::expect_document("claude_argv.json", tool_seen("claude", ".argv"));
    test::expect_document("cli_user.txt", tool_seen("claude", ".stdin"));
    // The schema is passed inline as an argument, so it is compared with the fixture as exact
    // text, not as parsed JSON.
    EXPECT_EQ(argv("claude")[14].get<std::string>(),
              test::read_file(test::ai_fixtures() / "expected/cli_schema.json"));
    EXPECT_EQ(tool_seen("claude", ".cwd"), scratch().string());
    // The tool must receive the same search path that was used to find it, so that programs it
    // starts itself are looked up in the same folders.
    EXPECT_EQ(tool_seen("claude", ".path"), ai::login_path());

    json r = a.value();
    EXPECT_EQ(r["engine"], "claude");
    EXPECT_EQ(r["name"], "From the tool");
    EXPECT_EQ(r["track_ids"], json({"t3", "t1"}));
    // The cached counts are folded into the input count, 10 + 5 + 2 = 17, and the two cache fields
    // are then reported as null.
    EXPECT_EQ(r["usage"], json({{"input_tokens", 17},
                                {"output_tokens", 9},
                                {"cache_creation_input_tokens", nullptr},
                                {"cache_read_input_tokens", nullptr}}));
    EXPECT_EQ(scalar("SELECT track_ids FROM ai_playlists"), R"(["t3","t1"])");
}

// Codex hands its answer over in a file named by -o, unlike claude, which prints it. The two
// rounds differ in the request's model field: with it the reasoning effort is "high", without it
// "low".
TEST_F(AiCliTest, CodexRunIsExactAndLeavesNoFilesBehind) {
    install_tool("codex");
    set_provider("codex");
    // The blanks and the line break around the document check that the answer file is read with
    // surrounding white space allowed.
    tool_file("codex", ".outfile", "  " + kAnswer.dump() + "\n");
    for (bool smart : {true, false}) {
        json req = test::kFullGenerateReq;
        if (!smart) {
            req.erase("model");
        }
        test::RawAnswer a = generate(req);
        ASSERT_TRUE(a.ok) << a.text;
        json args = argv("codex");
        ASSERT_EQ(args.size(), 14u);
        const std::string schema_path = args[10], out_path = args[12];
        // The path ends in a 36-character id and the five characters of ".json", so the id starts
        // 41 characters from the end. The same id must appear in both file names, which ties them
        // to one run.
        const std::string id = schema_path.substr(schema_path.size() - 41, 36);
        EXPECT_EQ(schema_path, (scratch() / ("schema-" + id + ".json")).string());
        EXPECT_EQ(out_path, (scratch() / ("out-" + id + ".json")).string());
        // The id changes from run to run. With the two paths replaced by fixed words, the rest of
        // the argument list can be compared whole, order included.
        args[10] = "<schema>";
        args[12] = "<out>";
        EXPECT_EQ(args, json({"exec", "--skip-git-repo-check", "--ephemeral", "--sandbox",
                              "read-only", "--color", "never", "-c",
                              smart ? "model_reasoning_effort=\"high\""
                                    : "model_reasoning_effort=\"low\"",
                              "--output-schema", "<schema>", "-o", "<out>", "-"}));
        // Both files must be gone once the command has answered. The schema is therefore checked
        // through the copy that the fake recorded while it ran.
        EXPECT_FALSE(std::filesystem::exists(schema_path));
        EXPECT_FALSE(std::filesystem::exists(out_path));
        test::expect_document("cli_schema.json", tool_seen("codex", ".schema"));
        EXPECT_EQ(tool_seen("codex", ".cwd"), scratch().string());
        json r = a.value();
        EXPECT_EQ(r["engine"], "codex");
        EXPECT_EQ(r["track_ids"], json({"t3", "t1"}));
        // This engine's token counts are expected as zeros, not as null.
        EXPECT_EQ(r["usage"]["input_tokens"], 0);
        EXPECT_EQ(r["usage"]["output_tokens"], 0);
    }
    test::expect_document("codex_stdin.txt", tool_seen("codex", ".stdin"));
}

// The flags claude and codex say which fakes are installed for the case, and key says whether an
// API key is available. An empty expected value means that no engine can be chosen.
struct ResolveCase {
    const char* preference;
    bool claude, codex, key;
    std::optional<ai::Provider> expected;
};

TEST_F(AiCliTest, EngineChoice) {
    using P = ai::Provider;
    // An explicit name is returned even if its tool is absent. "auto" tries claude, then codex,
    // then the API if there is a key. A name that is not known is treated like "auto", and the
    // match is case-sensitive: "Claude" with just codex installed gives Codex.
    const ResolveCase cases[] = {
        {"claude", false, false, false, P::Claude},  {"codex", false, false, false, P::Codex},
        {"api", true, true, false, P::Api},          {"auto", true, true, true, P::Claude},
        {"auto", false, true, true, P::Codex},       {"auto", false, false, true, P::Api},
        {"auto", false, false, false, std::nullopt}, {"Claude", false, true, false, P::Codex},
        {"gpt", false, false, true, P::Api},
    };
    for (const auto& c : cases) {
        // The tools folder keeps its contents between cases, so both fakes are taken out first and
        // the case then installs what it needs.
        remove_tool("claude");
        remove_tool("codex");
        if (c.claude) {
            install_tool("claude");
        }
        if (c.codex) {
            install_tool("codex");
        }
        EXPECT_EQ(ai::resolve(c.preference, c.key), c.expected)
            << c.preference << " " << c.claude << c.codex << c.key;
    }
}

// With an engine named in the settings there is no fallback to another one. The user gets a text
// about that engine, and no playlist row is written.
TEST_F(AiCliTest, AnExplicitEngineThatIsMissingSaysSo) {
    set_provider("claude");
    EXPECT_EQ(generate().error(),
              "Claude Code isn't installed. Install it from Anthropic's website, or pick another "
              "AI engine in Settings.");
    set_provider("codex");
    EXPECT_EQ(generate().error(),
              "Codex isn't installed. Install it (npm i -g @openai/codex), or pick another AI "
              "engine in Settings.");
    // A file that is there but cannot be run.
    test::write_file(test::tools_dir() / "claude", "#!/bin/sh\n");
    set_provider("claude");
    EXPECT_EQ(generate().error(), "could not start AI CLI: Permission denied (os error 13)");
    EXPECT_EQ(scalar("SELECT count(*) FROM ai_playlists"), "i:0");
}

// The exit field is the status the fake ends with. It is separate from ok, since a run with a
// failure status can still deliver a usable playlist.
struct ClaudeCase {
    const char* what;
    std::string out, err;
    int exit;
    std::string expected;  // the stored name, or the error text
    bool ok;
};

TEST_F(AiCliTest, ClaudeAnswers) {
    install_tool("claude");
    set_provider("claude");
    const std::string doc = json{{"structured_output", {{"name", "S"}}}}.dump();
    // After trimming, the error output is 2 + 990 + 3 = 995 bytes long. The message keeps the last
    // 600, which are 597 letters e and "END", so the two-byte character at the front is cut away.
    std::string long_err(990, 'e');
    long_err = "\xC3\xA9" + long_err + "END  \n\t";
    // The document may stand before or after other lines, and a line that parses as JSON but is no
    // object does not count. An empty structured_output falls back to JSON text in result. The
    // exit status does not spoil a document that was found.
    const ClaudeCase cases[] = {
        {"log lines, then the document", "log 1\nlog 2\r\n" + doc + "\r\n", "", 0, "S", true},
        {"document, then a line that is not JSON", doc + "\nbye\n", "", 0, "S", true},
        {"a JSON line that is no object is skipped", doc + "\n[1]\n\"x\"\n", "", 0, "S", true},
        {"failure status with a usable document", doc, "", 1, "S", true},
        {"result holding JSON text",
         json{{"structured_output", nullptr}, {"result", R"({"name":"R"})"}}.dump(), "", 0, "R",
         true},
        {"is_error with a result", R"({"is_error":true,"result":"rate limited"})", "", 0,
         "Claude Code: rate limited", false},
        {"is_error without a result", R"({"is_error":true})", "", 0, "Claude Code: unknown error",
         false},
        {"no playlist", R"({"result":"Sure! Here it is"})", "", 0,
         "Claude Code didn't return a playlist", false},
        {"nothing printed, empty error output", "", "", 1,
         "Claude Code returned no result. Is it signed in? Run `claude` once in Terminal. ", false},
        {"nothing printed, long error output", "not json\n", long_err, 1,
         "Claude Code returned no result. Is it signed in? Run `claude` once in Terminal. " +
             std::string(597, 'e') + "END",
         false},
    };
    for (const auto& c : cases) {
        // The three files are rewritten for each case, so no output or status is carried over from
        // the case before.
        tool_file("claude", ".stdout", c.out);
        tool_file("claude", ".stderr", c.err);
        tool_file("claude", ".exit", std::to_string(c.exit));
        test::RawAnswer a = generate();
        EXPECT_EQ(a.ok, c.ok) << c.what << ": " << a.text;
        // One column serves both outcomes: the playlist name after a success, the error text after
        // a failure.
        EXPECT_EQ(a.ok ? a.value()["name"].get<std::string>() : a.error(), c.expected) << c.what;
    }
    // Five of the cases succeed and each adds one row. The failed ones must add none.
    EXPECT_EQ(scalar("SELECT count(*) FROM ai_playlists"), "i:5");
}

TEST_F(AiCliTest, CodexAnswers) {
    install_tool("codex");
    set_provider("codex");
    // A missing answer file and a blank one are the same failure, reported with the tool's trimmed
    // error output. Text that is there but does not parse gets a message of its own.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt,
         "Codex returned no result. Is it signed in? Run `codex` once in Terminal. "
         "not signed in"},
        {" \n ",
         "Codex returned no result. Is it signed in? Run `codex` once in Terminal. "
         "not signed in"},
        {"{oops", "Codex returned invalid JSON: "},
    };
    tool_file("codex", ".stderr", "\n  not signed in \n");
    for (const auto& [outfile, expected] : cases) {
        // Removing a file that does not exist is no error here, so this also works in the first
        // case. It makes sure that "no file" really means none.
        std::filesystem::remove(control_ / "codex.outfile");
        if (outfile) {
            tool_file("codex", ".outfile", *outfile);
        }
        test::RawAnswer a = generate();
        // Just the beginning is compared, because the JSON parser's own description follows the
        // fixed text.
        EXPECT_EQ(a.error().substr(0, expected.size()), expected) << a.error();
        json args = argv("codex");
        // The temporary files must be deleted on the failing paths too, not just after a good
        // answer.
        EXPECT_FALSE(std::filesystem::exists(args[10].get<std::string>()));
        EXPECT_FALSE(std::filesystem::exists(args[12].get<std::string>()));
    }
    EXPECT_EQ(scalar("SELECT count(*) FROM ai_playlists"), "i:0");
}

// A cancel has to end two processes: the tool itself and the worker it started. Killing the tool
// alone would leave the worker running.
TEST_F(AiCliTest, CancelEndsTheWaitingToolAndWhatItStarted) {
    for (const char* tool : {"claude", "codex"}) {
        install_tool(tool);
        set_provider(tool);
        tool_file(tool, ".sleep", "60");
        tool_file(tool, ".spawn", "");
        // The generation blocks its thread until it is cancelled, so it runs on a second one while
        // this thread sends the cancel.
        auto fut = std::async(std::launch::async, [&] { return generate(); });
        // Waiting for the tool makes sure that the cancel meets a running process, not a
        // generation that has yet to start one.
        pid_t pid = wait_started(tool);
        pid_t worker = std::stoi(tool_seen(tool, ".child"));
        EXPECT_TRUE(call("cancel_ai").ok);
        EXPECT_EQ(fut.get().error(), "AI generation cancelled") << tool;
        // Checked without a wait: by the time the command answers, the tool must be killed and
        // reaped. The worker is the tool's child, not this process's, so it is given a little time
        // to disappear.
        EXPECT_TRUE(gone(pid)) << tool << " still runs";
        EXPECT_TRUE(test::ends_within_two_seconds(worker)) << "what " << tool << " started runs";
    }
    EXPECT_EQ(scalar("SELECT count(*) FROM ai_playlists"), "i:0");
}

TEST_F(AiCliTest, ToolThatNeverAnswersTimesOut) {
    auto& limits = ai::cli_limits();
    const auto old = limits.run_timeout;
    // The limits are one object shared by the whole process. The old value is put back right after
    // the run, before the checks, so later tests see the normal limit.
    limits.run_timeout = std::chrono::milliseconds(500);
    install_tool("claude");
    set_provider("claude");
    tool_file("claude", ".sleep", "60");
    tool_file("claude", ".spawn", "");
    test::RawAnswer a = generate();
    limits.run_timeout = old;
    // The text is fixed: it speaks of ten minutes although the limit in force here is 500 ms.
    EXPECT_EQ(a.error(), "AI CLI timed out after 10 minutes");
    EXPECT_TRUE(gone(std::stoi(tool_seen("claude", ".pid"))));
    EXPECT_TRUE(test::ends_within_two_seconds(std::stoi(tool_seen("claude", ".child"))));
}

TEST_F(AiCliTest, AToolThatHasAnsweredLeavesNothingRunning) {
    // A worker left holding the tool's outputs would keep the run waiting up to its limit.
    auto& limits = ai::cli_limits();
    const auto old = limits.run_timeout;
    // Long enough for a normal run to finish, but short enough that a run held up by the worker
    // ends in a time-out and fails the a.ok check below.
    limits.run_timeout = std::chrono::seconds(20);
    for (const char* tool : {"claude", "codex"}) {
        install_tool(tool);
        set_provider(tool);
        for (const char* spawn : {"", "keep-outputs"}) {
            tool_file(tool, ".spawn", spawn);
            // Making one side a std::string compares the characters. Two plain const char pointers
            // would be compared by address.
            const bool claude = tool == std::string("claude");
            // Claude prints the playlist wrapped in structured_output, while codex writes the bare
            // playlist to its answer file.
            tool_file(tool, claude ? ".stdout" : ".outfile",
                      claude ? json{{"structured_output", kAnswer}}.dump() : kAnswer.dump());
            test::RawAnswer a = generate();
            EXPECT_TRUE(a.ok) << tool << " " << spawn << ": " << a.text;
            EXPECT_TRUE(test::ends_within_two_seconds(std::stoi(tool_seen(tool, ".child"))))
                << "what " << tool << " started runs (" << spawn << ")";
        }
    }
    limits.run_timeout = old;
}

TEST(AiSearchPath, FixedFoldersThenLoginThenProcessWithoutRepeats) {
    const std::filesystem::path home = "/home/dj";
    const std::string fixed =
        "/home/dj/.local/bin:/home/dj/.claude/local:/home/dj/.npm-global/bin:/home/dj/.bun/bin:"
        "/opt/homebrew/bin:/usr/local/bin";
    // Empty entries are dropped and the first place of a folder counts. In the second case the
    // login path adds just /usr/bin, as /opt/homebrew/bin is already among the fixed folders. The
    // process path then adds just /bin.
    const std::tuple<std::optional<std::string>, std::optional<std::string>, std::string> cases[] =
        {
            {std::nullopt, std::nullopt, fixed},
            {"/usr/bin::/opt/homebrew/bin", "/bin:/usr/bin", fixed + ":/usr/bin:/bin"},
            {std::nullopt, "/x::/x:/home/dj/.bun/bin:/y", fixed + ":/x:/y"},
            {"/a:/b:", std::nullopt, fixed + ":/a:/b"},
        };
    for (const auto& [login, process, expected] : cases) {
        EXPECT_EQ(ai::build_search_path(home, login, process), expected);
    }
}

TEST(AiSearchPath, LoginShellProbe) {
    const auto shells = test::ai_fixtures() / "shells";
    const auto limit = std::chrono::milliseconds(3000);
    // The probe returns the shell's text as it is, with the empty entry still inside. Dropping
    // such entries is left to build_search_path.
    EXPECT_EQ(ai::probe_login_path((shells / "prints_path").string(), limit),
              "/usr/bin::/opt/homebrew/bin:/fake/login/bin");
    EXPECT_EQ(ai::probe_login_path((shells / "fails").string(), limit), std::nullopt);
    EXPECT_EQ(ai::probe_login_path((shells / "blank").string(), limit), std::nullopt);
    EXPECT_EQ(ai::probe_login_path("/nonexistent/shell", limit), std::nullopt);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ai::probe_login_path((shells / "hangs").string(), std::chrono::milliseconds(300)),
              std::nullopt);
    // The probe may take 300 ms, while the check allows 20 seconds. It is meant to catch a probe
    // that hangs, not to measure time, so a slow machine does not fail it.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    // A shell given up takes along what its profile started.
    test::TempDir dir;
    // Tells the fixture shell where to write the pid of the process it starts, which is read back
    // below.
    test::ScopedEnv child_file("FAKE_SHELL_CHILD", (dir / "child").string());
    EXPECT_EQ(ai::probe_login_path((shells / "hangs_with_child").string(),
                                   std::chrono::milliseconds(300)),
              std::nullopt);
    EXPECT_TRUE(test::ends_within_two_seconds(std::stoi(test::read_file(dir / "child"))));
}

TEST(AiSearchPath, ThisProcessUsesItsFixedShellAndPath) {
    // The test environment's login shell fails, so the search path is the fixed folders and
    // this process's PATH, which begins with the tools folder.
    const std::string& p = ai::login_path();
    const std::string home = tracklume::support::home_dir()->string();
    EXPECT_EQ(p.rfind(home + "/.local/bin:", 0), 0u) << p;
    // The tools folder follows the last fixed folder directly, which shows that the failed login
    // shell added nothing between them.
    EXPECT_NE(p.find(":/usr/local/bin:" + test::tools_dir().string() + ":"), std::string::npos)
        << p;
    // Equal addresses show that both calls return the same string object and that no new one is
    // made for the second call.
    EXPECT_EQ(&p, &ai::login_path());
}

TEST(AiTail, LastSixHundredBytesAtACharacterBoundary) {
    EXPECT_EQ(ai::tail(""), "");
    EXPECT_EQ(ai::tail("  short \n"), "short");
    // Trimmed, this is 599 + 2 + 599 = 1200 bytes. The last 600 would start at the second byte of
    // the two-byte character. That half is dropped, which leaves the 599 letters b.
    std::string text = std::string(599, 'a') + "\xC3\xA9" + std::string(599, 'b') + "   \n";
    EXPECT_EQ(ai::tail(text), std::string(599, 'b') + "");
    std::string multi = "x" + std::string(300, 'a');
    for (int i = 0; i < 150; ++i) {
        multi += "\xE2\x82\xAC";  // 3 bytes each
    }
    // The text has 1 + 300 + 450 = 751 bytes, so the cut falls at byte 151, among the one-byte
    // letters. The bounds allow for up to two bytes lost to a split three-byte character.
    std::string t = ai::tail(multi);
    EXPECT_LE(t.size(), 600u);
    EXPECT_GE(t.size(), 598u);
    EXPECT_EQ(t.substr(t.size() - 3), "\xE2\x82\xAC");
    // A byte that is not valid UTF-8 becomes the replacement character U+FFFD, which takes three
    // bytes.
    EXPECT_EQ(ai::tail("bad \xFF bytes"), "bad \xEF\xBF\xBD bytes");
}

}  // namespace

namespace {

// The real headless host: a generation waiting for `claude` is cancelled by a second call
// served while the first one waits, then a generation runs to its end and is listed.
TEST(AiHeadless, CancelAndGenerateThroughTheHost) {
    test::TempDir root, data, control;
    const std::filesystem::path db_dir = data / "com.brightharborlab.tracklume";
    {
        // The block drops the lock and the database handle before the host is started on the same
        // data folder.
        auto db = tracklume::db::DbState::open(db_dir);
        auto g = db->lock();
        g.conn().exec(
            "INSERT INTO tracks (id, title, length_sec) VALUES ('h1', 'Host One', 300);"
            "INSERT INTO meta(key, value) VALUES ('ai_provider', 'claude')");
    }
    // The link goes into the tools folder that other tests share, so it is removed at the end.
    // Left behind, it would make claude look installed to them.
    std::filesystem::create_symlink(test::ai_fixtures() / "bin/claude",
                                    test::tools_dir() / "claude");
    test::write_file(control / "claude.sleep", "60");
    test::write_file(control / "claude.spawn", "");
    test::HeadlessHost host({{"TRACKLUME_PROJECT_ROOT", root.path().string()},
                             {"XDG_DATA_HOME", data.path().string()},
                             {"FAKE_AI_DIR", control.path().string()}});
    // Sent without waiting for the reply. The text id "gen" keeps it apart from the numbered ids
    // that host.call gives its own requests.
    host.send({{"id", "gen"},
               {"cmd", "generate_playlist"},
               {"args", {{"req", test::kSmallGenerateReq}}}});
    // The input file shows that the tool is running, so the cancel below does not arrive too
    // early.
    for (int i = 0; i < 500 && !std::filesystem::exists(control / "claude.stdin"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    json cancel = host.call("cancel_ai");
    EXPECT_EQ(cancel, json({{"id", 1}, {"ok", nullptr}}));
    // The two replies may come in either order. If the generation's reply came first, host.call
    // has put it aside in stray. Otherwise it is the next line to read.
    json first = host.stray.empty() ? host.next() : host.stray.front();
    EXPECT_EQ(first, json({{"id", "gen"}, {"err", "AI generation cancelled"}}));
    // Nothing the tool started outlives the cancel.
    EXPECT_TRUE(test::ends_within_two_seconds(std::stoi(test::read_file(control / "claude.pid"))));
    EXPECT_TRUE(
        test::ends_within_two_seconds(std::stoi(test::read_file(control / "claude.child"))));
    std::filesystem::remove(control / "claude.spawn");

    // Without the sleep and spawn files the fake answers at once, so the same host can show that
    // it still works after a cancel.
    std::filesystem::remove(control / "claude.sleep");
    test::write_file(
        control / "claude.stdout",
        R"({"structured_output":{"name":"Hosted","track_ids":["h1"],"reasoning":"ok"}})");
    json made = host.call("generate_playlist", {{"req", test::kSmallGenerateReq}});
    ASSERT_TRUE(made.contains("ok")) << made.dump();
    EXPECT_EQ(made["ok"]["engine"], "claude");
    json listed = host.call("list_playlists");
    ASSERT_EQ(listed["ok"]["playlists"].size(), 1u);
    EXPECT_EQ(listed["ok"]["playlists"][0]["name"], "Hosted");
    // Starts at a value that differs from success, so the check fails if no exit status is filled
    // in.
    int code = -1;
    host.finish(&code);
    EXPECT_EQ(code, 0);
    std::filesystem::remove(test::tools_dir() / "claude");
}

}  // namespace
