"""The real helper scripts behind the real core: sync_rekordbox reads a plain master.db
through rekordbox_reader.py, and export_tracks_as_playlist writes a Rekordbox XML file
through playlist_xml_writer.py, both driven through tracklume-headless.

CTest names the host in TRACKLUME_HEADLESS; run by hand without it, the test is skipped."""
from __future__ import annotations

import os
import unittest
import xml.etree.ElementTree as ET
from urllib.parse import unquote

from . import rbfixtures as fx

HOST = os.environ.get("TRACKLUME_HEADLESS")


@unittest.skipUnless(HOST, "TRACKLUME_HEADLESS names no headless host")
class HeadlessWithRealScripts(unittest.TestCase):
    def setUp(self):
        self.dirs = fx.HostFolder(self, "tracklume-e2e-", home="home dir")
        self.tmp, self.home = self.dirs.tmp, self.dirs.home
        fx.write_small_master_db(os.path.join(fx.rekordbox_dir(self.home), "master.db"))

    def run_host(self, calls):
        env = self.dirs.env()
        answers = {}
        # One call at a time, so that each sees what the one before it stored.
        for i, (cmd, args) in enumerate(calls):
            msg = fx.host_messages(HOST, env, cmd, args, msg_id=i)[-1]
            self.assertEqual(msg["id"], i)
            self.assertNotIn("err", msg, "%s failed: %s" % (cmd, msg.get("err")))
            answers[cmd] = msg["ok"]
        return answers

    def test_without_a_library_sync_says_where_to_save_the_export_and_then_reads_it(self):
        os.remove(os.path.join(fx.rekordbox_dir(self.home), "master.db"))
        env = self.dirs.env()
        default = os.path.join(self.tmp, "xdg", "com.brightharborlab.tracklume", "rekordbox.xml")
        [failed] = fx.host_messages(HOST, env, "sync_rekordbox", {})
        self.assertEqual(failed["err"], (
            "python: rekordbox_reader.py exited 1: rekordbox_reader: No rekordbox library found: "
            "there is no master.db at %s. In rekordbox choose File \u203a Export Collection in "
            "xml format and save the file as %s, or set TRACKLUME_REKORDBOX_XML to the path of "
            "the export; then sync again."
            % (os.path.join(fx.rekordbox_dir(self.home), "master.db"), default)))

        # The DJ does what the message says: the export saved there is what sync reads.
        os.makedirs(os.path.dirname(default), exist_ok=True)
        fx.write_xml_export(default, [
            fx.xml_track(TrackID="7", Name="Saved Export", Artist="DJ",
                         Location="file://localhost/music/a.mp3"),
            fx.xml_track(TrackID="8", Name="Second", Location="file://localhost/music/b.mp3")],
            '<NODE Name="Set" Type="1" KeyType="0" Entries="1"><TRACK Key="8"/></NODE>')
        got = self.run_host([("sync_rekordbox", {}), ("get_tracks", {"query": {"sort": "title"}}),
                             ("list_rekordbox_playlists", {})])
        self.assertEqual((got["sync_rekordbox"]["tracks"], got["sync_rekordbox"]["playlists"]),
                         (2, 1))
        self.assertEqual(sorted(t["title"] for t in got["get_tracks"]["tracks"]),
                         ["Saved Export", "Second"])
        self.assertIn("Set", [p["name"] for p in got["list_rekordbox_playlists"]["playlists"]])

    def test_sync_list_and_export_round_trip(self):
        got = self.run_host([
            ("sync_rekordbox", {}),
            ("get_tracks", {"query": {"sort": "title", "dir": "asc"}}),
            ("list_rekordbox_playlists", {}),
            ("export_tracks_as_playlist", {"name": "Friday & Late", "trackIds": ["2", "1", "2", "404"]}),
        ])
        sync = got["sync_rekordbox"]
        self.assertEqual((sync["tracks"], sync["playlists"]), (3, 3))

        rows = {r["id"]: r for r in got["get_tracks"]["tracks"]}
        self.assertEqual(sorted(rows), ["1", "2", "3"])
        alpha = rows["1"]
        self.assertEqual((alpha["title"], alpha["artist"], alpha["bpm"], alpha["rating"]),
                         ("Alpha & Omega", "Artist A", 128.0, 4))
        self.assertEqual(alpha["path"], fx.SMALL_PATHS["1"])

        names = [p["name"] for p in got["list_rekordbox_playlists"]["playlists"]]
        self.assertIn("Friday", names)

        export = got["export_tracks_as_playlist"]
        self.assertEqual(export["track_count"], 2)
        exports = os.path.join(self.home, "Documents", "tracklume-exports")
        self.assertEqual(os.path.dirname(export["out_path"]), exports)
        self.assertTrue(os.path.basename(export["out_path"]).startswith("Friday___Late"))

        root = ET.parse(export["out_path"]).getroot()
        tracks = root.find("COLLECTION").findall("TRACK")
        self.assertEqual(len(tracks), 2)
        by_name = {t.get("Name"): t for t in tracks}
        self.assertEqual(unquote(by_name["Beta #2"].get("Location")[len("file://localhost"):]),
                         fx.SMALL_PATHS["2"])
        node = root.find("PLAYLISTS").find("NODE").find("NODE")
        self.assertEqual(node.get("Name"), "Friday & Late")
        keys = [e.get("Key") for e in node.findall("TRACK")]
        by_id = {t.get("TrackID"): t.get("Name") for t in tracks}
        self.assertEqual([by_id[k] for k in keys], ["Beta #2", "Alpha & Omega"])


if __name__ == "__main__":
    unittest.main()
