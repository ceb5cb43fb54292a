/*
 * Answers whether the page may call a shell operation, words the refusal, and tells which URLs may
 * be opened. The grants are one fixed table that the compiler checks for order, so is_granted can
 * search it without any set-up or locking. The URL test stands apart from the table and looks at
 * the scheme alone.
 */
#include "shell/permissions.hpp"

#include <algorithm>
#include <array>

namespace tracklume::shell {

namespace {

// Sorted, so that a lookup is a binary search. Every entry is a grant;
// nothing else is: no log writing, no opening of file paths, no processes, no new windows
// or web views, and no window or web-view setter other than set_position.
constexpr std::array<std::string_view, 95> kGranted = {
    // application
    "app:bundle_type",
    "app:identifier",
    "app:name",
    "app:register_listener",
    "app:remove_listener",
    "app:shell_version",
    "app:supports_multiple_windows",
    "app:version",
    // events
    "event:emit",
    "event:emit_to",
    "event:listen",
    "event:unlisten",
    // images
    "image:from_bytes",
    "image:from_path",
    "image:new",
    "image:rgba",
    "image:size",
    // menus
    "menu:append",
    "menu:create_default",
    "menu:get",
    "menu:insert",
    "menu:is_checked",
    "menu:is_enabled",
    "menu:items",
    "menu:new",
    "menu:popup",
    "menu:prepend",
    "menu:remove",
    "menu:remove_at",
    "menu:set_accelerator",
    "menu:set_as_app_menu",
    "menu:set_as_window_menu",
    "menu:set_checked",
    "menu:set_enabled",
    "menu:set_icon",
    "menu:set_text",
    "menu:text",
    // opening URLs and revealing items
    "opener:open_url",
    "opener:reveal_item_in_dir",
    // paths
    "path:basename",
    "path:dirname",
    "path:extname",
    "path:is_absolute",
    "path:join",
    "path:normalize",
    "path:resolve",
    "path:resolve_directory",
    // resources
    "resources:close",
    // shell
    "shell:open",
    // tray icons
    "tray:get_by_id",
    "tray:new",
    "tray:remove_by_id",
    "tray:set_icon",
    "tray:set_menu",
    "tray:set_title",
    "tray:set_tooltip",
    "tray:set_visible",
    // web view
    "webview:get_all_webviews",
    "webview:internal_toggle_devtools",
    "webview:webview_position",
    "webview:webview_size",
    // window: queries and the granted actions
    "window:activity_name",
    "window:available_monitors",
    "window:close",
    "window:current_monitor",
    "window:cursor_position",
    "window:get_all_windows",
    "window:inner_position",
    "window:inner_size",
    "window:internal_toggle_maximize",
    "window:is_always_on_top",
    "window:is_closable",
    "window:is_decorated",
    "window:is_enabled",
    "window:is_focused",
    "window:is_fullscreen",
    "window:is_maximizable",
    "window:is_maximized",
    "window:is_minimizable",
    "window:is_minimized",
    "window:is_resizable",
    "window:is_visible",
    "window:maximize",
    "window:minimize",
    "window:monitor_from_point",
    "window:outer_position",
    "window:outer_size",
    "window:primary_monitor",
    "window:scale_factor",
    "window:scene_identifier",
    "window:set_position",
    "window:start_dragging",
    "window:theme",
    "window:title",
    "window:toggle_maximize",
};

// Compares each entry with the one before it. The test is a strict `<`, so two equal neighbours
// fail as well as two in the wrong order.
constexpr bool sorted() {
    for (size_t i = 1; i < kGranted.size(); ++i) {
        if (!(kGranted[i - 1] < kGranted[i])) {
            return false;
        }
    }
    return true;
}
// An entry out of place could be missed by the binary search and its operation refused, so a wrong
// order stops the build instead. The array size is guarded too: with fewer names than the size
// says, the rest are empty strings, which sort before the last name and fail here; with more names
// the initializer does not compile. A new grant therefore needs both its sorted place and a larger
// size.
static_assert(sorted(), "kGranted must be sorted and free of repeats");

// substr cuts at the end of `s`, so a text shorter than the prefix is compared as it is and fails:
// `tel` does not start with `tel:`.
bool starts_with(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}

}  // namespace

// Only the exact name matches, case included. `window:set_position` is granted, but `window:set`
// and `Window:set_position` are not.
bool is_granted(std::string_view op) {
    return std::binary_search(kGranted.begin(), kGranted.end(), op);
}

// Does not look `op` up, so it is meant for a name that is_granted has already turned down.
std::string refusal_message(std::string_view op) {
    return "shell operation " + std::string(op) +
           " not allowed: it is not in the permissions of window main";
}

bool url_allowed(std::string_view url) {
    return starts_with(url, "mailto:") || starts_with(url, "tel:") || starts_with(url, "http://") ||
           starts_with(url, "https://");
}

}  // namespace tracklume::shell
