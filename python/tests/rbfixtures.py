"""Fixtures for the helper-script tests: a plain rekordbox 6/7 ``master.db`` with the
djmd tables (written with sqlite3) and Rekordbox XML exports, plus a way to run the
scripts as real child processes.

The schema follows rekordbox 6/7's own tables (identifiers are VARCHAR texts, BPM is
stored x100, soft deletion through ``rb_local_deleted``); only the columns that matter
here are kept, plus a few that the reader must ignore.
"""
from __future__ import annotations

import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
from xml.sax.saxutils import quoteattr

PYTHON_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROJECT_ROOT = os.path.dirname(PYTHON_DIR)
READER = os.path.join(PYTHON_DIR, "rekordbox_reader.py")
WRITER = os.path.join(PYTHON_DIR, "playlist_xml_writer.py")

_SYNC = ("UUID VARCHAR(255), rb_data_status INTEGER DEFAULT 0, "
         "rb_local_data_status INTEGER DEFAULT 0, rb_local_deleted TINYINT(1) DEFAULT 0, "
         "rb_local_synced TINYINT(1) DEFAULT 0, usn BIGINT, rb_local_usn BIGINT, "
         "created_at DATETIME NOT NULL DEFAULT '2023-01-01 00:00:00.000 +00:00', "
         "updated_at DATETIME NOT NULL DEFAULT '2023-01-01 00:00:00.000 +00:00'")

SCHEMA = {
    "djmdContent": "ID VARCHAR(255) PRIMARY KEY, FolderPath VARCHAR(255), FileNameL VARCHAR(255), "
                   "FileNameS VARCHAR(255), Title VARCHAR(255), ArtistID VARCHAR(255), "
                   "AlbumID VARCHAR(255), GenreID VARCHAR(255), BPM INTEGER, Length INTEGER, "
                   "TrackNo INTEGER, BitRate INTEGER, BitDepth INTEGER, Commnt TEXT, "
                   "FileType INTEGER, Rating INTEGER, ReleaseYear INTEGER, RemixerID VARCHAR(255), "
                   "LabelID VARCHAR(255), OrgArtistID VARCHAR(255), KeyID VARCHAR(255), "
                   "StockDate VARCHAR(255), ColorID VARCHAR(255), DJPlayCount INTEGER, "
                   "ImagePath VARCHAR(255), AnalysisDataPath VARCHAR(255), SearchStr VARCHAR(255), "
                   "FileSize INTEGER, DiscNo INTEGER, ComposerID VARCHAR(255), "
                   "SampleRate INTEGER, DateCreated VARCHAR(255), " + _SYNC,
    "djmdArtist": "ID VARCHAR(255) PRIMARY KEY, Name VARCHAR(255), SearchStr VARCHAR(255), "
                  + _SYNC,
    "djmdAlbum": "ID VARCHAR(255) PRIMARY KEY, Name VARCHAR(255), AlbumArtistID VARCHAR(255), "
                 "ImagePath VARCHAR(255), Compilation INTEGER, " + _SYNC,
    "djmdGenre": "ID VARCHAR(255) PRIMARY KEY, Name VARCHAR(255), " + _SYNC,
    "djmdKey": "ID VARCHAR(255) PRIMARY KEY, ScaleName VARCHAR(255), Seq INTEGER, " + _SYNC,
    "djmdLabel": "ID VARCHAR(255) PRIMARY KEY, Name VARCHAR(255), " + _SYNC,
    "djmdColor": "ID VARCHAR(255) PRIMARY KEY, ColorCode INTEGER, SortKey INTEGER, "
                 "Commnt VARCHAR(255), " + _SYNC,
    "djmdPlaylist": "ID VARCHAR(255) PRIMARY KEY, Seq INTEGER, Name VARCHAR(255), "
                    "ImagePath VARCHAR(255), Attribute INTEGER, ParentID VARCHAR(255), "
                    "SmartList TEXT, " + _SYNC,
    "djmdSongPlaylist": "ID VARCHAR(255) PRIMARY KEY, PlaylistID VARCHAR(255), "
                        "ContentID VARCHAR(255), TrackNo INTEGER, " + _SYNC,
    "djmdCue": "ID VARCHAR(255) PRIMARY KEY, ContentID VARCHAR(255), InMsec INTEGER, "
               "Kind INTEGER, Comment VARCHAR(255), " + _SYNC,
    "djmdMyTag": "ID VARCHAR(255) PRIMARY KEY, Seq INTEGER, Name VARCHAR(255), "
                 "Attribute INTEGER, ParentID VARCHAR(255), " + _SYNC,
    "djmdSongMyTag": "ID VARCHAR(255) PRIMARY KEY, MyTagID VARCHAR(255), "
                     "ContentID VARCHAR(255), TrackNo INTEGER, " + _SYNC,
}

