#pragma once

// The scratch folder of the command-line engines and the files the runners keep in it.
// The folder is this user's alone: both tools run in it, and codex reads its answer
// schema from it and writes its answer into it, so nobody else may place, watch or
// replace anything there.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tracklume::ai_provider {

// `tracklume-ai` in $XDG_RUNTIME_DIR when that is set to an absolute path (a folder the
// session gives this user alone), else `tracklume-ai-<uid>` in the system's temporary
// folder. Created mode 0700 when absent; an existing one is used only when it is a real
// folder (no symbolic link) owned by this user that neither group nor others can reach.
// Failures, the refusal included, are AppError::Io.
std::filesystem::path scratch_dir();

// Creates `path` as a new file, readable and writable by this user only, holding `bytes`.
// An existing entry at `path` (a file, a symbolic link, dangling or not) is never opened
// or followed: the call fails with AppError::Io and leaves it as it is.
void create_private_file(const std::filesystem::path& path, std::string_view bytes);

// The content of the regular file at `path`, read without following a symbolic link in
// its last component; absent when it cannot be opened or is no regular file. A file
// longer than `max` bytes throws AppError::Io "<what> exceeds <max in MiB> MiB".
std::optional<std::string> read_private_file(const std::filesystem::path& path, size_t max,
                                             std::string_view what);

}  // namespace tracklume::ai_provider
