"""playlist_xml_writer.py run as a child process: the file it writes, parsed back with
xml.etree, its reply, its failures, and a round trip through rekordbox_reader.py."""
from __future__ import annotations

import json
import os
import shutil
import stat
import tempfile
import unittest
import xml.etree.ElementTree as ET
from urllib.parse import unquote

from . import rbfixtures as fx

PREFIX = "file://localhost"
EXPORT_KEYS = ["id", "title", "artist", "album", "genre", "label", "remixer", "composer", "bpm",
               "key", "rating", "comment", "length_sec", "bitrate_kbps", "sample_rate",
               "filesize_bytes", "file_type", "path", "play_count", "date_added",
               "release_year"]
AWKWARD_PATHS = [
    "/Users/dj/Music/With Spaces/01 Intro.mp3",
    "/Users/dj/Music/Hash #1/Track #2.mp3",
    "/Users/dj/Music/100% Pure/50%20off %41.flac",
    "/Users/dj/Music/Café del Mar/Ñandú — déjà vu 日本.wav",
    "/Users/dj/Music/A&B 'quoted' \"dq\" <x> +plus ?q=1;a,b!(c)[d]{e}~$@=.aiff",
]


def export_track(tid, **values):
    """An ExportTrack as the core sends it: the 21 keys, sorted, null where empty."""
    t = {k: None for k in EXPORT_KEYS}
    t["id"] = tid
    t.update(values)
    return dict(sorted(t.items()))


def location_path(loc):
    assert loc.startswith(PREFIX + "/"), loc
    return unquote(loc[len(PREFIX):])


class WriterTestCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tracklume-writer-")
        self.home = os.path.join(self.tmp, "home")
        self.exports = os.path.join(self.home, "Documents", "tracklume-exports")
        self.out = os.path.join(self.exports, "Friday_warm-up-20270115-210509.xml")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_writer(self, request):
        data = request if isinstance(request, bytes) else \
            json.dumps(request, separators=(",", ":"), sort_keys=True).encode("utf-8")
        return fx.run_script(fx.WRITER, self.home, stdin=data)

    def write_ok(self, request):
        r = self.run_writer(request)
        self.assertEqual(r.returncode, 0, r.stderr.decode("utf-8", "replace"))
        reply = json.loads(r.stdout.decode("utf-8"))
        self.assertEqual(list(reply), ["out_path", "track_count"])
        self.assertEqual(reply["out_path"], request["out_path"])
        with open(request["out_path"], "rb") as f:
            raw = f.read()
        raw.decode("utf-8")  # strictly UTF-8
        root = ET.fromstring(raw)
        self.assertEqual((root.tag, root.get("Version")), ("DJ_PLAYLISTS", "1.0.0"))
        self.assertEqual(root.find("PRODUCT").get("Name"), "tracklume")
        coll = root.find("COLLECTION")
        self.assertEqual(int(coll.get("Entries")), len(coll.findall("TRACK")))
        self.assertEqual(reply["track_count"], len(coll.findall("TRACK")))
        return root, raw

    def assert_fails(self, request, *needles):
        r = self.run_writer(request)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, b"")
        err = r.stderr.decode("utf-8")
        self.assertEqual(err.count("\n"), 1, err)
        self.assertTrue(err.startswith("playlist_xml_writer: "), err)
        for n in needles:
            self.assertIn(n, err)
        return err


def playlists_of(root):
    """[(name, [Location of each entry])] under the ROOT node, resolved through TrackID."""
    by_id = {t.get("TrackID"): t.get("Location") for t in root.find("COLLECTION")}
    node = root.find("PLAYLISTS/NODE")
    assert (node.get("Name"), node.get("Type")) == ("ROOT", "0")
    assert int(node.get("Count")) == len(node)
    out = []
    for pl in node:
        assert (pl.tag, pl.get("Type"), pl.get("KeyType")) == ("NODE", "1", "0")
        assert int(pl.get("Entries")) == len(pl)
        out.append((pl.get("Name"), [by_id[e.get("Key")] for e in pl]))
    return out


