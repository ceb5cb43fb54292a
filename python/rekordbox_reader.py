#!/usr/bin/env python3
"""Print the user's rekordbox library as one ``LibraryDump`` JSON document.

Protocol (Part 2.101): no input; exactly one compact JSON document on standard
output, ``{"tracks": [RawTrack...], "playlists": [RawPlaylist...], "stats": {...}}``;
failure is exit status 1 with one line on standard error.

Sources, in this order:

1. ``TRACKLUME_REKORDBOX_XML`` (environment) names a Rekordbox XML collection
   export (rekordbox: File > Export Collection in xml format): it is read instead
   of rekordbox's database.
2. ``$HOME/Library/Pioneer/rekordbox/master.db`` when it is a plain SQLite file
   (for example a decrypted copy): read read-only from its ``djmd*`` tables.
3. Otherwise (rekordbox 6/7 keep master.db encrypted with SQLCipher 4, which this
   reader does not open and for which it carries no key): exit 1 with a line
   saying so and how to point the reader at an XML export.

Nothing in rekordbox's folder is ever written: a database without a pending
write-ahead log or hot journal is opened ``immutable`` (no side files are
created); one with them is copied to a temporary folder first, so that SQLite
can apply the log to the copy.

Python 3.9+, standard library only.
"""
from __future__ import annotations

import hashlib
import json
import math
import os
import shutil
import sqlite3
import sys
import tempfile
import time
import xml.parsers.expat
from urllib.parse import quote, unquote

PROG = "rekordbox_reader"
XML_ENV = "TRACKLUME_REKORDBOX_XML"
SQLITE_MAGIC = b"SQLite format 3\x00"
INT64_MIN, INT64_MAX = -(2 ** 63), 2 ** 63 - 1

# rekordbox's colour table: djmdColor IDs and the Colour codes of the XML format.
XML_COLOURS = {
    "0XFF007F": (1, "Pink"), "0XFF0000": (2, "Red"), "0XFFA500": (3, "Orange"),
    "0XFFFF00": (4, "Yellow"), "0X00FF00": (5, "Green"), "0X25FDE9": (6, "Aqua"),
    "0X0000FF": (7, "Blue"), "0X660099": (8, "Purple"),
}
# djmdContent.FileType codes and the first word of the XML format's Kind.
KIND_TO_FILE_TYPE = {"MP3": 1, "M4A": 4, "AAC": 4, "MP4": 4, "FLAC": 5, "WAV": 11,
                     "AIFF": 12, "AIF": 12}


class ReaderError(Exception):
    """A failure reported as one line on standard error."""


# ---------------------------------------------------------------------------
# value conversion: the C++ side reads the document strictly (texts are texts,
# integers have no fraction, reals are finite)

def _text(v):
    if v is None or isinstance(v, str):
        return v
    if isinstance(v, bytes):
        return v.decode("utf-8", "replace")
    if isinstance(v, float):
        return repr(int(v)) if v.is_integer() else repr(v)
    return str(v)


def _id(v):
    """An identifier as text ("123" whether SQLite stored 123 or '123'); None stays None."""
    if v is None:
        return None
    if type(v) is str:
        return v
    if isinstance(v, float) and v.is_integer():
        return str(int(v))
    return _text(v)


def _int(v):
    if type(v) is int:
        return v if INT64_MIN <= v <= INT64_MAX else None
    if v is None or isinstance(v, bool):
        return None
    if isinstance(v, float):
        if not math.isfinite(v):
            return None
        return _int(int(round(v)))
    if isinstance(v, (str, bytes)):
        s = v.strip() if isinstance(v, str) else v.decode("ascii", "replace").strip()
        try:
            return _int(int(s))
        except ValueError:
            try:
                return _int(float(s))
            except ValueError:
                return None
    return None


def _positive(v):
    """A measurement where rekordbox writes 0 for "unknown": None unless > 0."""
    n = _int(v)
    return n if n is not None and n > 0 else None


def _real(v):
    if isinstance(v, bool) or v is None:
        return None
    try:
        f = float(v)
    except (TypeError, ValueError):
        return None
    return f if math.isfinite(f) else None


# ---------------------------------------------------------------------------
# master.db

CONTENT_COLUMNS = (
    "ID", "Title", "ArtistID", "AlbumID", "GenreID", "LabelID", "RemixerID",
    "ComposerID", "BPM", "KeyID", "Rating", "ColorID", "Commnt", "Length", "BitRate",
    "SampleRate", "BitDepth", "FileSize", "FileType", "FileNameL", "FolderPath",
    "DJPlayCount", "StockDate", "DateCreated", "ReleaseYear", "UUID", "ImagePath",
)


