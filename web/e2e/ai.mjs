// Fake AI engines for the browser tests: `claude` and `codex` tools on PATH, a login shell
// that reports that PATH, a terminal that records what it was asked to run, a loopback
// Messages API, and a private D-Bus session with an unlocked Secret Service for the host.
import { chmodSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { HOST } from "./common.mjs";

function executable(path, lines) {
  writeFileSync(path, lines.join("\n") + "\n");
  chmodSync(path, 0o755);
}

// Identifiers of the tracks offered in the prompt (the library's are t1 … t9, s1).
const PICK_IDS = [
  "import json, os, re, sys, time",
  "def offered(text):",
  "    seen = []",
  "    for m in re.findall(r'(?<![\\w-])(t\\d+|s\\d+)(?![\\w-])', text):",
  "        if m not in seen:",
  "            seen.append(m)",
  "    return seen",
  "ai = os.environ['FAKE_AI_DIR']",
  "def wait_if_slow():",
  "    while os.path.exists(os.path.join(ai, 'slow')):",
  "        time.sleep(0.1)",
];

/** Installs the fakes into a user before its host starts; returns their controls. */
export function installFakeAi(user) {
  const ai = join(user.root, "ai");
  const bin = join(user.root, "ai-bin");
  mkdirSync(ai, { recursive: true });
  mkdirSync(bin, { recursive: true });
  executable(join(bin, "claude"), [
    "#!/usr/bin/python3",
    ...PICK_IDS,
    "prompt = sys.stdin.read()",
    "with open(os.path.join(ai, 'claude-args.json'), 'w') as f: json.dump(sys.argv[1:], f)",
    "wait_if_slow()",
    "ids = offered(prompt)[:4]",
    "print('starting session')",
    "print(json.dumps({'type': 'result', 'is_error': False, 'result': '',",
    "  'structured_output': {'name': 'Claude Peak', 'track_ids': ids, 'reasoning': 'Opened warm.\\nPeaked at the end.'},",
    "  'usage': {'input_tokens': 1000, 'cache_read_input_tokens': 200, 'cache_creation_input_tokens': 34, 'output_tokens': 56}}))",
  ]);
  executable(join(bin, "codex"), [
    "#!/usr/bin/python3",
    ...PICK_IDS,
    "prompt = sys.stdin.read()",
    "wait_if_slow()",
    "out = sys.argv[sys.argv.index('-o') + 1]",
    "with open(out, 'w') as f:",
    "    json.dump({'name': 'Codex Set', 'track_ids': offered(prompt)[:3], 'reasoning': 'From codex.'}, f)",
  ]);
  // The login shell: reports the PATH it was started with.
  executable(join(bin, "login-shell"), ["#!/bin/sh", 'printf %s "$PATH"']);
  executable(join(bin, "x-terminal-emulator"), [
    "#!/usr/bin/python3",
    "import json, os, sys",
    "with open(os.path.join(os.environ['FAKE_AI_DIR'], 'terminal.json'), 'a') as f: f.write(json.dumps(sys.argv[1:]) + '\\n')",
  ]);
  // The host in its own D-Bus session, with gnome-keyring unlocked by an empty password.
  const hostWrapper = join(user.root, "host-in-keyring");
  executable(hostWrapper, [
    "#!/bin/sh",
    `exec dbus-run-session -- sh -c 'printf "\\n" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; exec "$0"' '${HOST}'`,
  ]);
  user.env.PATH = `${bin}:${user.env.PATH}`;
  user.env.SHELL = join(bin, "login-shell");
  user.env.FAKE_AI_DIR = ai;
  user.env.XDG_RUNTIME_DIR = join(user.root, "run");
  mkdirSync(user.env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
  return {
    hostWrapper,
    /** While on, both tools wait before answering (until killed by a cancel). */
    setSlow(on) {
      const f = join(ai, "slow");
      if (on) writeFileSync(f, "");
      else rmSync(f, { force: true });
    },
    terminalRuns() {
      const f = join(ai, "terminal.json");
      return existsSync(f) ? readFileSync(f, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l)) : [];
    },
  };
}

/** A loopback Messages API that answers every request with a create_playlist tool call. */
export async function startMessagesApi() {
  const requests = [];
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      requests.push({ path: req.url, headers: req.headers, body });
      const texts = [];
      const collect = (v) => {
        if (typeof v === "string") texts.push(v);
        else if (v && typeof v === "object") Object.values(v).forEach(collect);
      };
      try {
        collect(JSON.parse(body));
      } catch {
        // not JSON: no ids
      }
      const ids = [...new Set(texts.join("\n").match(/(?<![\w-])t\d+(?![\w-])/g) ?? [])].slice(0, 2);
      res.writeHead(200, { "content-type": "application/json" });
      res.end(
        JSON.stringify({
          id: "msg_fake",
          type: "message",
          role: "assistant",
          model: "fake",
          content: [{ type: "tool_use", id: "tu_1", name: "create_playlist", input: { name: "API Set", track_ids: ids, reasoning: "From the API." } }],
          stop_reason: "tool_use",
          usage: { input_tokens: 500, output_tokens: 40 },
        }),
      );
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    close: () => new Promise((r) => server.close(r)),
  };
}
