/*
 * Checks the text that AppError and the support helpers produce: error strings, UTC timestamps,
 * UTF-8 repair, UUIDs, base64 and trimming. Where many inputs share one check, a local table feeds
 * a loop; the other cases are written out singly. No test leaves state for another, so they can
 * run in any order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "error.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

using namespace tracklume;

// The two forms differ most for the last row: display gives the bare message, while diagnostic
// still wraps it in Other(...).
TEST(AppErrorText, DisplayAndDiagnostic) {
    struct Case {
        AppError err;
        const char* display;
        const char* diagnostic;
    } cases[] = {
        {AppError::db("no such table: x"), "db error: no such table: x", "Db(no such table: x)"},
        {AppError::io("denied"), "io error: denied", "Io(denied)"},
        {AppError::json("bad"), "json error: bad", "Json(bad)"},
        {AppError::http("timeout"), "http error: timeout", "Http(timeout)"},
        {AppError::python("x.py exited 1: "), "python: x.py exited 1: ", "Python(x.py exited 1: )"},
        {AppError::anthropic("no key"), "anthropic: no key", "Anthropic(no key)"},
        {AppError::other("no home dir"), "no home dir", "Other(no home dir)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.err.display(), c.display);
        EXPECT_EQ(c.err.diagnostic(), c.diagnostic);
    }
}

// Fraction digits come in groups of three, so 120 ms prints .120 rather than .12, and a zero
// fraction drops the point too.
TEST(TimeText, Rfc3339UtcUsesTheFewestFractionDigits) {
    using namespace std::chrono;
    const auto base = sys_seconds{seconds{1766336462}};  // 2025-12-21T17:01:02Z
    struct Case {
        nanoseconds frac;
        const char* text;
    } cases[] = {
        {nanoseconds{0}, "2025-12-21T17:01:02+00:00"},
        {milliseconds{120}, "2025-12-21T17:01:02.120+00:00"},
        {microseconds{123456}, "2025-12-21T17:01:02.123456+00:00"},
        {microseconds{1}, "2025-12-21T17:01:02.000001+00:00"},
        {nanoseconds{123456789}, "2025-12-21T17:01:02.123456789+00:00"},
    };
    for (const auto& c : cases) {
        // The sum counts nanoseconds, which a clock with coarser ticks does not accept implicitly,
        // hence the cast.
        EXPECT_EQ(support::rfc3339_utc(time_point_cast<system_clock::duration>(base + c.frac)),
                  c.text);
    }
}

TEST(Text, LossyUtf8ReplacesEachInvalidSequence) {
    EXPECT_EQ(support::lossy_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
    // The literal is split because a hex escape would otherwise swallow the b as another digit.
    EXPECT_EQ(support::lossy_utf8("a\xFF"
                                  "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(support::lossy_utf8("\xE2\x82"),
              "\xEF\xBF\xBD");  // truncated sequence: one replacement
    // ED cannot be followed by A0, so no byte here starts a valid prefix and each gets its own
    // replacement, unlike E2 82 above.
    EXPECT_EQ(support::lossy_utf8("\xED\xA0\x80"),
              "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    // An overlong two-byte form of '/' (0x2F) must be rejected.
    EXPECT_FALSE(support::is_valid_utf8("\xC0\xAF"));
}

TEST(Text, UuidV4AndBase64) {
    std::regex v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::string a = support::uuid_v4(), b = support::uuid_v4();
    EXPECT_TRUE(std::regex_match(a, v4)) << a;
    EXPECT_NE(a, b);
    EXPECT_EQ(support::base64_decode("aGVsbG8="), "hello");
    // Padding is optional: seven characters carry 42 bits, enough for five bytes with two bits
    // left over.
    EXPECT_EQ(support::base64_decode("aGVsbG8"), "hello");
    EXPECT_THROW(support::base64_decode("a$"), AppError);
}

TEST(Text, TrimWhiteSpaceTakesAsciiAndWideSpacesFromBothEnds) {
    // Bytes must match a whole encoded space: a lone C2, the first byte of a no-break space,
    // stays, as does a space between letters.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {" \t\n\v\f\r", ""},
        {"  y z  ", "y z"},
        {"\xC2\xA0\xE3\x80\x80 x\xE2\x80\xA8\xC2\x85", "x"},
        {"\xE2\x80\x8Bz", "\xE2\x80\x8Bz"},  // a zero-width space is not white space
        {"y\xC2\xA0z", "y\xC2\xA0z"},
        {"\xC2", "\xC2"},
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(support::trim_white_space(in), want) << in;
    }
}