def _table_columns(conn, table):
    """{lower-case name: declared name} of a table's columns, or None when it is missing."""
    rows = conn.execute('PRAGMA table_info("%s")' % table).fetchall()
    return {r[1].lower(): r[1] for r in rows} or None


def _select(conn, table, wanted, order=()):
    """Rows of `table` with the `wanted` columns (NULL for a missing one), live rows only.

    Returns None when the table does not exist. Names come from this file only.
    """
    cols = _table_columns(conn, table)
    if cols is None:
        return None
    exprs = ['"%s"' % cols[w.lower()] if w.lower() in cols else "NULL" for w in wanted]
    sql = 'SELECT %s FROM "%s"' % (", ".join(exprs), table)
    if "rb_local_deleted" in cols:
        sql += ' WHERE CAST("%s" AS INTEGER) IS NOT 1' % cols["rb_local_deleted"]
    keys = ['"%s"' % cols[o.lower()] for o in order if o.lower() in cols]
    if keys:
        sql += " ORDER BY " + ", ".join(keys)
    return conn.execute(sql)


def _name_map(conn, table, column="Name"):
    rows = _select(conn, table, ("ID", column))
    if rows is None:
        return {}
    return {_id(i): _text(n) for i, n in rows if i is not None}


def _artwork(share, image_path):
    p = _text(image_path)
    if not p:
        return None
    p = p.replace("\\", "/")
    return share + ("" if p.startswith("/") else "/") + p


def _full_path(folder_path, file_name):
    p = _text(folder_path)
    if p and file_name and p[-1] in "/\\":
        return p + file_name  # a folder-only FolderPath: add the file name
    return p


def _read_tracks(conn, share):
    artists = _name_map(conn, "djmdArtist")
    albums = _name_map(conn, "djmdAlbum")
    genres = _name_map(conn, "djmdGenre")
    labels = _name_map(conn, "djmdLabel")
    keys = _name_map(conn, "djmdKey", "ScaleName")
    colours = _name_map(conn, "djmdColor", "Commnt")

    hot_cues = None  # None: no cue table, so no source for the count
    cue_rows = _select(conn, "djmdCue", ("ContentID", "Kind"))
    if cue_rows is not None:
        hot_cues = {}
        for cid, kind in cue_rows:
            kind = _int(kind)
            if kind is not None and kind > 0:  # Kind 0 is a memory cue, 1.. hot cues A..
                cid = _id(cid)
                hot_cues[cid] = hot_cues.get(cid, 0) + 1

    my_tags = None
    tag_names = _name_map(conn, "djmdMyTag")
    tag_rows = _select(conn, "djmdSongMyTag", ("ContentID", "MyTagID"),
                       order=("ContentID", "TrackNo"))
    if tag_rows is not None and tag_names:
        my_tags = {}
        for cid, tid in tag_rows:
            name = tag_names.get(_id(tid))
            if name is not None:
                my_tags.setdefault(_id(cid), []).append(name)

    cols = _table_columns(conn, "djmdContent")
    if cols is None:
        raise ReaderError("master.db has no djmdContent table; it is not a rekordbox 6/7 library")
    if "id" not in cols:
        raise ReaderError("master.db: table djmdContent has no ID column")
    rows = _select(conn, "djmdContent", CONTENT_COLUMNS)

    tracks = []
    append = tracks.append
    for (cid, title, artist, album, genre, label, remixer, composer, bpm, key, rating,
         colour, comment, length, bitrate, rate, depth, size, ftype, fname, folder,
         plays, stock, created, year, uuid, image) in rows:
        cid = _id(cid)
        if cid is None:
            continue
        bpm = _real(bpm)
        fname = _text(fname)
        colour = _id(colour)
        colour_id = _positive(colour)
        append({
            "id": cid,
            "title": _text(title),
            "artist": artists.get(_id(artist)),
            "album": albums.get(_id(album)),
            "genre": genres.get(_id(genre)),
            "label": labels.get(_id(label)),
            "remixer": artists.get(_id(remixer)),
            "composer": artists.get(_id(composer)),
            "bpm": bpm / 100.0 if bpm else None,  # stored x100; 0 = not analysed
            "key": keys.get(_id(key)),
            "rating": _int(rating) or 0,
            "color": colours.get(colour) if colour_id is not None else None,
            "color_id": colour_id,
            "comment": _text(comment),
            "length_sec": _positive(length),
            "bitrate_kbps": _positive(bitrate),
            "sample_rate": _positive(rate),
            "bit_depth": _positive(depth),
            "filesize_bytes": _positive(size),
            "file_type": _int(ftype),
            "filename": fname,
            "path": _full_path(folder, fname),
            "play_count": _int(plays) or 0,
            "date_added": _text(stock),
            "date_created": _text(created),
            "release_year": _positive(year),
            "my_tags": None if my_tags is None else my_tags.get(cid, []),
            "uuid": _text(uuid),
            "hot_cues": None if hot_cues is None else hot_cues.get(cid, 0),
            "artwork_path": _artwork(share, image),
        })
    return tracks


