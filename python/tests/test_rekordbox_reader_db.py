"""rekordbox_reader.py reading a plain master.db, run as a child process with HOME
set to a temporary folder (whose name holds a blank, '#', '%' and a non-ASCII letter)."""
from __future__ import annotations

import hashlib
import json
import os
import random
import shutil
import sqlite3
import tempfile
import unicodedata
import unittest

from . import rbfixtures as fx

TEXT, REAL, INT, BOOL, TEXTS = "text", "real", "int", "bool", "texts"
RAW_TRACK = [
    ("id", TEXT), ("title", TEXT), ("artist", TEXT), ("album", TEXT), ("genre", TEXT),
    ("label", TEXT), ("remixer", TEXT), ("composer", TEXT), ("bpm", REAL), ("key", TEXT),
    ("rating", INT), ("color", TEXT), ("color_id", INT), ("comment", TEXT),
    ("length_sec", INT), ("bitrate_kbps", INT), ("sample_rate", INT), ("bit_depth", INT),
    ("filesize_bytes", INT), ("file_type", INT), ("filename", TEXT), ("path", TEXT),
    ("play_count", INT), ("date_added", TEXT), ("date_created", TEXT), ("release_year", INT),
    ("my_tags", TEXTS), ("uuid", TEXT), ("hot_cues", INT), ("artwork_path", TEXT),
]
RAW_PLAYLIST = [("id", TEXT), ("name", TEXT), ("parent_id", TEXT), ("is_folder", BOOL),
                ("is_smart", BOOL), ("seq", INT), ("track_ids", TEXTS), ("created_at", TEXT),
                ("updated_at", TEXT)]
REQUIRED_PLAYLIST = {"id", "name", "is_folder", "is_smart", "track_ids", "created_at",
                     "updated_at"}


def check_value(test, where, kind, v):
    if kind == TEXT:
        test.assertIsInstance(v, str, where)
    elif kind == REAL:
        test.assertTrue(isinstance(v, (int, float)) and not isinstance(v, bool), where)
    elif kind == INT:
        test.assertTrue(type(v) is int and -2 ** 63 <= v < 2 ** 63, "%s: %r" % (where, v))
    elif kind == BOOL:
        test.assertIsInstance(v, bool, where)
    elif kind == TEXTS:
        test.assertIsInstance(v, list, where)
        for x in v:
            test.assertIsInstance(x, str, where)


def check_dump(test, stdout):
    """The C++ side's strict reading of a LibraryDump, as far as it can be told here."""
    text = stdout.decode("utf-8")
    test.assertEqual(text.count("\n"), 1, "one compact document, one line")
    doc = json.loads(text, object_pairs_hook=_no_repeats)
    test.assertEqual(set(doc), {"tracks", "playlists", "stats"})
    test.assertIsInstance(doc["tracks"], list)
    test.assertIsInstance(doc["playlists"], list)
    for t in doc["tracks"]:
        test.assertTrue(set(t) <= {k for k, _ in RAW_TRACK}, sorted(t))
        test.assertIsInstance(t.get("id"), str)
        for key, kind in RAW_TRACK:
            if t.get(key) is not None:
                check_value(test, "track %s.%s" % (t["id"], key), kind, t[key])
    for p in doc["playlists"]:
        test.assertTrue(REQUIRED_PLAYLIST <= set(p) <= {k for k, _ in RAW_PLAYLIST}, sorted(p))
        for key, kind in RAW_PLAYLIST:
            if key in REQUIRED_PLAYLIST or p.get(key) is not None:
                check_value(test, "playlist %s.%s" % (p["id"], key), kind, p[key])
    return doc


