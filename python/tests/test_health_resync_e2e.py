"""A cleanup plan after the DJ deleted keepers in rekordbox, through tracklume-headless and the
real scripts on audio the test makes: a Rekordbox XML export is synced, analysed and deep
scanned; one cluster keeps the finder's choice, another gets the DJ's; both keepers are
deleted and the export synced again. The plan must leave both clusters alone (nothing of
theirs in the trash, every playlist entry kept) and take a cluster up again once the DJ picks
a keeper among its remaining copies. The exported XML is read back.

Only what the plan does with the keepers is checked here, not which copy the finder keeps or
which flags the analyser gives. CTest names the host in TRACKLUME_HEADLESS; run by hand
without it, the test is skipped."""
from __future__ import annotations

import os
import unittest
import xml.etree.ElementTree as ET
from urllib.parse import quote

from . import audiofix as F
from . import rbfixtures as fx

HOST = os.environ.get("TRACKLUME_HEADLESS")

KINDS = {".flac": "FLAC File", ".mp3": "MP3 File", ".wav": "WAV File"}
# id: (recording seed, title, codec, bit rate)
COPIES = {
    "11": (1, "Song A", F.FLAC, 0),
    "12": (1, "Song A (320)", F.MP3(320), 320),
    "13": (1, "Song A (128)", F.MP3(128), 128),
    "21": (2, "Song B", F.WAV, 1411),
    "22": (2, "Song B (320)", F.MP3(320), 320),
    "23": (2, "Song B (192)", F.MP3(192), 192),
    "31": (3, "Song C", F.MP3(320), 320),
    "41": (4, "Song D", F.FLAC, 0),
    "42": (4, "Song D (128)", F.MP3(128), 128),
}
PLAYLISTS = {"Warmup": ["12", "13", "22", "31", "42", "11", "21", "23"],
             "Peak": ["13", "13", "22", "41", "42", "23"]}


def extension(codec):
    return ".flac" if codec == F.FLAC else ".wav" if codec == F.WAV else ".mp3"