COLOURS = [("1", 16711935, "Pink"), ("2", 16711680, "Red"), ("3", 16753920, "Orange"),
           ("4", 16776960, "Yellow"), ("5", 65280, "Green"), ("6", 2489833, "Aqua"),
           ("7", 255, "Blue"), ("8", 6684825, "Purple")]


def rekordbox_dir(home):
    return os.path.join(home, "Library", "Pioneer", "rekordbox")


def create_schema(conn, tables=None):
    for name, cols in SCHEMA.items():
        if tables is None or name in tables:
            conn.execute('CREATE TABLE "%s" (%s)' % (name, cols))
    if tables is None or "djmdColor" in tables:
        conn.executemany("INSERT INTO djmdColor (ID, ColorCode, SortKey, Commnt) VALUES (?,?,?,?)",
                         [(i, code, int(i), name) for i, code, name in COLOURS])


def insert(conn, table, **values):
    cols = ", ".join(values)
    marks = ", ".join("?" for _ in values)
    conn.execute('INSERT INTO "%s" (%s) VALUES (%s)' % (table, cols, marks), list(values.values()))


SMALL_PATHS = {
    "1": "/Users/dj/Music/House/Alpha & Omega.mp3",
    "2": "/Users/dj/Music/Techno/Beta #2 100% (Dub).flac",
    "3": "/Users/dj/Music/Café del Mar/Gamma — ñ.wav",
    "4": "/Users/dj/Music/Deleted.mp3",
}


