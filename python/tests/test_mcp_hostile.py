"""mcp_server.py under bad input, spoken to over a real pipe: bad arguments answer the tool's
own error, a database it cannot use or that stays locked answers a tool error the model can
read, and a seeded stream of hostile lines never crashes it or goes unanswered. No answer is
ever a JSON-RPC internal error.

The database is made by the real core (CTest names the host in TRACKLUME_HEADLESS; without
it these tests are skipped)."""
from __future__ import annotations

import json
import os
import random
import shutil
import sqlite3
import subprocess
import tempfile
import unittest

from . import mcp_fixtures as fx

HOST = os.environ.get("TRACKLUME_HEADLESS")
INTERNAL_ERROR = -32603


def strict_json(text):
    """The reader a client uses: NaN and Infinity are no JSON."""
    def refuse(name):
        raise ValueError("not JSON: %s" % name)
    return json.loads(text, parse_constant=refuse)


def exchange(env, data):
    """Raw bytes in, every answer line out (each must be strict JSON)."""
    done = subprocess.run(["/usr/bin/python3", fx.SERVER], input=data, capture_output=True,
                          timeout=120, env=dict({"PATH": "/usr/bin:/bin"}, **env))
    if done.returncode != 0:
        raise AssertionError("server exited %d: %s" % (done.returncode, done.stderr[-2000:]))
    return [strict_json(line) for line in done.stdout.decode("utf-8").splitlines()]


def tool_line(msg_id, name, arguments_text):
    return ('{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"%s",'
            '"arguments":%s}}\n' % (msg_id, name, arguments_text)).encode()


