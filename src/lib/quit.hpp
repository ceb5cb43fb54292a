#pragma once

// Quitting, the same for the window and the headless host: the running jobs are stopped
// as the cancel commands stop them (their scripts and engines killed), the calls in
// flight get a short while to unwind, and then the process ends whatever is left.

#include <chrono>

#include "lib/app.hpp"

namespace tracklume::lib {

// How long quitting waits for the calls in flight before the process ends anyway; with
// what the shells do around it, the process is gone well within two seconds.
inline constexpr std::chrono::milliseconds kQuitGrace{1000};

// Closes every notifier of `app` for good, so that the running jobs stop now and a job
// that reaches its next wait later stops there, then waits at most `grace` until no task
// runs, and then kills the process groups of the helper scripts still running. Returns
// true when every task ended in time. Callable from any thread that is not a task of the
// runtime, more than once.
bool stop_jobs(App& app, std::chrono::milliseconds grace = kQuitGrace);

// Ends the process at once: as `signal` would have ended it when it is not 0 (the
// parent sees the signal), else with exit status `status`. No destructors run.
[[noreturn]] void end_process(int status, int signal = 0);

}  // namespace tracklume::lib