@unittest.skipUnless(HOST, "TRACKLUME_HEADLESS names no headless host")
class CleanupPlanAfterKeepersLeft(unittest.TestCase):
    def setUp(self):
        self.dirs = fx.HostFolder(self, "tracklume-resync-e2e-")
        self.tmp = self.dirs.tmp
        music = os.path.join(self.tmp, "Music")
        os.makedirs(music)
        bases = {}
        for seed in sorted({c[0] for c in COPIES.values()}):
            bases[seed] = os.path.join(music, "base%d.wav" % seed)
            F.make_base(bases[seed], 40, seed)
        self.paths = {}
        for tid, (seed, title, codec, _) in COPIES.items():
            self.paths[tid] = F.render(bases[seed], os.path.join(music, title + extension(codec)),
                                       seconds=40, codec_args=codec)
        self.xml = os.path.join(self.tmp, "rekordbox.xml")

    def write_export(self, ids):
        """The Rekordbox XML export of the tracks `ids` and the playlists as far as they hold
        those tracks (rekordbox drops a deleted track from its playlists)."""
        tracks = []
        for tid in ids:
            _, title, codec, rate = COPIES[tid]
            path = self.paths[tid]
            tracks.append(fx.xml_track(TrackID=tid, Name=title, Artist="Artist",
                                       Kind=KINDS[extension(codec)], Size=os.path.getsize(path),
                                       TotalTime=40, BitRate=rate, SampleRate=44100,
                                       Location="file://localhost" + quote(path)))
        nodes = []
        for name, entries in PLAYLISTS.items():
            kept = [e for e in entries if e in ids]
            nodes.append('<NODE Name="%s" Type="1" KeyType="0" Entries="%d">%s</NODE>'
                         % (name, len(kept), "".join('<TRACK Key="%s"/>' % e for e in kept)))
        fx.write_xml_export(self.xml, tracks, "\n".join(nodes))
        return {name: [e for e in entries if e in ids] for name, entries in PLAYLISTS.items()}

    def ok(self, cmd, args=None):
        answer, _ = self.dirs.call(HOST, cmd, args or {}, rekordbox_xml=self.xml)
        self.assertNotIn("err", answer, "%s failed: %s" % (cmd, answer.get("err")))
        return answer["ok"]

    def clusters(self):
        return {frozenset(m["track_id"] for m in c["members"]): c
                for c in self.ok("get_duplicates")["clusters"]}

    def test_clusters_whose_keeper_was_deleted_stay_out_of_the_plan(self):
        probe = fx.host_messages(HOST, self.dirs.env(), "get_duplicates", {})[-1]
        if "not available in this build" in probe.get("err", ""):
            self.skipTest("this build has no health commands")

        self.write_export(list(COPIES))
        self.assertEqual(self.ok("sync_rekordbox")["tracks"], len(COPIES))
        analysed = self.ok("analyze_tracks", {"req": {"scope": "all", "limit": 100}})
        self.assertEqual(analysed["total"], len(COPIES))
        self.assertEqual(analysed["ok"] + analysed["errors"], len(COPIES))
        self.assertEqual(self.ok("run_duplicates", {"req": {"mode": "deep"}})["mode"], "deep")

        a, b = frozenset({"11", "12", "13"}), frozenset({"21", "22", "23"})
        d = frozenset({"41", "42"})
        found = self.clusters()
        self.assertEqual(set(found), {a, b, d})
        finder_keeper_a = found[a]["keep_track_id"]
        chosen_b = sorted(b - {found[b]["keep_track_id"]})[0]
        self.assertIsNone(self.ok("set_cluster_keeper", {"clusterId": found[b]["cluster_id"],
                                                         "trackId": chosen_b}))
        keeper_d = found[d]["keep_track_id"]
        [loser_d] = d - {keeper_d}

        # The DJ deletes the finder's keeper of A and their own keeper of B, and syncs again;
        # both clusters keep two copies, so the import keeps them.
        left = [t for t in COPIES if t not in (finder_keeper_a, chosen_b)]
        lists = self.write_export(left)
        self.assertEqual(self.ok("sync_rekordbox")["deleted_tracks"], 2)
        found = self.clusters()
        self.assertEqual(set(found), {a - {finder_keeper_a}, b - {chosen_b}, d})
        for members, c in found.items():
            crowns = [m["track_id"] for m in c["members"] if m["is_keeper"] == 1]
            self.assertEqual(crowns, [keeper_d] if members == d else [], members)

        preview = self.ok("preview_swap_plan")
        self.assertEqual(preview["trash_count"], 1)
        swaps = {i["playlist_name"]: i["swapped_count"] for i in preview["items"]}
        self.assertEqual(swaps, {n: e.count(loser_d) for n, e in lists.items() if loser_d in e})

        plan = self.ok("export_swap_plan")
        self.assertEqual(plan["trash_count"], 1)
        root = ET.parse(plan["out_path"]).getroot()
        ids = {t.get("TrackID"): t.get("Name") for t in root.find("COLLECTION")}
        titles = {tid: COPIES[tid][1] for tid in COPIES}
        written = {n.get("Name"): [ids[t.get("Key")] for t in n.findall("TRACK")]
                   for n in root.iter("NODE") if n.get("Type") == "1"}
        trash = "tracklume-trash — 1 duplicates to delete"
        expected = {n: [titles[keeper_d if e == loser_d else e] for e in entries]
                    for n, entries in lists.items() if loser_d in entries}
        expected[trash] = [titles[loser_d]]
        # Every entry of every rewritten playlist is there, and only D's copy is trashed.
        self.assertEqual(written, expected)

        # Picking a keeper among A's remaining copies brings A back into the plan.
        rest_a = sorted(a - {finder_keeper_a})
        self.assertIsNone(self.ok("set_cluster_keeper", {"clusterId": found[a - {finder_keeper_a}]
                                                         ["cluster_id"], "trackId": rest_a[0]}))
        self.assertEqual(self.ok("preview_swap_plan")["trash_count"], 2)


if __name__ == "__main__":
    unittest.main()
