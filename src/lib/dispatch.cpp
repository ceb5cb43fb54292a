/*
 * Turns a command name and its payload into a task on the runtime and sends the outcome back
 * through the reply. The task wraps the payload in Args, from which the handler reads its values
 * by key; an exception from either becomes an error answer. A call that cannot be queued is
 * answered from here as well, so a known command does not fail silently.
 */
#include "lib/dispatch.hpp"

#include <memory>
#include <unordered_map>

#include "lib/task_runtime.hpp"

namespace tracklume::lib {

const json::Json& Args::value(std::string_view key) const {
    if (std::holds_alternative<std::string>(payload_.value)) {
        fail(key, "command " + std::string(command_) + " expected a value for key " +
                      std::string(key) + " but the IPC call used a bytes payload");
    }
    const json::Json& obj = std::get<json::Json>(payload_.value);
    // A payload that is not an object ends in the same missing-key error. A key present with a
    // JSON null counts as found, and its reader decides what to do with it.
    if (obj.is_object()) {
        auto it = obj.find(key);
        if (it != obj.end()) {
            return *it;
        }
    }
    fail(key, "command " + std::string(command_) + " missing required key " + std::string(key));
}

std::string Args::text(std::string_view key) const {
    return record(key, [](const json::Json& v) { return json::as_string(v); });
}
bool Args::boolean(std::string_view key) const {
    return record(key, [](const json::Json& v) { return json::as_bool(v); });
}
std::vector<std::string> Args::text_list(std::string_view key) const {
    return record(key, [](const json::Json& v) { return json::as_string_list(v); });
}

// For key "id" of command "x" a missing value reads: invalid args `id` for command `x`: command x
// missing required key id. Kind Other adds no prefix.
void Args::fail(std::string_view key, std::string_view reason) const {
    throw AppError::other("invalid args `" + std::string(key) + "` for command `" +
                          std::string(command_) + "`: " + std::string(reason));
}

std::string not_found_message(std::string_view name) {
    return "Command " + std::string(name) + " not found";
}

namespace {

const Command* find_command(std::string_view name) {
    // Filled on the first lookup; its keys and pointers refer into command_table() and copy
    // nothing. The match is exact, including case.
    static const auto* index = [] {
        auto* m = new std::unordered_map<std::string_view, const Command*>();
        for (const auto& c : command_table()) {
            (*m)[c.name] = &c;
        }
        return m;
    }();
    auto it = index->find(name);
    return it == index->end() ? nullptr : it->second;
}

}  // namespace

bool dispatch(App& app, std::string_view name, Payload args, Reply reply) {
    const Command* cmd = find_command(name);
    if (cmd == nullptr) {
        return false;
    }
    // The reply is shared so that it is still at hand when the task cannot be started.
    auto shared_reply = std::make_shared<Reply>(std::move(reply));
    // The closure owns the payload because Args only refers to it while the handler runs. The App
    // is held by reference and must outlive every task.
    auto task = [&app, cmd, args = std::move(args), reply = shared_reply]() noexcept {
        Answer answer;
        try {
            Args reader(cmd->name, args);
            answer = {true, cmd->handler(app, reader)};
        } catch (const AppError& e) {
            // The text is encoded as a JSON string, so the answer is valid JSON on failure too.
            answer = {false, json::dump(json::Json(e.display()))};
        } catch (const std::exception& e) {
            answer = {false, json::dump(json::Json(std::string(e.what())))};
        } catch (...) {
            answer = {false, json::dump(json::Json("unknown failure"))};
        }
        try {
            (*reply)(std::move(answer));
        } catch (...) {
            // The shell could not deliver the answer; nothing more can be done here.
        }
    };
    try {
        // Throws when the queue is full or no thread can be started. The task will then never run,
        // so the reply is called below on the caller's own thread, before dispatch returns.
        TaskRuntime::global().spawn(std::move(task), cmd->lane);
    } catch (const AppError& e) {
        try {
            (*shared_reply)(Answer{false, json::dump(json::Json(e.display()))});
        } catch (...) {
            // As above: the answer cannot be delivered.
        }
    }
    // True means only that the name was known, even if the task could not be queued.
    return true;
}

}  // namespace tracklume::lib
