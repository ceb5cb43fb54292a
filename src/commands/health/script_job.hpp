#pragma once

// The reading loop shared by the two long script jobs (the audio analysis and the
// duplicate scan): one line at a time, each wait armed afresh on the job's notifier,
// the cancel looked at first.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cancel.hpp"
#include "commands/commands.hpp"
#include "python/bridge.hpp"
#include "support/json.hpp"

namespace tracklume::commands {

// The longest output line a job script may print (a duplicate scan's final line holds
// every cluster); a longer one ends the job with AppError::Io.
inline constexpr size_t kMaxScriptLine = 256u << 20;

// How a job's reading loop ended: cancelled, or at the end of the output with the
// script's exit code (-1 for a signal; absent when it could not be waited for).
struct ScriptEnd {
    bool cancelled = false;
    std::optional<int> exit_code;
};

// Hands every output line of `job` to `on_line`, in order, until the output ends or the
// notifier wakes a wait. At the end of the output the script is waited for. On a cancel,
// and when the job fails (a read error, output that is not valid UTF-8 among them, throws
// AppError::Io; an exception from `on_line` passes through), the script is ended as
// cancel ends it: killed with every tool it started, and reaped.
ScriptEnd read_script_lines(python::StreamingChild& job, const std::shared_ptr<Notifier>& notifier,
                            const std::function<void(std::string_view line)>& on_line);

// `message`, then ": " and the last line the script wrote to standard error when there is
// one: why a script ended without what the job waited for.
std::string with_stderr_line(std::string message, python::StreamingChild& job);

// A line trimmed of white space and parsed as one JSON value; absent when the line is blank
// or is not JSON.
std::optional<json::Json> parse_script_line(std::string_view line);

// Member `key` of `value` when `value` is an object holding it, else null.
const json::Json* member(const json::Json& value, std::string_view key);
// An integer in the signed 64-bit range: a number written without fraction or exponent.
std::optional<int64_t> exact_i64(const json::Json* value);
// The string `value` holds; absent for anything else (null included).
std::optional<std::string> text_of(const json::Json* value);
// The number `value` holds, as a real; absent for anything else.
std::optional<double> number_of(const json::Json* value);

// Sends a job's progress event to the page; an event that cannot be sent is dropped and
// the job goes on.
void send_job_event(App& app, std::string_view name, const json::OrderedJson& event);

}  // namespace tracklume::commands
