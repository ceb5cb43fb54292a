/*
 * Checks and repairs UTF-8, trims and cuts text, quotes paths, makes UUIDs and decodes base64.
 * is_valid_utf8 and lossy_utf8 walk the bytes with the same valid_sequence, so they agree on what
 * is valid; where it reports 0, lossy_utf8 asks invalid_span how far to skip. trim_white_space and
 * first_chars copy nothing: they return views into the caller's bytes, which must outlive the
 * result.
 */
#include "support/text.hpp"

#include <cstdint>
#include <random>

namespace tracklume::support {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t valid_sequence(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        return 1;
    }
    size_t len;
    // These bounds apply to the second byte only; later bytes take the full 80..BF. E0 needs A0 or
    // more and F0 needs 90 or more, or the sequence would be an overlong form. ED stops at 9F to
    // keep out the surrogates from U+D800, and F4 stops at 8F to keep out values above U+10FFFF.
    uint32_t lo = 0x80, hi = 0xBF;
    // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) {
            lo = 0xA0;
        }
        if (c == 0xED) {
            hi = 0x9F;
        }
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) {
            lo = 0x90;
        }
        if (c == 0xF4) {
            hi = 0x8F;
        }
    } else {
        return 0;
    }
    // This has to come before the reads below: a sequence cut off by the end of the text is
    // invalid, and its missing bytes must not be touched.
    if (i + len > s.size()) {
        return 0;
    }
    if (b(i + 1) < lo || b(i + 1) > hi) {
        return 0;
    }
    for (size_t k = 2; k < len; ++k) {
        if (b(i + k) < 0x80 || b(i + k) > 0xBF) {
            return 0;
        }
    }
    return len;
}

// How many bytes of an invalid sequence one U+FFFD replaces (the maximal prefix of a
// valid sequence, at least one byte).
size_t invalid_span(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    // E2 82 41 gives 2, because 82 may follow E2 but 41 may not, so the 41 survives as "A". ED A0
    // 80 gives 1, because A0 is above the 9F limit; the two bytes left over are then replaced one
    // at a time.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 1;
    if (len == 1) {
        return 1;
    }
    uint32_t lo = 0x80, hi = 0xBF;
    if (c == 0xE0) {
        lo = 0xA0;
    }
    if (c == 0xED) {
        hi = 0x9F;
    }
    if (c == 0xF0) {
        lo = 0x90;
    }
    if (c == 0xF4) {
        hi = 0x8F;
    }
    // F5 to FF were given length 4 above although they start no valid sequence, so they are
    // replaced singly.
    if (c > 0xF4) {
        return 1;
    }
    size_t k = 1;
    while (k < len && i + k < s.size()) {
        unsigned char n = b(i + k);
        if (k == 1 ? (n < lo || n > hi) : (n < 0x80 || n > 0xBF)) {
            break;
        }
        ++k;
    }
    return k;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        size_t n = valid_sequence(s, i);
        if (n == 0) {
            return false;
        }
        i += n;
    }
    return true;
}

namespace {

// The white space characters (Unicode White_Space) beyond ASCII, as UTF-8.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

// The range 09 to 0D covers tab, line feed, vertical tab, form feed and carriage return. Bytes of
// 80 and above fail both tests whether char is signed or not.
constexpr bool is_ascii_space(char c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0D);
}

// The bytes of the white space character at the front (or the back) of `s`; 0 when there is
// none.
size_t space_size(std::string_view s, bool front) {
    // The trimming loops stop on 0, so text made only of white space ends here once it has been
    // used up.
    if (s.empty()) {
        return 0;
    }
    if (is_ascii_space(front ? s.front() : s.back())) {
        return 1;
    }
    for (auto w : kWideSpaces) {
        if (front ? s.starts_with(w) : s.ends_with(w)) {
            return w.size();
        }
    }
    return 0;
}

}  // namespace

std::string_view first_chars(std::string_view s, size_t n) {
    size_t count = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        // Continuation bytes have the form 10xxxxxx, so each other byte starts a character. The
        // cut falls at the start of character n + 1, which keeps character n whole: for C3 A9 61
        // and n = 1 it falls at index 2. Text with n characters or fewer comes back entire.
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (count == n) {
                return s.substr(0, i);
            }
            ++count;
        }
    }
    return s;
}

std::string_view trim_white_space(std::string_view s) {
    while (size_t n = space_size(s, true)) {
        s.remove_prefix(n);
    }
    while (size_t n = space_size(s, false)) {
        s.remove_suffix(n);
    }
    return s;
}

std::string lossy_utf8(std::string_view s) {
    if (is_valid_utf8(s)) {
        return std::string(s);
    }
    std::string out;
    out.reserve(s.size() + 8);
    for (size_t i = 0; i < s.size();) {
        size_t n = valid_sequence(s, i);
        if (n != 0) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            i += invalid_span(s, i);
        }
    }
    return out;
}

std::string quoted_path(const std::filesystem::path& p) {
    const std::string text = path_text(p);
    std::string out = "\"";
    for (char ch : text) {
        // Where char is signed, bytes of 80 and above would be negative and pass the test for c <
        // 0x20; as unsigned they reach the output unchanged.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

std::string uuid_v4() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    uint64_t hi = rng(), lo = rng();
    // The masks set the version digit to 4 and the top two bits of lo to 10, so the third group
    // starts with 4 and the fourth with 8, 9, a or b.
    hi = (hi & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;
    lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;
    char buf[37];
    std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                  static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                  static_cast<unsigned>(lo >> 48),
                  static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFULL));
    return buf;
}

}  // namespace tracklume::support

#include "error.hpp"

namespace tracklume::support {

// Each character adds six bits to acc, and a byte is taken off the top as soon as eight are
// waiting. "TWE=" has the values 19, 22 and 4: after W there are 12 bits, giving 4D and leaving 4;
// after E there are 10, giving 61 and leaving 2, which are dropped. The result is "Ma".
std::string base64_decode(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') {
            return c - 'A';
        }
        if (c >= 'a' && c <= 'z') {
            return c - 'a' + 26;
        }
        if (c >= '0' && c <= '9') {
            return c - '0' + 52;
        }
        // Both the standard and the URL-safe alphabet are accepted, even mixed in one text.
        if (c == '+' || c == '-') {
            return 62;
        }
        if (c == '/' || c == '_') {
            return 63;
        }
        return -1;
    };
    std::string out;
    out.reserve(text.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') {
            break;
        }
        int v = value(c);
        if (v < 0) {
            throw AppError::json("invalid base64 character");
        }
        // Old bits run off the top of acc without harm, since at most 12 bits are ever waiting to
        // be used.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

}  // namespace tracklume::support