class SinglePlaylistTest(WriterTestCase):
    def test_tracks_and_attributes(self):
        tracks = [
            export_track("7", title="Alpha", artist="Artist", album="Album", genre="House",
                         label="Label", remixer="Remixer", composer="Composer", bpm=127.994,
                         key="8A", rating=4, comment="nice", length_sec=301,
                         bitrate_kbps=320, sample_rate=44100, filesize_bytes=12034567,
                         file_type=1, path="/Music/a.mp3", play_count=7,
                         date_added="2023-04-05", release_year=2019),
            export_track("3", path="/Music/b.flac", rating=0),
            export_track("5", title="No path", file_type=11),
        ]
        root, _ = self.write_ok({"out_path": self.out, "playlist_name": "Friday warm-up",
                                 "tracks": tracks})
        coll = root.findall("COLLECTION/TRACK")
        self.assertEqual([t.get("TrackID") for t in coll], ["1", "2", "3"])
        self.assertEqual(dict(coll[0].attrib), {
            "TrackID": "1", "Name": "Alpha", "Artist": "Artist", "Composer": "Composer",
            "Album": "Album", "Genre": "House", "Kind": "MP3 File", "Size": "12034567",
            "TotalTime": "301", "Year": "2019", "AverageBpm": "127.99",
            "DateAdded": "2023-04-05", "BitRate": "320", "SampleRate": "44100",
            "Comments": "nice", "PlayCount": "7", "Rating": "204",
            "Location": "file://localhost/Music/a.mp3", "Remixer": "Remixer",
            "Tonality": "8A", "Label": "Label"})
        self.assertEqual(dict(coll[1].attrib), {
            "TrackID": "2", "Kind": "FLAC File", "Rating": "0",
            "Location": "file://localhost/Music/b.flac"}, "null values are left out")
        self.assertEqual(dict(coll[2].attrib), {"TrackID": "3", "Name": "No path",
                                                "Kind": "WAV File"})
        self.assertEqual(playlists_of(root), [("Friday warm-up", [
            "file://localhost/Music/a.mp3", "file://localhost/Music/b.flac", None])])

    def test_ratings(self):
        tracks = [export_track(str(i), rating=i) for i in range(6)]
        root, _ = self.write_ok({"out_path": self.out, "playlist_name": "r", "tracks": tracks})
        self.assertEqual([t.get("Rating") for t in root.findall("COLLECTION/TRACK")],
                         ["0", "51", "102", "153", "204", "255"])

    def test_folder_created_and_file_replaced_atomically(self):
        self.assertFalse(os.path.exists(self.exports))
        req = {"out_path": self.out, "playlist_name": "one", "tracks": [export_track("1")]}
        self.write_ok(req)
        req["tracks"].append(export_track("2"))
        root, _ = self.write_ok(req)
        self.assertEqual(len(root.findall("COLLECTION/TRACK")), 2)
        self.assertEqual(os.listdir(self.exports), [os.path.basename(self.out)],
                         "no temporary file is left")
        mode = stat.S_IMODE(os.stat(self.out).st_mode)
        self.assertTrue(mode & stat.S_IRUSR and mode & stat.S_IWUSR)

    def test_empty_and_repeated_tracks(self):
        root, _ = self.write_ok({"out_path": self.out, "playlist_name": "", "tracks": []})
        self.assertEqual(playlists_of(root), [("tracklume export", [])])
        root, _ = self.write_ok({"out_path": self.out, "playlist_name": "x",
                                 "tracks": [export_track("a", path="/a.mp3"),
                                            export_track("a", path="/b.mp3")]})
        self.assertEqual(playlists_of(root), [("x", ["file://localhost/a.mp3"])])

    def test_escaping_and_non_ascii(self):
        title = 'Tom & Jerry <live> "quoted" \'single\' ünïcødé 日本 \U0001F3B5'
        comment = "line1\nline2\tTab\rCR\x00nul\x01\x08\x0b\x0c\x1f\ud800\ufffe\uffffend"
        root, raw = self.write_ok({"out_path": self.out, "playlist_name": "Día #1 & <b>",
                                   "tracks": [export_track("1", title=title, comment=comment,
                                                           artist="Ω")]})
        t = root.find("COLLECTION/TRACK")
        self.assertEqual(t.get("Name"), title)
        self.assertEqual(t.get("Comments"), "line1\nline2\tTab\rCRnulend",
                         "forbidden characters dropped, tab and line ends kept")
        self.assertEqual(playlists_of(root)[0][0], "Día #1 & <b>")
        self.assertIn("ünïcødé 日本".encode("utf-8"), raw, "non-ASCII written as UTF-8")
        self.assertIn("Ω".encode("utf-8"), raw)


