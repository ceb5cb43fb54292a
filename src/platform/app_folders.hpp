#pragma once

#include <filesystem>

namespace tracklume::platform {

inline constexpr const char* kAppIdentifier = "com.brightharborlab.tracklume";

// Per-user application data: $XDG_DATA_HOME/com.brightharborlab.tracklume, by default
// ~/.local/share/com.brightharborlab.tracklume. Throws AppError::Io without a home folder.
std::filesystem::path app_data_dir();
// The log folder inside it.
std::filesystem::path app_log_dir();

}  // namespace tracklume::platform
