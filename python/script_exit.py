"""Ending a helper script at once when nobody waits for its answer any more.

The core writes the input document and then closes the script's standard input, so the end
of standard input is normal and says nothing. Two things do mean that the work is wasted:
standard output breaks (the reader closed its end, or died), or the parent process dies
(kill -9 of the host): the script is then handed to another parent, which a watcher thread
notices by getppid() changing. Either way the tools still running are killed with their
process groups (each tool leads one of its own, see toolrun) and the script leaves at once
with os._exit, so no queued work is started and no thread pool is waited for.

The parent's death is watched by polling rather than with PR_SET_PDEATHSIG on the script:
the core may start the script from a worker thread, and that signal follows the thread, not
the process.
"""
from __future__ import annotations

import errno
import os
import sys
import threading

import toolrun

POLL_SEC = 0.2


def abandon(code=1):
    """Kills the running tools' process groups and ends the script now."""
    try:
        toolrun.kill_all()
    finally:
        os._exit(code)


def watch_parent(poll_sec=POLL_SEC):
    """Starts a daemon thread that abandons the script when its parent process has died.
    Does nothing when the script already belongs to init (nobody to watch)."""
    parent = os.getppid()
    if parent <= 1:
        return None

    def watch():
        while os.getppid() == parent:
            stop.wait(poll_sec)
        try:
            sys.stderr.write("%s: the parent process is gone, stopping\n"
                             % os.path.basename(sys.argv[0] or "script"))
        except (OSError, ValueError):
            pass
        abandon(1)

    stop = threading.Event()  # never set: only its timed wait is used
    thread = threading.Thread(target=watch, name="parent-watch", daemon=True)
    thread.start()
    return thread


def emit(obj):
    """toolrun.emit, abandoning the script when standard output is broken."""
    try:
        toolrun.emit(obj)
    except BrokenPipeError:
        abandon(1)
    except OSError as e:
        if e.errno in (errno.EPIPE, errno.EBADF):
            abandon(1)
        raise
