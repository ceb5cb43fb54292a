// The texts of the Terminal chat, byte for byte, with hostile paths; and the choice of the
// Linux terminal with its arguments.

#include <gtest/gtest.h>

#include "commands/ai/chat_launch.hpp"
#include "error.hpp"
#include "platform/terminal.hpp"
#include "testing/temp_dir.hpp"

using namespace tracklume;
using namespace tracklume::commands::chat;

namespace {

TEST(ChatTexts, FixedTextsHaveTheirLengths) {
    // Counts bytes, so an edit that changes the prompt's length shows up here; the wording itself
    // is compared in the command-line tests below.
    EXPECT_EQ(kChatSystemPrompt.size(), 442u);
    EXPECT_EQ(kFirstMessage,
              "Hi! Give me a quick overview of my library, then ask what set I want to build.");
}

// Inside single quotes the shell takes everything literally except the apostrophe, which becomes
// '\'' (close, escaped apostrophe, reopen). An empty string must still give '' or the argument
// would vanish from the command. Bytes that are not UTF-8 pass through unchanged.
TEST(ChatTexts, ShQuote) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"", "''"},
        {"plain", "'plain'"},
        {"O'Brien", "'O'\\''Brien'"},
        {"''", "''\\'''\\'''"},
        {"$(rm -rf ~) `id` \"x\" \\n\n\t", "'$(rm -rf ~) `id` \"x\" \\n\n\t'"},
        {"caf\xc3\xa9 \xe6\xbc\xa2 \xff\xfe", "'caf\xc3\xa9 \xe6\xbc\xa2 \xff\xfe'"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sh_quote(c.in), c.out) << c.in;
    }
}

// Paths holding characters that matter to some layer they pass through: apostrophes, $( and
// backticks for the shell, double quotes, backslashes and a newline for JSON.
McpLaunch hostile_launch() {
    McpLaunch l;
    l.interpreter = "/Users/O'Brien/py \"3\"/bin/python3";
    l.server_script = "/Applications/X.app/Contents/Resources/python/mcp_server.py";
    l.database = "/Users/O'Brien/$(id)/cache.db";
    l.export_folder = "/Users/O'Brien/Documents/tracklume-exports";
    l.writer_script = "/w\\x/`w`\n\xc3\xa9.py";
    return l;
}

TEST(ChatTexts, ServerEnvironmentInItsOrderWithInvalidUtf8Replaced) {
    McpLaunch l = hostile_launch();
    // The byte ff can't occur in UTF-8 and comes out as U+FFFD, ef bf bd. The environment list
    // tolerates such a path, whereas mcp_json_text throws.
    l.database = "/data/\xff.db";
    support::EnvList want = {
        {"TRACKLUME_DB", "/data/\xef\xbf\xbd.db"},
        {"TRACKLUME_EXPORTS", "/Users/O'Brien/Documents/tracklume-exports"},
        {"TRACKLUME_XML_WRITER", "/w\\x/`w`\n\xc3\xa9.py"},
        {"TRACKLUME_PYTHON", "/Users/O'Brien/py \"3\"/bin/python3"},
    };
    EXPECT_EQ(server_env(l), want);
}

TEST(ChatTexts, McpJsonPrettyText) {
    // Keys are sorted at each level, so TRACKLUME_PYTHON stands before TRACKLUME_XML_WRITER here,
    // unlike in server_env. The literal is split because a raw string has no escapes for the two
    // bytes of the accented letter, which must appear unescaped in the output.
    const std::string want = R"({
  "mcpServers": {
    "tracklume": {
      "args": [
        "/Applications/X.app/Contents/Resources/python/mcp_server.py"
      ],
      "command": "/Users/O'Brien/py \"3\"/bin/python3",
      "env": {
        "TRACKLUME_DB": "/Users/O'Brien/$(id)/cache.db",
        "TRACKLUME_EXPORTS": "/Users/O'Brien/Documents/tracklume-exports",
        "TRACKLUME_PYTHON": "/Users/O'Brien/py \"3\"/bin/python3",
        "TRACKLUME_XML_WRITER": "/w\\x/`w`\n)"
                             "\xc3\xa9"
                             R"(.py"
      },
      "type": "stdio"
    }
  }
})";
    EXPECT_EQ(mcp_json_text(hostile_launch()), want);
}

