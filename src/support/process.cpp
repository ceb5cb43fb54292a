#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "error.hpp"

extern char** environ;

namespace tracklume::support {

void UniqueFd::reset() {
    // -1 marks an empty holder, so a second reset cannot close a number the system has since given
    // to another file.
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

std::string SpawnError::text() const {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

namespace {

struct Pipe {
    UniqueFd read, write;
};

Pipe make_pipe() {
    int fds[2];
    // Close-on-exec keeps these ends out of other children. A stray copy of a write end would stop
    // the reader from ever seeing end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw SpawnError{errno};
    }
    // Large documents pass through these pipes: a 1 MiB buffer means far fewer wake-ups
    // on both sides. Where the system refuses the size, the default stays.
    ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The index maps each name to its slot in env, so an override replaces the entry in place and no
// name appears twice. With PATH=/a and PATH=/b inherited, the first wins; an override of PATH to
// /c then rewrites that same slot.
std::vector<std::string> merged_environment(const EnvList& overrides) {
    std::map<std::string, size_t> index;
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        std::string name = entry.substr(0, eq);
        if (index.count(name) != 0) {
            continue;
        }
        index[name] = env.size();
        env.push_back(std::move(entry));
    }
    for (const auto& [name, value] : overrides) {
        std::string entry;
        entry.reserve(name.size() + 1 + value.size());
        entry.append(name).append("=").append(value);
        if (auto it = index.find(name); it != index.end()) {
            env[it->second] = std::move(entry);
        } else {
            index[name] = env.size();
            env.push_back(std::move(entry));
        }
    }
    return env;
}

// The children that lead a process group of their own (SpawnOptions::Group::Own) and are
// not reaped yet. Every child is reaped under this lock, in the same step as it leaves the
// set, so a group id in the set is never another's: a group leader that is not reaped
// keeps its id taken.
class OwnGroups {
  public:
    static OwnGroups& instance() {
        static OwnGroups* g = new OwnGroups();  // never destroyed: reaping outlives main
        return *g;
    }
    void add(pid_t pid) {
        std::lock_guard lock(mu_);
        pids_.insert(pid);
    }
    // waitpid(pid, WNOHANG) under the lock; the child leaves the set when it is reaped.
    pid_t reap(pid_t pid, int* status) {
        std::lock_guard lock(mu_);
        pid_t r;
        do {
            r = ::waitpid(pid, status, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r != 0) {
            pids_.erase(pid);
        }
        return r;
    }
    void kill_all() {
        std::lock_guard lock(mu_);
        for (pid_t pid : pids_) {
            ::kill(-pid, SIGKILL);
        }
    }

  private:
    std::mutex mu_;
    std::unordered_set<pid_t> pids_;
};

// Reaps the children that nobody waits for any more, on one thread for all of them. The
// thread is started before the first child, so that giving up on a child never needs a
// thread that might not start.
class Reaper {
  public:
    static Reaper& instance() {
        static Reaper* r = new Reaper();  // never destroyed: its thread outlives main
        return *r;
    }
    // Throws SpawnError when the thread cannot be started.
    void ensure_started() {
        // Held while the thread starts, so that concurrent spawns start only one. started_ is set
        // after success, so a failed start is tried again by the next spawn.
        std::lock_guard lock(mu_);
        if (started_) {
            return;
        }
        try {
            std::thread([this] { loop(); }).detach();
        } catch (const std::system_error& e) {
            throw SpawnError{e.code().value() != 0 ? e.code().value() : EAGAIN};
        }
        started_ = true;
    }
    // Called from a destructor, so nothing may be thrown from here.
    void adopt(pid_t pid) noexcept {
        try {
            std::lock_guard lock(mu_);
            pids_.push_back(pid);
        } catch (...) {
            return;  // out of memory: the child stays a zombie until the process ends
        }
        cv_.notify_one();
    }

  private:
    void loop() noexcept {
        std::unique_lock lock(mu_);
        for (;;) {
            if (pids_.empty()) {
                cv_.wait(lock, [this] { return !pids_.empty(); });
            } else {
                cv_.wait_for(lock, std::chrono::milliseconds(100));
            }
            std::erase_if(pids_, [](pid_t pid) {
                int status;
                // Reaped, or no longer ours to wait for.
                return OwnGroups::instance().reap(pid, &status) != 0;
            });
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<pid_t> pids_;
    bool started_ = false;
};

// Starts a detached helper thread; failing to start one fails the call that needed it.
template <typename F>
void start_helper(F&& body) {
    try {
        std::thread(std::forward<F>(body)).detach();
    } catch (const std::system_error& e) {
        throw AppError::io(std::string("no thread could be started: ") + e.what());
    }
}

// waitpid with `flags`: the exit code (-1 when a signal ended the child), absent when
// WNOHANG finds it still running. Throws AppError::Io when waiting fails.
std::optional<int> wait_pid(pid_t pid, int flags) {
    const bool block = (flags & WNOHANG) == 0;
    int status = 0;
    for (;;) {
        if (block) {
            // Waits for the end without reaping: the child is reaped under the lock of the
            // group set, below.
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw AppError::io_errno("wait", errno);
            }
        }
        pid_t r = OwnGroups::instance().reap(pid, &status);
        if (r == pid) {
            break;
        }
        if (r == 0) {
            if (block) {
                continue;
            }
            return std::nullopt;
        }
        throw AppError::io_errno("wait", errno);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// True means the descriptor is still usable: either rest is empty, or the pipe is full and rest
// holds what remains. If 4 of 10 bytes are accepted before it fills, rest keeps the last 6. On a
// blocking descriptor the loop goes on until everything is written or an error occurs.
bool write_some(int fd, std::string_view& rest, int& err) {
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n > 0) {
            rest.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        }
        // A write that returns zero counts as a broken pipe, so the loop cannot spin without
        // progress.
        err = n < 0 ? errno : EPIPE;
        return false;
    }
    return true;
}

// Appends the result of one successful read, at most 1 MiB. False means end of file; true means
// the caller should come back, even if nothing was available yet.
bool read_some(int fd, std::string& into, std::string_view what) {
    constexpr size_t kChunk = 1 << 20;
    for (;;) {
        size_t old = into.size();
        if (into.capacity() - old < kChunk) {
            // Doubling keeps the copying of a large output proportional to its size.
            into.reserve(std::max(into.capacity() * 2, old + kChunk));
        }
        into.resize(old + kChunk);
        ssize_t n = ::read(fd, into.data() + old, kChunk);
        // Drops the unused part of the chunk; on failure n is negative and the text returns to its
        // old length.
        into.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
        if (n > 0) {
            return true;
        }
        if (n == 0) {
            return false;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return true;
        }
        throw AppError::io_errno(what, errno);
    }
}

void set_nonblocking(int fd) {
    // The current flags are read first so that setting O_NONBLOCK does not clear the others.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
}

Child Child::spawn(const SpawnOptions& options) {
    using Stdio = SpawnOptions::Stdio;
    // A child that closes its end early must turn our writes into EPIPE, not end us.
    static const bool sigpipe_ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)sigpipe_ignored;
    Reaper::instance().ensure_started();
    Pipe in, out, err;
    if (options.in == Stdio::Pipe) {
        in = make_pipe();
    }
    if (options.out == Stdio::Pipe) {
        out = make_pipe();
    }
    if (options.err == Stdio::Pipe) {
        err = make_pipe();
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    auto wire = [&](Stdio mode, Pipe& p, int target, bool child_reads) {
        if (mode == Stdio::Pipe) {
            posix_spawn_file_actions_adddup2(&actions, child_reads ? p.read.get() : p.write.get(),
                                             target);
        } else if (mode == Stdio::Null) {
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                             child_reads ? O_RDONLY : O_WRONLY, 0);
        }
    };
    wire(options.in, in, 0, true);
    wire(options.out, out, 1, false);
    wire(options.err, err, 2, false);
    if (options.cwd) {
        posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
    }

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.group == SpawnOptions::Group::Own) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attr, 0);
    } else if (options.group == SpawnOptions::Group::Session) {
        flags |= POSIX_SPAWN_SETSID;
    }
    posix_spawnattr_setflags(&attr, flags);

    std::vector<std::string> argv_store;
    argv_store.push_back(options.program);
    argv_store.insert(argv_store.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    argv.reserve(argv_store.size() + 1);
    for (auto& a : argv_store) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env_store = merged_environment(options.env);
    std::vector<char*> envp;
    envp.reserve(env_store.size() + 1);
    for (auto& e : env_store) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    pid_t pid = -1;
    bool search = options.program.find('/') == std::string::npos;
    int rc =
        search
            ? posix_spawnp(&pid, options.program.c_str(), &actions, &attr, argv.data(), envp.data())
            : posix_spawn(&pid, options.program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        throw SpawnError{rc};
    }

    Child c;
    c.pid_ = pid;
    c.leads_group_ = options.group != SpawnOptions::Group::Inherit;
    if (options.group == SpawnOptions::Group::Own) {
        try {
            OwnGroups::instance().add(pid);
        } catch (...) {
            // Out of memory: quitting will not end this one's group.
        }
    }
    c.in_ = std::move(in.write);
    c.out_ = std::move(out.read);
    c.err_ = std::move(err.read);
    return c;
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      reaped_(std::exchange(o.reaped_, true)),
      leads_group_(o.leads_group_),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)) {}

Child::~Child() {
    // Closing the pipes first lets a child that is blocked on them see end of input or a broken
    // pipe, rather than hang forever.
    in_.reset();
    out_.reset();
    err_.reset();
    if (pid_ > 0 && !reaped_) {
        // Nobody waits for it any more: it runs to its end and is reaped then.
        Reaper::instance().adopt(pid_);
    }
}

// Closes standard input first, because a child that reads to the end would otherwise never exit.
// Piped output is not drained here, so the caller must see to that beforehand: a child stuck on a
// full pipe does not exit. Without WNOHANG, wait_pid yields a code or throws, so the dereference
// holds.
int Child::wait() {
    in_.reset();
    const std::optional<int> code = wait_pid(pid_, 0);
    reaped_ = true;
    return *code;
}

// Empty both while the child runs and once it has been reaped, so the code is handed out once and
// the caller must keep it.
std::optional<int> Child::try_wait() {
    if (reaped_) {
        return std::nullopt;
    }
    std::optional<int> code = wait_pid(pid_, WNOHANG);
    if (code) {
        reaped_ = true;
    }
    return code;
}

void Child::kill() {
    if (pid_ > 0 && !reaped_) {
        // A group leader that is not yet reaped keeps its group id taken, so the group
        // cannot be another's by now.
        ::kill(leads_group_ ? -pid_ : pid_, SIGKILL);
    }
}

void kill_own_groups() {
    OwnGroups::instance().kill_all();
}

Captured communicate(Child& child, const std::optional<std::string_view>& input,
                     ByteSink* err_sink) {
    Captured cap;
    std::string err_chunk;
    std::string_view rest = input.value_or(std::string_view{});
    int write_err = 0;
    UniqueFd& in = child.stdin_fd();
    if (!input || rest.empty()) {
        in.reset();
    }
    if (in) {
        set_nonblocking(in.get());
    }
    int out = child.stdout_fd().get(), err = child.stderr_fd().get();
    bool out_open = out >= 0, err_open = err >= 0;
    while (out_open || err_open || in) {
        pollfd fds[3];
        int n = 0, in_i = -1, out_i = -1, err_i = -1;
        if (in) {
            in_i = n;
            fds[n++] = {in.get(), POLLOUT, 0};
        }
        if (out_open) {
            out_i = n;
            fds[n++] = {out, POLLIN, 0};
        }
        if (err_open) {
            err_i = n;
            fds[n++] = {err, POLLIN, 0};
        }
        if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw AppError::io_errno("poll", errno);
        }
        if (in_i >= 0 && fds[in_i].revents != 0) {
            if (!write_some(in.get(), rest, write_err) || rest.empty()) {
                in.reset();
            }
        }
        if (out_i >= 0 && fds[out_i].revents != 0) {
            out_open = read_some(out, cap.out);
        }
        if (err_i >= 0 && fds[err_i].revents != 0) {
            if (err_sink == nullptr) {
                err_open = read_some(err, cap.err);
            } else {
                err_chunk.clear();
                err_open = read_some(err, err_chunk);
                err_sink->take(err_chunk);
            }
        }
    }
    if (write_err != 0) {
        throw AppError::io_errno("write to child's standard input", write_err);
    }
    return cap;
}

