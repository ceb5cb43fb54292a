"""Two writers of one cache.db: the real mcp_server.py saves playlists in a loop while the
real tracklume-headless imports a 3,000-track master.db and stores generations (the API
engine against a loopback Messages API fake). Every save, import and generation must go
through: each side waits for the other's short write instead of failing with "database is
locked".

CTest names the host in TRACKLUME_HEADLESS; without it the test is skipped."""
from __future__ import annotations

import http.server
import json
import os
import random
import shutil
import sqlite3
import subprocess
import tempfile
import threading
import unittest

from . import mcp_fixtures as fx
from . import rbfixtures

HOST = os.environ.get("TRACKLUME_HEADLESS")
N_TRACKS = 3000
TRACK_IDS = [str(3 * 10 ** 8 + i) for i in range(0, 40, 3)]


class FakeMessagesApi(http.server.BaseHTTPRequestHandler):
    """Answers every request with one create_playlist call over a few library tracks."""

    def do_POST(self):  # noqa: N802 (the handler's name)
        self.rfile.read(int(self.headers.get("content-length", "0")))
        block = {"type": "tool_use", "id": "toolu_1", "name": "create_playlist",
                 "input": {"name": "Generated", "track_ids": TRACK_IDS[:5], "reasoning": "r"}}
        body = json.dumps({"id": "msg_1", "model": "claude-sonnet-5-5", "content": [block],
                           "usage": {"input_tokens": 10, "output_tokens": 5}}).encode()
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class SavingServer:
    """mcp_server.py over its JSON-RPC stdio protocol, saving a playlist again and again
    until stopped; every reply is kept."""

    def __init__(self, env):
        self.proc = subprocess.Popen(["/usr/bin/python3", fx.SERVER], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     env=dict(os.environ, **env))
        self.stop = threading.Event()
        self.replies = []
        self.thread = threading.Thread(target=self.loop)

    def request(self, msg_id, method, params):
        line = json.dumps({"jsonrpc": "2.0", "id": msg_id, "method": method, "params": params})
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def loop(self):
        self.request(0, "initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                       "clientInfo": {"name": "t", "version": "1"}})
        n = 0
        while not self.stop.is_set() or n < 5:
            n += 1
            self.replies.append(self.request(n, "tools/call", {
                "name": "save_playlist",
                "arguments": {"name": "Chat %d" % n, "track_ids": TRACK_IDS}}))

    def finish(self):
        self.stop.set()
        self.thread.join()
        self.proc.stdin.close()
        self.proc.wait(timeout=60)
        self.proc.stdout.close()


@unittest.skipUnless(HOST, "TRACKLUME_HEADLESS names no headless host")
class TwoWriters(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tracklume-writers-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.host = fx.Host(HOST, self.tmp)
        rbfixtures.write_large_master_db(
            os.path.join(rbfixtures.rekordbox_dir(self.host.home), "master.db"), N_TRACKS,
            random.Random(7))
        self.api = http.server.ThreadingHTTPServer(("127.0.0.1", 0), FakeMessagesApi)
        threading.Thread(target=self.api.serve_forever, daemon=True).start()
        self.addCleanup(self.api.server_close)
        self.addCleanup(self.api.shutdown)

    def host_answers(self, calls):
        """Every call on one host process, all sent at once so that they overlap; the
        answers by id."""
        env = dict(os.environ, HOME=self.host.home, TRACKLUME_PROJECT_ROOT=self.host.root,
                   XDG_DATA_HOME=os.path.join(self.host.home, ".local", "share"),
                   TRACKLUME_KEY_STORE="memory", ANTHROPIC_API_KEY="sk-test",
                   TRACKLUME_ANTHROPIC_BASE_URL="http://127.0.0.1:%d" % self.api.server_port)
        env.pop("TRACKLUME_REKORDBOX_XML", None)
        lines = "".join(json.dumps({"id": i, "cmd": cmd, "args": args}) + "\n"
                        for i, (cmd, args) in enumerate(calls))
        out = subprocess.run([self.host.host], input=lines.encode(), env=env,
                             capture_output=True, timeout=300, check=True).stdout
        msgs = [json.loads(m) for m in out.decode().splitlines()]
        return {m["id"]: m for m in msgs if "id" in m}

    def test_saves_imports_and_generations_all_go_through(self):
        first = self.host_answers([("sync_rekordbox", {})])
        self.assertIn("ok", first[0], first[0])
        conn = sqlite3.connect(self.host.db_path)
        with conn:
            conn.execute("INSERT OR REPLACE INTO meta (key, value) VALUES ('ai_provider', 'api')")
        conn.close()

        server = SavingServer(fx.server_env(self.host.db_path,
                                            os.path.join(self.host.home, "exports")))
        server.thread.start()
        try:
            calls = []
            for _ in range(3):
                calls.append(("sync_rekordbox", {}))
                calls += [("generate_playlist", {"req": {"gigType": "Club", "mood": "Warm",
                                                         "durationMin": 45}})] * 4
            answers = self.host_answers(calls)
        finally:
            server.finish()

        self.assertEqual(sorted(answers), list(range(len(calls))))
        for i, (cmd, _) in enumerate(calls):
            with self.subTest(call=i, cmd=cmd):
                self.assertIn("ok", answers[i], answers[i])
        self.assertGreaterEqual(len(server.replies), 5)
        for reply in server.replies:
            with self.subTest(save=reply.get("id")):
                self.assertIn("result", reply, reply)
                self.assertFalse(reply["result"]["isError"], reply["result"])
        conn = sqlite3.connect(self.host.db_path)
        generated = conn.execute("SELECT COUNT(*) FROM ai_playlists WHERE name = 'Generated'")
        saved = conn.execute("SELECT COUNT(*) FROM ai_playlists WHERE name LIKE 'Chat %'")
        counts = (generated.fetchone()[0], saved.fetchone()[0])
        tracks = conn.execute("SELECT COUNT(*) FROM tracks").fetchone()[0]
        conn.close()
        self.assertEqual(counts, (12, len(server.replies)))
        self.assertEqual(tracks, N_TRACKS)


if __name__ == "__main__":
    unittest.main()
