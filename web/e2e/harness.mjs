// Browser-test harness: a temporary user (home, data folder, project root with fake helper
// scripts and fake outside programs), the headless host speaking JSON lines, a loopback
// server for the built pages, and the relay that gives the page its bridge object.
import { spawn } from "node:child_process";
import { createReadStream, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync, chmodSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, extname, join, resolve, sep } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

export const WEB_DIR = resolve(dirname(fileURLToPath(import.meta.url)), "..");
export const DIST_DIR = join(WEB_DIR, "dist");
// Screenshots of the pages land beside the other build output of the repository.
export const SHOTS_DIR = join(WEB_DIR, "..", "build", "screenshots");

const NOT_AVAILABLE = /is not available in this build$/;

function writeExecutable(path, text) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, text);
  chmodSync(path, 0o755);
}

/**
 * A fresh user for one test. `library` (a LibraryDump) is what the fake reader prints;
 * `analysis` maps track ids to the result the fake analyser reports for them.
 */
export function makeUser() {
  const root = mkdtempSync(join(tmpdir(), "tracklume-e2e-"));
  const home = join(root, "home");
  const xdg = join(root, "xdg");
  const project = join(root, "project");
  const bin = join(root, "bin");
  for (const d of [home, xdg, project, bin]) mkdirSync(d, { recursive: true });

  writeExecutable(join(project, "python", ".venv", "bin", "python"), '#!/bin/sh\nexec /usr/bin/python3 "$@"\n');
  writeExecutable(
    join(project, "python", "rekordbox_reader.py"),
    [
      "import os, sys",
      "sys.stdin.close()",
      "here = os.path.dirname(os.path.abspath(__file__))",
      "with open(os.path.join(here, 'library.json'), encoding='utf-8') as f:",
      "    sys.stdout.write(f.read())",
      "",
    ].join("\n"),
  );
  writeExecutable(
    join(project, "python", "audio_analyzer.py"),
    [
      "import json, os, sys",
      "here = os.path.dirname(os.path.abspath(__file__))",
      "with open(os.path.join(here, 'analysis.json'), encoding='utf-8') as f:",
      "    results = json.load(f)",
      "req = json.load(sys.stdin)",
      "for t in req['tracks']:",
      "    r = results.get(t['id'])",
      "    line = {'id': t['id'], 'ok': True, 'result': r} if r is not None else {'id': t['id'], 'ok': False, 'error': 'no result'}",
      "    print(json.dumps(line), flush=True)",
      "print(json.dumps({'done': True}), flush=True)",
      "",
    ].join("\n"),
  );
  // rekordbox "runs" while this file exists.
  const rekordboxFlag = join(root, "rekordbox-running");
  writeExecutable(join(bin, "pgrep"), `#!/bin/sh\nif [ -e '${rekordboxFlag}' ]; then echo 4242; exit 0; fi\nexit 1\n`);
  // The file manager: records what it was asked to show.
  const revealed = join(root, "revealed.txt");
  writeExecutable(join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${revealed}'\nexit 0\n`);

  const user = {
    root,
    home,
    rekordboxDir: join(home, "Library", "Pioneer", "rekordbox"),
    env: {
      ...process.env,
      HOME: home,
      XDG_DATA_HOME: xdg,
      TRACKLUME_PROJECT_ROOT: project,
      PATH: `${bin}:${process.env.PATH ?? "/usr/bin:/bin"}`,
      ANTHROPIC_API_KEY: undefined,
    },
    setLibrary(dump) {
      writeFileSync(join(project, "python", "library.json"), JSON.stringify(dump));
    },
    setAnalysis(results) {
      writeFileSync(join(project, "python", "analysis.json"), JSON.stringify(results));
    },
    setRekordboxRunning(on) {
      if (on) writeFileSync(rekordboxFlag, "");
      else rmSync(rekordboxFlag, { force: true });
    },
    revealed() {
      return existsSync(revealed) ? readFileSync(revealed, "utf8").split("\n").filter(Boolean) : [];
    },
    cleanup() {
      rmSync(root, { recursive: true, force: true });
    },
  };
  delete user.env.ANTHROPIC_API_KEY;
  user.setLibrary({ tracks: [], playlists: [], stats: null });
  user.setAnalysis({});
  return user;
}

/** The headless host: one JSON line per call, answers in completion order, events. */
export function startHost(hostPath, user) {
  const child = spawn(hostPath, [], { cwd: user.root, env: user.env, stdio: ["pipe", "pipe", "pipe"] });
  const pending = new Map();
  const eventHandlers = new Set();
  let nextId = 1;
  let stderr = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (d) => {
    stderr += d;
  });
  const exited = new Promise((res) => child.on("exit", (code, signal) => res({ code, signal })));
  // A host that cannot start or that dies fails the calls waiting for it instead of hanging them.
  const failAll = (why) => {
    for (const p of pending.values()) p({ err: `headless host ${why}` });
    pending.clear();
  };
  child.on("error", (e) => failAll(`could not start: ${e.message}`));
  child.on("exit", (code, signal) => failAll(`exited ${code ?? signal}: ${stderr.slice(-2000)}`));
  createInterface({ input: child.stdout }).on("line", (line) => {
    if (!line.trim()) return;
    const msg = JSON.parse(line);
    if ("event" in msg) {
      for (const h of eventHandlers) h(msg.event, msg.payload);
      return;
    }
    const p = pending.get(msg.id);
    if (!p) return;
    pending.delete(msg.id);
    p("err" in msg ? { err: msg.err } : { ok: msg.ok });
  });
  return {
    /** Sends one call; resolves with {ok} or {err}. */
    call(cmd, args = {}) {
      const id = nextId++;
      return new Promise((res) => {
        pending.set(id, res);
        child.stdin.write(JSON.stringify({ id, cmd, args }) + "\n");
      });
    },
    onEvent(handler) {
      eventHandlers.add(handler);
      return () => eventHandlers.delete(handler);
    },
    /** Ends the input and waits for the host to finish the calls in flight and exit. */
    async close() {
      child.stdin.end();
      const r = await exited;
      if (r.code !== 0) throw new Error(`headless host exited ${r.code ?? r.signal}: ${stderr.slice(-2000)}`);
    },
    stderr: () => stderr,
  };
}

