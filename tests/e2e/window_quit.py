#!/usr/bin/env python3
"""Window dialogs and quitting: the real `tracklume` binary and web view under Xvfb, driven
by WebKitWebDriver and, for what a user does with the keyboard and mouse, by xdotool.

    window_quit.py --binary build/dev/tracklume --fixtures tests/fixtures \
        --screenshot build/dev/window-confirm.png

It checks that the page's confirm, alert and prompt dialogs are the window's own dialogs
titled "tracklume" (none titled after the page's address) and answer the page as it
expects, and saves a screenshot of a confirm dialog. Then, for each way of quitting while
a duplicate scan runs (the window's close button, Ctrl+Q, SIGTERM, SIGINT), that the
application and every process it started (the scan's script, the tool the script started,
WebKit's processes) are gone within 2 s.
"""
import argparse
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

from window_harness import Window, check, window_env, FAILURES, PASSED

QUIT_LIMIT = 2.0


def read_screen(fbdir):
    """The screen from Xvfb's XWD file (24-bit depth, 32 bits a pixel): (width, height,
    rows of RGB bytes)."""
    with open(os.path.join(fbdir, "Xvfb_screen0"), "rb") as f:
        xwd = f.read()
    header_size = struct.unpack(">I", xwd[0:4])[0]
    fields = struct.unpack(">25I", xwd[0:100])
    width, height, bpl, ncolors = fields[4], fields[5], fields[12], fields[19]
    order = fields[7]  # byte order: 0 least significant first
    pixels = xwd[header_size + ncolors * 12:]
    rows = []
    for y in range(height):
        line = pixels[y * bpl:y * bpl + width * 4]
        rgb = bytearray(width * 3)
        if order == 0:  # B G R x
            rgb[0::3] = line[2::4]
            rgb[1::3] = line[1::4]
            rgb[2::3] = line[0::4]
        else:  # x R G B
            rgb[0::3] = line[1::4]
            rgb[1::3] = line[2::4]
            rgb[2::3] = line[3::4]
        rows.append(bytes(rgb))
    return width, height, rows


def screenshot(fbdir, out):
    """The screen as a PNG file."""
    width, height, rgb_rows = read_screen(fbdir)
    rows = b"".join(b"\0" + r for r in rgb_rows)

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body
                + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    with open(out, "wb") as f:
        f.write(png)
    return len(png)


def xdo(env, *args):
    r = subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True, timeout=20)
    return r.stdout.split()


def windows_named(env, pattern):
    """The windows on the screen (mapped) whose name matches `pattern`."""
    return set(xdo(env, "search", "--onlyvisible", "--name", pattern))


