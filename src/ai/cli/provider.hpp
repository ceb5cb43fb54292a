#pragma once

// The AI engines: which one runs (`resolve`) and where the command-line tools are found
// (`login_path`, `find_cli`).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tracklume::ai_provider {

enum class Provider { Claude, Codex, Api };

// "claude", "codex" or "api", as the pages and results spell the engine.
std::string_view provider_name(Provider p);
// The engine spelt exactly so; absent for any other text.
std::optional<Provider> provider_from_name(std::string_view name);

// The engine for a stored preference ("auto", "claude", "codex", "api"; anything else,
// including other letter cases, is automatic). `has_key`: the Anthropic client holds a
// non-empty key (read under the AnthropicState lock by the caller, released before).
// Automatic choice: claude when installed, else codex when installed, else the API when
// a key is present, else none. An explicit preference is taken as it is.
std::optional<Provider> resolve(std::string_view preference, bool has_key);

// The search path of the command-line tools, folders joined by ":": a handful of fixed
// folders, the login shell's PATH, the process's PATH, without empty or repeated pieces.
// Computed once per process (concurrent first callers wait for the one computation).
const std::string& login_path();

// The first regular file `name` (symbolic links followed) in the folders of login_path().
std::optional<std::filesystem::path> find_cli(std::string_view name);

// Limits of the command-line engines. Tests shorten them before the first use.
struct CliLimits {
    std::chrono::milliseconds run_timeout{std::chrono::minutes(10)};
    // The login-shell probe: a shell that waits for input or hangs in its profile is
    // killed after this long and contributes nothing to the search path.
    std::chrono::milliseconds shell_probe_timeout{std::chrono::seconds(10)};
};
CliLimits& cli_limits();

}  // namespace tracklume::ai_provider
