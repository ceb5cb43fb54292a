#pragma once

// What is kept of a child's standard error: only the part an error message quotes, in a
// fixed amount of memory, while the rest is read and dropped, so that a script writing
// gigabytes there neither stalls nor fills the host's memory.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "support/process.hpp"

namespace tracklume::support {

// The first `lines` lines of a stream, line ends included, at most `max_bytes` in all;
// a line that passes the limit is cut there.
class FirstLines final : public ByteSink {
  public:
    FirstLines(size_t lines, size_t max_bytes) : lines_left_(lines), max_bytes_(max_bytes) {}
    void take(std::string_view bytes) override;
    const std::string& text() const { return text_; }

  private:
    size_t lines_left_;
    size_t max_bytes_;
    std::string text_;
};

// The last line of a stream that holds more than white space, its first `max_bytes` bytes
// kept. A line may end with "\n" or be the unfinished rest at the end of the stream.
class LastLine final : public ByteSink {
  public:
    explicit LastLine(size_t max_bytes) : max_bytes_(max_bytes) {}
    void take(std::string_view bytes) override;
    // The line trimmed of white space, invalid UTF-8 replaced, cut to at most `max_bytes`
    // bytes on a character boundary ("…" marks a cut); empty when there is none.
    std::string text() const;

  private:
    size_t max_bytes_;
    std::string last_;  // the last complete line with content, as kept
    bool last_cut_ = false;
    std::string current_;  // the line being read, as kept
    bool current_cut_ = false;
};

// A child's standard error read to its end on a thread of its own, its last line kept for
// the message of a job that failed. Safe to read while the thread writes.
class StderrTail final : public ByteSink {
  public:
    explicit StderrTail(size_t max_bytes) : line_(max_bytes) {}
    // Starts the thread reading `fd`; throws AppError::Io when it cannot be started.
    static std::shared_ptr<StderrTail> drain(UniqueFd fd, size_t max_bytes);

    void take(std::string_view bytes) override;
    void end() override;
    // The last line once the stream has ended, or what there is after `grace`: a tool the
    // script left running may hold the stream open.
    std::string last_line(std::chrono::milliseconds grace);

  private:
    std::mutex mu_;
    std::condition_variable ended_cv_;
    LastLine line_;
    bool ended_ = false;
};

}  // namespace tracklume::support
