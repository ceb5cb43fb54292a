#pragma once

// The guard of the asset URL scheme for local files: a file is served only
// when its real path lies below $HOME/Library/Pioneer/rekordbox. GTK-free.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tracklume::shell {

inline constexpr std::string_view kLocalFileScheme = "tracklume-asset";

// $HOME/Library/Pioneer/rekordbox (not resolved), absent without a home folder.
std::optional<std::filesystem::path> local_files_root();

struct LocalFileDecision {
    bool allowed = false;
    std::filesystem::path real;  // the file to serve, when allowed
    std::string reason;          // why not, when refused
};

// `request_path` is the URL's path as the web view hands it over, still percent-encoded,
// with its leading "/" (tracklume-asset://localhost/%2Fhome%2F...). The path is decoded,
// must be absolute, has its `..` removed, is resolved through every symbolic link and
// must then be a regular file whose real path lies below the real path of `root`,
// compared on whole path components.
LocalFileDecision check_local_file(std::string_view request_path,
                                   const std::filesystem::path& root);

// The URL of the scheme for an absolute path (what convertFileSrc builds on the page):
// "tracklume-asset://localhost/" + encodeURIComponent(path).
std::string local_file_url(std::string_view path);

}  // namespace tracklume::shell
