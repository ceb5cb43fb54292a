/*
 * Decides whether a requested file may be served, and builds the URLs that ask for one.
 * check_local_file decodes the request, resolves both it and the root on disk and compares the
 * results; the first test that fails ends it with a reason. local_file_url does the encoding that
 * check_local_file undoes.
 */
#include "shell/local_files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "shell/assets.hpp"
#include "support/folders.hpp"

namespace tracklume::shell {

namespace fs = std::filesystem;

std::optional<fs::path> local_files_root() {
    auto home = support::home_dir();
    if (!home) {
        return std::nullopt;
    }
    return *home / "Library" / "Pioneer" / "rekordbox";
}

namespace {

std::optional<fs::path> real_path(const fs::path& p) {
    char buf[PATH_MAX];
    if (::realpath(p.c_str(), buf) == nullptr) {
        return std::nullopt;
    }
    return fs::path(buf);
}

// `inner` equals `outer` or lies below it, component by component.
bool is_below(const fs::path& inner, const fs::path& outer) {
    // With `outer` /r/box, the path /r/box2/a fails at `box2` against `box`, although its text
    // begins with the whole of `outer`.
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) {
            continue;  // a trailing separator
        }
        if (i == inner.end() || *i != *o) {
            return false;
        }
    }
    return true;
}

LocalFileDecision refuse(std::string reason) {
    return {false, {}, std::move(reason)};
}

}  // namespace

LocalFileDecision check_local_file(std::string_view request_path, const fs::path& root) {
    std::string_view p = request_path;
    // Drops one slash only: /%2Fhome%2Fa decodes to /home/a, while /home/a becomes home/a and is
    // refused as relative.
    if (!p.empty() && p.front() == '/') {
        p.remove_prefix(1);
    }
    std::string decoded = percent_decode(p);
    if (decoded.empty() || decoded.front() != '/') {
        return refuse("not an absolute path");
    }
    // The C calls below stop at a NUL, so they would look at a shorter path than the decoded one.
    if (decoded.find('\0') != std::string::npos) {
        return refuse("not a valid path");
    }

    fs::path normal = fs::path(decoded).lexically_normal();
    auto real = real_path(normal);
    if (!real) {
        // errno is still the one realpath set, so nothing that may change it can come between.
        return refuse(std::string("not found: ") + std::strerror(errno));
    }
    auto real_root = real_path(root);
    if (!real_root) {
        return refuse("the allowed folder does not exist");
    }
    if (*real == *real_root || !is_below(*real, *real_root)) {
        return refuse("outside the allowed folder");
    }

    struct stat st {};
    if (::stat(real->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return refuse("not a file");
    }
    return {true, *real, {}};
}

std::string local_file_url(std::string_view path) {
    // encodeURIComponent keeps A-Z a-z 0-9 - _ . ! ~ * ' ( ) and encodes every other byte.
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = std::string(kLocalFileScheme) + "://localhost/";
    for (unsigned char c : path) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    std::strchr("-_.!~*'()", c) != nullptr;
        // strchr also finds the string's terminator, so without the second test a zero byte would
        // be kept as it is. For `/`, 0x2F, the digits are hex[2] and hex[15], which gives %2F.
        if (keep && c != 0) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace tracklume::shell
