/*
 * Looks for a Rekordbox process by running pgrep, and gives the answer as a bool or as a small
 * JSON object.
 */
#include "commands/library/rekordbox_status.hpp"

#include "commands/commands.hpp"
#include "support/process.hpp"

namespace tracklume::commands {

bool is_rekordbox_running() {
    try {
        support::SpawnOptions opts;
        opts.program = "pgrep";
        opts.args = {"-xi", "rekordbox"};
        opts.in = support::SpawnOptions::Stdio::Null;
        support::Child child = support::Child::spawn(opts);
        support::Captured cap = support::communicate(child, std::nullopt);
        return child.wait() == 0 && !cap.out.empty();
    } catch (...) {
        // A pgrep that cannot be started also lands here and counts as not running.
        return false;
    }
}

std::string rekordbox_status(App&, const Args&) {
    return is_rekordbox_running() ? R"({"running":true})" : R"({"running":false})";
}

}  // namespace tracklume::commands
