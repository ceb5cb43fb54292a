/*
 * Decides which AI engine serves a request and finds the command-line tools on disk. An app may
 * start with a shorter PATH than the user's terminal has, so a search path is built from common
 * install folders, the PATH a login shell reports and the process's own PATH. login_path() does
 * this once and keeps the result; find_cli() looks through it, and resolve() uses find_cli() when
 * the preference names no engine. The shell probe runs foreign start-up scripts, so it is bounded
 * in time and output, and its failure only means one source fewer.
 */
#include "ai/cli/provider.hpp"

#include <poll.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "ai/cli/cli_engine.hpp"
#include "ai/cli/search_path.hpp"
#include "error.hpp"
#include "support/folders.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

namespace tracklume::ai_provider {

std::string_view provider_name(Provider p) {
    switch (p) {
        case Provider::Claude:
            return "claude";
        case Provider::Codex:
            return "codex";
        case Provider::Api:
            return "api";
    }
    // Reached only by a value outside the enumerators, which a cast can produce.
    return "api";
}

// Compares with provider_name() instead of keeping a second table, so the two directions can't
// drift apart. The match is exact, including case.
std::optional<Provider> provider_from_name(std::string_view name) {
    for (Provider p : {Provider::Claude, Provider::Codex, Provider::Api}) {
        if (name == provider_name(p)) {
            return p;
        }
    }
    return std::nullopt;
}

// A named engine is returned without checking that its tool is installed or a key exists; for the
// two tools, the run itself then reports what is missing. Any other preference text means
// automatic choice: claude, then codex, then the API if there is a key.
std::optional<Provider> resolve(std::string_view preference, bool has_key) {
    if (auto named = provider_from_name(preference)) {
        return named;
    }
    if (find_cli("claude")) {
        return Provider::Claude;
    }
    if (find_cli("codex")) {
        return Provider::Codex;
    }
    if (has_key) {
        return Provider::Api;
    }
    return std::nullopt;
}

// Hands out the one shared, changeable instance. The shell probe's limit is read only on the first
// login_path() call, so changing it later has no effect on the path.
CliLimits& cli_limits() {
    static CliLimits limits;
    return limits;
}

std::string login_shell() {
    if (const char* sh = std::getenv("SHELL"); sh != nullptr && support::is_valid_utf8(sh)) {
        return sh;
    }
    if (const passwd* pw = ::getpwuid(::getuid());
        pw != nullptr && pw->pw_shell != nullptr && pw->pw_shell[0] != '\0') {
        // getpwuid returns storage that a later call may overwrite; converting to std::string here
        // takes the copy in time.
        return pw->pw_shell;
    }
    return "/bin/sh";
}

std::optional<std::string> probe_login_path(const std::string& shell,
                                            std::chrono::milliseconds limit) {
    support::SpawnOptions opts;
    opts.program = shell;
    // -l makes it a login shell, so the user's profile gets to set PATH, and the single quotes
    // aren't needed around $PATH because the shell itself has to expand it.
    opts.args = {"-lc", "printf %s \"$PATH\""};
    opts.in = support::SpawnOptions::Stdio::Null;
    opts.err = support::SpawnOptions::Stdio::Null;
    // A profile may start programs of its own; a shell that is given up takes them along,
    // since it leads their group. As the leader of a session it has no terminal either, so a
    // profile that asks something at the terminal fails at once instead of stopping the
    // shell (a background group reading the terminal) until its time is up.
    opts.group = support::SpawnOptions::Group::Session;
    std::optional<support::Child> child;
    try {
        child.emplace(support::Child::spawn(opts));
    } catch (const support::SpawnError&) {
        return std::nullopt;
    }
    KillOnExit guard(*child);
    // One deadline covers both reading the output and waiting for the exit, so a slow profile
    // can't use the limit twice.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto left_ms = [&] {
        auto d = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Never below 0, because poll takes a negative timeout as "wait for ever".
        return static_cast<int>(std::max<int64_t>(d.count(), 0));
    };
    std::string out;
    int fd = child->stdout_fd().get();
    bool timed_out = false;
    constexpr size_t kMaxOutput = 1 << 20;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, left_ms());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // 0 means the time is up. A poll error isn't counted as a timeout: the loop ends and the
        // shell may still exit normally below.
        if (n <= 0) {
            timed_out = n == 0;
            break;
        }
        char buf[4096];
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        // A read of 0 bytes means that every holder of the pipe's write end has closed it, which
        // can be later or earlier than the shell's own exit.
        if (r <= 0) {
            break;
        }
        out.append(buf, static_cast<size_t>(r));
        if (out.size() > kMaxOutput) {
            // Sharing the flag with the timeout gives the same ending: no result, and the guard
            // kills the shell.
            timed_out = true;  // nothing sensible prints a megabyte of PATH
            break;
        }
    }
    // The output has ended; the shell gets what is left of its time to exit.
    int status = -1;
    try {
        while (!timed_out) {
            // try_wait doesn't block, so the deadline can be checked between attempts, 5 ms apart.
            if (auto code = child->try_wait()) {
                status = *code;
                break;
            }
            if (left_ms() == 0) {
                timed_out = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    } catch (const AppError&) {
        guard.finished();  // waiting failed: the child is left to the background reaper
        return std::nullopt;
    }
    if (timed_out) {
        return std::nullopt;  // the guard kills and reaps it
    }
    // The exit code has been collected, so the guard must not kill or wait for this child any
    // more.
    guard.finished();
    if (status != 0) {
        return std::nullopt;
    }
    // trim_ascii returns a view into the temporary made by lossy_utf8; the std::string copies it
    // before that temporary is gone.
    std::string text(trim_ascii(support::lossy_utf8(out)));
    if (text.empty()) {
        return std::nullopt;
    }
    return text;
}

// The order is the precedence: install folders first, then the login shell's entries, then the
// process's. With a login path of "/usr/bin:/usr/local/bin" and a process path of "/usr/bin:/bin",
// the result ends in "/usr/local/bin:/usr/bin:/bin".
std::string build_search_path(const std::filesystem::path& home,
                              const std::optional<std::string>& login,
                              const std::optional<std::string>& process_path) {
    std::vector<std::string> pieces = {support::path_text(home / ".local/bin"),
                                       support::path_text(home / ".claude/local"),
                                       support::path_text(home / ".npm-global/bin"),
                                       support::path_text(home / ".bun/bin"),
                                       "/opt/homebrew/bin",
                                       "/usr/local/bin"};
    auto split_into = [&](const std::string& s) {
        size_t start = 0;
        for (;;) {
            size_t colon = s.find(':', start);
            // Without a further colon the count is huge, and substr cuts it to the rest of the
            // string. "/a::/b" gives "/a", an empty piece and "/b".
            pieces.push_back(s.substr(start, colon - start));
            if (colon == std::string::npos) {
                break;
            }
            start = colon + 1;
        }
    };
    if (login) {
        split_into(*login);
    }
    if (process_path) {
        split_into(*process_path);
    }
    std::unordered_set<std::string> seen;
    std::string joined;
    for (auto& p : pieces) {
        // The first occurrence keeps its place. Empty pieces are dropped because an empty PATH
        // entry stands for the current directory.
        if (p.empty() || !seen.insert(p).second) {
            continue;
        }
        if (!joined.empty()) {
            joined += ':';
        }
        joined += p;
    }
    return joined;
}

const std::string& login_path() {
    static std::once_flag once;
    static std::string path;
    // The first caller may wait for the shell probe, and threads arriving meanwhile wait with it.
    // Later changes to PATH or the profile aren't noticed until the program restarts.
    std::call_once(once, [] {
        auto login = probe_login_path(login_shell(), cli_limits().shell_probe_timeout);
        auto home = support::home_dir().value_or(std::filesystem::path("/"));
        std::optional<std::string> process_path;
        if (const char* p = std::getenv("PATH"); p != nullptr && support::is_valid_utf8(p)) {
            process_path = p;
        }
        path = build_search_path(home, login, process_path);
    });
    return path;
}

// The first folder holding a regular file of that name wins, so the order set by build_search_path
// decides between several installs.
std::optional<std::filesystem::path> find_cli(std::string_view name) {
    const std::string& search = login_path();
    size_t start = 0;
    while (start <= search.size()) {
        size_t colon = search.find(':', start);
        std::string_view folder = std::string_view(search).substr(
            start, colon == std::string::npos ? std::string::npos : colon - start);
        std::filesystem::path candidate = std::filesystem::path(folder) / name;
        std::error_code ec;
        // Links are followed, so a symlink to the program counts. With `ec` an unreadable or
        // missing folder is just no match and doesn't throw.
        if (std::filesystem::is_regular_file(candidate, ec)) {
            return candidate;
        }
        if (colon == std::string::npos) {
            break;
        }
        start = colon + 1;
    }
    return std::nullopt;
}

}  // namespace tracklume::ai_provider
