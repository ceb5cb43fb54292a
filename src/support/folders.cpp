/*
 * Finds the home folder, the temporary folder and the running program from the environment and the
 * system; an empty variable counts as unset.
 */
#include "support/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace tracklume::support {

std::optional<std::filesystem::path> home_dir() {
    if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
        return std::filesystem::path(h);
    }
    // getpwuid returns storage that a later call may overwrite, so the name is copied into a path
    // at once.
    if (const passwd* pw = getpwuid(getuid());
        pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir) {
        return std::filesystem::path(pw->pw_dir);
    }
    return std::nullopt;
}

std::filesystem::path temp_dir() {
    if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t != '\0') {
        return t;
    }
    return "/tmp";
}

std::optional<std::filesystem::path> current_exe() {
    std::error_code ec;
    // The error_code overload turns a failed read into an absent result instead of an exception.
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return std::nullopt;
    }
    return p;
}

}  // namespace tracklume::support
