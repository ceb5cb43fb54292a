"""Running the audio tools (ffmpeg, ffprobe, fpcalc) from the helper scripts.

Every run has a time limit; a tool that passes it is killed and reported as hung. Children
are tied to the script: on Linux each one gets SIGKILL when the thread that started it ends
(the core kills the script's process on cancel, which must not leave decoders running), and
`kill_all` ends the ones still running when the script itself is asked to stop.

The scripts also share their side of the protocol with the core here: one JSON document in
on standard input (`read_input`) and JSON lines out (`emit`), whole lines from any thread.
"""
from __future__ import annotations

import collections
import errno
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import threading
import time

_live = set()
_live_lock = threading.Lock()
_out_lock = threading.Lock()
_stopping = threading.Event()
_forker = [os.getpid()]  # the process that starts the tools, as the child sees it


def emit(obj):
    """Prints one compact JSON line and flushes it; lines of several threads never mix. When
    standard output is broken (its reader went away) nobody waits for the work any more: the
    script ends at once with its tools (stop_now)."""
    line = json.dumps(obj, separators=(",", ":"), ensure_ascii=False, allow_nan=False)
    try:
        with _out_lock:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()
    except OSError as e:
        if isinstance(e, BrokenPipeError) or e.errno in (errno.EPIPE, errno.EBADF):
            stop_now(1)
        raise


def read_input(max_bytes):
    """The JSON document on standard input; ValueError when it is larger than `max_bytes`,
    not UTF-8 or not JSON (RecursionError when it nests too deep)."""
    data = sys.stdin.buffer.read(max_bytes + 1)
    if len(data) > max_bytes:
        raise ValueError("input larger than %d bytes" % max_bytes)
    return json.loads(data.decode("utf-8"))


class ToolHung(Exception):
    """The tool did not end within its time limit and was killed."""

    def __init__(self, tool):
        super().__init__("%s hung" % tool)
        self.tool = tool


class ToolMissing(Exception):
    def __init__(self, tool, env_name):
        super().__init__("%s not found (set %s or install it on PATH)" % (tool, env_name))
        self.tool = tool


def find_tool(env_name, exe):
    """The tool named by the environment variable, else the first `exe` on PATH, else None."""
    value = os.environ.get(env_name)
    if value:
        if os.path.isfile(value) and os.access(value, os.X_OK):
            return value
        found = shutil.which(value)
        if found:
            return found
        return None
    return shutil.which(exe)


def _death_signal():
    """A preexec function that asks Linux to kill the child when its parent thread ends."""
    if not sys.platform.startswith("linux"):
        return None
    try:
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        prctl = libc.prctl
    except (OSError, AttributeError):
        return None
    pr_set_pdeathsig = 1
    sigkill = int(signal.SIGKILL)

    def preexec():
        prctl(pr_set_pdeathsig, sigkill, 0, 0, 0)
        if os.getppid() != _forker[0]:  # the script ended between fork and prctl
            os._exit(1)

    return preexec


_PREEXEC = _death_signal()


def run(argv, timeout, tool, max_output=64 * 1024 * 1024):
    """Runs argv with no standard input; returns (exit status, stdout bytes, stderr bytes).

    Raises ToolHung when the run passes `timeout` seconds, OSError when it cannot start.
    At most `max_output` bytes of each stream are kept: the start of standard output and
    the end of standard error. Once the script is stopping no tool starts any more."""
    if _stopping.is_set():
        raise ToolHung(tool)
    _forker[0] = os.getpid()
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, preexec_fn=_PREEXEC, close_fds=True,
                            start_new_session=True)
    with _live_lock:
        _live.add(proc)
        if _stopping.is_set():  # kill_all ran while this one started
            _kill_group(proc)
    try:
        out, err = _communicate(proc, timeout, max_output)
    except subprocess.TimeoutExpired:
        _kill_group(proc)
        proc.wait()
        raise ToolHung(tool) from None
    finally:
        with _live_lock:
            _live.discard(proc)
    proc.stdout.close()
    proc.stderr.close()
    return proc.returncode, out, err