// Takes over the descriptor and the bytes, so the caller need not keep either. Write errors are
// dropped, and the final close gives the child its end of input.
void write_in_background(UniqueFd fd, std::string bytes) {
    start_helper([fd = std::move(fd), bytes = std::move(bytes)]() mutable {
        // The view is made inside the thread, after the string has reached its final place.
        std::string_view rest = bytes;
        int err = 0;
        (void)write_some(fd.get(), rest, err);
        fd.reset();
    });
}

void drain_in_background(UniqueFd fd, std::shared_ptr<ByteSink> sink) {
    start_helper([fd = std::move(fd), sink = std::move(sink)]() mutable {
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n > 0) {
                if (sink) {
                    try {
                        sink->take(std::string_view(buf, static_cast<size_t>(n)));
                    } catch (...) {
                        // Out of memory: what is kept stays as it was, the rest is dropped.
                    }
                }
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            break;
        }
        fd.reset();
        if (sink) {
            sink->end();
        }
    });
}

bool LineReader::fill() {
    if (eof_) {
        return false;
    }
    // Consumed bytes are removed only once they fill half the buffer, which keeps the total
    // copying in proportion to the input: with start_ = 60 of 100, 40 bytes move. scanned_ counts
    // from start_, so it stays valid.
    if (start_ > 0 && start_ >= buf_.size() / 2) {
        buf_.erase(0, start_);
        start_ = 0;
    }
    char tmp[65536];
    for (;;) {
        ssize_t n = ::read(fd_, tmp, sizeof tmp);
        if (n > 0) {
            buf_.append(tmp, static_cast<size_t>(n));
            check_line_length();
            return true;
        }
        if (n == 0) {
            eof_ = true;
            return false;
        }
        if (errno == EINTR) {
            continue;
        }
        throw AppError::io_errno("read", errno);
    }
}

