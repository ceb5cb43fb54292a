#include "platform/terminal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "error.hpp"
#include "support/process.hpp"

namespace tracklume::platform {

namespace fs = std::filesystem;

namespace {

struct Candidate {
    const char* name;
    // The arguments before "sh", "-c", COMMAND.
    std::vector<std::string> lead;
};

// Debian policy: x-terminal-emulator takes -e followed by the program and its arguments.
const std::vector<Candidate>& candidates() {
    static const std::vector<Candidate> c = {
        {"x-terminal-emulator", {"-e"}}, {"gnome-terminal", {"--"}}, {"konsole", {"-e"}},
        {"xfce4-terminal", {"-x"}},      {"xterm", {"-e"}},
    };
    return c;
}

std::optional<fs::path> on_path(const std::string& name, const std::string& path) {
    size_t start = 0;
    // The test is `<=` so that an empty last entry is visited too: with "/bin:" the start reaches
    // 5, the size, then 6, which ends the loop.
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        std::string dir = path.substr(start, end - start);
        // A shell takes an empty entry as the current folder; here it is skipped.
        if (!dir.empty()) {
            fs::path p = fs::path(dir) / name;
            struct stat st {};
            // stat follows links, so a linked alternative is accepted. The regular-file test is
            // needed because folders usually pass X_OK as well.
            if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                ::access(p.c_str(), X_OK) == 0) {
                return p;
            }
        }
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace

std::optional<TerminalLaunch> terminal_for(const std::string& command_line,
                                           const std::string& path) {
    // Preference beats folder order: a konsole in the last folder wins over an xterm in the first.
    for (const Candidate& c : candidates()) {
        if (auto program = on_path(c.name, path)) {
            TerminalLaunch t{*program, c.lead};
            // For xterm and the command "ls -l" the arguments become -e, sh, -c, "ls -l".
            t.args.insert(t.args.end(), {"sh", "-c", command_line});
            return t;
        }
    }
    return std::nullopt;
}

void open_in_terminal(const std::string& command_line) {
    const char* path = std::getenv("PATH");
    auto terminal = terminal_for(command_line, path != nullptr ? path : "");
    if (!terminal) {
        throw AppError::other(
            "No terminal found to open the chat in. Install one (for example: apt install "
            "xterm, or gnome-terminal, konsole, xfce4-terminal) and try again.");
    }
    support::SpawnOptions opts;
    opts.program = terminal->program.native();
    opts.args = terminal->args;
    // Its output must never reach the host's standard output (the headless protocol).
    opts.in = opts.out = support::SpawnOptions::Stdio::Null;
    opts.err = support::SpawnOptions::Stdio::Inherit;
    // The chat is the user's: a session of its own keeps it out of our process group, so
    // neither quitting the application nor a Ctrl-C in the shell that started it ends it.
    opts.group = support::SpawnOptions::Group::Session;
    std::optional<support::Child> child;
    try {
        child.emplace(support::Child::spawn(opts));
    } catch (const support::SpawnError& e) {
        throw AppError::io("could not start " + terminal->program.native() + ": " + e.text());
    }
    // Watch the first moments for a terminal that gives up at once; one that keeps running
    // is the chat window and is reaped whenever it ends.
    auto exited = std::make_shared<std::promise<int>>();
    auto code = exited->get_future();
    std::thread([c = std::move(*child), exited]() mutable {
        int status = -1;
        try {
            status = c.wait();
        } catch (...) {
        }
        exited->set_value(status);
    }).detach();
    if (code.wait_for(kTerminalStartWatch) == std::future_status::ready) {
        int status = code.get();
        if (status != 0) {
            throw AppError::other(
                "Couldn't open a terminal: " + terminal->program.filename().native() +
                " exited with status " + std::to_string(status) + ".");
        }
    }
}

}  // namespace tracklume::platform
