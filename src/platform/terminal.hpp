#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tracklume::platform {

// A terminal emulator and the arguments that make it run `sh -c COMMAND`, the command
// line being one argument that no other shell parses.
struct TerminalLaunch {
    std::filesystem::path program;
    std::vector<std::string> args;
};

// The user's terminal: Debian's x-terminal-emulator alternative, else the first of
// gnome-terminal, konsole, xfce4-terminal and xterm found on `path` (folders joined by
// ":"); absent when none is there.
std::optional<TerminalLaunch> terminal_for(const std::string& command_line,
                                           const std::string& path);

// Opens a new terminal window running the command line, in a session of its own with
// standard input and output on the null device. Fails with AppError::Other
// naming what to install when no terminal is found, AppError::Io when it cannot be
// started, and AppError::Other when it exits with a failure status within the first
// moments (no display, for one). A terminal that is still running then is left to the
// user; it is reaped when it ends.
void open_in_terminal(const std::string& command_line);

// How long open_in_terminal watches for an early failure.
inline constexpr std::chrono::milliseconds kTerminalStartWatch{1500};

}  // namespace tracklume::platform
