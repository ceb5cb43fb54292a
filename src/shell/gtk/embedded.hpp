#pragma once

// Files compiled into the executable by tools/gen_assets.cpp (blobs mode).

#include <string_view>

namespace tracklume::shell::embedded {

std::string_view bridge_js();
std::string_view link_click_opener_js();
std::string_view link_click_shell_js();
std::string_view icon_png();

}  // namespace tracklume::shell::embedded