/** Names of the commands that this build of the core does not offer yet. */
export async function missingCommands(host, probes) {
  const missing = [];
  for (const [cmd, args] of probes) {
    const r = await host.call(cmd, args);
    if ("err" in r && NOT_AVAILABLE.test(r.err)) missing.push(cmd);
  }
  return missing;
}

const TYPES = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".woff2": "font/woff2",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".jpg": "image/jpeg",
  ".txt": "text/plain",
};

/**
 * Serves the built pages the way the window's asset table answers (the path, then
 * path + ".html", then path + "/index.html", then "index.html"), and local files below
 * `assetRoot` under /__asset/ the way the local-file scheme does (anything else refused).
 */
export async function startPageServer(assetRoot) {
  const server = createServer((req, res) => {
    const url = new URL(req.url ?? "/", "http://x");
    if (url.pathname.startsWith("/__asset/")) {
      const file = resolve(decodeURIComponent(url.pathname.slice("/__asset/".length)));
      const allowed = file.startsWith(resolve(assetRoot) + sep);
      if (!allowed || !existsSync(file) || !statSync(file).isFile()) {
        res.writeHead(allowed ? 404 : 403).end();
        return;
      }
      res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
      createReadStream(file).pipe(res);
      return;
    }
    let p = decodeURIComponent(url.pathname).replace(/\/+$/, "").replace(/^\//, "");
    if (p === "") p = "index.html";
    const candidates = [p, p + ".html", p + "/index.html", "index.html"];
    const hit = candidates.map((c) => join(DIST_DIR, c)).find((f) => f.startsWith(DIST_DIR + sep) && existsSync(f) && statSync(f).isFile());
    if (!hit) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-type": TYPES[extname(hit)] ?? "application/octet-stream" });
    createReadStream(hit).pipe(res);
  });
  await new Promise((res) => server.listen(0, "127.0.0.1", res));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((res) => server.close(res)),
  };
}

// The bridge object as the shell injects it, with its calls relayed to the test process.
function bridgeScript({ assetBase }) {
  const listeners = new Map();
  window.__tracklumeDeliver = (event, payload) => {
    for (const h of listeners.get(event) ?? []) {
      try {
        h(payload);
      } catch (e) {
        console.error(e);
      }
    }
  };
  const noop = () => Promise.resolve();
  window.__TRACKLUME__ = {
    invoke(cmd, args) {
      return window.__tracklumeInvoke(cmd, args ?? {}).then((r) => ("err" in r ? Promise.reject(r.err) : r.ok));
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event).delete(handler);
    },
    convertFileSrc(path) {
      return assetBase + encodeURIComponent(path);
    },
    window: { startDragging: noop, toggleMaximize: noop, minimize: noop, maximize: noop, close: noop },
    openUrl: noop,
  };
}

/**
 * A page of the built set with a bridge object relayed to the host. Every call is recorded;
 * `hold(match)` keeps the answers of matching calls back until released, so a test can
 * deliver answers in the order it wants. Call `goto(path)` to load a page.
 */
export async function openRelay(browser, { host, server }) {
  const context = await browser.newContext({ locale: "en-US", viewport: { width: 1400, height: 900 } });
  const page = await context.newPage();
  const calls = [];
  const holds = [];
  const errors = [];
  const foreign = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("request", (req) => {
    const url = req.url();
    if (!url.startsWith(server.origin + "/") && !url.startsWith("data:")) foreign.push(url);
  });
  await page.exposeBinding("__tracklumeInvoke", async (_source, cmd, args) => {
    const call = { cmd, args, answer: null, delivered: false };
    calls.push(call);
    const answer = await host.call(cmd, args);
    call.answer = answer;
    const hold = holds.find((h) => h.match(call));
    if (hold) {
      hold.held.push(call);
      for (const w of hold.waiters.splice(0)) w();
      await hold.released;
    }
    call.delivered = true;
    return answer;
  });
  await page.addInitScript(bridgeScript, { assetBase: `${server.origin}/__asset/` });
  const offEvents = host.onEvent((event, payload) => {
    page.evaluate(([e, p]) => window.__tracklumeDeliver?.(e, p), [event, payload]).catch(() => {});
  });
  return {
    page,
    calls,
    errors,
    /** Requests that went anywhere but the page server. */
    foreign,
    callsOf: (cmd) => calls.filter((c) => c.cmd === cmd),
    goto: (path) => page.goto(server.origin + path),
    hold(match) {
      let release;
      const h = { match, held: [], waiters: [], released: new Promise((r) => (release = r)) };
      holds.push(h);
      return {
        held: h.held,
        /** Resolves once `n` matching answers are being held. */
        async waitHeld(n = 1) {
          while (h.held.length < n) await new Promise((r) => h.waiters.push(r));
        },
        release() {
          holds.splice(holds.indexOf(h), 1);
          release();
        },
      };
    },
    async close() {
      offEvents();
      await context.close();
    },
  };
}

/** Waits for the page to render what it has been given. */
export function nextFrame(page) {
  return page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))));
}
