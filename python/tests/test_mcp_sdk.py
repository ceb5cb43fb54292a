"""mcp_server.py driven by a client nobody here wrote: the official MCP TypeScript SDK's
client (tests/mcp_client, installed by scripts/bootstrap) over stdio, on a database made
by the real core and seeded with tracks. A saved playlist is then read back through the
headless host's list_playlists, and its Rekordbox XML is parsed.

CTest names the host in TRACKLUME_HEADLESS; without it, or without the client's
node_modules, the test is skipped."""
from __future__ import annotations

import json
import os
import shutil
import sqlite3
import subprocess
import tempfile
import threading
import unittest
import xml.etree.ElementTree as ET

from . import mcp_fixtures as fx

HOST = os.environ.get("TRACKLUME_HEADLESS")
CLIENT_DIR = os.path.join(os.path.dirname(fx.PYTHON_DIR), "tests", "mcp_client")
HAVE_SDK = os.path.isdir(os.path.join(CLIENT_DIR, "node_modules", "@modelcontextprotocol", "sdk"))


def drive(command, args, env, calls):
    plan = {"command": command, "args": args, "env": env, "calls": calls}
    done = subprocess.run(["node", os.path.join(CLIENT_DIR, "drive.mjs"), json.dumps(plan)],
                          cwd=CLIENT_DIR, capture_output=True, timeout=120)
    if done.returncode != 0:
        raise AssertionError("client failed: %s" % done.stderr.decode())
    return json.loads(done.stdout)


def payload(call):
    """The JSON document in a successful tool result's text content."""
    result = call["result"]
    assert not result.get("isError"), result
    [content] = result["content"]
    assert content["type"] == "text"
    return json.loads(content["text"])


def error_text(call):
    result = call["result"]
    assert result.get("isError") is True, result
    return result["content"][0]["text"]


@unittest.skipUnless(HOST and HAVE_SDK and shutil.which("node"),
                     "needs TRACKLUME_HEADLESS, node and tests/mcp_client/node_modules")
