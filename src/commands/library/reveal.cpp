/*
 * Hands the path argument to platform::reveal and turns an empty path, a failed spawn or a nonzero
 * exit code into an AppError.
 */
#include "platform/reveal.hpp"
#include "commands/commands.hpp"
#include "support/process.hpp"

namespace tracklume::commands {

std::string reveal_in_finder(App&, const Args& args) {
    std::string path = args.text("path");
    if (path.empty()) {
        throw AppError::other("empty path");
    }
    int code;
    try {
        code = platform::reveal(path);
    } catch (const support::SpawnError& e) {
        // Other exception types pass through unchanged.
        throw AppError::other("open failed: " + e.text());
    }
    if (code != 0) {
        throw AppError::other("open exited " + std::to_string(code));
    }
    return lib::null_result();
}

}  // namespace tracklume::commands