def _no_repeats(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise AssertionError("repeated key in %r" % keys)
    return dict(pairs)


def folder_state(folder):
    """Names, sizes, modification times and content hashes of every file below `folder`."""
    state = {}
    for base, _, files in os.walk(folder):
        for name in files:
            p = os.path.join(base, name)
            st = os.stat(p)
            with open(p, "rb") as f:
                state[os.path.relpath(p, folder)] = (st.st_size, st.st_mtime_ns,
                                                      hashlib.sha256(f.read()).hexdigest())
    return state


class ReaderTestCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tracklume-reader-")
        self.home = os.path.join(self.tmp, "home dir #1 %41 é")
        self.rb = fx.rekordbox_dir(self.home)
        self.db = os.path.join(self.rb, "master.db")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_reader(self, env=None):
        return fx.run_script(fx.READER, self.home, env=env)

    def read_ok(self, env=None):
        r = self.run_reader(env)
        self.assertEqual(r.returncode, 0, r.stderr.decode("utf-8", "replace"))
        return check_dump(self, r.stdout)

    def assert_fails(self, *needles, env=None):
        r = self.run_reader(env)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, b"")
        err = r.stderr.decode("utf-8")
        self.assertEqual(err.count("\n"), 1, err)
        self.assertTrue(err.startswith("rekordbox_reader: "), err)
        for n in needles:
            self.assertIn(n, err)
        return err


