/*
 * Checks two text sinks that keep a bounded part of what they are fed, and a drain that reads a
 * pipe to its end and then gives its last line. The sink tests run tables of input and expected
 * text through one helper, which feeds two fresh sinks in different chunk sizes. The pipe test
 * uses real descriptors, with the test thread writing while the tail reads.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "support/stderr_keep.hpp"

using namespace tracklume;

namespace {

// Feeds `text` at once and one byte at a time; both must keep the same.
template <typename Sink>
std::string kept(Sink a, Sink b, const std::string& text, std::string (*read)(const Sink&)) {
    a.take(text);
    for (char ch : text) {
        // The explicit length is needed because ch has no terminator. Pairs such as "\r\n" and
        // multi-byte characters arrive split across calls here.
        b.take(std::string_view(&ch, 1));
    }
    EXPECT_EQ(read(a), read(b)) << text;
    return read(a);
}

std::string first_lines_text(const support::FirstLines& s) {
    return s.text();
}
std::string last_line_text(const support::LastLine& s) {
    return s.text();
}

// Three UTF-8 bytes, added on top of the limit: a cut line of 40 'x' gives 10 + 3 bytes.
const std::string kEllipsis = "\xE2\x80\xA6";

}  // namespace

TEST(FirstLines, KeepsTheFirstLinesWithinTheByteBound) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", ""},
        {"one", "one"},
        {"a\nb\r\nc\n", "a\nb\r\nc\n"},
        {"1\n2\n3\n4\n", "1\n2\n3\n"},                     // three lines
        {"123456789\nabcdefghij\n", "123456789\nabcdef"},  // sixteen bytes
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            kept(support::FirstLines(3, 16), support::FirstLines(3, 16), c.in, first_lines_text),
            c.out);
    }
}

TEST(LastLine, KeepsTheLastLineWithContentBoundedAndValid) {
    // 200 two-byte characters. With a limit of 10, the plain string is cut between characters,
    // after five; a leading 'a' moves the cut inside one, leaving 1 + 8 bytes.
    std::string e_acute(400, '\0');
    for (size_t i = 0; i < e_acute.size(); i += 2) {
        e_acute[i] = '\xC3';
        e_acute[i + 1] = '\xA9';
    }
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", ""},
        {"\n \n\t\n", ""},
        {"first\nsecond\n", "second"},
        {"first\nunfinished", "unfinished"},
        {"why: gone\r\n\n   \n", "why: gone"},
        {"  padded  \n", "padded"},
        {"bad \xFF b\n", "bad \xEF\xBF\xBD b"},
        // Replacement characters are wider than the bytes they replace: still ten bytes.
        {"bad \xFF byte\n", "bad \xEF\xBF\xBD by" + kEllipsis},
        {std::string(40, 'x') + "\nshort\n", "short"},
        {"old\n" + std::string(40, 'x') + "\n", std::string(10, 'x') + kEllipsis},
        // Cut within a two-byte character: the split character is dropped.
        {"a" + e_acute + "\n", "a" + e_acute.substr(0, 8) + kEllipsis},
        {e_acute + "\n", e_acute.substr(0, 10) + kEllipsis},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kept(support::LastLine(10), support::LastLine(10), c.in, last_line_text), c.out);
    }
}

TEST(StderrTail, DrainsAPipeToItsEndKeepingTheLastLine) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Must start before the writes: 64 blocks of 64 KiB make 4 MiB, and write blocks once an
    // unread pipe is full.
    auto tail = support::StderrTail::drain(support::UniqueFd(fds[0]), 300);
    support::UniqueFd writer(fds[1]);
    // Far more than a pipe holds: the drain must keep reading.
    const std::string noise(1 << 16, 'n');
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(::write(writer.get(), noise.data(), noise.size()),
                  static_cast<ssize_t>(noise.size()));
    }
    // The leading newline ends the long run of 'n', so the message stands as a line of its own.
    const std::string last = "\nduplicate_finder: fpcalc not found\n";
    ASSERT_EQ(::write(writer.get(), last.data(), last.size()), static_cast<ssize_t>(last.size()));
    // The reader sees the end of the pipe once the write end is closed.
    writer.reset();
    EXPECT_EQ(tail->last_line(std::chrono::hours(1)), "duplicate_finder: fpcalc not found");
}