def _kill_group(proc):
    """Kills the tool and anything it started (it leads a process group of its own)."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except OSError:
        try:
            proc.kill()
        except OSError:
            pass


def _communicate(proc, timeout, max_output):
    """Reads both pipes to their end, keeping the first max_output bytes of standard output
    and the last max_output bytes of standard error (where the tools put their summaries)."""
    chunks = {"out": [], "err": collections.deque()}
    sizes = {"out": 0, "err": 0}

    def pump(stream, key):
        while True:
            block = stream.read(65536)
            if not block:
                return
            if key == "out":
                if sizes[key] < max_output:
                    chunks[key].append(block[:max_output - sizes[key]])
                    sizes[key] += len(block)
                continue
            chunks[key].append(block)
            sizes[key] += len(block)
            while sizes[key] - len(chunks[key][0]) >= max_output:
                sizes[key] -= len(chunks[key].popleft())

    reader = threading.Thread(target=pump, args=(proc.stderr, "err"), daemon=True)
    reader.start()
    out_reader = threading.Thread(target=pump, args=(proc.stdout, "out"), daemon=True)
    out_reader.start()
    proc.wait(timeout=timeout)
    # The pipes can outlive the tool when it left a child of its own holding them.
    out_reader.join(timeout)
    reader.join(timeout)
    if out_reader.is_alive() or reader.is_alive():
        raise subprocess.TimeoutExpired(proc.args, timeout)
    return b"".join(chunks["out"]), b"".join(chunks["err"])


def kill_all():
    """Kills every tool still running and lets no new one start (the script is stopping)."""
    _stopping.set()
    with _live_lock:
        procs = list(_live)
    for proc in procs:
        _kill_group(proc)


def stop_now(status=1):
    """Ends the script at once: the running tools' process groups are killed and queued work
    is dropped (no thread pool is waited for)."""
    kill_all()
    try:
        sys.stderr.flush()
    except (OSError, ValueError):
        pass
    os._exit(status)


def watch_parent(interval=0.2, output=True):
    """Ends the script with its tools once its parent process is gone (killed, crashed): the
    script is then re-parented, so getppid() no longer names the parent it started with.
    With `output`, also once the reader of standard output has gone (a pipe whose reading end
    is closed polls as an error), without waiting for the next line to break the pipe.
    Standard input is no signal: the core closes it once the document is written."""
    parent = os.getppid()
    poller = None
    if output:
        try:
            poller = select.poll()
            poller.register(sys.stdout.fileno(), 0)  # errors and hang-ups only
        except (AttributeError, OSError, ValueError):
            poller = None

    def watch():
        while True:
            time.sleep(interval)
            if os.getppid() != parent:
                stop_now(1)
            if poller is not None and any(ev & (select.POLLERR | select.POLLHUP | select.POLLNVAL)
                                          for _fd, ev in poller.poll(0)):
                stop_now(1)

    threading.Thread(target=watch, name="parent-watch", daemon=True).start()


def install_stop_handlers():
    """SIGTERM, SIGINT and SIGHUP end the script at once, with its tools."""
    def stop(signum, _frame):
        stop_now(128 + signum)

    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        try:
            signal.signal(sig, stop)
        except (OSError, ValueError):
            pass


def worker_count():
    """TRACKLUME_WORKERS when it is a positive number, else the CPUs this process may use."""
    try:
        n = int(os.environ.get("TRACKLUME_WORKERS", "0"))
    except ValueError:
        n = 0
    if n <= 0:
        try:
            n = len(os.sched_getaffinity(0))
        except (AttributeError, OSError):
            n = os.cpu_count() or 1
    return max(1, min(n, 64))


def tool_timeout():
    """The base time limit of one tool run: TRACKLUME_TOOL_TIMEOUT seconds, default 120."""
    try:
        value = float(os.environ.get("TRACKLUME_TOOL_TIMEOUT", "120"))
    except ValueError:
        return 120.0
    return value if 0 < value < float("inf") else 120.0


def decode_timeout(audio_sec):
    """The time limit of a run that decodes `audio_sec` seconds of audio: the base limit and a
    sixth of it more for every 100 s (20 s at the default), counted up to six hours."""
    return tool_timeout() * (1 + min(float(audio_sec or 0), 6 * 3600) / 600)