class MasterDbTest(ReaderTestCase):
    def setUp(self):
        super().setUp()
        fx.write_small_master_db(self.db)

    def test_track_values(self):
        doc = self.read_ok()
        tracks = {t["id"]: t for t in doc["tracks"]}
        self.assertEqual(sorted(tracks), ["1", "2", "3"], "the deleted track is left out")
        t = tracks["1"]
        self.assertEqual(sorted(k for k, _ in RAW_TRACK), sorted(t), "every key")
        share = os.path.join(self.rb, "share")
        self.assertEqual(t, {
            "id": "1", "title": "Alpha & Omega", "artist": "Artist A", "album": "Album Á",
            "genre": "House", "label": "Label L", "remixer": "Remixer R",
            "composer": "Composer C", "bpm": 128.0, "key": "8A", "rating": 4, "color": "Red",
            "color_id": 2, "comment": 'say "hi"\tnow', "length_sec": 301, "bitrate_kbps": 320,
            "sample_rate": 44100, "bit_depth": 16, "filesize_bytes": 12034567, "file_type": 1,
            "filename": "Alpha & Omega.mp3", "path": fx.SMALL_PATHS["1"], "play_count": 7,
            "date_added": "2023-04-05", "date_created": "2021-01-02", "release_year": 2019,
            "my_tags": ["Warm-up", "Peak"], "uuid": "aaaa-bbbb", "hot_cues": 2,
            "artwork_path": share + "/PIONEER/Artwork/00001/a1.jpg",
        })
        t = tracks["2"]
        self.assertEqual(t["bpm"], 174.5)
        self.assertIsNone(t["artist"], "a deleted artist row is not used")
        self.assertEqual((t["color"], t["color_id"]), (None, None), "ColorID 0 is no colour")
        self.assertEqual((t["length_sec"], t["bitrate_kbps"]), (None, None), "0 is unknown")
        self.assertEqual((t["rating"], t["play_count"], t["hot_cues"]), (0, 0, 0))
        self.assertEqual(t["path"], fx.SMALL_PATHS["2"])
        self.assertIsNone(t["artwork_path"])
        t = tracks["3"]
        self.assertIsNone(t["bpm"], "BPM 0 means not analysed")
        self.assertEqual(t["path"], fx.SMALL_PATHS["3"], "folder-only FolderPath + FileNameL")
        self.assertEqual((t["my_tags"], t["file_type"], t["rating"]), ([], 11, 0))

    def test_playlists(self):
        doc = self.read_ok()
        pls = {p["id"]: p for p in doc["playlists"]}
        self.assertEqual(sorted(pls), ["100", "101", "102"], "the deleted playlist is left out")
        self.assertEqual(pls["100"], {
            "id": "100", "name": "Sets", "parent_id": None, "is_folder": True,
            "is_smart": False, "seq": 1, "track_ids": [],
            "created_at": "2022-01-01 00:00:00.000 +00:00",
            "updated_at": "2022-02-02 00:00:00.000 +00:00"})
        friday = pls["101"]
        self.assertEqual(friday["parent_id"], "100")
        self.assertEqual((friday["is_folder"], friday["is_smart"]), (False, False))
        self.assertEqual(friday["track_ids"], ["3", "1", "2", "1"],
                         "by TrackNo, repeats kept, deleted entries and tracks left out")
        self.assertEqual(friday["created_at"], "2022-03-03 03:03:03.303 +00:00")
        self.assertEqual((pls["102"]["is_smart"], pls["102"]["is_folder"]), (True, False))
        self.assertEqual(pls["102"]["track_ids"], [])

    def test_stats(self):
        stats = self.read_ok()["stats"]
        self.assertEqual(stats["source"], "master.db")
        self.assertEqual((stats["tracks"], stats["playlists"], stats["folders"],
                          stats["smart_playlists"]), (3, 2, 1, 1))
        self.assertIsInstance(stats["seconds"], float)

    def test_rekordbox_folder_left_untouched(self):
        before = folder_state(self.rb)
        self.read_ok()
        self.assertEqual(folder_state(self.rb), before, "no file written, created or touched")

    def test_pending_write_ahead_log_is_read_from_a_copy(self):
        conn = sqlite3.connect(self.db)
        conn.execute("PRAGMA journal_mode=WAL")
        conn.execute("PRAGMA wal_autocheckpoint=0")
        fx.insert(conn, "djmdContent", ID="9", Title="Only in the WAL")
        conn.commit()
        # rekordbox has quit but left its log: copy the files as they are on disk
        keep = os.path.join(self.tmp, "keep")
        os.makedirs(keep)
        for suffix in ("", "-wal"):
            shutil.copyfile(self.db + suffix, os.path.join(keep, "m" + suffix))
        conn.close()
        for suffix in ("-wal", "-shm"):
            if os.path.exists(self.db + suffix):
                os.unlink(self.db + suffix)
        for suffix in ("", "-wal"):
            shutil.copyfile(os.path.join(keep, "m" + suffix), self.db + suffix)
        self.assertGreater(os.path.getsize(self.db + "-wal"), 0)
        before = folder_state(self.rb)
        doc = self.read_ok()
        self.assertIn("Only in the WAL", [t["title"] for t in doc["tracks"]])
        self.assertEqual(folder_state(self.rb), before)
        self.assertFalse(os.path.exists(self.db + "-shm"))

    def test_wal_mode_database_without_log_opens_without_side_files(self):
        conn = sqlite3.connect(self.db)
        conn.execute("PRAGMA journal_mode=WAL")
        conn.close()  # the last connection checkpoints and removes the log
        self.assertFalse(os.path.exists(self.db + "-wal"))
        self.read_ok()
        self.assertEqual(sorted(os.listdir(self.rb)), ["master.db"])

    def test_invalid_utf8_text_is_replaced(self):
        conn = sqlite3.connect(self.db)
        conn.execute("UPDATE djmdContent SET Title = CAST(x'416cff' AS TEXT) WHERE ID = '2'")
        conn.commit()
        conn.close()
        doc = self.read_ok()
        self.assertEqual({t["id"]: t["title"] for t in doc["tracks"]}["2"], "Al\ufffd")

    def test_text_normalised_to_nfc_but_not_paths(self):
        nfd = unicodedata.normalize("NFD", "Rivière Ölmühle")
        nfc = unicodedata.normalize("NFC", nfd)
        conn = sqlite3.connect(self.db)
        conn.execute("UPDATE djmdContent SET Title = ?1, Commnt = ?1, FileNameL = ?1 || '.mp3',"
                     " FolderPath = '/Music/' || ?1 || '.mp3' WHERE ID = '1'", (nfd,))
        for table in ("djmdArtist", "djmdAlbum", "djmdGenre", "djmdLabel", "djmdMyTag",
                      "djmdPlaylist"):
            conn.execute('UPDATE "%s" SET Name = ?1 || Name' % table, (nfd,))
        conn.execute("UPDATE djmdKey SET ScaleName = ?1", (nfd,))
        conn.execute("UPDATE djmdContent SET Title = ?1 || CAST(x'ff' AS TEXT) WHERE ID = '2'",
                     (nfd,))
        conn.commit()
        conn.close()
        for env in ({}, {"TRACKLUME_READER_NO_JSON1": "1"}):
            with self.subTest(env=env):
                doc = self.read_ok(env=env)
                t = {t["id"]: t for t in doc["tracks"]}["1"]
                self.assertEqual((t["title"], t["comment"], t["key"]), (nfc, nfc, nfc))
                for k in ("artist", "album", "genre", "label", "remixer", "composer"):
                    self.assertTrue(t[k].startswith(nfc), (k, t[k]))
                self.assertTrue(all(tag.startswith(nfc) for tag in t["my_tags"]), t["my_tags"])
                self.assertEqual((t["filename"], t["path"]), (nfd + ".mp3", "/Music/%s.mp3" % nfd),
                                 "paths and file names stay as they were")
                self.assertTrue(all(p["name"].startswith(nfc) for p in doc["playlists"]))
                self.assertEqual({t["id"]: t["title"] for t in doc["tracks"]}["2"],
                                 nfc + "\ufffd", "invalid UTF-8 still replaced")

    def test_xml_setting_takes_precedence(self):
        xml_path = os.path.join(self.tmp, "export.xml")
        fx.write_xml_export(xml_path, [fx.xml_track(TrackID="77", Name="From XML")], "")
        doc = self.read_ok(env={"TRACKLUME_REKORDBOX_XML": xml_path})
        self.assertEqual([t["id"] for t in doc["tracks"]], ["77"])
        self.assertEqual(doc["stats"]["source"], "xml")