class SwapPlanTest(WriterTestCase):
    def request(self):
        tracks = [export_track(str(i), title="T%d" % i, path=p)
                  for i, p in enumerate(AWKWARD_PATHS, start=1)]
        return {"out_path": self.out, "playlist_name": "tracklume swap plan",
                "playlists": [
                    {"name": "Friday", "track_ids": ["3", "1", "3", "gone", "5"]},
                    {"name": "Empty", "track_ids": []},
                    {"name": "tracklume-trash — 2 duplicates to delete",
                     "track_ids": ["2", "4"]}],
                "tracks": tracks}

    def test_playlists_entries_and_uris(self):
        root, _ = self.write_ok(self.request())
        pls = [(name, [location_path(loc) for loc in locs])
               for name, locs in playlists_of(root)]
        p = AWKWARD_PATHS
        self.assertEqual(pls, [
            ("Friday", [p[2], p[0], p[2], p[4]]),
            ("Empty", []),
            ("tracklume-trash — 2 duplicates to delete", [p[1], p[3]])],
            "one playlist per entry, in order, repeats kept, unknown ids left out")
        for t in root.findall("COLLECTION/TRACK"):
            loc = t.get("Location")
            self.assertTrue(loc.startswith("file://localhost/Users/"), loc)
            self.assertNotIn(" ", loc)
            self.assertNotIn("#", loc)
            for c in set(loc[len(PREFIX):]):
                self.assertTrue(c.isascii() and (c.isalnum() or c in "/%-_.~"), loc)
        self.assertEqual(sorted(location_path(t.get("Location"))
                                for t in root.findall("COLLECTION/TRACK")), sorted(p))

    def test_windows_path(self):
        root, _ = self.write_ok({"out_path": self.out, "playlist_name": "w", "tracks": [
            export_track("1", path="C:\\Users\\dj\\Music\\a b.mp3")]})
        self.assertEqual(root.find("COLLECTION/TRACK").get("Location"),
                         "file://localhost/C:/Users/dj/Music/a%20b.mp3")

    def test_paths_that_are_already_uris(self):
        # streaming tracks (rekordbox keeps these Locations as they are) and other URIs pass
        # through unchanged; anything else is a local path
        streaming = "file://localhostsoundcloud:tracks:1187364820"
        cases = [
            (streaming, streaming),
            ("soundcloud:tracks:42", "soundcloud:tracks:42"),
            ("https://example.com/a b.mp3", "https://example.com/a b.mp3"),
            ("file:///Users/dj/a%20b.mp3", "file:///Users/dj/a%20b.mp3"),
            ("/Users/dj/x:y.mp3", "file://localhost/Users/dj/x%3Ay.mp3"),
            ("C:/Music/a.mp3", "file://localhost/C:/Music/a.mp3"),
            ("Music/ab:c.mp3", "file://localhost/Music/ab%3Ac.mp3"),
        ]
        tracks = [export_track(str(i), path=p) for i, (p, _) in enumerate(cases)]
        req = {"out_path": self.out, "playlist_name": "s", "tracks": tracks}
        root, _ = self.write_ok(req)
        self.assertEqual([t.get("Location") for t in root.findall("COLLECTION/TRACK")],
                         [loc for _, loc in cases])
        r = fx.run_script(fx.READER, self.home, env={"TRACKLUME_REKORDBOX_XML": self.out})
        self.assertEqual(r.returncode, 0, r.stderr.decode("utf-8", "replace"))
        paths = [t["path"] for t in json.loads(r.stdout.decode("utf-8"))["tracks"]]
        self.assertEqual(paths[:2], [cases[0][0], cases[1][0]],
                         "streaming tracks re-import as they were")

    def test_round_trip_through_the_reader(self):
        req = self.request()
        self.write_ok(req)
        r = fx.run_script(fx.READER, self.home, env={"TRACKLUME_REKORDBOX_XML": self.out})
        self.assertEqual(r.returncode, 0, r.stderr.decode("utf-8", "replace"))
        doc = json.loads(r.stdout.decode("utf-8"))
        paths = {t["id"]: t["path"] for t in doc["tracks"]}
        self.assertEqual(sorted(paths.values()), sorted(AWKWARD_PATHS), "paths come back exact")
        title = {t["id"]: t["title"] for t in doc["tracks"]}
        got = [(p["name"], [title[i] for i in p["track_ids"]]) for p in doc["playlists"]]
        self.assertEqual(got, [("Friday", ["T3", "T1", "T3", "T5"]), ("Empty", []),
                               ("tracklume-trash — 2 duplicates to delete", ["T2", "T4"])])


