"""The library-health scripts behind the real core: a small rekordbox library whose tracks
are real audio files made by the test is synced, analysed (audio_analyzer.py), scanned for
duplicates (duplicate_finder.py), listed, and turned into a swap plan whose Rekordbox XML
is parsed back, all through tracklume-headless.

CTest names the host in TRACKLUME_HEADLESS; run by hand without it, the test is skipped, as
it is by a host whose build has no health commands."""
from __future__ import annotations

import os
import sqlite3
import unittest
import xml.etree.ElementTree as ET

from . import audiofix as F
from . import rbfixtures as fx

HOST = os.environ.get("TRACKLUME_HEADLESS")
TRASH = "tracklume-trash — 1 duplicates to delete"


def write_library(path, files):
    """master.db with four tracks on real files and a playlist that uses the 128k copy."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    conn = sqlite3.connect(path)
    fx.create_schema(conn)
    fx.insert(conn, "djmdArtist", ID="10", Name="Artist A")
    for tid, title, ftype, rate in [("1", "Song A", 5, 0), ("2", "Song A (Original Mix)", 1, 128),
                                    ("3", "Song B", 1, 320), ("4", "Loud", 11, 1411)]:
        p = files[tid]
        fx.insert(conn, "djmdContent", ID=tid, Title=title, ArtistID="10", FileType=ftype,
                  BitRate=rate, Length=40, FileSize=os.path.getsize(p),
                  FileNameL=os.path.basename(p), FolderPath=p, SampleRate=44100)
    fx.insert(conn, "djmdPlaylist", ID="100", Name="Set", Attribute=0, ParentID="root", Seq=1)
    for n, cid in enumerate(["3", "2", "4"]):
        fx.insert(conn, "djmdSongPlaylist", ID="s%d" % n, PlaylistID="100", ContentID=cid,
                  TrackNo=n + 1)
    conn.commit()
    conn.close()


@unittest.skipUnless(HOST, "TRACKLUME_HEADLESS names no headless host")
class HealthThroughTheHost(unittest.TestCase):
    def setUp(self):
        self.dirs = fx.HostFolder(self, "tracklume-health-e2e-")
        self.tmp, self.home = self.dirs.tmp, self.dirs.home
        music = os.path.join(self.tmp, "Music")
        os.makedirs(music)
        F.make_base(os.path.join(music, "a.wav"), 40, 1)
        F.make_base(os.path.join(music, "b.wav"), 40, 2)
        F.make_base(os.path.join(music, "c.wav"), 40, 3)
        a = os.path.join(music, "a.wav")
        files = {"1": F.render(a, os.path.join(music, "Song A.flac"), seconds=40,
                               codec_args=F.FLAC),
                 "2": F.render(a, os.path.join(music, "Song A 128.mp3"), seconds=40,
                               codec_args=F.MP3(128)),
                 "3": F.render(os.path.join(music, "b.wav"), os.path.join(music, "Song B.mp3"),
                               seconds=40, codec_args=F.MP3(320)),
                 "4": F.render(os.path.join(music, "c.wav"), os.path.join(music, "Loud.wav"),
                               seconds=40, gain_db=14)}
        self.files = files
        write_library(os.path.join(fx.rekordbox_dir(self.home), "master.db"), files)

    def call(self, cmd, args):
        return self.dirs.call(HOST, cmd, args)

    def ok(self, cmd, args):
        answer, events = self.call(cmd, args)
        self.assertNotIn("err", answer, "%s failed: %s" % (cmd, answer.get("err")))
        return answer["ok"], events

    def test_sync_analyze_scan_list_and_export_a_swap_plan(self):
        probe, _ = self.call("get_duplicates", {})
        if "not available in this build" in probe.get("err", ""):
            self.skipTest("this build has no health commands")

        sync, _ = self.ok("sync_rekordbox", {})
        self.assertEqual(sync["tracks"], 4)

        result, events = self.ok("analyze_tracks", {"req": {"scope": "all", "limit": 100}})
        self.assertEqual((result["total"], result["ok"], result["errors"]), (4, 4, 0))
        flags = {e["id"]: e["flags"] for e in events}
        self.assertEqual(sorted(flags), ["1", "2", "3", "4"])
        self.assertEqual(flags["1"], ["short_clip"])  # 40 s of clean audio
        self.assertIn("very_low_bitrate", flags["2"])
        self.assertIn("clipping", flags["4"])

        result, events = self.ok("run_duplicates", {"req": {"mode": "deep"}})
        self.assertEqual(result["mode"], "deep")
        self.assertEqual((result["total_tracks"], result["clusters"], result["fingerprinted"],
                          result["skipped_missing"]), (4, 1, 4, 0))
        self.assertIn("fingerprint", {e["stage"] for e in events})

        listing, _ = self.ok("get_duplicates", {})
        [cluster] = listing["clusters"]
        self.assertEqual(cluster["keep_track_id"], "1")
        members = {m["track_id"]: m for m in cluster["members"]}
        self.assertEqual(sorted(members), ["1", "2"])
        self.assertIn("128 kbps MP3 vs FLAC (lossless)", members["2"]["reason"])

        plan, _ = self.ok("export_swap_plan", {})
        self.assertEqual((plan["playlists_written"], plan["total_swaps"], plan["trash_count"]),
                         (2, 1, 1))
        root = ET.parse(plan["out_path"]).getroot()
        names = {t.get("TrackID"): t.get("Name") for t in root.find("COLLECTION")}
        lists = {n.get("Name"): [names[t.get("Key")] for t in n.findall("TRACK")]
                 for n in root.iter("NODE") if n.get("Type") == "1"}
        self.assertEqual(lists, {"Set": ["Song B", "Song A", "Loud"],
                                 TRASH: ["Song A (Original Mix)"]})


if __name__ == "__main__":
    unittest.main()