class OfficialClient(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tracklume-mcp-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.host = fx.Host(HOST, self.tmp)
        self.assertEqual(self.host.call("list_playlists"), {"playlists": []})  # makes cache.db
        fx.seed(self.host.db_path)
        self.exports = os.path.join(self.host.home, "Documents", "tracklume-exports")

    def test_tools_over_a_seeded_library(self):
        ids = lambda call: [t["id"] for t in payload(call)["tracks"]]  # noqa: E731
        calls = [
            ("library_overview", {}),
            ("search_tracks", {"query": "SUN"}),
            ("search_tracks", {"key": "8A"}),
            ("search_tracks", {"bpm_min": 124, "bpm_max": 125, "genre": "house"}),
            ("search_tracks", {"min_rating": 4, "exclude_flagged": True}),
            ("search_tracks", {"flag": "clipping"}),
            ("search_tracks", {"limit": 2}),
            ("search_tracks", {"key": "H#"}),
            ("compatible_tracks", {"track_id": "t1"}),
            ("compatible_tracks", {"track_id": "t1", "bpm_window": 1}),
            ("compatible_tracks", {"track_id": "t8"}),
            ("compatible_tracks", {"track_id": "nope"}),
            ("save_playlist", {"name": "x", "track_ids": ["t1", "ghost", "t2", "spook"]}),
            ("save_playlist", {"name": "Sunset 'set' \u00e9", "track_ids": ["t1", "t2", "t1", "t4"],
                               "notes": "Warm up in 8A, lift to 8B."}),
        ]
        got = drive("/usr/bin/python3", [fx.SERVER], fx.server_env(self.host.db_path, self.exports),
                    [{"name": n, "arguments": a} for n, a in calls])

        self.assertEqual(got["serverVersion"]["name"], "tracklume")
        self.assertEqual(got["ping"], {})
        self.assertEqual([t["name"] for t in got["tools"]],
                         ["search_tracks", "library_overview", "compatible_tracks", "save_playlist"])
        c = got["calls"]

        overview = payload(c[0])
        self.assertEqual(overview["track_count"], 9)
        self.assertEqual(overview["genres"][0], {"genre": "House", "count": 5})
        self.assertEqual(overview["analysis"]["analyzed"], 4)
        self.assertEqual(overview["analysis"]["flags"],
                         {"clipping": 1, "clipping_risk": 1, "low_bitrate": 1})
        keys = {k["key"]: k["count"] for k in overview["keys"]["camelot"]}
        self.assertEqual(keys, {"8A": 4, "9A": 1, "8B": 1, "3B": 1, "7A": 1})
        self.assertEqual(overview["bpm"]["min"], 62.0)

        self.assertEqual(ids(c[1]), ["t2"])
        self.assertEqual(ids(c[2]), ["t1", "t7", "t2", "t9"])
        self.assertEqual(ids(c[3]), ["t1", "t2"])
        self.assertEqual(ids(c[4]), ["t1", "t7", "t4"])
        self.assertEqual(ids(c[5]), ["t5"])
        self.assertEqual((ids(c[6]), payload(c[6])["more"]), (["t1", "t7"], True))
        self.assertIn("not a key", error_text(c[7]))

        compat = payload(c[8])
        self.assertEqual(compat["compatible_keys"], ["8A", "9A", "7A", "8B"])
        self.assertEqual(ids(c[8]), ["t9", "t2", "t3", "t6", "t4"])
        by_id = {t["id"]: t for t in compat["tracks"]}
        self.assertEqual((by_id["t9"]["tempo"], by_id["t3"]["tempo"]), ("double time", "half time"))
        self.assertEqual(by_id["t4"]["key_relation"], "relative major")
        self.assertEqual(ids(c[9]), ["t9", "t2", "t3", "t4"])
        self.assertIn("no key", error_text(c[10]))
        self.assertIn("no track has the id", error_text(c[11]))

        refused = error_text(c[12])
        self.assertIn("ghost, spook", refused)
        self.assertIn("nothing was saved", refused)

        saved = payload(c[13])
        self.assertEqual(saved["track_count"], 4)
        self.assertEqual(saved["xml_track_count"], 3)
        self.assertEqual(saved["exported_xml_path"],
                         os.path.join(self.exports, "Sunset__set___-%s.xml" % saved["id"][:8]))

        # The application sees the playlist in its history.
        [row] = self.host.call("list_playlists")["playlists"]
        self.assertEqual(row["id"], saved["id"])
        self.assertEqual(row["name"], "Sunset 'set' \u00e9")
        self.assertEqual(row["track_ids"], ["t1", "t2", "t1", "t4"])
        self.assertEqual(row["ai_reasoning"], "Warm up in 8A, lift to 8B.")
        self.assertEqual(row["exported_xml_path"], saved["exported_xml_path"])
        self.assertRegex(row["created_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00$")

        root = ET.parse(saved["exported_xml_path"]).getroot()
        names = {t.get("TrackID"): t.get("Name") for t in root.find("COLLECTION").findall("TRACK")}
        node = root.find("PLAYLISTS").find("NODE").find("NODE")
        self.assertEqual(node.get("Name"), "Sunset 'set' \u00e9")
        self.assertEqual([names[e.get("Key")] for e in node.findall("TRACK")],
                         ["Night Drive", "Sun \"Up\" 'Late'", "Relative"])

    def test_failed_export_keeps_the_saved_playlist_and_says_so(self):
        writer = os.path.join(self.tmp, "broken_writer.py")
        with open(writer, "w") as f:
            f.write("import sys\nsys.stderr.write('disk full\\n')\nsys.exit(1)\n")
        env = dict(fx.server_env(self.host.db_path, self.exports), TRACKLUME_XML_WRITER=writer)
        got = drive("/usr/bin/python3", [fx.SERVER], env,
                    [{"name": "save_playlist", "arguments": {"name": "Kept", "track_ids": ["t1"]}}])
        text = error_text(got["calls"][0])
        self.assertIn("was saved", text)
        self.assertIn("disk full", text)
        [row] = self.host.call("list_playlists")["playlists"]
        self.assertEqual((row["name"], row["track_ids"], row["exported_xml_path"]),
                         ("Kept", ["t1"], None))

    def test_save_waits_for_the_application_s_write_to_end(self):
        # The application holds a write transaction; the save waits for it (busy timeout)
        # instead of failing.
        app = sqlite3.connect(self.host.db_path, check_same_thread=False, isolation_level=None)
        app.execute("BEGIN IMMEDIATE")
        app.execute("UPDATE tracks SET play_count = play_count + 1 WHERE id = 't1'")
        release = threading.Timer(1.5, lambda: app.execute("COMMIT"))
        release.start()
        try:
            got = drive("/usr/bin/python3", [fx.SERVER],
                        fx.server_env(self.host.db_path, self.exports),
                        [{"name": "save_playlist",
                          "arguments": {"name": "Busy", "track_ids": ["t1", "t2"]}}])
        finally:
            release.join()
            app.close()
        self.assertEqual(payload(got["calls"][0])["track_count"], 2)
        self.assertEqual([r["name"] for r in self.host.call("list_playlists")["playlists"]],
                         ["Busy"])

    def test_database_that_cannot_be_opened_is_a_tool_error(self):
        got = drive("/usr/bin/python3", [fx.SERVER],
                    fx.server_env(os.path.join(self.tmp, "missing.db"), self.exports),
                    [{"name": "search_tracks", "arguments": {}},
                     {"name": "save_playlist", "arguments": {"name": "x", "track_ids": ["t1"]}}])
        self.assertIn("cannot open the library database", error_text(got["calls"][0]))
        self.assertIn("cannot open the library database", error_text(got["calls"][1]))
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "missing.db")))


if __name__ == "__main__":
    unittest.main()
