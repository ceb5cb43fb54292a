/*
 * Carries a script's output to the command that started it. read_script_lines takes standard
 * output line by line until it ends, the user cancels or something fails, and hands each line to
 * the caller's callback. The callback's line readers use parse_script_line, member and the typed
 * getters, which answer with an absent value where a key or type does not match.
 */
#include "commands/health/script_job.hpp"

#include "support/text.hpp"

namespace tracklume::commands {

namespace {

// The wait after the kill collects the ended process. Errors stay inside, so the catch-all in
// read_script_lines can rethrow the error that brought it there.
void kill_and_reap(support::Child& child) {
    try {
        child.kill();
        child.wait();
    } catch (const AppError&) {
        // The script is gone or cannot be waited for; nothing more to do.
    }
}

}  // namespace

ScriptEnd read_script_lines(python::StreamingChild& job, const std::shared_ptr<Notifier>& notifier,
                            const std::function<void(std::string_view line)>& on_line) {
    // Must come before the first read, so that the limit holds for the first line too.
    job.stdout_lines.set_max_line(kMaxScriptLine);
    try {
        for (;;) {
            // The cancel wait is armed afresh for each line and ends with this lambda, before the
            // line is handled.
            LineOrCancel next = [&] {
                auto wait = notifier->arm();
                return next_line_or_cancel(*wait, job.stdout_lines);
            }();
            switch (next.kind) {
                case LineOrCancel::Kind::Cancelled:
                    kill_and_reap(job.child);
                    return {true, std::nullopt};
                case LineOrCancel::Kind::Error:
                    throw AppError::io(next.text);
                case LineOrCancel::Kind::Eof:
                    try {
                        return {false, job.child.wait()};
                    } catch (const AppError&) {
                        // The exit of a script whose output has ended tells little more.
                        return {false, std::nullopt};
                    }
                case LineOrCancel::Kind::Line:
                    // Text that is not UTF-8 ends the whole run, whereas a line that is merely not
                    // JSON is skipped by the line readers.
                    if (!support::is_valid_utf8(next.text)) {
                        throw AppError::io("stream did not contain valid UTF-8");
                    }
                    // An exception from the callback, such as a failed database write, also
                    // reaches the catch-all below and stops the script.
                    on_line(next.text);
                    break;
            }
        }
    } catch (...) {
        // Nobody reads the script's output any more: its work would be thrown away.
        kill_and_reap(job.child);
        throw;
    }
}

// Appends the script's last error line if there is one: "failed" and "no input" give "failed: no
// input".
std::string with_stderr_line(std::string message, python::StreamingChild& job) {
    const std::string line = job.last_stderr_line();
    if (!line.empty()) {
        message += ": ";
        message += line;
    }
    return message;
}

std::optional<json::Json> parse_script_line(std::string_view line) {
    std::string_view text = support::trim_white_space(line);
    if (text.empty()) {
        return std::nullopt;
    }
    try {
        return json::parse_strict(text);
    } catch (const AppError&) {
        return std::nullopt;
    }
}

// An explicit null yields a pointer to a JSON null, not nullptr. The pointer leads into value and
// is good only as long as value lives.
const json::Json* member(const json::Json& value, std::string_view key) {
    if (!value.is_object()) {
        return nullptr;
    }
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

std::optional<int64_t> exact_i64(const json::Json* value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    // Unsigned values are tested first because they count as integers as well.
    // 9223372036854775808, one above INT64_MAX, gives no value instead of wrapping to a negative
    // one; 3.0 is a float and gives none either.
    if (value->is_number_unsigned()) {
        auto u = value->get<uint64_t>();
        if (u <= static_cast<uint64_t>(INT64_MAX)) {
            return static_cast<int64_t>(u);
        }
        return std::nullopt;
    }
    if (value->is_number_integer()) {
        return value->get<int64_t>();
    }
    return std::nullopt;
}

std::optional<std::string> text_of(const json::Json* value) {
    if (value != nullptr && value->is_string()) {
        return value->get<std::string>();
    }
    return std::nullopt;
}

// Integers are accepted too, so a duration written as 180 reads as 180.0.
std::optional<double> number_of(const json::Json* value) {
    if (value != nullptr && value->is_number()) {
        return value->get<double>();
    }
    return std::nullopt;
}

void send_job_event(App& app, std::string_view name, const json::OrderedJson& event) {
    try {
        app.shell.emit(name, event);
    } catch (...) {
        // Dropped: the page misses one update, the job's result is unchanged.
    }
}

}  // namespace tracklume::commands
