#pragma once

// Whether the machine can paint the pages through a GPU. Without one (a virtual machine,
// a remote or virtual display), Mesa runs GL on the CPU, and the web view painting
// through it is slower than painting on the CPU directly. GTK-free.

#include <filesystem>

namespace tracklume::shell {

// True when `dri_dir` (normally /dev/dri) holds a GPU render node ("renderD128", ...) and
// `libgl_always_software` (the value of LIBGL_ALWAYS_SOFTWARE, or null) does not force
// Mesa's software rasteriser ("1", "true", "yes", in any case).
bool gpu_available(const std::filesystem::path& dri_dir, const char* libgl_always_software);

}  // namespace tracklume::shell
