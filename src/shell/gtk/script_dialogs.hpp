#pragma once

// The page's alert, confirm and prompt dialogs (and the question before leaving a page):
// shown by the shell as its own message dialogs, titled with the product name, instead of
// WebKit's dialogs titled after the page's address.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace tracklume::gtk {

// Shows dialogs of `view` over `*parent` (read when a dialog opens) with `title`.
void handle_script_dialogs(WebKitWebView* view, GtkWindow** parent, std::string title);

}  // namespace tracklume::gtk