def write_small_master_db(path):
    """The library most reader tests check value by value; returns nothing."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    conn = sqlite3.connect(path)
    create_schema(conn)
    for i, name in [("10", "Artist A"), ("11", "Remixer R"), ("12", "Composer C"),
                    ("13", "Gone Artist")]:
        insert(conn, "djmdArtist", ID=i, Name=name, rb_local_deleted=1 if i == "13" else 0)
    insert(conn, "djmdAlbum", ID="20", Name="Album Á")
    insert(conn, "djmdGenre", ID="30", Name="House")
    insert(conn, "djmdKey", ID="40", ScaleName="8A", Seq=1)
    insert(conn, "djmdLabel", ID="50", Name="Label L")
    insert(conn, "djmdContent", ID="1", Title="Alpha & Omega", ArtistID="10", AlbumID="20",
           GenreID="30", KeyID="40", LabelID="50", RemixerID="11", ComposerID="12",
           ColorID="2", BPM=12800, Rating=4, Commnt='say "hi"\tnow', Length=301,
           BitRate=320, SampleRate=44100, BitDepth=16, FileSize=12034567, FileType=1,
           FileNameL="Alpha & Omega.mp3", FolderPath=SMALL_PATHS["1"], DJPlayCount=7,
           StockDate="2023-04-05", DateCreated="2021-01-02", ReleaseYear=2019,
           UUID="aaaa-bbbb", ImagePath="/PIONEER/Artwork/00001/a1.jpg",
           created_at="2023-04-05 10:11:12.345 +00:00")
    insert(conn, "djmdContent", ID="2", Title="Beta #2", ArtistID="13", BPM=17450,
           Rating=0, Length=0, BitRate=0, FileType=5, FileNameL="Beta #2 100% (Dub).flac",
           FolderPath=SMALL_PATHS["2"], DJPlayCount=0, ColorID="0", StockDate="2023-05-06")
    insert(conn, "djmdContent", ID="3", Title="Gamma — ñ", BPM=0, FileType=11,
           FileNameL="Gamma — ñ.wav", FolderPath="/Users/dj/Music/Café del Mar/")
    insert(conn, "djmdContent", ID="4", Title="Deleted", FolderPath=SMALL_PATHS["4"],
           rb_local_deleted=1)
    # track 1: hot cues A and B and a memory cue (Kind 0); track 2: a memory cue only
    for n, (cid, kind) in enumerate([("1", 1), ("1", 2), ("1", 0), ("2", 0), ("4", 1)]):
        insert(conn, "djmdCue", ID="cue%d" % n, ContentID=cid, Kind=kind)
    insert(conn, "djmdCue", ID="cdel", ContentID="1", Kind=3, rb_local_deleted=1)
    insert(conn, "djmdMyTag", ID="60", Name="Genre", Attribute=1, ParentID="root")
    insert(conn, "djmdMyTag", ID="61", Name="Warm-up", Attribute=0, ParentID="60")
    insert(conn, "djmdMyTag", ID="62", Name="Peak", Attribute=0, ParentID="60")
    insert(conn, "djmdSongMyTag", ID="t1", MyTagID="62", ContentID="1", TrackNo=2)
    insert(conn, "djmdSongMyTag", ID="t2", MyTagID="61", ContentID="1", TrackNo=1)
    insert(conn, "djmdPlaylist", ID="100", Name="Sets", Attribute=1, ParentID="root", Seq=1,
           created_at="2022-01-01 00:00:00.000 +00:00", updated_at="2022-02-02 00:00:00.000 +00:00")
    insert(conn, "djmdPlaylist", ID="101", Name="Friday", Attribute=0, ParentID="100", Seq=1,
           created_at="2022-03-03 03:03:03.303 +00:00", updated_at="2022-04-04 04:04:04.404 +00:00")
    insert(conn, "djmdPlaylist", ID="102", Name="Recent", Attribute=4, ParentID="root", Seq=2,
           SmartList="<NODE/>")
    insert(conn, "djmdPlaylist", ID="103", Name="Old", Attribute=0, ParentID="root", Seq=3,
           rb_local_deleted=1)
    # Friday: 3, 1, 2, 1 by TrackNo (inserted out of order), plus a deleted entry and an
    # entry of the deleted track.
    for sid, cid, no, deleted in [("s1", "1", 2, 0), ("s2", "3", 1, 0), ("s3", "2", 3, 0),
                                  ("s4", "1", 4, 0), ("s5", "2", 5, 1), ("s6", "4", 6, 0)]:
        insert(conn, "djmdSongPlaylist", ID=sid, PlaylistID="101", ContentID=cid, TrackNo=no,
               rb_local_deleted=deleted)
    insert(conn, "djmdSongPlaylist", ID="s7", PlaylistID="103", ContentID="1", TrackNo=1)
    conn.commit()
    conn.close()


KEY_NAMES = ["1A", "2A", "3A", "4A", "5A", "6A", "7A", "8A", "9A", "10A", "11A", "12A",
             "1B", "2B", "3B", "4B", "5B", "6B", "7B", "8B", "9B", "10B", "11B", "12B"]
EXT = {1: "mp3", 4: "m4a", 5: "flac", 11: "wav", 12: "aiff"}


def write_large_master_db(path, n_tracks, rng, deleted_every=0, reversed_entries=False,
                          entries_per_track=6):
    """A generated library: n_tracks tracks (every `deleted_every`-th soft-deleted), n/6
    artists, n/3 albums, 3 cues and a My Tag a track, 100 folders, 1,000 playlists and
    `entries_per_track` playlist entries a track (in TrackNo order, or inserted in reverse).
    Used by tests and the bench."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    conn = sqlite3.connect(path)
    conn.execute("PRAGMA journal_mode=OFF")
    conn.execute("PRAGMA synchronous=OFF")
    create_schema(conn)
    n_artists, n_albums = max(1, n_tracks // 6), max(1, n_tracks // 3)
    conn.executemany("INSERT INTO djmdArtist (ID, Name) VALUES (?, ?)",
                     ((str(10 ** 6 + i), "Artist %d" % i) for i in range(n_artists)))
    conn.executemany("INSERT INTO djmdAlbum (ID, Name) VALUES (?, ?)",
                     ((str(2 * 10 ** 6 + i), "Album %d" % i) for i in range(n_albums)))
    conn.executemany("INSERT INTO djmdGenre (ID, Name) VALUES (?, ?)",
                     ((str(i), "Genre %d" % i) for i in range(300)))
    conn.executemany("INSERT INTO djmdKey (ID, ScaleName, Seq) VALUES (?, ?, ?)",
                     ((str(i + 1), k, i) for i, k in enumerate(KEY_NAMES)))
    conn.executemany("INSERT INTO djmdLabel (ID, Name) VALUES (?, ?)",
                     ((str(i), "Label %d" % i) for i in range(500)))

    def content():
        for i in range(n_tracks):
            ftype = rng.choice((1, 1, 1, 4, 5, 11, 12))
            artist = 10 ** 6 + rng.randrange(n_artists)
            name = "%05d Track %d é #%d.%s" % (i, i, i % 7, EXT[ftype])
            folder = "/Users/dj/Music/Artist %d/Album %d/" % (artist, i // 12)
            yield (str(3 * 10 ** 8 + i), folder + name, name, "Track %d" % i, str(artist),
                   str(2 * 10 ** 6 + rng.randrange(n_albums)), str(rng.randrange(300)),
                   rng.randrange(9000, 17500), rng.randrange(120, 600), 320, 16,
                   "comment %d" % i if i % 3 == 0 else None, ftype, rng.randrange(6),
                   rng.choice((0, 1998, 2015, 2023)), str(rng.randrange(1, 25)),
                   "2023-%02d-%02d" % (rng.randrange(1, 13), rng.randrange(1, 29)),
                   str(rng.randrange(9)), rng.randrange(50),
                   "/PIONEER/Artwork/%05d/a%d.jpg" % (i // 1000, i) if i % 2 else None,
                   rng.randrange(3 * 10 ** 6, 2 * 10 ** 8), 44100, "2022-01-01",
                   "uuid-%08d" % i, 1 if deleted_every and i % deleted_every == 0 else 0,
                   str(rng.randrange(500)))
    conn.executemany(
        "INSERT INTO djmdContent (ID, FolderPath, FileNameL, Title, ArtistID, AlbumID, GenreID,"
        " BPM, Length, BitRate, BitDepth, Commnt, FileType, Rating, ReleaseYear, KeyID,"
        " StockDate, ColorID, DJPlayCount, ImagePath, FileSize, SampleRate, DateCreated, UUID,"
        " rb_local_deleted, LabelID) VALUES (%s)" % ",".join("?" * 26), content())
    conn.executemany("INSERT INTO djmdCue (ID, ContentID, InMsec, Kind) VALUES (?, ?, ?, ?)",
                     ((str(i * 3 + k), str(3 * 10 ** 8 + i), k * 1000, k)
                      for i in range(n_tracks) for k in range(3)))
    conn.executemany("INSERT INTO djmdMyTag (ID, Name, Attribute, ParentID) VALUES (?,?,?,?)",
                     ((str(i), "Tag %d" % i, 0, "root") for i in range(20)))
    conn.executemany("INSERT INTO djmdSongMyTag (ID, MyTagID, ContentID, TrackNo) "
                     "VALUES (?, ?, ?, ?)",
                     ((str(i), str(i % 20), str(3 * 10 ** 8 + i), 1) for i in range(n_tracks)))
    folders = [(str(5000 + i), i, "Folder %d" % i, 1, "root") for i in range(100)]
    lists = [(str(6000 + i), i, "Playlist %d" % i, 0, str(5000 + i % 100)) for i in range(1000)]
    conn.executemany("INSERT INTO djmdPlaylist (ID, Seq, Name, Attribute, ParentID) "
                     "VALUES (?, ?, ?, ?, ?)", folders + lists)
    conn.executemany(
        "INSERT INTO djmdSongPlaylist (ID, PlaylistID, ContentID, TrackNo) VALUES (?, ?, ?, ?)",
        ((str(i), str(6000 + i % 1000), str(3 * 10 ** 8 + rng.randrange(n_tracks)),
          (n_tracks * entries_per_track - i if reversed_entries else i) // 1000)
         for i in range(n_tracks * entries_per_track)))
    conn.commit()
    conn.close()


def xml_track(**attrs):
    return "<TRACK %s/>" % " ".join("%s=%s" % (k, quoteattr(str(v))) for k, v in attrs.items())


def write_xml_export(path, tracks_xml, playlists_xml):
    """A Rekordbox XML export as rekordbox writes it, from pieces of XML text."""
    text = ('<?xml version="1.0" encoding="UTF-8"?>\n<DJ_PLAYLISTS Version="1.0.0">\n'
            '  <PRODUCT Name="rekordbox" Version="6.8.5" Company="AlphaTheta"/>\n'
            '  <COLLECTION Entries="%d">\n%s\n  </COLLECTION>\n'
            '  <PLAYLISTS>\n    <NODE Type="0" Name="ROOT" Count="1">\n%s\n    </NODE>\n'
            '  </PLAYLISTS>\n</DJ_PLAYLISTS>\n'
            % (len(tracks_xml), "\n".join(tracks_xml), playlists_xml))
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def run_script(script, home, stdin=None, env=None):
    """Run a helper script the way the core does: interpreter, absolute path, cwd = root."""
    full_env = {k: v for k, v in os.environ.items()
                if not k.startswith("TRACKLUME_") and k != "XDG_DATA_HOME"}
    full_env["HOME"] = home
    full_env.update(env or {})
    return subprocess.run([sys.executable, script], input=stdin if stdin is not None else b"",
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=PROJECT_ROOT,
                          env=full_env, timeout=120)


def host_messages(host, env, cmd, args, msg_id=1, timeout=120):
    """Sends one command to tracklume-headless and returns every JSON line it printed (its
    events, then the answer); a host that fails fails the test."""
    line = json.dumps({"id": msg_id, "cmd": cmd, "args": args}) + "\n"
    out = subprocess.run([host], input=line.encode(), env=env, capture_output=True,
                         timeout=timeout, check=True).stdout.decode()
    return [json.loads(m) for m in out.splitlines()]


class HostFolder:
    """A temporary folder for a test that drives tracklume-headless, removed after the test:
    a home (made by whatever the test writes below it), a data home, and a project root of
    its own (so no developer's data/ folder is touched) whose python folder is the real one:
    its interpreter and its scripts."""

    def __init__(self, test, prefix, home="home"):
        self.tmp = tempfile.mkdtemp(prefix=prefix)
        test.addCleanup(shutil.rmtree, self.tmp, True)
        self.home = os.path.join(self.tmp, home)
        self.data_home = os.path.join(self.tmp, "xdg")
        self.root = os.path.join(self.tmp, "root")
        os.makedirs(self.root)
        os.symlink(PYTHON_DIR, os.path.join(self.root, "python"))

    def env(self, rekordbox_xml=None):
        """The host's environment: this folder's home, data home and project root, and the
        Rekordbox XML export `rekordbox_xml` (none by default, whatever the caller's is)."""
        env = dict(os.environ, HOME=self.home, XDG_DATA_HOME=self.data_home,
                   TRACKLUME_PROJECT_ROOT=self.root)
        env.pop("TRACKLUME_REKORDBOX_XML", None)
        if rekordbox_xml is not None:
            env["TRACKLUME_REKORDBOX_XML"] = rekordbox_xml
        return env

    def call(self, host, cmd, args, rekordbox_xml=None, timeout=300):
        """One command through the host: (its answer, the payloads of the events before it)."""
        msgs = host_messages(host, self.env(rekordbox_xml), cmd, args, timeout=timeout)
        answer = [m for m in msgs if m.get("id") == 1][-1]
        return answer, [m["payload"] for m in msgs if "event" in m]