class BadInputTest(WriterTestCase):
    def setUp(self):
        super().setUp()
        os.makedirs(self.exports)
        with open(self.out, "wb") as f:
            f.write(b"previous export")

    def tearDown(self):
        with open(self.out, "rb") as f:
            self.assertEqual(f.read(), b"previous export", "nothing half-written at out_path")
        self.assertEqual(os.listdir(self.exports), [os.path.basename(self.out)])
        super().tearDown()

    def test_not_json(self):
        self.assert_fails(b'{"out_path": ', "not a JSON document")
        self.assert_fails(b"\xff\xfe", "not a JSON document")
        self.assert_fails(b"", "not a JSON document")

    def test_not_an_object(self):
        self.assert_fails(b"[]", "JSON object")

    def test_missing_out_path(self):
        self.assert_fails({"playlist_name": "x", "tracks": []}, "out_path")
        self.assert_fails({"out_path": "", "tracks": []}, "out_path")
        self.assert_fails({"out_path": 3, "tracks": []}, "out_path")

    def test_track_without_id(self):
        good = export_track("1")
        for bad in ({k: v for k, v in good.items() if k != "id"}, dict(good, id=None),
                    dict(good, id=""), "not a track"):
            self.assert_fails({"out_path": self.out, "playlist_name": "x",
                               "tracks": [good, bad]}, "tracks[1]")

    def test_bad_playlists(self):
        self.assert_fails({"out_path": self.out, "tracks": [], "playlists": {"a": 1}},
                          "playlists")
        self.assert_fails({"out_path": self.out, "tracks": [],
                           "playlists": [{"name": "a", "track_ids": "1"}]}, "playlists[0]")

    def test_unwritable_folder(self):
        blocker = os.path.join(self.tmp, "a file")
        with open(blocker, "w") as f:
            f.write("x")
        target = os.path.join(blocker, "sub", "out.xml")
        self.assert_fails({"out_path": target, "playlist_name": "x", "tracks": []},
                          "cannot create the folder")
        self.assertFalse(os.path.exists(target))

    def test_out_path_is_a_folder(self):
        self.assert_fails({"out_path": self.exports, "playlist_name": "x", "tracks": []},
                          "is a folder")


if __name__ == "__main__":
    unittest.main()