MODES = {
    "serial, SQL JSON": {"TRACKLUME_READER_WORKERS": "1"},
    "process pool, SQL JSON": {"TRACKLUME_READER_WORKERS": "8"},
    "serial, plain rows": {"TRACKLUME_READER_WORKERS": "1", "TRACKLUME_READER_NO_JSON1": "1"},
    "process pool, plain rows": {"TRACKLUME_READER_WORKERS": "3",
                                 "TRACKLUME_READER_NO_JSON1": "1"},
}


class ModesAgreeTest(ReaderTestCase):
    """The serial and parallel ways, with and without SQLite's JSON functions, print the
    same library (stats aside)."""

    def documents(self):
        docs = {}
        self.processes = {}
        for name, env in MODES.items():
            doc = self.read_ok(env=env)
            self.processes[name] = doc.pop("stats")["processes"]
            docs[name] = doc
        return docs

    def assert_all_equal(self, docs):
        names = list(docs)
        for name in names[1:]:
            self.assertEqual(docs[name]["playlists"], docs[names[0]]["playlists"], name)
            self.assertEqual(docs[name]["tracks"], docs[names[0]]["tracks"], name)

    def test_small_library(self):
        fx.write_small_master_db(self.db)
        self.assert_all_equal(self.documents())

    def test_generated_library(self):
        fx.write_large_master_db(self.db, 3000, random.Random(3), deleted_every=7,
                                 reversed_entries=True)
        docs = self.documents()
        self.assert_all_equal(docs)
        self.assertEqual(list(self.processes.values()), [1, 8, 1, 3], "the pool really ran")
        doc = docs["serial, SQL JSON"]
        self.assertEqual(len(doc["tracks"]), 3000 - 429, "every 7th track is deleted")
        self.assertEqual(len(doc["playlists"]), 1100)
        live = {t["id"] for t in doc["tracks"]}
        conn = sqlite3.connect(self.db)
        for p in doc["playlists"][100:110]:  # playlists: TrackNo order, live tracks only
            expected = [r[0] for r in conn.execute(
                "SELECT ContentID FROM djmdSongPlaylist WHERE PlaylistID = ? ORDER BY TrackNo",
                (p["id"],)) if r[0] in live]
            self.assertEqual(p["track_ids"], expected)
        conn.close()
        t = doc["tracks"][0]
        self.assertEqual((t["hot_cues"], t["my_tags"]), (2, ["Tag 1"]))


