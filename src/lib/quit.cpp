#include "lib/quit.hpp"

#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "lib/task_runtime.hpp"
#include "support/process.hpp"

namespace tracklume::lib {

bool stop_jobs(App& app, std::chrono::milliseconds grace) {
    if (app.cancel) {
        app.cancel->close_all();
    }
    const bool ended = TaskRuntime::global().wait_idle_for(grace);
    // What still runs is a helper that no job is left to wait for (a one-shot script of a
    // call that did not end in time): it goes with the tools it started.
    support::kill_own_groups();
    return ended;
}

void end_process(int status, int signal) {
    std::fflush(nullptr);
    if (signal != 0) {
        // The signal may be blocked in this thread (it was taken from a signal fd): with
        // its default action restored, unblocking it delivers it to this thread.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        ::sigaction(signal, &dfl, nullptr);
        ::raise(signal);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal);
        ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
        status = 128 + signal;  // when the signal's default is not to end the process
    }
    std::_Exit(status);
}

}  // namespace tracklume::lib
