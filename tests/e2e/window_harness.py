"""What the window tests share: the checks and their tally, Xvfb, a small WebDriver
client for WebKitWebDriver, the environment of a throw-away home, and starting and
ending a session of the real window. Standard library only; imported from the folder
of the test scripts (the scripts are run by path, so it is on sys.path)."""
import json
import os
import shutil
import socket
import subprocess
import time
import urllib.error
import urllib.request

FAILURES = []
PASSED = []


def check(cond, what, detail=None):
    if cond:
        PASSED.append(what)
        print(f"ok   {what}")
    else:
        print(f"FAIL {what}" + (f": {detail!r}" if detail is not None else ""))
        FAILURES.append(what)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_xvfb(fbdir=None):
    """Xvfb on a display of its own choosing: (process, ":N"). With `fbdir` it keeps its
    screen in an XWD file there, for screenshots of what WebDriver cannot see."""
    r, w = os.pipe()
    args = ["Xvfb", "-displayfd", str(w), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"]
    if fbdir is not None:
        args += ["-fbdir", fbdir]
    proc = subprocess.Popen(args, pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    data = b""
    deadline = time.time() + 15
    while not data.endswith(b"\n") and time.time() < deadline:
        chunk = os.read(r, 16)
        if not chunk:
            break
        data += chunk
    os.close(r)
    if not data.strip():
        proc.kill()
        raise RuntimeError("Xvfb did not start")
    return proc, ":" + data.decode().strip()


class Driver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.sid = None

    def req(self, method, path, body=None, timeout=60):
        data = json.dumps(body).encode() if body is not None else None
        r = urllib.request.Request(self.base + path, data=data, method=method,
                                   headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(r, timeout=timeout) as resp:
                return json.loads(resp.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"{method} {path}: {e.code} {e.read()[:500]!r}")

    def s(self, method, path, body=None, timeout=60):
        return self.req(method, f"/session/{self.sid}{path}", body, timeout)

    def run(self, script, *args):
        return self.s("POST", "/execute/sync", {"script": script, "args": list(args)})

    def run_async(self, script, *args):
        """`script` is the body of an async function; its result is returned."""
        wrapped = ("const done = arguments[arguments.length - 1];"
                   "(async () => {" + script + "})().then((v) => done({ok: true, v}),"
                   " (e) => done({ok: false, e: typeof e === 'string' ? e : String(e && e.message || e)}));")
        return self.s("POST", "/execute/async", {"script": wrapped, "args": list(args)})


def window_env(work, project):
    """The application's environment: its home, data and cache below `work`, its project
    root at `project`, no session bus, no accessibility bus, software GL, no API key."""
    env = dict(os.environ)
    env.update({"HOME": os.path.join(work, "home"), "XDG_DATA_HOME": os.path.join(work, "data"),
                "XDG_CACHE_HOME": os.path.join(work, "cache"), "TRACKLUME_PROJECT_ROOT": project,
                "DBUS_SESSION_BUS_ADDRESS": "disabled:", "NO_AT_BRIDGE": "1",
                "ASAN_OPTIONS": "detect_leaks=0", "LIBGL_ALWAYS_SOFTWARE": "1"})
    env.pop("ANTHROPIC_API_KEY", None)
    return env


class Window:
    """Xvfb and WebKitWebDriver for one test run: `env` gets the display, the driver logs
    to work/driver.log, `d` talks to it once it answers. `close()` ends what it started
    and removes `work`."""

    def __init__(self, work, env, fbdir=None):
        self.work = work
        self.xvfb, display = start_xvfb(fbdir)
        env["DISPLAY"] = display
        port = free_port()
        self.log = open(os.path.join(work, "driver.log"), "w")
        self.wd = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env, stdout=self.log,
                                   stderr=subprocess.STDOUT)
        self.d = Driver(port)
        for _ in range(100):
            try:
                self.d.req("GET", "/status", timeout=2)
                break
            except Exception:
                time.sleep(0.1)

    def open_session(self, binary):
        """A session of the real window started with --test-hooks."""
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "tracklume",
            "webkitgtk:browserOptions": {"binary": os.path.abspath(binary), "args": ["--test-hooks"]}}}}
        self.d.sid = self.d.req("POST", "/session", caps, timeout=90)["sessionId"]

    def end_session(self, quiet=False):
        """Deletes the session, if any; `quiet` where the application may already be gone."""
        if self.d.sid:
            try:
                self.d.req("DELETE", f"/session/{self.d.sid}", timeout=20)
            except Exception as e:
                if not quiet:
                    print(f"note: deleting the session: {e}")
        self.d.sid = None

    def close(self, quiet=False):
        self.end_session(quiet)
        self.wd.terminate()
        try:
            self.wd.wait(10)
        except subprocess.TimeoutExpired:
            self.wd.kill()
        self.xvfb.terminate()
        self.xvfb.wait(10)
        self.log.close()
        if FAILURES:
            print(open(os.path.join(self.work, "driver.log")).read()[-4000:])
        shutil.rmtree(self.work, ignore_errors=True)
