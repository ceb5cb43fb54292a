"""rekordbox_reader.py reading a Rekordbox XML collection export named by
TRACKLUME_REKORDBOX_XML or saved at its default place (no rekordbox folder needed)."""
from __future__ import annotations

import os
import unicodedata
from urllib.parse import quote

from . import rbfixtures as fx
from .test_rekordbox_reader_db import ReaderTestCase

XML_ENV = "TRACKLUME_REKORDBOX_XML"

PATHS = {
    "101": "/Users/dj/Music/My Track #1 100%.mp3",
    "102": "/Users/dj/Music/Café/Ñandú — déjà vu.flac",
    "103": "C:/Users/dj/Music/Windows & Co.wav",
}
LOCATIONS = {
    "101": "file://localhost/Users/dj/Music/My%20Track%20%231%20100%25.mp3",
    "102": "file://localhost/Users/dj/Music/Caf%C3%A9/"
           "%C3%91and%C3%BA%20%E2%80%94%20d%C3%A9j%C3%A0%20vu.flac",
    "103": "file://localhost/C:/Users/dj/Music/Windows%20&%20Co.wav",
}

PLAYLISTS_XML = """
      <NODE Type="0" Name="Gigs" Count="3">
        <NODE Name="Friday" Type="1" KeyType="0" Entries="4">
          <TRACK Key="103"/><TRACK Key="101"/><TRACK Key="999"/><TRACK Key="103"/>
        </NODE>
        <NODE Name="By location" Type="1" KeyType="1" Entries="2">
          <TRACK Key="file://localhost/Users/dj/Music/Caf%c3%a9/%C3%91and%C3%BA%20%E2%80%94%20d\
%C3%A9j%C3%A0%20vu.flac"/>
          <TRACK Key="file://localhost/Users/dj/Music/My%20Track%20%231%20100%25.mp3"/>
        </NODE>
        <NODE Name="Friday" Type="1" KeyType="0" Entries="1"><TRACK Key="102"/></NODE>
      </NODE>
      <NODE Name="Top &amp; &quot;tail&quot;" Type="1" KeyType="0" Entries="0"/>
"""


def collection():
    t1 = ('<TRACK TrackID="101" Name="My Track #1" Artist="A &amp; B" Composer="C" '
          'Album="Alb" Grouping="" Genre="Techno" Kind="MP3 File" Size="8123456" '
          'TotalTime="362" DiscNumber="0" TrackNumber="3" Year="2020" AverageBpm="128.50" '
          'DateAdded="2023-01-15" BitRate="320" SampleRate="44100" Comments="line1&#10;line2" '
          'PlayCount="12" Rating="204" Location="%s" Remixer="R" Tonality="Am" Label="L" '
          'Mix="" Colour="0xFF0000">'
          '<TEMPO Inizio="0.025" Bpm="128.50" Metro="4/4" Battito="1"/>'
          '<POSITION_MARK Name="" Type="0" Start="0.025" Num="-1"/>'
          '<POSITION_MARK Name="Drop" Type="0" Start="60.0" Num="0"/>'
          '<POSITION_MARK Name="" Type="4" Start="90.0" End="98.0" Num="1"/>'
          '</TRACK>' % LOCATIONS["101"])
    t2 = fx.xml_track(TrackID="102", Name="Ñandú — déjà vu", Kind="FLAC File", Rating="255",
                      AverageBpm="0.00", TotalTime="0", Year="0", Location=LOCATIONS["102"],
                      DateAdded="2022-12-31")
    t3 = fx.xml_track(TrackID="103", Name="Windows", Kind="WAV File", Rating="51",
                      Location=LOCATIONS["103"], Colour="0x123456")
    return [t1, t2, t3]


