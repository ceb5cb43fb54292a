/*
 * Builds the shell command line that starts an interactive Claude or Codex chat and hands it to
 * the platform's terminal. Codex gets its MCP server as -c settings on the command line itself,
 * while Claude reads the same server from mcp.json, which must be in place before the command
 * naming it runs. open_chat_terminal picks the branch and is the one function here that touches
 * the disk or starts anything; the others turn an McpLaunch or a text into text.
 */
#include "commands/ai/chat_launch.hpp"

#include <fstream>
#include <system_error>

#include "error.hpp"
#include "platform/terminal.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace tracklume::commands::chat {

namespace fs = std::filesystem;

namespace {

// A text as one JSON string, escaped as any JSON text (quotation mark, backslash and
// control characters); "/" and non-ASCII characters stay as they are.
std::string json_string(std::string_view text) {
    return json::Json(std::string(text)).dump();
}

// Throws instead of replacing bad bytes, because a path with replaced characters would name a
// different file.
std::string exact_path_text(const fs::path& p) {
    if (!support::is_valid_utf8(p.native())) {
        throw AppError::json("path contains invalid UTF-8 characters");
    }
    return p.native();
}

}  // namespace

std::string sh_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        // A single-quoted shell word cannot contain a single quote, so each one closes the word,
        // adds an escaped quote and opens the word again: it's becomes 'it'\''s'.
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

support::EnvList server_env(const McpLaunch& launch) {
    return {
        {"TRACKLUME_DB", support::path_text(launch.database)},
        {"TRACKLUME_EXPORTS", support::path_text(launch.export_folder)},
        {"TRACKLUME_XML_WRITER", support::path_text(launch.writer_script)},
        {"TRACKLUME_PYTHON", support::path_text(launch.interpreter)},
    };
}

std::string mcp_json_text(const McpLaunch& launch) {
    json::Json env = json::Json::object();
    env["TRACKLUME_DB"] = exact_path_text(launch.database);
    env["TRACKLUME_EXPORTS"] = exact_path_text(launch.export_folder);
    env["TRACKLUME_XML_WRITER"] = exact_path_text(launch.writer_script);
    env["TRACKLUME_PYTHON"] = exact_path_text(launch.interpreter);
    json::Json server = json::Json::object();
    server["args"] = json::Json::array({exact_path_text(launch.server_script)});
    server["command"] = exact_path_text(launch.interpreter);
    server["env"] = std::move(env);
    server["type"] = "stdio";
    json::Json doc = json::Json::object();
    doc["mcpServers"] = json::Json::object({{"tracklume", std::move(server)}});
    try {
        return doc.dump(2);
    } catch (const json::Json::exception& e) {
        throw AppError::json(e.what());
    }
}

// Each entry is one key=value text, not yet quoted for the shell; codex_command_line does that.
// The values are JSON strings, which Codex can read as TOML strings.
std::vector<std::string> codex_settings(const McpLaunch& launch) {
    std::string env = "mcp_servers.tracklume.env={";
    bool first = true;
    // Joins the pairs into one inline table, such as {A="x",B="y"}, with no comma before the
    // first.
    for (const auto& [name, value] : server_env(launch)) {
        if (!first) {
            env += ',';
        }
        first = false;
        env += name + "=" + json_string(value);
    }
    env += '}';
    return {
        "mcp_servers.tracklume.command=" + json_string(support::path_text(launch.interpreter)),
        "mcp_servers.tracklume.args=[" + json_string(support::path_text(launch.server_script)) +
            "]",
        env,
        "mcp_servers.tracklume.default_tools_approval_mode=\"approve\"",
        "developer_instructions=" + json_string(kChatSystemPrompt),
    };
}

