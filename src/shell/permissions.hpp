#pragma once

// The page permissions of the window "main": the shell operations the page
// may call. The application's own commands are not subject to this set. GTK-free.

#include <string>
#include <string_view>

namespace tracklume::shell {

// Shell operations are named "<group>:<operation>", as the bridge sends them:
// "window:start_dragging", "event:listen", "opener:open_url".
bool is_granted(std::string_view op);

// The refusal text of an operation outside the set.
std::string refusal_message(std::string_view op);

// The URL patterns of the opener: "mailto:*", "tel:*", "http://*", "https://*".
bool url_allowed(std::string_view url);

}  // namespace tracklume::shell
