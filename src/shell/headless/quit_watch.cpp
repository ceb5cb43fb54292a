#include "shell/headless/quit_watch.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "error.hpp"

namespace tracklume::headless {

namespace {

sigset_t quit_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

void QuitWatch::block_signals() {
    sigset_t set = quit_signals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

QuitWatch::QuitWatch(int out_fd, std::function<void(int)> on_quit)
    : out_fd_(out_fd), on_quit_(std::move(on_quit)) {
    sigset_t set = quit_signals();
    signals_ = support::UniqueFd(::signalfd(-1, &set, SFD_CLOEXEC));
    if (!signals_) {
        throw AppError::io_errno("signalfd", errno);
    }
    gone_ = support::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!gone_) {
        throw AppError::io_errno("eventfd", errno);
    }
    thread_ = std::thread([this] { watch(); });
    thread_.detach();  // it ends with the process
}

void QuitWatch::output_gone() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(gone_.get(), &one, sizeof one);
}

void QuitWatch::watch() {
    for (;;) {
        // The output is polled for nothing: a pipe whose reader has closed it reports an
        // error, a socket or terminal whose other end has gone a hang-up.
        pollfd fds[3] = {{signals_.get(), POLLIN, 0}, {out_fd_, 0, 0}, {gone_.get(), POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            continue;  // EINTR; nothing else can fail on these descriptors
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (::read(signals_.get(), &info, sizeof info) == sizeof info) {
                on_quit_(static_cast<int>(info.ssi_signo));
                return;
            }
        }
        if ((fds[1].revents & (POLLERR | POLLHUP)) != 0 || (fds[2].revents & POLLIN) != 0) {
            on_quit_(0);
            return;
        }
    }
}

}  // namespace tracklume::headless
