#pragma once

// The logging service: level Info, the shell's records (GLib, GTK, WebKit
// and the window's own) to standard output and to tracklume.log in the per-user log
// folder. The program's command code writes no records.

#include <string_view>

namespace tracklume::gtk {

// Installs the GLib log writer. Called once, at start-up step 2. A log file that cannot
// be opened leaves standard output only.
void install_logging(std::string_view product_name);

// One record of the window shell (domain "tracklume-shell").
void log_info(std::string_view message);
void log_warning(std::string_view message);

// Flushes the log file (before the process ends).
void flush_logging();

}  // namespace tracklume::gtk
