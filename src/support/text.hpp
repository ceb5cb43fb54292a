#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tracklume::support {

// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// `s` without Unicode white space (White_Space) at either end.
std::string_view trim_white_space(std::string_view s);
// The first `n` Unicode scalar values of UTF-8 text.
std::string_view first_chars(std::string_view s, size_t n);
// A path as text for outside programs and JSON (invalid sequences replaced).
inline std::string path_text(const std::filesystem::path& p) {
    return lossy_utf8(p.native());
}
// A path as error messages show it: in double quotes, with backslashes, quotes and control
// characters escaped ("\"", "\\", "\n", "\u{1b}").
std::string quoted_path(const std::filesystem::path& p);

// A version-4 UUID in its 36-character lower-case form.
std::string uuid_v4();

}  // namespace tracklume::support

namespace tracklume::support {
// Standard base64 (with or without padding); throws AppError::Json on a bad character.
std::string base64_decode(std::string_view text);
}  // namespace tracklume::support
