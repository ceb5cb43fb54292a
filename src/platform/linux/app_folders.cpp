/*
 * Builds the per-user data path from the environment without creating any folder, and puts the log
 * folder beneath it.
 */
#include "platform/app_folders.hpp"

#include <cstdlib>

#include "error.hpp"
#include "support/folders.hpp"

namespace tracklume::platform {

std::filesystem::path app_data_dir() {
    // A relative or empty XDG_DATA_HOME counts as unset; the XDG rules accept only absolute paths.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
        return std::filesystem::path(xdg) / kAppIdentifier;
    }
    auto home = support::home_dir();
    if (!home) {
        throw AppError::io("could not tell the home folder");
    }
    return *home / ".local" / "share" / kAppIdentifier;
}

std::filesystem::path app_log_dir() {
    return app_data_dir() / "logs";
}

}  // namespace tracklume::platform