class LooseSchemaTest(ReaderTestCase):
    """Older or partial databases: integer identifiers, missing tables and columns."""

    def test_minimal_tables_and_columns(self):
        os.makedirs(self.rb)
        conn = sqlite3.connect(self.db)
        conn.execute("CREATE TABLE djmdContent (ID INTEGER PRIMARY KEY, Title TEXT, BPM REAL,"
                     " Length REAL, ArtistID INTEGER)")
        conn.execute("CREATE TABLE djmdArtist (ID INTEGER PRIMARY KEY, Name TEXT)")
        conn.execute("CREATE TABLE djmdPlaylist (ID INTEGER, Name TEXT, Attribute INTEGER,"
                     " ParentID TEXT)")
        conn.execute("INSERT INTO djmdContent VALUES (5, 'Five', 12000.0, 200.0, 8)")
        conn.execute("INSERT INTO djmdArtist VALUES (8, 'Eight')")
        conn.execute("INSERT INTO djmdPlaylist VALUES (42, NULL, 0, 'root')")
        conn.commit()
        conn.close()
        doc = self.read_ok()
        self.assertEqual(len(doc["tracks"]), 1)
        t = doc["tracks"][0]
        self.assertEqual((t["id"], t["title"], t["bpm"], t["length_sec"], t["artist"]),
                         ("5", "Five", 120.0, 200, "Eight"))
        self.assertEqual((t["rating"], t["play_count"]), (0, 0))
        self.assertEqual((t["hot_cues"], t["my_tags"], t["key"], t["path"]),
                         (None, None, None, None))
        self.assertEqual(doc["playlists"], [{
            "id": "42", "name": "", "parent_id": None, "is_folder": False, "is_smart": False,
            "seq": None, "track_ids": [], "created_at": "", "updated_at": ""}])

    def test_separator_inside_an_identifier(self):
        os.makedirs(self.rb)
        conn = sqlite3.connect(self.db)
        fx.create_schema(conn, {"djmdContent", "djmdPlaylist", "djmdSongPlaylist"})
        for cid in ("x\x1fy", "z"):
            fx.insert(conn, "djmdContent", ID=cid, Title=cid)
        fx.insert(conn, "djmdPlaylist", ID="p", Name="P", Attribute=0, ParentID="root")
        fx.insert(conn, "djmdSongPlaylist", ID="1", PlaylistID="p", ContentID="x\x1fy", TrackNo=2)
        fx.insert(conn, "djmdSongPlaylist", ID="2", PlaylistID="p", ContentID="z", TrackNo=1)
        conn.commit()
        conn.close()
        doc = self.read_ok()
        self.assertEqual(doc["playlists"][0]["track_ids"], ["z", "x\x1fy"])

    def test_no_content_table(self):
        os.makedirs(self.rb)
        sqlite3.connect(self.db).execute("CREATE TABLE other (x)").connection.close()
        self.assert_fails("djmdContent")


class FailureTest(ReaderTestCase):
    def default_xml(self):
        return os.path.join(self.home, ".local", "share", "com.brightharborlab.tracklume",
                            "rekordbox.xml")

    def test_without_master_db_the_failure_says_where_to_save_the_export(self):
        for make_folder in (False, True):
            with self.subTest(rekordbox_folder=make_folder):
                if make_folder:
                    os.makedirs(self.rb)
                err = self.assert_fails(
                    "No rekordbox library found: there is no master.db at %s. " % self.db,
                    "In rekordbox choose File \u203a Export Collection in xml format and save "
                    "the file as %s, or set TRACKLUME_REKORDBOX_XML to the path of the export; "
                    "then sync again." % self.default_xml())
                self.assertTrue(err.endswith("then sync again.\n"), err)

    def test_the_data_folder_follows_xdg_data_home(self):
        xdg = os.path.join(self.tmp, "xdg data")
        self.assert_fails("save the file as %s," % os.path.join(
            xdg, "com.brightharborlab.tracklume", "rekordbox.xml"), env={"XDG_DATA_HOME": xdg})

    def test_encrypted_master_db(self):
        os.makedirs(self.rb)
        with open(self.db, "wb") as f:
            f.write(os.urandom(8192))  # what SQLCipher's pages look like from outside
        before = folder_state(self.rb)
        err = self.assert_fails("is encrypted", "SQLCipher",
                                "File \u203a Export Collection in xml format",
                                "save the file as %s" % self.default_xml(),
                                "TRACKLUME_REKORDBOX_XML")
        self.assertIn(self.db, err)
        self.assertEqual(folder_state(self.rb), before)


if __name__ == "__main__":
    unittest.main()
