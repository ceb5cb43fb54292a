/*
 * Appends JSON text straight onto a caller's string and reads back arrays of strings. The string
 * writers share one escaper, and text that is not valid UTF-8 is repaired first, so the escaper
 * can work byte by byte. The reader scans in place and returns views; an array that its quick scan
 * cannot finish goes to the strict parser, whose strings live in the caller's storage. Callers
 * must keep the text and the storage unchanged for as long as they use the views.
 */
#include "support/json_text.hpp"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "support/json.hpp"
#include "support/text.hpp"

namespace tracklume::support {

namespace {

// Multi-byte characters need no case of their own: all their bytes are 0x80 or above, so they stay
// in the run.
void append_escaped_valid(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    size_t run = 0;  // start of the pending run of bytes copied unchanged
    for (size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            continue;
        }
        // Flushes the clean run before writing the escape. For a"b the quote at i = 1 copies a and
        // sets run = 2; the append after the loop then copies b.
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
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
            default: {
                char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                out.append(u, sizeof u);
            }
        }
    }
    out.append(s.data() + run, s.size() - run);
}

// Plain ASCII (the common case) needs no further UTF-8 check.
bool valid_text(std::string_view s) {
    // The top bit survives the OR if a single byte had it, so one comparison after the loop is
    // enough.
    unsigned char any = 0;
    for (char c : s) {
        any |= static_cast<unsigned char>(c);
    }
    return any < 0x80 || is_valid_utf8(s);
}

constexpr bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
    out += '"';
    if (valid_text(s)) {
        append_escaped_valid(out, s);
    } else {
        append_escaped_valid(out, lossy_utf8(s));
    }
    out += '"';
}

void append_json_int(std::string& out, int64_t v) {
    // The longest int64_t, with its sign, takes 20 characters, so to_chars cannot run out of room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_json_uint(std::string& out, uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_json_double(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[64];
    // This routine requires a finite value, which the early return guarantees.
    char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
}

void append_json_string_array(std::string& out, const std::vector<std::string>& items) {
    out += '[';
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        append_json_string(out, items[i]);
    }
    out += ']';
}

bool read_json_string_array(std::string_view text, std::vector<std::string_view>& out,
                            std::vector<std::string>& storage) {
    out.clear();
    // Fast path: plain strings without escapes, the form the import and the analyser write.
    size_t i = 0;
    const size_t n = text.size();
    auto skip_ws = [&] {
        while (i < n && is_ws(text[i])) {
            ++i;
        }
    };
    // Set only when the text opens with '[' but the scan gave up; text with another start cannot
    // be an array and is refused without a parse.
    bool needs_full_reader = false;
    skip_ws();
    if (i < n && text[i] == '[') {
        ++i;
        skip_ws();
        bool ok = false;
        if (i < n && text[i] == ']') {
            ++i;
            ok = true;
        } else {
            while (i < n && text[i] == '"') {
                size_t start = ++i;
                while (i < n && text[i] != '"' && text[i] != '\\' &&
                       static_cast<unsigned char>(text[i]) >= 0x20) {
                    ++i;
                }
                if (i >= n || text[i] != '"') {
                    break;  // an escape, a control byte or the end
                }
                out.emplace_back(text.substr(start, i - start));
                ++i;
                skip_ws();
                if (i < n && text[i] == ',') {
                    ++i;
                    skip_ws();
                    // The loop condition now demands a quote, so ["a",] leaves ok false and is
                    // refused by the strict reader.
                    continue;
                }
                if (i < n && text[i] == ']') {
                    ++i;
                    ok = true;
                }
                break;
            }
        }
        if (ok) {
            skip_ws();
            // Trailing characters or invalid UTF-8 are final here, since the strict reader would
            // refuse them too.
            if (i == n && valid_text(text)) {
                return true;
            }
            out.clear();
            return false;
        }
        needs_full_reader = true;
    }
    out.clear();
    if (!needs_full_reader) {
        return false;
    }
    // Escapes or something unusual: the strict reader decides.
    try {
        storage = json::as_string_list(json::parse_strict(text));
    } catch (const AppError&) {
        storage.clear();
        return false;
    }
    // Views are taken only once storage is complete, because moving its strings would invalidate
    // them.
    out.assign(storage.begin(), storage.end());
    return true;
}

}  // namespace tracklume::support
