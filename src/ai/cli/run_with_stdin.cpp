#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include "ai/cli/cli_engine.hpp"
#include "ai/cli/provider.hpp"
#include "error.hpp"
#include "support/process.hpp"

namespace tracklume::ai_provider {

namespace {

using Clock = std::chrono::steady_clock;

// What one run may print on each of its outputs; beyond it the run fails.
constexpr size_t kMaxOutput = 32u << 20;

int ms_until(Clock::time_point deadline) {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::clamp<int64_t>(d.count(), 0, 60'000));
}

// One read of a descriptor that poll reported ready; false at end of input.
bool read_ready(int fd, std::string& into) {
    const bool open = support::read_some(fd, into, "read from AI CLI");
    if (into.size() > kMaxOutput) {
        throw AppError::io("AI CLI printed more than 32 MiB");
    }
    return open;
}

// Whether the tool has exited. Once it has, whatever it left running in its process group
// is ended, while the leader, not yet reaped, still holds the group's id; the caller then
// reaps the leader.
bool exited_and_group_ended(const support::Child& child) {
    siginfo_t info{};
    if (::waitid(P_PID, child.pid(), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno == EINTR) {
            return false;
        }
        throw AppError::io_errno("wait for AI CLI", errno);
    }
    if (info.si_pid == 0) {
        return false;
    }
    ::kill(-child.pid(), SIGKILL);
    return true;
}

}  // namespace

ProcessOutput run_with_stdin(const CliCommand& command, std::string_view input,
                             const Notifier::Wait* cancel) {
    support::SpawnOptions opts;
    opts.program = command.program.string();
    opts.args = command.args;
    opts.cwd = command.cwd;
    opts.env = {{"PATH", login_path()}};
    // The tool leads a group of its own: it starts workers and servers of its own, and
    // ending the run (cancel, time-out) ends all of them with it.
    opts.group = support::SpawnOptions::Group::Own;
    std::optional<support::Child> spawned;
    try {
        spawned.emplace(support::Child::spawn(opts));
    } catch (const support::SpawnError& e) {
        throw AppError::other("could not start AI CLI: " + e.text());
    }
    support::Child& child = *spawned;
    KillOnExit guard(child);

    const auto limit = cli_limits().run_timeout;
    support::UniqueFd& in = child.stdin_fd();
    support::set_nonblocking(in.get());
    std::string_view rest = input;
    if (rest.empty()) {
        in.reset();
    }
    // The limit runs from the moment the input has been written; the writing itself is
    // bounded by the same length, so a tool that never reads cannot hold the run forever.
    Clock::time_point deadline = Clock::now() + limit;

    // Readable once the tool has exited; its group is then ended at once, so a worker it
    // left holding its outputs cannot keep the run waiting. Without it (no pidfds) the ends
    // of the outputs are awaited first.
    // (The system call itself: glibc 2.36 declares pidfd_open without C linkage.)
    support::UniqueFd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));

    ProcessOutput result;
    int out = child.stdout_fd().get(), err = child.stderr_fd().get();
    bool out_open = true, err_open = true;
    std::optional<int> status;
    for (;;) {
        if (cancel != nullptr && cancel->woken()) {
            throw EngineCancelled{};
        }
        if (!in && !out_open && !err_open && exited_and_group_ended(child)) {
            status = child.try_wait();
            if (status) {
                break;
            }
        }
        if (Clock::now() >= deadline) {
            throw AppError::other("AI CLI timed out after 10 minutes");
        }
        pollfd fds[5];
        nfds_t n = 0;
        int cancel_i = -1, in_i = -1, out_i = -1, err_i = -1, exit_i = -1;
        if (cancel != nullptr) {
            cancel_i = static_cast<int>(n);
            fds[n++] = {cancel->fd(), POLLIN, 0};
        }
        if (exit_fd) {
            exit_i = static_cast<int>(n);
            fds[n++] = {exit_fd.get(), POLLIN, 0};
        }
        if (in) {
            in_i = static_cast<int>(n);
            fds[n++] = {in.get(), POLLOUT, 0};
        }
        if (out_open) {
            out_i = static_cast<int>(n);
            fds[n++] = {out, POLLIN, 0};
        }
        if (err_open) {
            err_i = static_cast<int>(n);
            fds[n++] = {err, POLLIN, 0};
        }
        // Both outputs closed: the child's exit is looked for every few milliseconds.
        int timeout = ms_until(deadline);
        if (!in && !out_open && !err_open) {
            timeout = std::min(timeout, 5);
        }
        int rc = ::poll(fds, n, timeout);
        if (rc < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw AppError::io_errno("poll", errno);
        }
        if (cancel_i >= 0 && fds[cancel_i].revents != 0) {
            throw EngineCancelled{};
        }
        if (exit_i >= 0 && fds[exit_i].revents != 0 && exited_and_group_ended(child)) {
            exit_fd.reset();  // what is left in the outputs is read to their ends below
        }
        if (in_i >= 0 && fds[in_i].revents != 0) {
            int write_err = 0;
            if (!support::write_some(in.get(), rest, write_err)) {
                throw AppError::io_errno("write to AI CLI", write_err);
            }
            if (rest.empty()) {
                in.reset();
                deadline = Clock::now() + limit;
            }
        }
        if (out_i >= 0 && fds[out_i].revents != 0) {
            out_open = read_ready(out, result.out);
        }
        if (err_i >= 0 && fds[err_i].revents != 0) {
            err_open = read_ready(err, result.err);
        }
    }
    guard.finished();
    result.status = *status;
    return result;
}

}  // namespace tracklume::ai_provider
