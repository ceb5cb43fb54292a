#pragma once

#include <string>

namespace tracklume::gtk {

// Command-line flags of the window. Everything here is for tests and benchmarks and is
// off by default; unknown arguments are ignored.
struct Options {
    // --test-hooks: allow WebDriver automation (webkit_web_context_set_automation_allowed),
    // grant the test operations "test:emit" and "test:opened_urls", and record opened URLs
    // instead of launching a program.
    bool test_hooks = false;
    // --automation (added by WebKitWebDriver): the web view is created controlled by
    // automation. Only honoured together with --test-hooks.
    bool automation = false;
    // --test-exit-after-first-call: print the milliseconds since process start when the
    // page's first message reaches the shell, then quit (the start-up benchmark).
    bool exit_after_first_call = false;
    // --test-exit-after-first-paint: print "first-paint" once the page has put content in
    // its root element and a frame with it has been produced (two animation frames
    // later), then quit (the start-up benchmark's measure of the first painted page).
    bool exit_after_first_paint = false;
    // --test-first-paint-shot=PATH (with --test-exit-after-first-paint): save the window as
    // the X server shows it shortly after that report to PATH (PNG) before quitting, to look
    // at the frame the benchmark measures.
    std::string first_paint_shot;
    // --dev-server (debug builds only): load the pages from the web build's development
    // server (WindowConfig::dev_url) instead of the asset table. A release build never
    // contacts it.
    bool dev_server = false;

    static Options parse(int argc, char** argv);
};

}  // namespace tracklume::gtk