def mean_brightness(fbdir, env, wid):
    """The mean of the R, G and B values (0-255) of a window's area on the screen."""
    geo = dict(kv.split("=", 1) for kv in xdo(env, "getwindowgeometry", "--shell", wid) if "=" in kv)
    x, y, w, h = (int(geo[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
    width, height, rows = read_screen(fbdir)
    total = count = 0
    for row in rows[max(0, y):min(height, y + h)]:
        part = row[max(0, x) * 3:min(width, x + w) * 3]
        total += sum(part)
        count += len(part)
    return total / count if count else None


def window_name(env, wid):
    r = subprocess.run(["xdotool", "getwindowname", wid], env=env, capture_output=True, text=True,
                       timeout=20)
    return r.stdout.strip()


def ended(pid):
    """No process has the pid, or only its zombie is left for a parent to reap."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except (FileNotFoundError, ProcessLookupError):
        return True
    return stat[stat.rindex(")") + 2] == "Z"


def children_of(pid):
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        if int(stat[stat.rindex(")") + 2:].split()[1]) == pid:
            out.append(int(name))
    return out


def tree_of(pid):
    seen, todo = [], [pid]
    while todo:
        p = todo.pop()
        seen.append(p)
        todo.extend(children_of(p))
    return seen


def app_pid(wd_pid, binary):
    for p in children_of(wd_pid):
        try:
            if os.path.realpath(f"/proc/{p}/exe") == os.path.realpath(binary) and not ended(p):
                return p
        except OSError:
            pass
    return None


def new_session(win, binary):
    """A session of the window, once its page has loaded."""
    d = win.d
    win.open_session(binary)
    for _ in range(200):
        if d.run("return document.readyState;") == "complete":
            return
        time.sleep(0.05)


def wait_for(cond, limit):
    deadline = time.time() + limit
    while time.time() < deadline:
        v = cond()
        if v:
            return v
        time.sleep(0.02)
    return cond()


def dialogs(d, env, shot, fbdir):
    main_windows = windows_named(env, ".")

    def open_dialog(script):
        d.run("setTimeout(() => { window.__answer = undefined;" + script + "}, 0); return 1;")
        new = wait_for(lambda: [w for w in windows_named(env, ".") - main_windows
                                if window_name(env, w)], 10)
        return new[0] if new else None

    def answer(wid, *keys):
        xdo(env, "windowfocus", wid)
        time.sleep(0.2)
        for k in keys:
            if k.startswith("type:"):
                xdo(env, "type", "--delay", "20", k[5:])
            else:
                xdo(env, "key", k)
            time.sleep(0.1)
        ok = wait_for(lambda: d.run("return window.__answer !== undefined;"), 10)
        return d.run("return window.__answer;") if ok else "<no answer>"

    wid = open_dialog("window.__answer = confirm('Remove 3 tracks from this playlist?');")
    check(wid is not None, "confirm() opens a dialog")
    if wid is None:
        return
    check(window_name(env, wid) == "tracklume", "the confirm dialog is titled tracklume",
          window_name(env, wid))
    check(not windows_named(env, "JavaScript"), "no dialog is titled after the page's address")
    time.sleep(0.5)  # drawn
    size = screenshot(fbdir, shot)
    check(size > 2000, f"screenshot of the confirm dialog saved to {shot}", size)
    # GTK's dark theme is taken on once the page has loaded; the dialog follows it.
    level = mean_brightness(fbdir, env, wid)
    check(level is not None and level < 110, "the confirm dialog is dark like the pages", level)
    check(answer(wid, "alt+o") is True, "OK confirms")
    wid = open_dialog("window.__answer = confirm('Remove them?');")
    check(wid is not None and answer(wid, "Escape") is False, "Escape does not confirm")
    wid = open_dialog("alert('Playlist exported.'); window.__answer = 'shown';")
    title = window_name(env, wid) if wid else None
    check(wid is not None and title == "tracklume" and answer(wid, "Return") == "shown",
          "an alert is titled tracklume and closes", title)
    wid = open_dialog("window.__answer = prompt('Name of the set', 'Set 1');")
    title = window_name(env, wid) if wid else None
    check(wid is not None and title == "tracklume"
          and answer(wid, "End", "shift+Home", "type:Warm up", "Return") == "Warm up",
          "a prompt is titled tracklume and answers the typed text", title)
    wid = open_dialog("window.__answer = prompt('Name of the set', 'Set 1');")
    check(wid is not None and answer(wid, "Escape") is None, "a cancelled prompt answers null")


def quit_during_scan(win, env, binary, project, how):
    d, wd_pid = win.d, win.wd.pid
    pids_file = os.path.join(project, "python", "duplicate_finder.pids")
    if os.path.exists(pids_file):
        os.remove(pids_file)
    new_session(win, binary)
    d.run('window.__TRACKLUME__.invoke("run_duplicates", {req: {mode: "fast"}})'
          '.then((v) => { window.__scan = v; }, (e) => { window.__scan = e; }); return 1;')
    if not wait_for(lambda: os.path.exists(pids_file), 30):
        check(False, f"{how}: the scan's script started")
        return
    with open(pids_file) as f:
        script, tool = (int(x) for x in f.read().split())
    app = app_pid(wd_pid, binary)
    if app is None:
        check(False, f"{how}: the application's process found")
        return
    tree = tree_of(app)
    check(script in tree and tool in tree and len(tree) >= 4,
          f"{how}: the application runs the script, its tool and WebKit's processes", tree)
    windows = sorted(windows_named(env, "^tracklume$"))
    started = time.time()
    if how == "close button":
        xdo(env, "mousemove", "--window", windows[0], "20", "20", "click", "1")
    elif how == "Ctrl+Q":
        xdo(env, "windowfocus", windows[0])
        xdo(env, "key", "ctrl+q")
    else:
        os.kill(app, {"SIGTERM": signal.SIGTERM, "SIGINT": signal.SIGINT}[how])
    gone = wait_for(lambda: all(ended(p) for p in tree), QUIT_LIMIT + 3)
    took = time.time() - started
    left = [p for p in tree if not ended(p)]
    check(gone and took <= QUIT_LIMIT, f"{how}: every process of the application gone within 2 s "
          f"(took {took:.2f} s)", left)
    win.end_session(quiet=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--fixtures", required=True)
    ap.add_argument("--screenshot", required=True)
    opts = ap.parse_args()

    work = tempfile.mkdtemp(prefix="tracklume-quit-")
    home = os.path.join(work, "home")
    os.makedirs(home)
    project = os.path.join(work, "project")
    os.makedirs(os.path.join(project, "python", ".venv", "bin"))
    os.symlink("/usr/bin/python3", os.path.join(project, "python", ".venv", "bin", "python"))
    shutil.copy(os.path.join(opts.fixtures, "quit", "busy_script.py"),
                os.path.join(project, "python", "duplicate_finder.py"))
    fbdir = os.path.join(work, "fb")
    os.makedirs(fbdir)

    env = window_env(work, project)
    win = Window(work, env, fbdir)
    try:
        new_session(win, opts.binary)
        dialogs(win.d, env, opts.screenshot, fbdir)
        win.end_session(quiet=True)
        wait_for(lambda: app_pid(win.wd.pid, opts.binary) is None, 10)
        for how in ["close button", "Ctrl+Q", "SIGTERM", "SIGINT"]:
            quit_during_scan(win, env, opts.binary, project, how)
    finally:
        win.close(quiet=True)

    print(f"window quit: {len(PASSED)} passed, {len(FAILURES)} failed")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