class XmlExportTest(ReaderTestCase):
    def setUp(self):
        super().setUp()
        self.xml = os.path.join(self.tmp, "rekordbox export #1.xml")
        fx.write_xml_export(self.xml, collection(), PLAYLISTS_XML)

    def read_xml(self):
        return self.read_ok(env={XML_ENV: self.xml})

    def test_tracks(self):
        doc = self.read_xml()
        self.assertFalse(os.path.exists(self.rb), "no rekordbox folder is needed")
        tracks = {t["id"]: t for t in doc["tracks"]}
        self.assertEqual(list(tracks), ["101", "102", "103"])
        t = tracks["101"]
        self.assertEqual(t["path"], PATHS["101"])
        self.assertEqual(t["filename"], "My Track #1 100%.mp3")
        expected = {"title": "My Track #1", "artist": "A & B", "composer": "C", "album": "Alb",
                    "genre": "Techno", "file_type": 1, "filesize_bytes": 8123456,
                    "length_sec": 362, "release_year": 2020, "bpm": 128.5,
                    "date_added": "2023-01-15", "bitrate_kbps": 320, "sample_rate": 44100,
                    "comment": "line1\nline2", "play_count": 12, "rating": 4, "remixer": "R",
                    "key": "Am", "label": "L", "color": "Red", "color_id": 2, "hot_cues": 2}
        self.assertEqual({k: t[k] for k in expected}, expected)
        t = tracks["102"]
        self.assertEqual(t["path"], PATHS["102"])
        self.assertEqual((t["rating"], t["file_type"], t["bpm"], t["length_sec"]),
                         (5, 5, None, None))
        self.assertEqual((t["release_year"], t["hot_cues"], t["date_added"]),
                         (None, 0, "2022-12-31"))
        t = tracks["103"]
        self.assertEqual(t["path"], PATHS["103"], "a Windows drive path keeps its letter")
        self.assertEqual((t["rating"], t["file_type"], t["color"], t["color_id"]),
                         (1, 11, "0x123456", None))
        self.assertEqual(doc["stats"]["source"], "xml")
        self.assertEqual(doc["stats"]["path"], self.xml)

    def test_an_export_at_the_default_place_needs_no_setting(self):
        default = os.path.join(self.home, ".local", "share", "com.brightharborlab.tracklume",
                               "rekordbox.xml")
        os.makedirs(os.path.dirname(default))
        os.rename(self.xml, default)
        cases = [
            # (what else there is, the source read)
            ("nothing", "xml", default),
            ("an encrypted master.db", "xml", default),
            ("a setting naming another export", "xml", self.xml),
            ("a plain master.db", "master.db", self.db),
        ]
        for what, kind, source in cases:
            with self.subTest(what=what):
                env = None
                if what == "an encrypted master.db":
                    os.makedirs(self.rb)
                    with open(self.db, "wb") as f:
                        f.write(os.urandom(8192))
                elif what == "a setting naming another export":
                    fx.write_xml_export(self.xml, collection()[:1], "")
                    env = {XML_ENV: self.xml}
                elif what == "a plain master.db":
                    os.remove(self.db)
                    fx.write_small_master_db(self.db)
                doc = self.read_ok(env=env)
                self.assertEqual((doc["stats"]["source"], doc["stats"]["path"]), (kind, source))
                if source == default:
                    self.assertEqual([t["id"] for t in doc["tracks"]], ["101", "102", "103"])

    def test_playlists(self):
        doc = self.read_xml()
        pls = doc["playlists"]
        self.assertEqual([p["name"] for p in pls],
                         ["Gigs", "Friday", "By location", "Friday", 'Top & "tail"'],
                         "the ROOT node is not an entry")
        gigs, friday, by_loc, friday2, top = pls
        self.assertEqual((gigs["is_folder"], gigs["parent_id"], gigs["track_ids"]),
                         (True, None, []))
        self.assertEqual((friday["is_folder"], friday["parent_id"]), (False, gigs["id"]))
        self.assertEqual(friday["track_ids"], ["103", "101", "103"],
                         "by TrackID, in order, repeats kept, unknown keys left out")
        self.assertEqual(by_loc["track_ids"], ["102", "101"], "KeyType 1: by Location")
        self.assertEqual(friday2["track_ids"], ["102"])
        self.assertEqual((top["parent_id"], top["seq"], friday2["seq"]), (None, 2, 3))
        ids = [p["id"] for p in pls]
        self.assertEqual(len(set(ids)), len(ids), "same-named siblings get distinct ids")
        for p in pls:
            self.assertEqual((p["is_smart"], p["created_at"], p["updated_at"]), (False, "", ""))
        again = self.read_xml()
        self.assertEqual([p["id"] for p in again["playlists"]], ids, "ids are stable")

    def test_raw_and_escaped_locations(self):
        # rekordbox 5 writes some Locations unescaped: a character that a URI must escape
        # (blank, non-ASCII), a "%" without two hex digits or escapes that do not spell UTF-8
        # mean the text is raw and not percent-decoded
        cases = [
            ("file://localhost/Users/dj/DJ 100%Bass Mix.mp3", "/Users/dj/DJ 100%Bass Mix.mp3"),
            ("file://localhost/Users/dj/Größe%20.mp3", "/Users/dj/Größe%20.mp3"),
            ("file://localhost/Users/dj/100%Bass.mp3", "/Users/dj/100%Bass.mp3"),
            ("file://localhost/Users/dj/50%.mp3", "/Users/dj/50%.mp3"),
            ("file://localhost/Users/dj/a%20b%25%C3%A9.mp3", "/Users/dj/a b%é.mp3"),
            ("file:///Users/dj/a%20b.mp3", "/Users/dj/a b.mp3"),
            ("file://localhost/C:/My Music/a%20b.mp3", "C:/My Music/a%20b.mp3"),
            ("file://localhostsoundcloud:tracks:1187364820",
             "file://localhostsoundcloud:tracks:1187364820"),
        ]
        tracks = [fx.xml_track(TrackID=str(i), Location=loc) for i, (loc, _) in enumerate(cases)]
        keys = "".join('<TRACK Key="%s"/>' % loc.replace("&", "&amp;") for loc, _ in cases)
        fx.write_xml_export(self.xml, tracks, '<NODE Name="L" Type="1" KeyType="1" Entries="%d">'
                            '%s</NODE>' % (len(cases), keys))
        doc = self.read_xml()
        self.assertEqual([t["path"] for t in doc["tracks"]], [p for _, p in cases])
        self.assertEqual(doc["tracks"][0]["filename"], "DJ 100%Bass Mix.mp3")
        self.assertEqual(doc["playlists"][0]["track_ids"], [str(i) for i in range(len(cases))],
                         "entries by Location read the same way")

    def test_text_normalised_to_nfc_but_not_paths(self):
        nfd = unicodedata.normalize("NFD", "Rivière Ñandú Ölmühle")
        nfc = unicodedata.normalize("NFC", nfd)
        self.assertNotEqual(nfd, nfc)
        fields = {"Name": "title", "Artist": "artist", "Album": "album", "Genre": "genre",
                  "Label": "label", "Remixer": "remixer", "Composer": "composer",
                  "Tonality": "key", "Comments": "comment", "Colour": "color"}
        location = "file://localhost/Music/%s.mp3" % quote(nfd)
        raw_location = "file://localhost/Music/%s raw.mp3" % nfd
        tracks = [fx.xml_track(TrackID="1", Location=location, **{a: nfd for a in fields}),
                  fx.xml_track(TrackID="2", Location=raw_location)]
        fx.write_xml_export(self.xml, tracks, '<NODE Name="%s" Type="1" KeyType="0" '
                            'Entries="1"><TRACK Key="1"/></NODE>' % nfd)
        doc = self.read_xml()
        t, raw = doc["tracks"]
        self.assertEqual({k: t[k] for k in fields.values()}, {k: nfc for k in fields.values()})
        self.assertEqual((t["path"], t["filename"]), ("/Music/%s.mp3" % nfd, nfd + ".mp3"),
                         "paths and file names stay as they were")
        self.assertEqual(raw["path"], "/Music/%s raw.mp3" % nfd)
        self.assertEqual(doc["playlists"][0]["name"], nfc)

    def test_a_larger_export(self):
        # more tracks than the reader encodes together, so the document is joined from pieces
        n = 4501
        tracks = [fx.xml_track(TrackID=str(7 * i), Name="T%d" % i, PlayCount=str(i),
                               Location="file://localhost/m/%d.mp3" % i) for i in range(n)]
        entries = [str(7 * i) for i in range(n - 1, -1, -3)]
        keys = "".join('<TRACK Key="%s"/>' % k for k in entries)
        fx.write_xml_export(self.xml, tracks, '<NODE Name="All" Type="1" KeyType="0" '
                            'Entries="%d">%s</NODE>' % (len(entries), keys))
        doc = self.read_xml()
        self.assertEqual([(t["id"], t["title"], t["play_count"], t["path"]) for t in doc["tracks"]],
                         [(str(7 * i), "T%d" % i, i, "/m/%d.mp3" % i) for i in range(n)])
        self.assertEqual(doc["playlists"][0]["track_ids"], entries)
        self.assertEqual(doc["stats"]["tracks"], n)

    def test_folder_depth_is_bounded(self):
        for depth, ok in ((511, True), (512, False), (100000, False)):
            with self.subTest(depth=depth):
                # ROOT and `depth` folders below it
                fx.write_xml_export(self.xml, [fx.xml_track(TrackID="1")],
                                    '<NODE Type="0" Name="f">' * depth + "</NODE>" * depth)
                if ok:
                    self.assertEqual(len(self.read_xml()["playlists"]), depth)
                else:
                    self.assert_fails("nests playlist folders deeper than 512 levels",
                                      env={XML_ENV: self.xml})

    def test_missing_file(self):
        missing = os.path.join(self.tmp, "nope.xml")
        self.assert_fails("does not exist", missing, env={XML_ENV: missing})
        # a line break in the path does not break the one-line message
        self.assert_fails("does not exist", "two lines.xml",
                          env={XML_ENV: os.path.join(self.tmp, "two\nlines.xml")})

    def test_not_xml(self):
        with open(self.xml, "w") as f:
            f.write("<DJ_PLAYLISTS><COLLECTION></DJ_PLAYLISTS>")
        self.assert_fails("not valid XML", env={XML_ENV: self.xml})

    def test_other_xml_document(self):
        with open(self.xml, "w") as f:
            f.write('<?xml version="1.0"?><plist version="1.0"><dict/></plist>')
        self.assert_fails("not a Rekordbox XML export", env={XML_ENV: self.xml})

    def test_a_folder(self):
        self.assert_fails("names a folder", env={XML_ENV: self.tmp})


if __name__ == "__main__":
    import unittest
    unittest.main()
