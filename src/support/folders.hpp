#pragma once

#include <filesystem>
#include <optional>

namespace tracklume::support {

// The user's home folder ($HOME, else the password database), or absent.
std::optional<std::filesystem::path> home_dir();
// The system's temporary folder ($TMPDIR, else /tmp).
std::filesystem::path temp_dir();
// The running executable's path, or absent.
std::optional<std::filesystem::path> current_exe();

}  // namespace tracklume::support
