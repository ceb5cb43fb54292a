#pragma once

// What ends the headless host before its input does: SIGTERM or SIGINT, or the reader of
// its output going away. Signals are taken from a signal fd by a thread of their own, so
// no work runs in a signal handler.

#include <functional>
#include <thread>

#include "support/process.hpp"

namespace tracklume::headless {

class QuitWatch {
  public:
    // Blocks SIGTERM and SIGINT in the calling thread. Called before any other thread
    // starts, so that every thread inherits the mask and only the watch takes them
    // (children start with an empty mask).
    static void block_signals();

    // Starts watching `out_fd`, the protocol's output. `on_quit` runs once, on the
    // watching thread, with the signal's number, or 0 when the output's reader has gone.
    QuitWatch(int out_fd, std::function<void(int signal)> on_quit);
    QuitWatch(const QuitWatch&) = delete;
    QuitWatch& operator=(const QuitWatch&) = delete;

    // A write found the output's reader gone (for outputs that poll cannot tell about).
    void output_gone();

  private:
    void watch();

    int out_fd_;
    std::function<void(int)> on_quit_;
    support::UniqueFd signals_, gone_;
    std::thread thread_;
};

}  // namespace tracklume::headless
