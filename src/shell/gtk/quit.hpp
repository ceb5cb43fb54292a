#pragma once

// How the window quits: closing the window, Ctrl+Q, SIGTERM and SIGINT all end the event
// loop; start-up then stops the running jobs and ends the process (lib/quit.hpp).

#include <gtk/gtk.h>

namespace tracklume::gtk {

// Installs Ctrl+Q on `app` and the SIGTERM and SIGINT sources of the main loop (GLib takes
// the signal in its handler and runs the callback in the loop). Each destroys `window`,
// when it still exists, and quits `app`. `*signal` receives the number of the signal that
// quit, and stays 0 otherwise.
void install_quit(GtkApplication* app, GtkWindow** window, int* signal);

}  // namespace tracklume::gtk
