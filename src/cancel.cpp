/*
 * Turns a cancel into a readable file descriptor, so a job can poll it beside its own input. Each
 * wait owns an eventfd, and the notifier keeps plain pointers to the armed waits under mu_. A job
 * has to arm its wait before the work starts, because a wake on an open notifier reaches just the
 * waits armed by then.
 */
#include "cancel.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "error.hpp"

namespace tracklume {

Notifier::Wait::Wait(std::shared_ptr<Notifier> owner) : owner_(std::move(owner)) {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        throw AppError::io_errno("eventfd", errno);
    }
    fd_ = support::UniqueFd(fd);
}

Notifier::Wait::~Wait() {
    // The lock keeps a notifier from writing to a wait that is being destroyed. Erasing a wait
    // that was already woken does nothing.
    std::lock_guard lock(owner_->mu_);
    owner_->armed_.erase(this);
}

bool Notifier::Wait::woken() const {
    // Polling does not read the counter, so a woken wait stays woken.
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

void Notifier::Wait::block() const {
    pollfd p{fd_.get(), POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}

namespace {

void wake(const Notifier::Wait& w) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(w.fd(), &one, sizeof one);
}

}  // namespace

std::unique_ptr<Notifier::Wait> Notifier::arm() {
    // Built before the lock is taken: if the insert throws, the lock is released first and the
    // wait's destructor can take mu_.
    std::unique_ptr<Wait> w(new Wait(shared_from_this()));
    std::lock_guard lock(mu_);
    if (closed_) {
        wake(*w);
    } else {
        armed_.insert(w.get());
    }
    return w;
}

void Notifier::wake_armed() {
    for (Wait* w : armed_) {
        wake(*w);
    }
    armed_.clear();
}

void Notifier::notify_waiters() {
    std::lock_guard lock(mu_);
    wake_armed();
}

void Notifier::close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    wake_armed();
}

void CancelState::close_all() {
    for (const auto& n : {analyze, duplicates, ai, spare4, spare5}) {
        n->close();
    }
}

LineOrCancel next_line_or_cancel(const Notifier::Wait& wait, support::LineReader& reader) {
    using K = LineOrCancel::Kind;
    try {
        for (;;) {
            if (wait.woken()) {
                return {K::Cancelled, {}};
            }
            // Buffered lines are taken before polling, since poll() cannot see data the reader
            // already holds.
            if (auto line = reader.take_line()) {
                return {K::Line, std::move(*line)};
            }
            if (reader.at_end()) {
                return {K::Eof, {}};
            }
            pollfd fds[2] = {{wait.fd(), POLLIN, 0}, {reader.fd(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return {K::Error, AppError::io_errno("poll", errno).message()};
            }
            if (fds[0].revents != 0) {
                return {K::Cancelled, {}};
            }
            // Any event counts, a hang-up included, so that fill() can find the end of the output.
            if (fds[1].revents != 0) {
                reader.fill();
            }
        }
    } catch (const AppError& e) {
        return {K::Error, e.message()};
    }
}

}  // namespace tracklume
