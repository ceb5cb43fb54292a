#pragma once

// Running the `claude` and `codex` command-line tools for one playlist request.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ai/cli/scratch.hpp"
#include "cancel.hpp"
#include "error.hpp"
#include "support/json.hpp"
#include "support/process.hpp"

namespace tracklume::ai_provider {

// Thrown by a run that the cancel notifier's wait ended; the child is killed and reaped.
struct EngineCancelled {};

// What run_with_stdin gives back. `status` is the exit code, or -1 when a signal ended it.
struct ProcessOutput {
    int status = 0;
    std::string out;
    std::string err;
};

struct CliCommand {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::filesystem::path cwd;
};

// Runs the command with PATH set to login_path(), writes `input` to its standard input and
// closes it, then reads both outputs concurrently until the child has exited, at most
// cli_limits().run_timeout. `cancel` (may be null) is polled with the pipes and looked at
// first on every wake-up. Errors: "could not start AI CLI: …", "AI CLI timed out after 10
// minutes" (child killed), AppError::Io; EngineCancelled on cancel.
ProcessOutput run_with_stdin(const CliCommand& command, std::string_view input,
                             const Notifier::Wait* cancel);

// Kills and reaps a child (a tool run, the login-shell probe) that is abandoned before it
// has been waited for; a child that leads a process group is killed with its whole group.
class KillOnExit {
  public:
    explicit KillOnExit(support::Child& c) : child_(c) {}
    KillOnExit(const KillOnExit&) = delete;
    KillOnExit& operator=(const KillOnExit&) = delete;
    ~KillOnExit() {
        if (!done_) {
            child_.kill();
            try {
                child_.wait();
            } catch (const AppError&) {
            }
        }
    }
    void finished() { done_ = true; }

  private:
    support::Child& child_;
    bool done_ = false;
};

struct CliRequest {
    bool strong = false;  // the request's model is "smart"
    std::string system;
    std::string user;
    json::Json schema;
};

struct CliResult {
    json::Json answer;
    uint32_t input_tokens = 0;
    uint32_t output_tokens = 0;
};

CliResult run_claude(const CliRequest& request, const Notifier::Wait* cancel);
CliResult run_codex(const CliRequest& request, const Notifier::Wait* cancel);

// `s` without the ASCII white space (blank, tab, line ends, form feed, vertical tab) at
// either end.
std::string_view trim_ascii(std::string_view s);

// The last 600 bytes (or fewer, at a character boundary) of a tool's standard error, as
// trimmed text.
std::string tail(std::string_view err);

}  // namespace tracklume::ai_provider
