#pragma once

// Child processes: spawn with pipes, write input, read output while the child runs,
// kill and wait. Used by the script bridge, the probes and the AI engines.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tracklume::support {

// An owned file descriptor.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset();

  private:
    int fd_ = -1;
};

using EnvList = std::vector<std::pair<std::string, std::string>>;

struct SpawnOptions {
    enum class Stdio { Pipe, Inherit, Null };
    std::string program;  // a path, or a bare name looked up on the application's PATH
    std::vector<std::string> args;
    std::optional<std::filesystem::path> cwd;
    EnvList env;  // laid over the inherited environment
    Stdio in = Stdio::Pipe, out = Stdio::Pipe, err = Stdio::Pipe;
    // Where the child stands among the process groups. Own: it leads a new group, and
    // Child::kill ends the whole group (what the child started too). Session: it leads a
    // new session, so it outlives us and our terminal's signals do not reach it.
    enum class Group { Inherit, Own, Session };
    Group group = Group::Inherit;
};

// Thrown by Child::spawn; carries errno so callers can word their own message. A child
// given up before it was waited for is reaped in the background by one shared thread,
// which the first spawn starts (its failure is this error too).
struct SpawnError {
    int err;
    std::string text() const;  // "No such file or directory (os error 2)"
};

// Exit code of a waited child: its status, or -1 when a signal ended it.
class Child {
  public:
    static Child spawn(const SpawnOptions& options);

    Child(Child&& o) noexcept;
    Child& operator=(Child&&) = delete;
    Child(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    UniqueFd& stdin_fd() { return in_; }
    UniqueFd& stdout_fd() { return out_; }
    UniqueFd& stderr_fd() { return err_; }

    // Blocks until the child ends; throws AppError::Io when waiting fails.
    int wait();
    // Does not block: the exit code once the child has ended (it is then reaped), absent
    // while it runs. Throws AppError::Io when waiting fails.
    std::optional<int> try_wait();
    // SIGKILL to the child, or to its whole group when it was spawned as the leader of
    // one; harmless when the child has ended already.
    void kill();

  private:
    Child() = default;
    pid_t pid_ = -1;
    bool reaped_ = false;
    bool leads_group_ = false;
    UniqueFd in_, out_, err_;
};

// SIGKILL to the process group of every child spawned as the leader of its own group
// (SpawnOptions::Group::Own) that is not reaped yet: for quitting, so that no helper and
// nothing it started outlives the application. Session leaders are left alone.
void kill_own_groups();

struct Captured {
    std::string out;
    std::string err;
};

// Takes the bytes of a stream that is read elsewhere, for callers that keep only part of
// it (support/stderr_keep).
class ByteSink {
  public:
    virtual ~ByteSink() = default;
    virtual void take(std::string_view bytes) = 0;
    // The stream has ended, or can no longer be read.
    virtual void end() {}
};

// Writes `input` (when given) to the child's standard input and closes it, while reading
// standard output and standard error to their ends; a write failure throws AppError::Io
// after the output has been read. With no input, standard input is closed at once. With
// `err_sink`, standard error goes there as it is read and `Captured::err` stays empty.
Captured communicate(Child& child, const std::optional<std::string_view>& input,
                     ByteSink* err_sink = nullptr);

// Pipe plumbing for callers that poll a child's pipes themselves (communicate does).
void set_nonblocking(int fd);
// Writes as much of `rest` as the pipe takes without blocking, dropping what was written;
// false on a write error, whose errno is then in `err`.
bool write_some(int fd, std::string_view& rest, int& err);
// Reads what is there straight onto the end of `into`; false at end of input. Throws
// AppError::Io, its message starting with `what`.
bool read_some(int fd, std::string& into, std::string_view what = "read");

// Starts a detached thread that writes `bytes` to `fd` and closes it; write failures are
// ignored. Throws AppError::Io when the thread cannot be started (`fd` is closed then).
void write_in_background(UniqueFd fd, std::string bytes);
// Starts a detached thread that reads `fd` to its end, handing what it reads to `sink`
// (discarding it when there is none) and telling the sink when the end is reached; throws
// AppError::Io when the thread cannot be started.
void drain_in_background(UniqueFd fd, std::shared_ptr<ByteSink> sink = nullptr);

// Reads lines from a pipe. Lines end at "\n", which is not part of the line.
class LineReader {
  public:
    LineReader() = default;
    explicit LineReader(int fd) : fd_(fd) {}
    int fd() const { return fd_; }
    // Longest line accepted; fill() throws AppError::Io once an unfinished line is longer.
    void set_max_line(size_t bytes) { max_line_ = bytes; }
    // End of input reached and every line taken.
    bool at_end() const { return eof_ && start_ >= buf_.size(); }
    // One read() into the buffer; false at end of input. Throws AppError::Io.
    bool fill();
    // Takes the next line if one is buffered (or the unterminated rest after end of input).
    std::optional<std::string> take_line();
    // Blocking: the next line, or absent at end of input.
    std::optional<std::string> read_line();

  private:
    void check_line_length();

    int fd_ = -1;
    std::string buf_;
    size_t start_ = 0;
    size_t scanned_ = 0;  // bytes from start_ known to hold no line end
    size_t max_line_ = SIZE_MAX;
    bool eof_ = false;
};

}  // namespace tracklume::support
