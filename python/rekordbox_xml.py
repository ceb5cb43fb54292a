"""Reads a Rekordbox XML collection export (rekordbox: File > Export Collection in xml
format) into the tracks and playlists of a ``LibraryDump``; used by rekordbox_reader.py.

Python 3.9+, standard library only.
"""
from __future__ import annotations

import hashlib
import math
import re
import unicodedata
import xml.parsers.expat
from urllib.parse import unquote_to_bytes

XML_ENV = "TRACKLUME_REKORDBOX_XML"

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


def _int(v):
    """An XML attribute as a 64-bit integer ("320", "320.0"), or None."""
    try:
        n = int(v)
    except (TypeError, ValueError):
        try:
            f = float(v)
        except (TypeError, ValueError):
            return None
        if not math.isfinite(f):
            return None
        n = int(round(f))
    return n if -2 ** 63 <= n < 2 ** 63 else None


def _positive(v):
    n = _int(v)
    return n if n is not None and n > 0 else None


def _text(v):
    """A text field in NFC (exports hold decomposed text, "e" and a combining accent, where a
    search types the composed letter). Never for paths and file names, kept byte-exact."""
    if v is None or v.isascii():
        return v
    return unicodedata.normalize("NFC", v)


def _is_hot_cue(num):
    """POSITION_MARK Num 0..7 are hot cues A..H, -1 memory cues."""
    n = _int(num)
    return n is not None and n >= 0


# What a URI may hold: unreserved and reserved characters, and "%" in escapes.
_URI_TEXT = re.compile(r"[A-Za-z0-9\-._~:/?#\[\]@!$&'()*+,;=%]*")
_BAD_ESCAPE = re.compile(r"%(?![0-9A-Fa-f]{2})")


def _uri_path(text):
    """The percent-decoded form of a Location's path, or the text itself when it is not an
    escaped URI (rekordbox 5 writes blanks, non-ASCII and "100%" as they are)."""
    if not _URI_TEXT.fullmatch(text) or _BAD_ESCAPE.search(text):
        return text
    try:
        return unquote_to_bytes(text).decode("utf-8")
    except UnicodeDecodeError:  # escapes that spell no UTF-8 text ("100%Bass"): raw
        return text


def location_to_path(loc):
    """The file path of a Location URI (file://localhost/Users/a%20b.mp3 -> /Users/a b.mp3)."""
    if loc is None:
        return None
    for prefix in ("file://localhost/", "file:///"):
        if loc.startswith(prefix):
            path = _uri_path(loc[len(prefix) - 1:])
            if len(path) > 2 and path[2] == ":" and path[1].isalpha():
                path = path[1:]  # /C:/Music/x.mp3 -> C:/Music/x.mp3
            return path
    return loc  # not a file URI (a streaming service entry): kept as it is


def xml_track(a, marks):
    """A RawTrack from the attributes of a COLLECTION/TRACK; keys without a source left out."""
    path = location_to_path(a.get("Location"))
    rating = _int(a.get("Rating"))
    colour = XML_COLOURS.get((a.get("Colour") or "").upper())
    kind = (a.get("Kind") or "").split()
    try:
        bpm = float(a.get("AverageBpm"))
    except (TypeError, ValueError):
        bpm = 0.0
    return {
        "id": a["TrackID"], "title": _text(a.get("Name")), "artist": _text(a.get("Artist")),
        "album": _text(a.get("Album")), "genre": _text(a.get("Genre")),
        "label": _text(a.get("Label")), "remixer": _text(a.get("Remixer")),
        "composer": _text(a.get("Composer")),
        "bpm": bpm if bpm > 0 and math.isfinite(bpm) else None, "key": _text(a.get("Tonality")),
        "rating": min(5, max(0, int(round(rating / 51.0)))) if rating else 0,
        "color": colour[1] if colour else _text(a.get("Colour") or None),
        "color_id": colour[0] if colour else None, "comment": _text(a.get("Comments")),
        "length_sec": _positive(a.get("TotalTime")), "bitrate_kbps": _positive(a.get("BitRate")),
        "sample_rate": _positive(a.get("SampleRate")), "filesize_bytes": _positive(a.get("Size")),
        "file_type": KIND_TO_FILE_TYPE.get(kind[0].upper()) if kind else None,
        "filename": path.replace("\\", "/").rsplit("/", 1)[-1] if path else None,
        "path": path, "play_count": _int(a.get("PlayCount")) or 0,
        "date_added": a.get("DateAdded"), "release_year": _positive(a.get("Year")),
        "hot_cues": sum(1 for m in marks if _is_hot_cue(m.get("Num"))),
    }