void LineReader::check_line_length() {
    if (max_line_ == SIZE_MAX) {
        return;
    }
    // Only the bytes not yet searched are looked at, so a long line costs one pass.
    size_t from = start_ + scanned_;
    // scanned_ is left alone when a newline is found, so that take_line finds the same one.
    if (buf_.find('\n', from) != std::string::npos) {
        return;
    }
    // With a limit of 10, 8 bytes without a newline set scanned_ to 8; 5 more make it 13, and this
    // throws.
    scanned_ = buf_.size() - start_;
    if (scanned_ > max_line_) {
        throw AppError::io("output line longer than " + std::to_string(max_line_) + " bytes");
    }
}

// Returns the next line without its newline; a carriage return stays. From "ab\ncd" it gives "ab"
// and moves start_ to 3, while "cd" waits for more input or the end.
std::optional<std::string> LineReader::take_line() {
    auto nl = buf_.find('\n', start_ + scanned_);
    if (nl != std::string::npos) {
        std::string line = buf_.substr(start_, nl - start_);
        start_ = nl + 1;
        scanned_ = 0;
        return line;
    }
    scanned_ = buf_.size() - start_;
    // Unfinished text becomes a line only at end of file, and input ending in a newline yields no
    // extra empty line.
    if (eof_ && start_ < buf_.size()) {
        std::string line = buf_.substr(start_);
        start_ = buf_.size();
        scanned_ = 0;
        return line;
    }
    return std::nullopt;
}

// Buffered lines go out before more is read. When fill meets the end, the loop runs take_line once
// more, so an unterminated last line is returned before the empty result.
std::optional<std::string> LineReader::read_line() {
    for (;;) {
        if (auto line = take_line()) {
            return line;
        }
        if (eof_) {
            return std::nullopt;
        }
        fill();
    }
}

}  // namespace tracklume::support