def _read_playlists(conn, live_ids):
    entries = {}
    rows = _select(conn, "djmdSongPlaylist", ("PlaylistID", "ContentID"),
                   order=("PlaylistID", "TrackNo"))
    if rows is not None:
        for pid, cid in rows:
            cid = _id(cid)
            if cid in live_ids:  # entries of deleted tracks are not shown by rekordbox
                entries.setdefault(_id(pid), []).append(cid)

    rows = _select(conn, "djmdPlaylist",
                   ("ID", "Name", "ParentID", "Attribute", "Seq", "created_at", "updated_at"))
    playlists = []
    for pid, name, parent, attribute, seq, created, updated in rows or ():
        pid = _id(pid)
        if pid is None:
            continue
        parent = _id(parent)
        if parent in ("", "root", "0"):
            parent = None  # top level
        attribute = _int(attribute)
        playlists.append({
            "id": pid,
            "name": _text(name) or "",
            "parent_id": parent,
            "is_folder": attribute == 1,
            "is_smart": attribute == 4,
            "seq": _int(seq),
            "track_ids": entries.get(pid, []),
            "created_at": _text(created) or "",
            "updated_at": _text(updated) or "",
        })
    return playlists


def _pending_sidecars(db_path):
    """Side files holding changes not yet in master.db (write-ahead log, hot journal)."""
    found = []
    for suffix in ("-wal", "-journal"):
        try:
            if os.path.getsize(db_path + suffix) > 0:
                found.append(suffix)
        except OSError:
            pass
    return found


def _read_db_tables(conn, share):
    try:
        tracks = _read_tracks(conn, share)
    except sqlite3.OperationalError as e:
        if "decode" not in str(e).lower():
            raise
        conn.text_factory = lambda b: b.decode("utf-8", "replace")  # invalid UTF-8 stored
        tracks = _read_tracks(conn, share)
    live = {t["id"] for t in tracks}
    try:
        playlists = _read_playlists(conn, live)
    except sqlite3.OperationalError as e:
        if "decode" not in str(e).lower():
            raise
        conn.text_factory = lambda b: b.decode("utf-8", "replace")
        playlists = _read_playlists(conn, live)
    return tracks, playlists


def read_master_db(rb_dir, db_path):
    share = os.path.join(rb_dir, "share")
    sidecars = _pending_sidecars(db_path)
    tmp = None
    try:
        if sidecars:
            # Let SQLite apply the log or journal to a private copy, never to rekordbox's files.
            tmp = tempfile.mkdtemp(prefix="tracklume-rb-")
            copy = os.path.join(tmp, "master.db")
            shutil.copyfile(db_path, copy)
            for suffix in sidecars:
                shutil.copyfile(db_path + suffix, copy + suffix)
            conn = sqlite3.connect(copy, timeout=5)
        else:
            uri = "file:%s?mode=ro&immutable=1" % quote(os.path.abspath(db_path))
            conn = sqlite3.connect(uri, uri=True)
        try:
            conn.execute("PRAGMA query_only = 1")
            return _read_db_tables(conn, share)
        finally:
            conn.close()
    except sqlite3.DatabaseError as e:
        raise ReaderError("cannot read %s: %s" % (db_path, e)) from None
    except OSError as e:
        raise ReaderError("cannot copy %s for reading: %s" % (db_path, e.strerror or e)) from None
    finally:
        if tmp:
            shutil.rmtree(tmp, ignore_errors=True)


# ---------------------------------------------------------------------------
# Rekordbox XML export

def location_to_path(loc):
    """The file path of a Location URI (file://localhost/Users/a%20b.mp3 -> /Users/a b.mp3)."""
    if loc is None:
        return None
    for prefix in ("file://localhost/", "file:///"):
        if loc.startswith(prefix):
            path = unquote(loc[len(prefix) - 1:], errors="replace")
            if len(path) > 2 and path[2] == ":" and path[1].isalpha():
                path = path[1:]  # /C:/Music/x.mp3 -> C:/Music/x.mp3
            return path
    return loc  # not a file URI (a streaming service entry): kept as it is