TEST(ChatTexts, McpJsonRefusesPathsThatAreNotUtf8) {
    // Spoils one of the five paths per round, so a member that skips the check is named in the
    // failure. In the bad path, c3 opens a two-byte sequence but "(" can't continue it.
    for (int which = 0; which < 5; ++which) {
        McpLaunch l = hostile_launch();
        std::filesystem::path bad = "/x/\xc3(.py";
        std::filesystem::path* member[] = {&l.interpreter, &l.server_script, &l.database,
                                           &l.export_folder, &l.writer_script};
        *member[which] = bad;
        try {
            (void)mcp_json_text(l);
            // Records the failure without throwing, so the remaining members are still tried.
            ADD_FAILURE() << "member " << which << " accepted";
        } catch (const AppError& e) {
            EXPECT_EQ(e.kind(), AppError::Kind::Json);
            EXPECT_EQ(e.message(), "path contains invalid UTF-8 characters");
        }
    }
}

// Only the export folder needs escaping, which keeps the expected command lines readable while
// still showing an apostrophe inside nested quotes.
McpLaunch plain_launch() {
    McpLaunch l;
    l.interpreter = "/p/py";
    l.server_script = "/p/s.py";
    l.database = "/d/c.db";
    l.export_folder = "/h/O'B/E";
    l.writer_script = "/p/w.py";
    return l;
}

// The prompt as a JSON string, outer quotes included. It has apostrophes but no double quotes or
// backslashes, so nothing inside it is escaped.
const std::string kPromptJson =
    "\"You are tracklume's DJ assistant, connected to the user's Rekordbox library through the "
    "tracklume MCP tools. Use the tools to look at the library (search_tracks, "
    "library_overview, compatible_tracks) before suggesting anything. Build sets with smooth "
    "BPM moves and Camelot-compatible keys. When the user is happy with a set, call "
    "save_playlist: it appears in tracklume under AI History and is exported as Rekordbox XML. "
    "Never invent track ids.\"";

// Applies the apostrophe step without the outer quotes, because the prompt sits in the middle of a
// longer quoted word: user's becomes user'\''s. It does not call sh_quote, so a mistake there
// can't also alter the expected text.
std::string quote_apostrophes(std::string s) {
    std::string out;
    for (char c : s) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out;
}

TEST(ChatTexts, CodexSettings) {
    McpLaunch l = plain_launch();
    // Double quotes and backslashes need escaping inside the quoted values: /p/"q"\py turns into
    // "/p/\"q\"\\py". The apostrophe in O'B stays as it is, since shell quoting is added later, by
    // codex_command_line. The env table keeps server_env's order.
    l.interpreter = "/p/\"q\"\\py";
    std::vector<std::string> want = {
        "mcp_servers.tracklume.command=\"/p/\\\"q\\\"\\\\py\"",
        "mcp_servers.tracklume.args=[\"/p/s.py\"]",
        "mcp_servers.tracklume.env={TRACKLUME_DB=\"/d/c.db\",TRACKLUME_EXPORTS=\"/h/O'B/E\","
        "TRACKLUME_XML_WRITER=\"/p/w.py\",TRACKLUME_PYTHON=\"/p/\\\"q\\\"\\\\py\"}",
        "mcp_servers.tracklume.default_tools_approval_mode=\"approve\"",
        "developer_instructions=" + kPromptJson,
    };
    EXPECT_EQ(codex_settings(l), want);
}

TEST(ChatTexts, CodexCommandLine) {
    // Each setting follows its own -c as one shell-quoted word, and the first message comes last.
    // The && keeps the program from starting in the wrong folder if cd fails.
    std::string want =
        "cd '/h/O'\\''B/E' && '/bin/co dex' -c 'mcp_servers.tracklume.command=\"/p/py\"' -c "
        "'mcp_servers.tracklume.args=[\"/p/s.py\"]' -c "
        "'mcp_servers.tracklume.env={TRACKLUME_DB=\"/d/c.db\",TRACKLUME_EXPORTS=\"/h/O'\\''B/E\","
        "TRACKLUME_XML_WRITER=\"/p/w.py\",TRACKLUME_PYTHON=\"/p/py\"}' -c "
        "'mcp_servers.tracklume.default_tools_approval_mode=\"approve\"' -c "
        "'developer_instructions=" +
        quote_apostrophes(kPromptJson) +
        "' 'Hi! Give me a quick overview of my library, then ask what set I want to build.'";
    EXPECT_EQ(codex_command_line(plain_launch(), "/bin/co dex"), want);
}

