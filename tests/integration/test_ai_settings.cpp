// The AI settings commands and the Terminal chat through the real setup step and
// dispatcher: the in-memory key store, fake claude/codex tools and a fake terminal on
// PATH that runs the command line it is given.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "ai/messages_api/stored_key.hpp"
#include "commands/ai/chat_launch.hpp"
#include "platform/key_store.hpp"
#include "testing/test_app.hpp"

namespace anthropic = tracklume::anthropic;
namespace commands = tracklume::commands;
namespace db = tracklume::db;
namespace platform = tracklume::platform;
namespace test = tracklume::test;
using nlohmann::json;
using test::TestApp;
using tracklume::AppError;
namespace fs = std::filesystem;

namespace {

// Every operation throws, so a command meets the refusal at whichever one it tries first.
class RefusingKeyStore : public platform::KeyStore {
  public:
    std::optional<std::string> read() override { throw AppError::other("keyring is locked"); }
    void write(std::string_view) override { throw AppError::other("keyring is locked"); }
    void remove() override { throw AppError::other("keyring is locked"); }
};

// Waits for a file that a process we do not own writes; generous, since it only ends a
// test that would fail anyway.
std::string await_file(const fs::path& p) {
    // At most 600 waits of 100 ms, about a minute, and it ends early once the file exists. The
    // read comes after the loop either way.
    for (int i = 0; i < 600 && !fs::exists(p); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return test::read_file(p);
}

// Each NUL ends one piece, so "a\0\0b\0" gives "a", "" and "b": empty arguments are kept, and text
// after the last NUL is dropped. Arguments may hold spaces and line feeds but no NUL, which makes
// this the one separator that is not ambiguous.
std::vector<std::string> split_nul(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\0') {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

// One search path for the whole binary (the tools' search path is computed once): a
// folder of fake tools, which each test fills as it needs, before the system folders.
class AiSettings : public ::testing::Test {
  protected:
    // Runs before the first test, so PATH already names the folder when the tools' search path is
    // computed. Later tests change what lies in the folder, never which folder it is.
    static void SetUpTestSuite() {
        bin_ = new test::TempDir();
        ::setenv("PATH", (bin_->path().native() + ":/usr/bin:/bin").c_str(), 1);
        ::setenv("SHELL", "/bin/false", 1);
    }
    static void TearDownTestSuite() {
        delete bin_;
        bin_ = nullptr;
    }

    // Also called by hand at the top of the table-driven loops, so it must give a clean start from
    // any state: no tools, no logs, an empty key store and HOME back at home_. What lies in home_
    // itself is kept.
    void SetUp() override {
        for (const fs::path& dir : {bin_->path(), logs_.path()}) {
            for (const auto& e : fs::directory_iterator(dir)) {
                fs::remove(e.path());
            }
        }
        ::unsetenv("ANTHROPIC_API_KEY");
        ::unsetenv("FAKE_TERMINAL_EXIT");
        // The test keeps its own handle on the store it registers, so it can read what a command
        // saved without asking the app.
        store_ = std::make_shared<platform::MemoryKeyStore>();
        platform::set_api_key_store(store_);
        ::setenv("HOME", home_.path().c_str(), 1);
        ::setenv("FAKE_TERMINAL_LOG", (logs_ / "terminal").c_str(), 1);
        ::setenv("FAKE_CLI_LOG", (logs_ / "cli").c_str(), 1);
    }
    void TearDown() override { platform::set_api_key_store(nullptr); }

    void install(const std::string& fixture, const std::string& as) {
        // copy_file fails if the target exists, so a name can be installed once between two SetUp
        // calls.
        fs::copy_file(fs::path(TRACKLUME_FIXTURES_DIR) / "chat" / fixture, bin_->path() / as);
    }
    void install_tools(bool claude, bool codex) {
        if (claude) {
            install("claude", "claude");
        }
        if (codex) {
            // The same fixture under another name; the `tool` member of its log tells which one
            // was started.
            install("claude", "codex");
        }
        // The terminal comes with every combination, even with neither tool, so a refusal in those
        // cases is about the engine and not the terminal.
        install("x-terminal-emulator", "x-terminal-emulator");
    }
    // A folder named `name` in the test's home folder, made and set as HOME.
    fs::path use_home(const std::string& name) {
        fs::path home = home_.path() / name;
        fs::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        return home;
    }
    static std::optional<std::string> legacy(TestApp& t) {
        auto g = t.app().db->lock();
        return db::get_meta(g.conn(), anthropic::kLegacyKeyMeta);
    }
    static std::string client_key(TestApp& t) {
        std::lock_guard lock(t.app().anth->mu);
        return t.app().anth->client.api_key().value_or("<none>");
    }
    // A failed call is recorded but does not stop the test; the caller still gets the value.
    json settings(TestApp& t) {
        auto r = t.call("get_settings");
        EXPECT_TRUE(r.ok) << r.value;
        return r.value;
    }

    static inline test::TempDir* bin_ = nullptr;
    test::TempDir home_;
    test::TempDir logs_;
    std::shared_ptr<platform::MemoryKeyStore> store_;
};

TEST_F(AiSettings, NothingStoredNothingInstalled) {
    TestApp t;
    // The answer's text, members in their declared order.
    std::promise<std::string> answer;
    // Goes to dispatch directly because the text itself is compared: a parsed nlohmann::json
    // object sorts its members and would hide their order.
    tracklume::lib::dispatch(t.app(), "get_settings",
                             tracklume::lib::Payload::from_json(json::object()),
                             [&answer](tracklume::lib::Answer a) { answer.set_value(a.json); });
    // Waits until the callback has delivered the answer. The null paths also need /usr/bin and
    // /bin to be free of both tools, since those folders are on the search path.
    EXPECT_EQ(answer.get_future().get(),
              R"({"has_anthropic_key":false,"anthropic_key_source":"none","ai_provider":"auto",)"
              R"("ai_provider_effective":null,"claude_cli_path":null,"codex_cli_path":null})");
}

TEST_F(AiSettings, ProviderPreference) {
    TestApp t;
    // Names are matched with their case. After this and the two malformed requests the preference
    // is still "auto", so a refused request saves nothing.
    auto bad = t.call("set_ai_provider", {{"req", {{"provider", "Claude"}}}});
    EXPECT_EQ(bad.error(), "unknown AI engine: Claude");
    EXPECT_FALSE(t.call("set_ai_provider", {{"req", json::object()}}).ok);
    EXPECT_FALSE(t.call("set_ai_provider", {{"req", {{"provider", 1}}}}).ok);
    EXPECT_EQ(settings(t)["ai_provider"], "auto");

    // `effective` is json so that a row can expect null, when no engine is usable. An empty `key`
    // clears the saved one.
    struct Case {
        const char* stored;
        bool claude, codex;
        const char* key;
        json effective;
    };
    // A named engine is reported as effective even when its tool is missing, as in the first row.
    // With "auto" the rows show claude when both tools are there, codex when it is alone, the API
    // when there is only a key, and null when there is nothing.
    const Case cases[] = {
        {"claude", false, false, "", "claude"}, {"codex", true, false, "", "codex"},
        {"api", true, true, "", "api"},         {"auto", true, true, "", "claude"},
        {"auto", false, true, "", "codex"},     {"auto", false, false, "sk-1", "api"},
        {"auto", false, false, "", nullptr},
    };
    for (const Case& c : cases) {
        // Removes the last round's tools and swaps the key store, but the app `t` lives through
        // all rounds. That is why preference and key are both written each time: without the empty
        // key in the last row, sk-1 from the row before could still count.
        SetUp();
        install_tools(c.claude, c.codex);
        ASSERT_TRUE(t.call("set_ai_provider", {{"req", {{"provider", c.stored}}}}).ok);
        ASSERT_TRUE(t.call("set_anthropic_key", {{"req", {{"apiKey", c.key}}}}).ok);
        json s = settings(t);
        EXPECT_EQ(s["ai_provider"], c.stored);
        EXPECT_EQ(s["ai_provider_effective"], c.effective) << c.stored << c.claude << c.codex;
        // The paths report what is installed, whatever engine is chosen: the "api" row has both.
        EXPECT_EQ(s["claude_cli_path"],
                  c.claude ? json((bin_->path() / "claude").native()) : json(nullptr));
        EXPECT_EQ(s["codex_cli_path"],
                  c.codex ? json((bin_->path() / "codex").native()) : json(nullptr));
    }
}

TEST_F(AiSettings, SavingAndClearingTheKey) {
    // A legacy value, as an earlier version left it: get_settings moves it into the key store.
    TestApp t;
    {
        // The block ends the lock on the database before the next command, which needs the
        // database too.
        auto g = t.app().db->lock();
        db::set_meta(g.conn(), anthropic::kLegacyKeyMeta, "sk-legacy");
    }
    // This one call has three effects, checked below: the key reaches the client, it is written to
    // the key store, and the legacy row is gone.
    json s = settings(t);
    EXPECT_EQ(s["has_anthropic_key"], true);
    EXPECT_EQ(s["anthropic_key_source"], "stored");
    EXPECT_EQ(client_key(t), "sk-legacy");
    EXPECT_EQ(store_->read(), "sk-legacy");
    EXPECT_EQ(legacy(t), std::nullopt);

    ASSERT_TRUE(t.call("set_anthropic_key", {{"req", {{"apiKey", " sk-new "}}}}).ok);
    EXPECT_EQ(store_->read(), " sk-new ");  // taken as given; the page trims
    EXPECT_EQ(client_key(t), " sk-new ");
    s = settings(t);
    EXPECT_EQ(s["anthropic_key_source"], "stored");

    // An empty key means removal: the store then holds no value at all, not an empty string.
    ASSERT_TRUE(t.call("set_anthropic_key", {{"req", {{"apiKey", ""}}}}).ok);
    EXPECT_EQ(store_->read(), std::nullopt);
    s = settings(t);
    EXPECT_EQ(s["has_anthropic_key"], false);
    EXPECT_EQ(s["anthropic_key_source"], "none");
    // A restart brings nothing back.
    TestApp again;
    // The second app uses the same registered key store, so a key left there would show up here.
    EXPECT_EQ(settings(again)["anthropic_key_source"], "none");
    EXPECT_EQ(client_key(again), "<none>");
}

TEST_F(AiSettings, LegacyValueIsRefilledIntoAnEmptyClient) {
    TestApp t;
    {
        auto g = t.app().db->lock();
        // The row is written after the app was built, so its start cannot have loaded the key; the
        // client stays empty until get_settings fills it.
        db::set_meta(g.conn(), anthropic::kLegacyKeyMeta, "sk-old");
    }
    EXPECT_EQ(client_key(t), "<none>");
    EXPECT_EQ(settings(t)["has_anthropic_key"], true);
    EXPECT_EQ(client_key(t), "sk-old");
}

TEST_F(AiSettings, EnvironmentKeyStaysTheReportedSource) {
    // Set to an empty value, which still counts as the source though it gives no key. Source and
    // presence are thus separate answers: "env" with false at first, then "env" with true once a
    // key is saved.
    test::ScopedEnv env("ANTHROPIC_API_KEY", "");
    TestApp t;
    json s = settings(t);
    EXPECT_EQ(s["anthropic_key_source"], "env");
    EXPECT_EQ(s["has_anthropic_key"], false);
    ASSERT_TRUE(t.call("set_anthropic_key", {{"req", {{"apiKey", "sk-saved"}}}}).ok);
    s = settings(t);
    EXPECT_EQ(s["anthropic_key_source"], "env");
    EXPECT_EQ(s["has_anthropic_key"], true);
    EXPECT_EQ(client_key(t), "sk-saved");
}

TEST_F(AiSettings, RefusedKeyStoreChangesNothing) {
    TestApp t;
    {
        auto g = t.app().db->lock();
        db::set_meta(g.conn(), anthropic::kLegacyKeyMeta, "sk-legacy");
    }
    // Replaces the memory store for the rest of this test; the next SetUp registers a new one.
    platform::set_api_key_store(std::make_shared<RefusingKeyStore>());
    auto r = t.call("set_anthropic_key", {{"req", {{"apiKey", "sk-new"}}}});
    EXPECT_EQ(r.error(), "keyring is locked");
    EXPECT_EQ(legacy(t), "sk-legacy");
    // The new key must not reach the client when it could not be stored, or it would work until
    // the next start and then vanish.
    EXPECT_EQ(client_key(t), "<none>");
    // Reading still works from the legacy row, which stays where it is.
    EXPECT_EQ(settings(t)["anthropic_key_source"], "stored");
    // The row is the only lasting copy as long as the key store refuses, so it may be deleted only
    // after a successful write.
    EXPECT_EQ(legacy(t), "sk-legacy");
}

// ----- open_ai_chat

fs::path exports_of(const fs::path& home) {
    return home / "Documents" / "tracklume-exports";
}

// What open_ai_chat hands the chat tool when `t` runs with `home` as its home folder.
commands::chat::McpLaunch launch_of(TestApp& t, const fs::path& home) {
    // Built from the test's own knowledge of the paths and then fed to the same text functions the
    // command uses. Comparing the texts therefore checks the paths; whether the quoting holds is
    // checked by what the fake tools log.
    commands::chat::McpLaunch launch;
    launch.interpreter = t.root().path() / "python/.venv/bin/python";
    launch.server_script = t.root().path() / "python/mcp_server.py";
    launch.database = *db::db_path();
    launch.export_folder = exports_of(home);
    launch.writer_script = t.root().path() / "python/playlist_xml_writer.py";
    return launch;
}

TEST_F(AiSettings, ChatEngineChoiceAndRefusals) {
    // A null `provider` leaves the member out of the request, so that the stored preference
    // decides.
    struct Case {
        bool claude, codex;
        const char* stored;
        json provider;
        const char* error;  // empty: a chat opens with the tool named by `opens`
        const char* opens;
    };
    // A tool named in the request or stored is never replaced by the other one: with only claude
    // installed, asking for codex is refused. "api" differs by where it comes from: stored, it
    // falls back to an installed tool, but requested, it is refused even with both installed. The
    // unknown name "Claude" opens the chat as if no engine had been named.
    const Case cases[] = {
        {true, false, "auto", "codex", "Codex isn't installed.", ""},
        {true, false, "auto", nullptr, "", "claude"},
        {false, false, "codex", nullptr, "Codex isn't installed.", ""},
        {true, true, "codex", nullptr, "", "codex"},
        {false, true, "api", nullptr, "", "codex"},
        {false, false, "auto", nullptr, "Install Claude Code or Codex to chat with your library.",
         ""},
        {true, true, "auto", "api",
         "Terminal chat needs Claude Code or Codex installed \u2014 the API-key engine can't open "
         "a chat.",
         ""},
        {false, true, "auto", "claude", "Claude Code isn't installed.", ""},
        {true, false, "auto", "Claude", "", "claude"},
    };
    TestApp t;
    for (const Case& c : cases) {
        // Empties the log folder too, so a terminal log found below belongs to this round.
        SetUp();
        install_tools(c.claude, c.codex);
        ASSERT_TRUE(t.call("set_ai_provider", {{"req", {{"provider", c.stored}}}}).ok);
        json req = json::object();
        if (!c.provider.is_null()) {
            req["provider"] = c.provider;
        }
        auto r = t.call("open_ai_chat", {{"req", req}});
        if (*c.error != '\0') {
            EXPECT_EQ(r.error(), c.error) << c.provider << " " << c.stored;
            EXPECT_FALSE(fs::exists(logs_ / "terminal"));
        } else {
            ASSERT_TRUE(r.ok) << r.value;
            // The command returns without waiting for the chat to end, so the log of the tool has
            // to be awaited.
            json log = json::parse(await_file(logs_ / "cli"));
            EXPECT_EQ(log["tool"], c.opens);
            fs::remove(logs_ / "cli");
        }
        // The export folder exists after every launch past the engine choice.
        if (std::string(c.error).rfind("Install", 0) != 0) {
            EXPECT_TRUE(fs::is_directory(exports_of(home_.path()))) << c.error;
        }
    }
}

TEST_F(AiSettings, ClaudeChatRunsTheQuotedCommandAndItsServer) {
    // A home folder whose name no shell may parse: quotes, $(), backticks, a line feed.
    const fs::path home = use_home("O'Brien $(touch pwned) `touch pwned2` \"q\"\n\xc3\xa9");
    // With claude alone installed, the null provider in the request below must lead to it; an
    // explicit null counts the same as a missing member.
    install_tools(true, false);
    TestApp t;
    // The real server script goes to the place launch_of names, with its library beside it, since
    // the tool list is checked further down.
    t.root().write_script("mcp_server.py", test::read_file(fs::path(TRACKLUME_SOURCE_DIR) /
                                                           "python" / "mcp_server.py"));
    t.root().write_script("mcp_library.py", test::read_file(fs::path(TRACKLUME_SOURCE_DIR) /
                                                            "python" / "mcp_library.py"));

    auto r = t.call("open_ai_chat", {{"req", {{"provider", nullptr}}}});
    ASSERT_TRUE(r.ok) << r.value;
    const std::string line = r.value.get<std::string>();

    const commands::chat::McpLaunch launch = launch_of(t, home);
    fs::path mcp_json = t.data_dir() / "mcp.json";
    EXPECT_EQ(line, commands::chat::claude_command_line(launch, bin_->path() / "claude", mcp_json));
    EXPECT_EQ(test::read_file(mcp_json), commands::chat::mcp_json_text(launch));

    // The terminal got `sh -c LINE` with the line as one argument ...
    std::vector<std::string> want = {"-e", "sh", "-c", line};
    // Equality of the whole list shows that the line stayed one argument, in spite of its quotes
    // and the line feed.
    EXPECT_EQ(split_nul(await_file(logs_ / "terminal")), want);
    // ... and the shell ran exactly the tool, in the export folder, with these arguments.
    json log = json::parse(await_file(logs_ / "cli"));
    EXPECT_EQ(log["cwd"], exports_of(home).native());
    // Had the shell split or expanded anything in the path, the list would have other members or a
    // different length.
    EXPECT_EQ(log["argv"],
              json({"--mcp-config", mcp_json.native(), "--allowedTools", "mcp__tracklume__*",
                    "--append-system-prompt", std::string(commands::chat::kChatSystemPrompt),
                    std::string(commands::chat::kFirstMessage)}));
    EXPECT_EQ(log["tools"],
              json({"search_tracks", "library_overview", "compatible_tracks", "save_playlist"}));
    EXPECT_EQ(log["server"]["env"]["TRACKLUME_EXPORTS"], exports_of(home).native());
    // An expanded $() or backtick would have run touch in the working directory of some shell on
    // the way, so the home, the export folder and the test's own directory are all searched.
    for (const fs::path& dir : {home, exports_of(home), fs::current_path()}) {
        EXPECT_FALSE(fs::exists(dir / "pwned")) << dir;
        EXPECT_FALSE(fs::exists(dir / "pwned2")) << dir;
    }
}

TEST_F(AiSettings, CodexChatPassesTheSettingsAsSeparateArguments) {
    const fs::path home = use_home("it's $(x)");
    install_tools(false, true);
    TestApp t;
    auto r = t.call("open_ai_chat", {{"req", {{"provider", "codex"}}}});
    ASSERT_TRUE(r.ok) << r.value;
    const commands::chat::McpLaunch launch = launch_of(t, home);
    EXPECT_EQ(r.value.get<std::string>(),
              commands::chat::codex_command_line(launch, bin_->path() / "codex"));
    json log = json::parse(await_file(logs_ / "cli"));
    // Each setting becomes two arguments: for settings a and b the tool must see -c, a, -c, b and
    // then the first message.
    json want = json::array();
    for (const std::string& s : commands::chat::codex_settings(launch)) {
        want.push_back("-c");
        want.push_back(s);
    }
    want.push_back(std::string(commands::chat::kFirstMessage));
    EXPECT_EQ(log["argv"], want);
    EXPECT_EQ(log["cwd"], exports_of(home).native());
    // Codex gets its server settings on the command line alone, so the file that the claude chat
    // uses must not appear.
    EXPECT_FALSE(fs::exists(t.data_dir() / "mcp.json"));
}

TEST_F(AiSettings, TheChatTerminalLeadsASessionOfItsOwn) {
    install_tools(true, false);
    TestApp t;
    auto r = t.call("open_ai_chat", {{"req", {{"provider", "claude"}}}});
    ASSERT_TRUE(r.ok) << r.value;
    // Only the wait matters here. The session file is read straight after it, so the fake terminal
    // has to write that file before its log.
    await_file(logs_ / "terminal");
    std::istringstream where(test::read_file(logs_ / "terminal.session"));
    // The zeros matter if the file is empty: nothing is read, both stay 0 and would compare equal,
    // and the check for a positive pid is what fails.
    pid_t pid = 0, sid = 0;
    std::string in, out;
    where >> pid >> sid >> in >> out;
    // Its own session (it leads it), so signals of ours and of our terminal miss it ...
    EXPECT_GT(pid, 0);
    // A process leads its session exactly when the session id equals its own process id.
    EXPECT_EQ(sid, pid);
    EXPECT_NE(sid, ::getsid(0));
    // ... and it still reads and writes nothing of ours.
    EXPECT_EQ(in, "/dev/null");
    EXPECT_EQ(out, "/dev/null");
    // The detached terminal must still carry the chat through to the tool.
    json log = json::parse(await_file(logs_ / "cli"));
    EXPECT_EQ(log["tool"], "claude");
}

TEST_F(AiSettings, TerminalProblemsFailTheChat) {
    // Installs the tool alone, since install_tools would add the terminal that must be missing at
    // first.
    install("claude", "claude");
    TestApp t;
    // No terminal on PATH at all.
    {
        // Drops the system folders as well, or a terminal installed on the machine could be found.
        // The tool is still there, so the error is about the terminal. The old PATH returns at the
        // end of the block.
        test::ScopedEnv path("PATH", bin_->path().native());
        auto r = t.call("open_ai_chat", {{"req", {{"provider", "claude"}}}});
        EXPECT_NE(r.error().find("No terminal found"), std::string::npos) << r.value;
        EXPECT_NE(r.error().find("xterm"), std::string::npos);
    }
    // A terminal that gives up at once (no display, for one).
    install("x-terminal-emulator", "x-terminal-emulator");
    // The fake terminal exits with this status, and the 3 must show up in the error text: an early
    // exit is reported as a failure, not as an opened chat.
    test::ScopedEnv fail("FAKE_TERMINAL_EXIT", "3");
    auto r = t.call("open_ai_chat", {{"req", {{"provider", "claude"}}}});
    EXPECT_EQ(r.error(), "Couldn't open a terminal: x-terminal-emulator exited with status 3.");
    // No log means that the chat tool was never started.
    EXPECT_FALSE(fs::exists(logs_ / "cli"));
}

}  // namespace