// The && keeps the tool from starting in the wrong folder when cd fails. A setting is quoted
// twice: its value as JSON, then the whole key=value as one shell word.
std::string codex_command_line(const McpLaunch& launch, const fs::path& codex) {
    std::string line = "cd " + sh_quote(support::path_text(launch.export_folder)) + " && " +
                       sh_quote(support::path_text(codex));
    for (const std::string& setting : codex_settings(launch)) {
        line += " -c " + sh_quote(setting);
    }
    line += " " + sh_quote(kFirstMessage);
    return line;
}

// The --allowedTools pattern lets the tracklume tools run without a permission question for each
// call; it is quoted so that the shell does not expand the star.
std::string claude_command_line(const McpLaunch& launch, const fs::path& claude,
                                const fs::path& mcp_json) {
    return "cd " + sh_quote(support::path_text(launch.export_folder)) + " && " +
           sh_quote(support::path_text(claude)) + " --mcp-config " +
           sh_quote(support::path_text(mcp_json)) +
           " --allowedTools 'mcp__tracklume__*' --append-system-prompt " +
           sh_quote(kChatSystemPrompt) + " " + sh_quote(kFirstMessage);
}

// An AppleScript string literal needs backslash and quotation mark escaped. One pass over the
// characters does both, so an added backslash is not escaped again: the shell's '\'' becomes
// '\\''.
std::string apple_script(std::string_view command_line) {
    std::string quoted = "\"";
    for (char c : command_line) {
        if (c == '\\') {
            quoted += "\\\\";
        } else if (c == '"') {
            quoted += "\\\"";
        } else {
            quoted += c;
        }
    }
    quoted += '"';
    return "tell application \"Terminal\"\n  activate\n  do script " + quoted + "\nend tell";
}

std::string open_chat_terminal(ai_provider::Provider engine, const McpLaunch& launch,
                               const fs::path& data_dir) {
    std::error_code ec;
    // An existing folder is no error here. The command line begins with a cd into it, so it has to
    // exist first.
    fs::create_directories(launch.export_folder, ec);
    if (ec) {
        throw AppError::io_errno("create " + support::quoted_path(launch.export_folder),
                                 ec.value());
    }

    std::string line;
    switch (engine) {
        case ai_provider::Provider::Api:
            throw AppError::other(
                "Terminal chat needs Claude Code or Codex installed \u2014 the API-key engine "
                "can't open a chat.");
        case ai_provider::Provider::Codex: {
            auto codex = ai_provider::find_cli("codex");
            if (!codex) {
                throw AppError::other("Codex isn't installed.");
            }
            line = codex_command_line(launch, *codex);
            break;
        }
        case ai_provider::Provider::Claude: {
            auto claude = ai_provider::find_cli("claude");
            if (!claude) {
                throw AppError::other("Claude Code isn't installed.");
            }
            fs::create_directories(data_dir, ec);
            if (ec) {
                throw AppError::io_errno("create " + support::quoted_path(data_dir), ec.value());
            }
            // Built before any file is opened, so a path that cannot be written as JSON throws
            // while the old mcp.json is still untouched.
            std::string text = mcp_json_text(launch);
            fs::path file = data_dir / "mcp.json";
            // Written beside it and renamed, so a tool starting at this moment never reads
            // half a file.
            fs::path part = data_dir / ("mcp.json." + support::uuid_v4() + ".part");
            {
                std::ofstream out(part, std::ios::binary | std::ios::trunc);
                out << text;
                // Closing flushes the buffer, so a full disk shows up in the check below and not
                // after the rename.
                out.close();
                if (!out) {
                    fs::remove(part, ec);
                    throw AppError::io("could not write " + support::quoted_path(file));
                }
            }
            fs::rename(part, file, ec);
            if (ec) {
                // A separate error code keeps the clean-up from overwriting the rename error
                // reported next.
                std::error_code ignored;
                fs::remove(part, ignored);
                throw AppError::io_errno("replace " + support::quoted_path(file), ec.value());
            }
            line = claude_command_line(launch, *claude, file);
            break;
        }
    }
    platform::open_in_terminal(line);
    return line;
}

}  // namespace tracklume::commands::chat
