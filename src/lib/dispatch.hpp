#pragma once

// The single point where a command name becomes a running handler.

#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/app.hpp"
#include "lib/task_runtime.hpp"
#include "support/json.hpp"

namespace tracklume::lib {

// A call's arguments: a JSON value (normally an object), or a raw-bytes payload.
struct Payload {
    std::variant<json::Json, std::string> value;
    static Payload from_json(json::Json v) { return {std::move(v)}; }
    static Payload from_bytes(std::string b) { return {std::move(b)}; }
};

// What the caller receives: the result as JSON text, or the error text as a JSON string.
struct Answer {
    bool ok;
    std::string json;
};
using Reply = std::function<void(Answer)>;

// Reads a handler's JSON arguments by key; the first that cannot be read ends the call.
class Args {
  public:
    Args(std::string_view command, const Payload& payload) : command_(command), payload_(payload) {}

    // The raw value under `key`; throws the argument error when it is missing or the
    // payload is raw bytes.
    const json::Json& value(std::string_view key) const;
    std::string text(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::vector<std::string> text_list(std::string_view key) const;
    // A request record read by `read`, whose AppError::Json becomes the argument error.
    template <typename F>
    auto record(std::string_view key, F&& read) const
        -> decltype(read(std::declval<const json::Json&>())) {
        const json::Json& v = value(key);
        try {
            return read(v);
        } catch (const AppError& e) {
            fail(key, e.kind() == AppError::Kind::Json ? e.message() : e.display());
        }
    }

    [[noreturn]] void fail(std::string_view key, std::string_view reason) const;

  private:
    std::string_view command_;
    const Payload& payload_;
};

// A handler: reads its arguments through Args, returns its result as JSON text.
using Handler = std::string (*)(App& app, const Args& args);

// `lane`: Cancel for a command that only wakes a notifier, Quick for one that only reads or
// writes the database or lists a folder (it never waits for an outside program or the key
// store), Long for any other, which may block for long.
struct Command {
    std::string_view name;
    Handler handler;
    Lane lane = Lane::Long;
};
const std::vector<Command>& command_table();

// Starts the named command as a task and answers through `reply` when it ends. Returns
// false (and never calls `reply`) when no command has that exact name.
bool dispatch(App& app, std::string_view name, Payload args, Reply reply);
// The shell's answer to an unknown name.
std::string not_found_message(std::string_view name);

// The longest request a shell accepts from its page or its input (bytes of JSON text).
inline constexpr size_t kMaxRequestBytes = size_t{32} << 20;

// JSON text of a handler that has nothing to return.
inline std::string null_result() {
    return "null";
}

}  // namespace tracklume::lib
