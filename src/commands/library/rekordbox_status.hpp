#pragma once

namespace tracklume::commands {

// True only when `pgrep -xi rekordbox` ran, exited 0 and printed something.
bool is_rekordbox_running();

}  // namespace tracklume::commands