class _XmlLibrary:
    """Expat handlers that collect the COLLECTION and the PLAYLISTS tree."""

    def __init__(self):
        self.tracks = []
        self.playlists = []
        self.by_location = {}
        self.track_ids = set()
        self.stack = []
        self.nodes = []  # per open NODE: [entry or None (root), names, key_type, child count]
        self.seen_ids = set()
        self.current = None
        self.root_seen = False

    def start(self, name, a):
        parent = self.stack[-1] if self.stack else None
        self.stack.append(name)
        if parent is None:
            if name != "DJ_PLAYLISTS":
                raise ReaderError("not a Rekordbox XML export (root element %s)" % name)
            self.root_seen = True
        elif name == "TRACK" and parent == "COLLECTION":
            self._track(a)
        elif name == "POSITION_MARK" and parent == "TRACK" and self.current is not None:
            num = _int(a.get("Num"))
            if num is not None and num >= 0:  # Num -1 is a memory cue
                self.current["hot_cues"] += 1
        elif name == "NODE" and parent in ("PLAYLISTS", "NODE"):
            self._node(a, parent == "PLAYLISTS")
        elif name == "TRACK" and parent == "NODE" and self.nodes:
            self._entry(a)

    def end(self, name):
        self.stack.pop()
        if name == "NODE" and self.nodes and self.stack and self.stack[-1] in ("PLAYLISTS", "NODE"):
            self.nodes.pop()
        elif name == "TRACK":
            self.current = None

    def _track(self, a):
        tid = a.get("TrackID")
        if tid is None or tid == "":
            return
        path = location_to_path(a.get("Location"))
        rating = _int(a.get("Rating"))
        colour = XML_COLOURS.get((a.get("Colour") or "").upper())
        kind = (a.get("Kind") or "").split()
        bpm = _real(a.get("AverageBpm"))
        track = {
            "id": tid,
            "title": a.get("Name"),
            "artist": a.get("Artist"),
            "album": a.get("Album"),
            "genre": a.get("Genre"),
            "label": a.get("Label"),
            "remixer": a.get("Remixer"),
            "composer": a.get("Composer"),
            "bpm": bpm if bpm else None,
            "key": a.get("Tonality"),
            "rating": min(5, max(0, int(round(rating / 51.0)))) if rating else 0,
            "color": colour[1] if colour else (a.get("Colour") or None),
            "color_id": colour[0] if colour else None,
            "comment": a.get("Comments"),
            "length_sec": _positive(a.get("TotalTime")),
            "bitrate_kbps": _positive(a.get("BitRate")),
            "sample_rate": _positive(a.get("SampleRate")),
            "bit_depth": None,
            "filesize_bytes": _positive(a.get("Size")),
            "file_type": KIND_TO_FILE_TYPE.get(kind[0].upper()) if kind else None,
            "filename": path.replace("\\", "/").rsplit("/", 1)[-1] if path else None,
            "path": path,
            "play_count": _int(a.get("PlayCount")) or 0,
            "date_added": a.get("DateAdded"),
            "date_created": None,
            "release_year": _positive(a.get("Year")),
            "my_tags": None,
            "uuid": None,
            "hot_cues": 0,
            "artwork_path": None,
        }
        self.tracks.append(track)
        self.current = track
        self.track_ids.add(tid)
        if path:
            self.by_location.setdefault(path, tid)

    def _node(self, a, top):
        if top:  # the ROOT node of PLAYLISTS is the tree itself, not an entry
            self.nodes.append([None, (), 0, 0])
            return
        parent = self.nodes[-1]
        parent[3] += 1
        name = a.get("Name") or ""
        names = parent[1] + (name,)
        # rekordbox's XML gives nodes no identifier: derive a stable one from the path of
        # names, with the position among same-named siblings telling twins apart.
        digest = hashlib.sha1("\x1f".join(names).encode("utf-8", "replace")).hexdigest()[:16]
        pid, n = "xml-" + digest, 1
        while pid in self.seen_ids:
            n += 1
            pid = "xml-%s-%d" % (digest, n)
        self.seen_ids.add(pid)
        is_folder = a.get("Type") == "0"
        entry = {
            "id": pid,
            "name": name,
            "parent_id": parent[0]["id"] if parent[0] else None,
            "is_folder": is_folder,
            "is_smart": False,
            "seq": parent[3],
            "track_ids": [],
            "created_at": "",
            "updated_at": "",
        }
        self.playlists.append(entry)
        self.nodes.append([entry, names, _int(a.get("KeyType")) or 0, 0])

    def _entry(self, a):
        entry, _, key_type, _ = self.nodes[-1]
        key = a.get("Key")
        if entry is None or key is None:
            return
        if key_type == 1:  # entries by Location
            tid = self.by_location.get(location_to_path(key))
        else:
            tid = key if key in self.track_ids else None
        if tid is not None:
            entry["track_ids"].append(tid)


