#pragma once

// The Terminal chat: the texts that start `claude` or `codex` interactively, wired to the
// MCP server python/mcp_server.py, and the launch itself (`open_chat_terminal`).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ai/cli/provider.hpp"
#include "support/process.hpp"

namespace tracklume::commands::chat {

inline constexpr std::string_view kChatSystemPrompt =
    "You are tracklume's DJ assistant, connected to the user's Rekordbox library through the "
    "tracklume MCP tools. Use the tools to look at the library (search_tracks, "
    "library_overview, compatible_tracks) before suggesting anything. Build sets with smooth "
    "BPM moves and Camelot-compatible keys. When the user is happy with a set, call "
    "save_playlist: it appears in tracklume under AI History and is exported as Rekordbox XML. "
    "Never invent track ids.";

inline constexpr std::string_view kFirstMessage =
    "Hi! Give me a quick overview of my library, then ask what set I want to build.";

// The paths with which the chat's MCP server is started.
struct McpLaunch {
    std::filesystem::path interpreter;
    std::filesystem::path server_script;
    std::filesystem::path database;
    std::filesystem::path export_folder;
    std::filesystem::path writer_script;
};

// One POSIX shell word: the text in single quotes, each single quote written '\''.
std::string sh_quote(std::string_view text);

// TRACKLUME_DB, TRACKLUME_EXPORTS, TRACKLUME_XML_WRITER, TRACKLUME_PYTHON, in this order,
// each path as text with invalid UTF-8 replaced.
support::EnvList server_env(const McpLaunch& launch);

// The pretty text of mcp.json (two blanks a level, members in byte order, no final line
// feed). A path in it that is not valid UTF-8 throws AppError::Json "path contains invalid
// UTF-8 characters": the file must name the exact paths.
std::string mcp_json_text(const McpLaunch& launch);

// The five -c settings of a Codex chat.
std::vector<std::string> codex_settings(const McpLaunch& launch);

std::string codex_command_line(const McpLaunch& launch, const std::filesystem::path& codex);
std::string claude_command_line(const McpLaunch& launch, const std::filesystem::path& claude,
                                const std::filesystem::path& mcp_json);

// The AppleScript that has Terminal run `command_line` (the macOS form of the launch).
std::string apple_script(std::string_view command_line);

// Creates `launch.export_folder` (the chat starts in it), checks the engine's tool, writes mcp.json
// into `data_dir` for Claude Code, and opens the command line in the user's terminal. Returns the
// command line.
std::string open_chat_terminal(ai_provider::Provider engine, const McpLaunch& launch,
                               const std::filesystem::path& data_dir);

}  // namespace tracklume::commands::chat