@unittest.skipUnless(HOST, "TRACKLUME_HEADLESS names no headless host")
class BadInput(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tracklume-mcp-bad-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.host = fx.Host(HOST, self.tmp)
        self.host.call("list_playlists")  # makes cache.db
        fx.seed(self.host.db_path)
        self.env = fx.server_env(self.host.db_path, os.path.join(self.tmp, "exports"))

    def answers(self, cases, env=None):
        data = b"".join(tool_line(i, name, args) for i, (name, args, _) in enumerate(cases))
        by_id = {r["id"]: r for r in exchange(env or self.env, data)}
        self.assertEqual(sorted(by_id), list(range(len(cases))))
        return by_id

    def check(self, cases, env=None):
        by_id = self.answers(cases, env)
        for i, (name, args, expected) in enumerate(cases):
            with self.subTest(tool=name, arguments=args):
                self.assertNotIn("error", by_id[i])
                result = by_id[i]["result"]
                self.assertTrue(result["isError"], result)
                self.assertIn(expected, result["content"][0]["text"])

    def test_bad_arguments_are_the_tools_own_error(self):
        huge = "1" + "0" * 400
        self.check([
            ("search_tracks", '{"bpm_min":1e400}', "bpm_min must be a finite number"),
            ("search_tracks", '{"bpm_max":-1e400}', "bpm_max must be a finite number"),
            ("search_tracks", '{"bpm_min":%s}' % huge, "bpm_min must be a finite number"),
            ("compatible_tracks", '{"track_id":"t1","bpm_window":1e400}',
             "bpm_window must be a finite number"),
            ("search_tracks", '{"min_rating":9223372036854775808}',
             "min_rating must be a whole number from 0 to 5"),
            ("search_tracks", '{"min_rating":%s}' % huge,
             "min_rating must be a whole number from 0 to 5"),
            ("search_tracks", '{"min_rating":-1}', "min_rating must be a whole number from 0 to 5"),
            ("search_tracks", '{"min_rating":6}', "min_rating must be a whole number from 0 to 5"),
            ("search_tracks", '{"query":"a\\ud800"}', "not valid Unicode"),
            ("compatible_tracks", '{"track_id":"\\udfff"}', "not valid Unicode"),
            ("save_playlist", '{"name":"x","track_ids":["t1\\ud83d"]}', "not valid Unicode"),
        ])
        # The limits that hold still answer: a huge limit is cut to the largest.
        [ok] = exchange(self.env, tool_line(0, "search_tracks", '{"limit":%s}' % huge))
        self.assertEqual(json.loads(ok["result"]["content"][0]["text"])["count"], 9)

    def test_an_infinite_number_in_the_library_is_written_as_null(self):
        conn = sqlite3.connect(self.host.db_path)
        with conn:
            conn.execute("UPDATE tracks SET bpm = ?, integrated_lufs = ? WHERE id = 't8'",
                         (float("inf"), float("-inf")))
        conn.close()
        replies = exchange(self.env, tool_line(0, "search_tracks", '{"query":"No Key"}')
                           + tool_line(1, "library_overview", "{}"))
        found = strict_json(replies[0]["result"]["content"][0]["text"])
        self.assertEqual([(t["id"], t["bpm"], t["integrated_lufs"]) for t in found["tracks"]],
                         [("t8", None, None)])
        overview = strict_json(replies[1]["result"]["content"][0]["text"])
        self.assertIsNone(overview["bpm"]["max"])

    def test_numbers_that_json_has_not_are_a_parse_error(self):
        replies = exchange(self.env, tool_line(0, "search_tracks", '{"bpm_min":NaN}')
                           + tool_line(1, "search_tracks", '{"bpm_max":Infinity}'))
        self.assertEqual([(r["id"], r["error"]["code"]) for r in replies],
                         [(None, -32700), (None, -32700)])

    def test_a_file_that_is_not_sqlite_is_a_tool_error(self):
        bad = os.path.join(self.tmp, "not-a-db")
        with open(bad, "wb") as f:
            f.write(b"this is no database at all " * 100)
        env = dict(self.env, TRACKLUME_DB=bad)
        self.check([
            ("search_tracks", "{}", "the library database %s: file is not a database" % bad),
            ("library_overview", "{}", "file is not a database"),
            ("compatible_tracks", '{"track_id":"t1"}', "file is not a database"),
            ("save_playlist", '{"name":"x","track_ids":["t1"]}', "file is not a database"),
        ], env)

    def test_a_lock_held_past_the_wait_is_a_busy_tool_error(self):
        holder = sqlite3.connect(self.host.db_path, isolation_level=None)
        holder.execute("BEGIN EXCLUSIVE")
        try:
            self.check([("save_playlist", '{"name":"x","track_ids":["t1"]}',
                         "the library is busy, try again")])
        finally:
            holder.execute("ROLLBACK")
            holder.close()
        self.assertEqual(self.host.call("list_playlists"), {"playlists": []})


# -- a seeded generator of hostile lines ---------------------------------------------------

HOSTILE_VALUES = [
    None, True, False, 0, -1, 5, 6, 2 ** 63, -(2 ** 63) - 1, 10 ** 30, 0.5, -0.0, 1e308,
    "", "8A", "Am", "H#", "t1", "ghost", "%", "_", "\\", "'; DROP TABLE tracks; --",
    "\u0000", "\u00e9\u65e5", "x" * 600, [], ["t1"], ["t1", 3], {}, {"a": [1, {"b": None}]},
]
RAW_NUMBERS = ["1e400", "-1e400", "1" + "0" * 400, "1e-400", "9223372036854775808",
               "-9223372036854775809", "0.0000001", "123456789012345678901234567890"]
RAW_TEXTS = ['"\\ud800"', '"a\\udfffb"', '"\\u0000"', '"\\ud83d\\ude00"']
TOOLS = ["search_tracks", "library_overview", "compatible_tracks", "save_playlist", "nope"]
KEYS = ["query", "bpm_min", "bpm_max", "key", "genre", "min_rating", "flag", "exclude_flagged",
        "limit", "track_id", "bpm_window", "name", "track_ids", "notes", "other"]
METHODS = ["tools/call", "tools/call", "tools/call", "tools/list", "ping", "initialize",
           "resources/list", "", "notifications/initialized"]


def hostile_value(rng):
    pick = rng.random()
    if pick < 0.2:
        return rng.choice(RAW_NUMBERS)
    if pick < 0.3:
        return rng.choice(RAW_TEXTS)
    return json.dumps(rng.choice(HOSTILE_VALUES))


def hostile_arguments(rng):
    if rng.random() < 0.1:
        return hostile_value(rng)  # not an object at all
    members = ['"%s":%s' % (rng.choice(KEYS), hostile_value(rng))
               for _ in range(rng.randrange(0, 5))]
    return "{%s}" % ",".join(members)


def hostile_request(rng, msg_id):
    """A request line that must be answered with `msg_id` (its JSON text)."""
    method = rng.choice(METHODS[:-1])
    if method == "tools/call":
        params = '{"name":%s,"arguments":%s}' % (
            json.dumps(rng.choice(TOOLS)) if rng.random() < 0.9 else hostile_value(rng),
            hostile_arguments(rng))
    else:
        params = rng.choice(['{}', 'null', '{"protocolVersion":%s}' % hostile_value(rng)])
    return '{"jsonrpc":"2.0","id":%s,"method":"%s","params":%s}' % (msg_id, method, params)


def broken_line(rng, base):
    """Bytes that are no request: cut, flipped, padded or not UTF-8."""
    data = bytearray(base.encode())
    how = rng.randrange(5)
    if how == 0:
        data = data[:rng.randrange(len(data))]
    elif how == 1:
        for _ in range(rng.randrange(1, 4)):
            data[rng.randrange(len(data))] = rng.randrange(1, 256)
    elif how == 2:
        data = bytearray(b"[" * rng.randrange(1, 3000)) + data
    elif how == 3:
        data += b"\xff\xfe garbage"
    else:
        data = bytearray(b'{"jsonrpc":"2.0","id":{"x":1},"method":"ping"}')
    return bytes(data).replace(b"\n", b" ").replace(b"\r", b" ")


@unittest.skipUnless(HOST, "TRACKLUME_HEADLESS names no headless host")
class HostileLines(unittest.TestCase):
    SEED = 20
    LINES = 1500

    def test_every_request_answered_and_the_server_lives_on(self):
        tmp = tempfile.mkdtemp(prefix="tracklume-mcp-fuzz-")
        self.addCleanup(shutil.rmtree, tmp, True)
        host = fx.Host(HOST, tmp)
        host.call("list_playlists")
        fx.seed(host.db_path)
        rng = random.Random(self.SEED)
        lines, expected = [], []
        for i in range(self.LINES):
            if rng.random() < 0.25:
                lines.append(broken_line(rng, hostile_request(rng, '"b%d"' % i)))
            else:
                lines.append(hostile_request(rng, str(i)).encode())
                expected.append(i)
        lines.append(b'{"jsonrpc":"2.0","id":"last","method":"ping"}')
        replies = exchange(fx.server_env(host.db_path, os.path.join(tmp, "exports")),
                           b"\n".join(lines) + b"\n")

        by_id = {}
        for r in replies:
            self.assertEqual(r.get("jsonrpc"), "2.0", r)
            self.assertEqual(("result" in r) + ("error" in r), 1, r)
            if "error" in r:
                self.assertNotEqual(r["error"]["code"], INTERNAL_ERROR, r)
            by_id.setdefault(json.dumps(r["id"]), []).append(r)
        for i in expected:
            with self.subTest(line=i):
                self.assertEqual(len(by_id.get(str(i), [])), 1, lines[i][:300])
        self.assertEqual(by_id['"last"'][0]["result"], {})
        # The saves that went through are whole: each row names tracks of the library.
        conn = sqlite3.connect(host.db_path)
        rows = conn.execute("SELECT track_ids FROM ai_playlists").fetchall()
        conn.close()
        known = {t[0] for t in fx.TRACKS}
        for (ids,) in rows:
            self.assertTrue(set(json.loads(ids)) <= known, ids)


if __name__ == "__main__":
    unittest.main()
