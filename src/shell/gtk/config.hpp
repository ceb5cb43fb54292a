#pragma once

// The built-in application configuration: identity, the one window,
// security settings, page permissions and the asset table. Nothing of it is read from
// disk at run time.

#include <string_view>

#include "shell/assets.hpp"

namespace tracklume::gtk {

struct Identity {
    std::string_view product_name = "tracklume";
    std::string_view version = "0.2.0";
    std::string_view identifier = "com.brightharborlab.tracklume";  // also the GTK application id
    std::string_view description = "tracklume — Rekordbox AI tools";
    // The bundle's icon files, below the repository root.
    std::string_view icons[5] = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                 "icons/icon.icns", "icons/icon.ico"};
};

struct WindowConfig {
    std::string_view label = "main";
    std::string_view start_url = "tracklume://localhost/";  // index.html from the asset table
    std::string_view dev_url = "http://localhost:3000/";    // the development server (--dev-server)
    std::string_view title = "tracklume";
    int width = 1400, height = 900;
    int min_width = 1024, min_height = 720;
    bool title_hidden = true;  // the page draws its own top strip (overlay title bar)
    bool resizable = true, decorated = true, visible = true, focused = true;
};

struct SecurityConfig {
    bool content_security_policy = false;         // none is set
    std::string_view asset_scheme = "tracklume";  // the pages
    std::string_view local_file_scheme = "tracklume-asset";
    std::string_view local_file_pattern = "$HOME/Library/Pioneer/rekordbox/**";
};

struct BuiltInConfig {
    Identity identity;
    WindowConfig window;
    SecurityConfig security;
    // Page permissions: shell/permissions.hpp (is_granted, url_allowed).
    const shell::AssetTable* assets = nullptr;
};

// Builds the configuration; throws std::runtime_error when it is unusable (an asset
// table without a start page).
BuiltInConfig build_config();

}  // namespace tracklume::gtk
