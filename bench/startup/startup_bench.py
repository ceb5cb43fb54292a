#!/usr/bin/env python3
"""Start-up to the first painted page (or, with --measure call, to the page's first script):
tracklume against a bare WebKitGTK window of ours (bench_startup_bare: a small static page
from a custom scheme), side by side in one run, under one Xvfb, warm (page cache kept) and
cold (page cache dropped before each start, when /proc/sys/vm/drop_caches is writable).

    /usr/bin/python3 bench/startup/startup_bench.py --bare build/release/bench_startup_bare \
        --app build/release/tracklume [--also before=/path/to/other/tracklume] \
        [--app-fallback /path/to/tracklume-with-built-in-page] [--rounds 15] [--measure paint|call]

Painted page (the default): tracklume with --test-exit-after-first-paint and the bare window
with --paint print "first-paint" two animation frames after their page's root element has
content, that is once a frame showing it has been produced, and exit. The ratio of the
medians is tracklume's start-up against the bare web view's. tracklume's page files carry
their first frame (the sidebar and the Dashboard's first state), so its root has content as
soon as the file is parsed; to see the frame that is measured, run
`tracklume --test-exit-after-first-paint --test-first-paint-shot=first.png` under Xvfb.

Each program prints "first-call" when its page's first message reaches the UI process
and exits (tracklume: with --test-exit-after-first-call, the first message from the page
through the bridge, which the React pages send from their first render; it also prints how
long before that the page's first script file had arrived, by resource timing). Reported:
the time from the start of the process to the first bridge call, and to the first script
(the former less that lag; the bare page's one script is inline, so both are equal there).
Rounds alternate the programs.
"""
import argparse
import os
import statistics
import subprocess
import tempfile
import time


def start_xvfb():
    r, w = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    data = b""
    while not data.endswith(b"\n"):
        chunk = os.read(r, 16)
        if not chunk:
            break
        data += chunk
    os.close(r)
    return proc, ":" + data.decode().strip()


def drop_caches():
    try:
        os.sync()
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
        return True
    except OSError:
        return False


FAILED_STARTS = []


def one_run(argv, env, tries=3):
    """One start; a start that dies before its page's script runs is retried (and counted)."""
    for _ in range(tries):
        r = one_start(argv, env)
        if r is not None:
            return r
        FAILED_STARTS.append(argv[0])
    raise RuntimeError(f"{argv[0]} never reported its first script")


def one_start(argv, env):
    t0 = time.perf_counter()
    err = tempfile.TemporaryFile()
    p = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=err)
    ms = None
    for line in p.stdout:
        words = line.split()
        if words[:1] == [b"first-paint"]:
            ms = (time.perf_counter() - t0) * 1000
            ms = (ms, ms)
            break
        if words[:1] == [b"first-call"]:
            # tracklume also says how long ago its page's first script file arrived
            # (resource timing); the bare page's script is inline.
            lag = float(words[1]) if len(words) > 1 else 0.0
            ms = (time.perf_counter() - t0) * 1000
            ms = (ms, ms - lag)
            break
    try:
        p.wait(10)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    if ms is None:
        err.seek(0)
        print(f"note: {argv[0]} ended (status {p.returncode}) before its first script: {err.read()[-300:]!r}")
    return ms


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bare", required=True)
    ap.add_argument("--app", required=True)
    ap.add_argument("--app-fallback")
    ap.add_argument("--also", action="append", default=[], metavar="LABEL=PATH",
                    help="another tracklume binary measured in the same rounds (e.g. a build before a change)")
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--measure", choices=("paint", "call"), default="paint")
    opts = ap.parse_args()

    work = tempfile.mkdtemp(prefix="tracklume-bench-")
    env = dict(os.environ)
    env.update({"HOME": work, "XDG_DATA_HOME": os.path.join(work, "data"), "XDG_CACHE_HOME": os.path.join(work, "cache"),
                "TRACKLUME_PROJECT_ROOT": work, "DBUS_SESSION_BUS_ADDRESS": "disabled:", "NO_AT_BRIDGE": "1"})
    env.pop("ANTHROPIC_API_KEY", None)
    xvfb, display = start_xvfb()
    env["DISPLAY"] = display
    app_flag = "--test-exit-after-first-paint" if opts.measure == "paint" else "--test-exit-after-first-call"
    programs = [("bare", [opts.bare] + (["--paint"] if opts.measure == "paint" else [])),
                ("tracklume", [opts.app, app_flag])]
    for extra in opts.also:
        label, _, path = extra.partition("=")
        programs.append((f"tracklume ({label})", [path, app_flag]))
    if opts.app_fallback:
        programs.append(("tracklume (built-in page)", [opts.app_fallback, app_flag]))
    try:
        for _, argv in programs:  # warm-up: the first start of each fills the caches
            one_run(argv, env)
        results = {}
        for mode in ("warm", "cold"):
            if mode == "cold" and not drop_caches():
                print("cold: /proc/sys/vm/drop_caches is not writable here; skipped")
                break
            times = {name: [] for name, _ in programs}
            firsts = {name: [] for name, _ in programs}
            for _ in range(opts.rounds):
                for name, argv in programs:
                    if mode == "cold":
                        drop_caches()
                    total, first = one_run(argv, env)
                    times[name].append(total)
                    firsts[name].append(first)
            results[mode] = (times, firsts)
        for mode, (times, firsts) in results.items():
            base = statistics.median(times["bare"])
            print(f"{mode} ({opts.rounds} rounds; to the {'first painted page' if opts.measure == 'paint' else 'first bridge call'}; ms, median / min / max):")
            what = "painted" if opts.measure == "paint" else "first bridge call"
            for name, ts in times.items():
                med = statistics.median(ts)
                fs = firsts[name]
                fmed = statistics.median(fs)
                # Paired: each round's start against the bare start of the same round.
                pairs = [t / b for t, b in zip(ts, times["bare"])]
                line = (f"  {name:28s} {what} {med:7.1f} / {min(ts):7.1f} / {max(ts):7.1f} ({med / base:.2f}x;"
                        f" paired {statistics.median(pairs):.2f}x, {min(pairs):.2f}-{max(pairs):.2f})")
                if opts.measure == "call":
                    line += f"   first script {fmed:7.1f} ({fmed / base:.2f}x)"
                print(line)
        if FAILED_STARTS:
            print(f"starts that died and were retried: {FAILED_STARTS}")
    finally:
        xvfb.terminate()
        xvfb.wait()


if __name__ == "__main__":
    main()