class _XmlCollector:
    """Expat handlers that keep the COLLECTION tracks (attributes and POSITION_MARKs) and the
    PLAYLISTS tree as (attributes, entry keys, child nodes) triples."""

    def __init__(self):
        self.tracks, self.roots, self.open_nodes = [], [], []
        self.marks, self.root = None, None

    def start(self, name, a):
        if name == "TRACK":
            if self.open_nodes:
                self.open_nodes[-1][1].append(a.get("Key"))
            elif a.get("TrackID"):
                self.marks = []
                self.tracks.append((a, self.marks))
        elif name == "POSITION_MARK":
            if self.marks is not None:
                self.marks.append(a)
        elif name == "NODE":
            node = (a, [], [])
            (self.open_nodes[-1][2] if self.open_nodes else self.roots).append(node)
            self.open_nodes.append(node)
        elif self.root is None:
            self.root = name
            if name != "DJ_PLAYLISTS":
                raise ReaderError("not a Rekordbox XML export (its root element is %s)" % name)

    def end(self, name):
        if name == "NODE":
            self.open_nodes.pop()
        elif name == "TRACK":
            self.marks = None


def xml_playlists(roots, known_ids, by_location):
    """RawPlaylists below the ROOT node(s) of PLAYLISTS; ROOT is the tree, not an entry."""
    out, seen = [], set()

    def walk(children, parent, names):
        for seq, (a, keys, nodes) in enumerate(children, start=1):
            name = a.get("Name") or ""
            path = names + (name,)
            # the format gives nodes no identifier: derive a stable one from the path of
            # names, a counter telling same-named siblings apart
            digest = hashlib.sha1("\x1f".join(path).encode("utf-8", "replace")).hexdigest()[:16]
            pid, n = "xml-" + digest, 1
            while pid in seen:
                n += 1
                pid = "xml-%s-%d" % (digest, n)
            seen.add(pid)
            if a.get("KeyType") == "1":  # entries by Location
                ids = [by_location.get(location_to_path(k)) for k in keys]
            else:
                ids = [k if k in known_ids else None for k in keys]
            folder = a.get("Type") == "0"
            out.append({"id": pid, "name": _text(name), "parent_id": parent, "is_folder": folder,
                        "is_smart": False, "seq": seq,
                        "track_ids": [i for i in ids if i is not None],
                        "created_at": "", "updated_at": ""})
            walk(nodes, pid, path)

    for _, _, nodes in roots:
        walk(nodes, None, ())
    return out


def read_xml_export(path):
    """(tracks, track count, playlists, 1 process) of a Rekordbox XML collection export."""
    got = _XmlCollector()
    parser = xml.parsers.expat.ParserCreate()
    parser.StartElementHandler = got.start
    parser.EndElementHandler = got.end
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
    if got.root != "DJ_PLAYLISTS":
        raise ReaderError("%s is not a Rekordbox XML export (no DJ_PLAYLISTS element)" % path)
    tracks = [xml_track(a, marks) for a, marks in got.tracks]
    by_location = {}
    for t in reversed(tracks):  # the first track of a path wins
        if t["path"]:
            by_location[t["path"]] = t["id"]
    playlists = xml_playlists(got.roots, {t["id"] for t in tracks}, by_location)
    return tracks, len(tracks), playlists, 1
