#pragma once

// The pieces of login_path(), apart so that each can be exercised on its own.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace tracklume::ai_provider {

// SHELL when set and valid UTF-8, else the user's shell from the password database, else
// /bin/sh.
std::string login_shell();

// Runs `shell -lc 'printf %s "$PATH"'` (standard input from the null device, standard
// error discarded) and gives its trimmed output; none when the shell cannot start, exits
// with a status other than 0, prints nothing but white space or does not finish within
// `limit` (it is then killed).
std::optional<std::string> probe_login_path(const std::string& shell,
                                            std::chrono::milliseconds limit);

// The fixed folders under `home`, /opt/homebrew/bin, /usr/local/bin, then the pieces of the
// login PATH and of the process's PATH; empty and repeated pieces dropped (first wins).
std::string build_search_path(const std::filesystem::path& home,
                              const std::optional<std::string>& login,
                              const std::optional<std::string>& process_path);

}  // namespace tracklume::ai_provider
