"""mcp_server.py's building blocks: the Camelot rules as tables, and the JSON-RPC framing
spoken over a real pipe (initialize, ping, notifications, errors, oversized lines)."""
from __future__ import annotations

import json
import subprocess
import unittest

import mcp_library as lib

from . import mcp_fixtures as fx


class CamelotKeys(unittest.TestCase):
    def test_spellings(self):
        cases = [
            ("8A", (8, "A")), ("08a", (8, "A")), (" 12B ", (12, "B")), ("1A", (1, "A")),
            ("Am", (8, "A")), ("A minor", (8, "A")), ("Amin", (8, "A")), ("C", (8, "B")),
            ("Cmaj", (8, "B")), ("C major", (8, "B")), ("G", (9, "B")), ("Em", (9, "A")),
            ("F#m", (11, "A")), ("Gbm", (11, "A")), ("F\u266fm", (11, "A")), ("Dbm", (12, "A")),
            ("C#m", (12, "A")), ("G#m", (1, "A")), ("Abm", (1, "A")), ("Ebm", (2, "A")),
            ("Bbm", (3, "A")), ("Fm", (4, "A")), ("Cm", (5, "A")), ("Gm", (6, "A")),
            ("Dm", (7, "A")), ("Bm", (10, "A")), ("B", (1, "B")), ("F#", (2, "B")),
            ("Db", (3, "B")), ("Ab", (4, "B")), ("Eb", (5, "B")), ("Bb", (6, "B")),
            ("F", (7, "B")), ("D", (10, "B")), ("A", (11, "B")), ("E", (12, "B")),
            ("Cb", (1, "B")), ("E#", (7, "B")), ("1m", (8, "A")), ("1d", (8, "B")),
            ("6m", (1, "A")), ("12d", (7, "B")),
        ]
        for text, code in cases:
            with self.subTest(text=text):
                self.assertEqual(lib.camelot(text), code)

    def test_not_keys(self):
        for text in ["", "13A", "0A", "H", "Am7", "8C", "minor", None, 8, "--"]:
            with self.subTest(text=text):
                self.assertIsNone(lib.camelot(text))

    def test_compatible_codes_best_first(self):
        cases = [
            ((8, "A"), [(8, "A"), (9, "A"), (7, "A"), (8, "B")]),
            ((12, "B"), [(12, "B"), (1, "B"), (11, "B"), (12, "A")]),
            ((1, "A"), [(1, "A"), (2, "A"), (12, "A"), (1, "B")]),
        ]
        for code, want in cases:
            with self.subTest(code=code):
                self.assertEqual([c for c, _ in lib.compatible_codes(code)], want)

    def test_bpm_distance_counts_half_and_double_time(self):
        cases = [
            (128, 126, 2, "same tempo"), (128, 64, 0, "half time"), (128, 65.5, 3, "half time"),
            (70, 140, 0, "double time"), (124, 124, 0, "same tempo"),
        ]
        for seed, bpm, diff, how in cases:
            with self.subTest(seed=seed, bpm=bpm):
                self.assertEqual(lib.bpm_distance(seed, bpm), (diff, how))

    def test_slug_and_time(self):
        self.assertEqual(lib.playlist_file_slug("Sunset set / \u00e9"), "Sunset_set____")
        self.assertEqual(len(lib.playlist_file_slug("x" * 80)), 60)
        self.assertRegex(lib.rfc3339_now(),
                         r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6})?\+00:00$")


class Framing(unittest.TestCase):
    """Raw lines over a pipe; no database is needed for these."""

    def exchange(self, lines):
        data = b"".join(line if isinstance(line, bytes) else line.encode() + b"\n"
                        for line in lines)
        done = subprocess.run(["/usr/bin/python3", fx.SERVER], input=data, capture_output=True,
                              timeout=60, env={"PATH": "/usr/bin:/bin"})
        self.assertEqual(done.returncode, 0, done.stderr)
        return [json.loads(x) for x in done.stdout.decode().splitlines()]

    def test_initialize_negotiates_the_version(self):
        for asked, given in [("2025-06-18", "2025-06-18"), ("2024-11-05", "2024-11-05"),
                             ("1999-01-01", "2025-11-25"), (None, "2025-11-25")]:
            with self.subTest(asked=asked):
                params = {"capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}
                if asked:
                    params["protocolVersion"] = asked
                [reply] = self.exchange([json.dumps(
                    {"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": params})])
                self.assertEqual(reply["id"], 1)
                self.assertEqual(reply["result"]["protocolVersion"], given)
                self.assertEqual(reply["result"]["serverInfo"]["name"], "tracklume")
                self.assertIn("tools", reply["result"]["capabilities"])

    def test_messages_and_errors(self):
        replies = self.exchange([
            '{"jsonrpc":"2.0","method":"notifications/initialized"}',
            '{"jsonrpc":"2.0","id":"p","method":"ping"}',
            '{"jsonrpc":"2.0","id":2,"method":"tools/list"}',
            'not json',
            '[1,2]',
            '{"jsonrpc":"1.0","id":3,"method":"ping"}',
            '{"jsonrpc":"2.0","id":4,"method":"resources/list"}',
            '{"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"rm_rf"}}',
            '{"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"search_tracks","arguments":[]}}',
            '{"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"library_overview"}}',
            "[" * 100000,
            '{"jsonrpc":"2.0","id":8,"method":"ping"}',
            b'{"jsonrpc":"2.0","id":9,"method":"' + b"x" * (5 * 1024 * 1024) + b'"}\n',
            '{"jsonrpc":"2.0","id":10,"method":"ping"}',
        ])
        by_id = {}
        for r in replies:
            self.assertEqual(r["jsonrpc"], "2.0")
            by_id.setdefault(json.dumps(r.get("id")), []).append(r)
        self.assertEqual(by_id['"p"'][0]["result"], {})
        names = [t["name"] for t in by_id["2"][0]["result"]["tools"]]
        self.assertEqual(names, ["search_tracks", "library_overview", "compatible_tracks",
                                 "save_playlist"])
        for t in by_id["2"][0]["result"]["tools"]:
            self.assertEqual(t["inputSchema"]["type"], "object")
            self.assertGreater(len(t["description"]), 40)
        self.assertEqual(by_id["3"][0]["error"]["code"], -32600)
        self.assertEqual(by_id["4"][0]["error"]["code"], -32601)
        self.assertEqual(by_id["5"][0]["error"]["code"], -32602)
        self.assertEqual(by_id["6"][0]["error"]["code"], -32602)
        # A tool that fails (no database named) answers a result flagged as an error.
        r7 = by_id["7"][0]["result"]
        self.assertTrue(r7["isError"])
        self.assertIn("TRACKLUME_DB", r7["content"][0]["text"])
        codes = sorted(r["error"]["code"] for r in by_id["null"])
        # not json, deep nesting -> parse errors; the array and the huge line -> invalid.
        self.assertEqual(codes, [-32700, -32700, -32600, -32600])
        self.assertEqual(by_id["8"][0]["result"], {})
        self.assertEqual(by_id["10"][0]["result"], {})
        self.assertNotIn("9", by_id)


if __name__ == "__main__":
    unittest.main()