def read_xml_export(path):
    lib = _XmlLibrary()
    parser = xml.parsers.expat.ParserCreate()
    parser.buffer_text = True
    parser.StartElementHandler = lib.start
    parser.EndElementHandler = lib.end
    try:
        with open(path, "rb") as f:
            parser.ParseFile(f)
    except FileNotFoundError:
        raise ReaderError("the Rekordbox XML export named by %s does not exist: %s"
                          % (XML_ENV, path)) from None
    except IsADirectoryError:
        raise ReaderError("%s names a folder, not a Rekordbox XML export: %s"
                          % (XML_ENV, path)) from None
    except OSError as e:
        raise ReaderError("cannot read the Rekordbox XML export %s: %s"
                          % (path, e.strerror or e)) from None
    except xml.parsers.expat.ExpatError as e:
        raise ReaderError("the Rekordbox XML export %s is not valid XML: %s" % (path, e)) from None
    if not lib.root_seen:
        raise ReaderError("%s is not a Rekordbox XML export" % path)
    return lib.tracks, lib.playlists


# ---------------------------------------------------------------------------

def rekordbox_dir():
    return os.path.join(os.path.expanduser("~"), "Library", "Pioneer", "rekordbox")


def is_plain_sqlite(path):
    with open(path, "rb") as f:
        return f.read(16) == SQLITE_MAGIC


def read_library():
    """(tracks, playlists, source kind, source path); raises ReaderError."""
    xml_path = os.environ.get(XML_ENV, "")
    if xml_path:
        xml_path = os.path.expanduser(xml_path)
        tracks, playlists = read_xml_export(xml_path)
        return tracks, playlists, "xml", xml_path

    rb_dir = rekordbox_dir()
    db_path = os.path.join(rb_dir, "master.db")
    if not os.path.isdir(rb_dir):
        raise ReaderError(
            "rekordbox folder not found at %s; install and open rekordbox once, or set %s "
            "to a Rekordbox XML export (rekordbox: File > Export Collection in xml format)"
            % (rb_dir, XML_ENV))
    if not os.path.isfile(db_path):
        raise ReaderError(
            "master.db not found in %s; open rekordbox once to create its library, or set %s "
            "to a Rekordbox XML export (rekordbox: File > Export Collection in xml format)"
            % (rb_dir, XML_ENV))
    try:
        plain = is_plain_sqlite(db_path)
    except OSError as e:
        raise ReaderError("cannot read %s: %s" % (db_path, e.strerror or e)) from None
    if not plain:
        raise ReaderError(
            "%s is encrypted (rekordbox 6/7 encrypt it with SQLCipher 4, which this reader "
            "does not open); in rekordbox choose File > Export Collection in xml format and "
            "set the environment variable %s to the path of that XML file" % (db_path, XML_ENV))
    tracks, playlists = read_master_db(rb_dir, db_path)
    return tracks, playlists, "master.db", db_path


def main():
    started = time.monotonic()
    try:
        tracks, playlists, kind, source = read_library()
        stats = {
            "source": kind,
            "path": source,
            "tracks": len(tracks),
            "playlists": sum(1 for p in playlists if not p["is_folder"]),
            "folders": sum(1 for p in playlists if p["is_folder"]),
            "smart_playlists": sum(1 for p in playlists if p["is_smart"]),
            "playlist_entries": sum(len(p["track_ids"]) for p in playlists),
            "seconds": 0.0,
        }
        doc = {"tracks": tracks, "playlists": playlists, "stats": stats}
        stats["seconds"] = round(time.monotonic() - started, 3)
        data = json.dumps(doc, ensure_ascii=False, separators=(",", ":"), allow_nan=False)
        out = data.encode("utf-8", "replace")
    except ReaderError as e:
        sys.stderr.write("%s: %s\n" % (PROG, e))
        return 1
    except Exception as e:  # one clear line, never a traceback on the protocol
        sys.stderr.write("%s: unexpected %s: %s\n" % (PROG, type(e).__name__, e))
        return 1
    sys.stdout.buffer.write(out)
    sys.stdout.buffer.write(b"\n")
    sys.stdout.buffer.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
