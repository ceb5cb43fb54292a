/*
 * Each command wakes whatever waits on one of three cancel signals in the shared App state, then
 * returns the null result without waiting itself.
 */
#include "commands/commands.hpp"

namespace tracklume::commands {

std::string cancel_analyze(App& app, const Args&) {
    app.cancel->analyze->notify_waiters();
    return lib::null_result();
}

std::string cancel_duplicates(App& app, const Args&) {
    app.cancel->duplicates->notify_waiters();
    return lib::null_result();
}

std::string cancel_ai(App& app, const Args&) {
    app.cancel->ai->notify_waiters();
    return lib::null_result();
}

}  // namespace tracklume::commands
