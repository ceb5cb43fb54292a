#pragma once

#include <string>

namespace tracklume::platform {

// Shows a file or folder in the desktop's file manager: a folder is opened, an existing
// file opens the folder that holds it, anything else is handed over as an absolute path
// so the opener reports it. Returns the opener's exit code (-1 after a signal); throws
// support::SpawnError when the opener cannot be started or the path holds a NUL.
int reveal(const std::string& path);

}  // namespace tracklume::platform
