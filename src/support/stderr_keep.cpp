/*
 * Cuts a byte stream down to its first lines or its last non-blank line while it arrives in chunks
 * of arbitrary size. Taking bytes only copies them raw up to a limit and notes whether a line was
 * cut; trimming, UTF-8 repair and the ellipsis wait until LastLine::text is called. StderrTail
 * guards a LastLine with a mutex, so a background thread can feed it while another waits for the
 * end of the stream.
 */
#include "support/stderr_keep.hpp"

#include <algorithm>

#include "support/text.hpp"

namespace tracklume::support {

namespace {

bool has_content(std::string_view line) {
    return !trim_white_space(line).empty();
}

// The longest prefix of valid UTF-8 `text` that ends on a character boundary and holds at
// most `max_bytes` bytes.
size_t boundary_at_most(std::string_view text, size_t max_bytes) {
    // This return also keeps text[n] below in range, since n starts at max_bytes.
    if (text.size() <= max_bytes) {
        return text.size();
    }
    size_t n = max_bytes;
    // Steps back while the first byte left out is a continuation byte: "aé" is 3 bytes, so a limit
    // of 2 gives 1 and keeps "a".
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) {
        --n;
    }
    return n;
}

// `raw` without a character that the cut at its end split.
std::string_view without_split_character(std::string_view raw) {
    size_t i = raw.size();
    size_t continuation = 0;
    while (i > 0 && continuation < 3 && (static_cast<unsigned char>(raw[i - 1]) & 0xC0) == 0x80) {
        --i;
        ++continuation;
    }
    if (i == 0) {
        return raw;
    }
    const auto lead = static_cast<unsigned char>(raw[i - 1]);
    const size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // With E2 80 at the end, len is 3 but only 2 bytes are there, so both go; a complete E2 80 A6
    // stays.
    return len > continuation + 1 ? raw.substr(0, i - 1) : raw;
}

}  // namespace

void FirstLines::take(std::string_view bytes) {
    while (lines_left_ > 0 && text_.size() < max_bytes_ && !bytes.empty()) {
        const size_t nl = bytes.find('\n');
        const size_t line = nl == std::string_view::npos ? bytes.size() : nl + 1;
        const size_t n = std::min(line, max_bytes_ - text_.size());
        text_.append(bytes.substr(0, n));
        // A line spread over several chunks is counted once, when its line end has been stored.
        if (nl != std::string_view::npos && n == line) {
            --lines_left_;
        }
        bytes.remove_prefix(n);
    }
}

void LastLine::take(std::string_view bytes) {
    while (!bytes.empty()) {
        const size_t nl = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, nl);
        // Cannot wrap below zero, as current_ never grows past max_bytes_. Once it is full, later
        // pieces of the line add nothing but the cut mark.
        const size_t room = max_bytes_ - current_.size();
        if (piece.size() > room) {
            current_.append(piece.substr(0, room));
            current_cut_ = true;
        } else {
            current_.append(piece);
        }
        if (nl == std::string_view::npos) {
            return;
        }
        // Blank lines are dropped here, so trailing empty lines do not displace the last useful
        // one.
        if (has_content(current_)) {
            last_.swap(current_);
            last_cut_ = current_cut_;
        }
        current_.clear();
        current_cut_ = false;
        bytes.remove_prefix(nl + 1);
    }
}

std::string LastLine::text() const {
    const bool unfinished = has_content(current_);
    const std::string& kept = unfinished ? current_ : last_;
    bool cut = unfinished ? current_cut_ : last_cut_;
    std::string line(trim_white_space(lossy_utf8(cut ? without_split_character(kept) : kept)));
    // Replacement characters are wider than the bytes they replace.
    const size_t n = boundary_at_most(line, max_bytes_);
    if (n < line.size()) {
        line.resize(n);
        cut = true;
    }
    if (cut) {
        line += "\xE2\x80\xA6";
    }
    return line;
}

std::shared_ptr<StderrTail> StderrTail::drain(UniqueFd fd, size_t max_bytes) {
    auto tail = std::make_shared<StderrTail>(max_bytes);
    drain_in_background(std::move(fd), tail);
    return tail;
}

void StderrTail::take(std::string_view bytes) {
    std::lock_guard lock(mu_);
    line_.take(bytes);
}

void StderrTail::end() {
    {
        std::lock_guard lock(mu_);
        ended_ = true;
    }
    ended_cv_.notify_all();
}

std::string StderrTail::last_line(std::chrono::milliseconds grace) {
    std::unique_lock lock(mu_);
    // The lock is released during the wait, so take() can go on; the predicate covers an end that
    // came before the call and spurious wakeups.
    ended_cv_.wait_for(lock, grace, [this] { return ended_; });
    return line_.text();
}

}  // namespace tracklume::support