TEST(ChatTexts, ClaudeCommandLine) {
    // Here the servers come from the JSON file named after --mcp-config and the prompt has its own
    // option. The quotes around mcp__tracklume__* stop the shell from expanding the star, and
    // those around the program keep $(claude) from being run.
    std::string want =
        "cd '/h/O'\\''B/E' && '/opt/$(claude)' --mcp-config '/data/`m`/mcp.json' --allowedTools "
        "'mcp__tracklume__*' --append-system-prompt 'You are tracklume'\\''s DJ assistant, "
        "connected to the user'\\''s Rekordbox library through the tracklume MCP tools. Use the "
        "tools to look at the library (search_tracks, library_overview, compatible_tracks) before "
        "suggesting anything. Build sets with smooth BPM moves and Camelot-compatible keys. When "
        "the user is happy with a set, call save_playlist: it appears in tracklume under AI "
        "History and is exported as Rekordbox XML. Never invent track ids.' 'Hi! Give me a quick "
        "overview of my library, then ask what set I want to build.'";
    EXPECT_EQ(claude_command_line(plain_launch(), "/opt/$(claude)", "/data/`m`/mcp.json"), want);
}

TEST(ChatTexts, AppleScript) {
    // The shell command becomes an AppleScript string, so backslashes and double quotes gain a
    // backslash: '\'' turns into '\\'' and "x" into \"x\". Apostrophes stay unchanged.
    EXPECT_EQ(apple_script("cd '/Users/O'\\''Brien \"x\"' && claude"),
              "tell application \"Terminal\"\n  activate\n  do script \"cd "
              "'/Users/O'\\\\''Brien \\\"x\\\"' && claude\"\nend tell");
    EXPECT_EQ(apple_script(""),
              "tell application \"Terminal\"\n  activate\n  do script \"\"\nend tell");
}

// The terminal lookup: x-terminal-emulator first, then the others in their order, each with
// the arguments that hand `sh -c COMMAND` over as separate words.
TEST(Terminal, ChoiceAndArguments) {
    struct Case {
        std::vector<std::string> installed;
        std::string chosen;
        std::vector<std::string> lead;
    };
    // The name's rank decides, not the folder's place in the path. In the third case xterm lies in
    // the first folder and konsole in the second, and konsole still wins.
    const Case cases[] = {
        {{"xterm", "gnome-terminal", "x-terminal-emulator"}, "x-terminal-emulator", {"-e"}},
        {{"xterm", "konsole", "gnome-terminal"}, "gnome-terminal", {"--"}},
        {{"xterm", "konsole"}, "konsole", {"-e"}},
        {{"xterm", "xfce4-terminal"}, "xfce4-terminal", {"-x"}},
        {{"xterm"}, "xterm", {"-e"}},
        {{}, "", {}},
    };
    // Contains spaces, quotes and $( ), so splitting or expanding it on the way to sh would change
    // the arguments compared below.
    const std::string line = "cd '/a b' && 'c' \"$(d)\"";
    for (const Case& c : cases) {
        test::TempDir first, second;
        // Half the tools in each folder: the lookup walks the whole path for each name.
        for (size_t i = 0; i < c.installed.size(); ++i) {
            test::write_file((i % 2 == 0 ? first : second) / c.installed[i], "#!/bin/sh\n", true);
        }
        // The leading colon and the double colon make empty entries, which must not stop the
        // lookup from reaching the folders after them.
        std::string path = ":" + first.path().native() + "::" + second.path().native();
        auto t = platform::terminal_for(line, path);
        if (c.chosen.empty()) {
            EXPECT_FALSE(t);
            continue;
        }
        // Aborts the test if nothing was found, since t is dereferenced next.
        ASSERT_TRUE(t) << c.chosen;
        EXPECT_EQ(t->program.filename(), c.chosen);
        std::vector<std::string> want = c.lead;
        // The command line stays one argument after -c, without further quoting, so sh is the one
        // to parse it.
        want.insert(want.end(), {"sh", "-c", line});
        EXPECT_EQ(t->args, want);
    }
}

TEST(Terminal, NonExecutableFileIsNoTerminal) {
    test::TempDir dir;
    // Same name and content as a usable terminal but written without the executable flag, so a
    // lookup that only asked whether the file exists would wrongly pick it.
    test::write_file(dir / "xterm", "#!/bin/sh\n", false);
    EXPECT_FALSE(platform::terminal_for("x", dir.path().native()));
}

}  // namespace
