#pragma once

namespace tracklume::app_lib {

// Builds and runs the application: shell builder, logging, shell-open and
// URL-opener services, dispatcher, setup step, the built-in configuration on its own
// 8 MiB thread, then the window's event loop. Does not return: the process ends when
// the user quits, or with status 101 after a fatal start-up failure. The command line
// carries only test flags (see options.hpp).
[[noreturn]] void run(int argc, char** argv);

}  // namespace tracklume::app_lib
