"""Reads a Rekordbox XML collection export (rekordbox: File > Export Collection in xml
format) into the tracks and playlists of a ``LibraryDump``; used by rekordbox_reader.py.

Python 3.9+, standard library only.
"""
from __future__ import annotations

import hashlib
import json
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


_HOT_CUE_NUMS = frozenset(map(str, range(8)))


def _is_hot_cue(num):
    """POSITION_MARK Num 0..7 are hot cues A..H, -1 memory cues."""
    if num in _HOT_CUE_NUMS:
        return True
    n = _int(num)
    return n is not None and n >= 0


# What a URI may hold: unreserved and reserved characters, and "%" in escapes.
_URI_TEXT = re.compile(r"[A-Za-z0-9\-._~:/?#\[\]@!$&'()*+,;=%]*")
_BAD_ESCAPE = re.compile(r"%(?![0-9A-Fa-f]{2})")


def _uri_path(text):
    """The percent-decoded form of a Location's path, or the text itself when it is not an
    escaped URI (rekordbox 5 writes blanks, non-ASCII and "100%" as they are)."""
    if "%" not in text or not _URI_TEXT.fullmatch(text) or _BAD_ESCAPE.search(text):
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


_json_text = json.encoder.encode_basestring  # a quoted JSON string, non-ASCII kept


def _js(v):
    return "null" if v is None else _json_text(v)


def _jt(v):
    return "null" if v is None else _json_text(_text(v))


def _jn(v):
    return "null" if v is None else str(v)


_TRACK_JSON = "{%s}" % ",".join('"%s":%%s' % k for k in (
    "id", "title", "artist", "album", "genre", "label", "remixer", "composer", "bpm", "key",
    "rating", "color", "color_id", "comment", "length_sec", "bitrate_kbps", "sample_rate",
    "filesize_bytes", "file_type", "filename", "path", "play_count", "date_added",
    "release_year", "hot_cues"))


def xml_track(a, hot_cues):
    """The RawTrack of a COLLECTION/TRACK's attributes, as compact JSON text (written here
    directly: a dict and the encoder would cost twice the time): (id, path, JSON text)."""
    path = location_to_path(a.get("Location"))
    rating = _int(a.get("Rating"))
    colour = XML_COLOURS.get((a.get("Colour") or "").upper())
    kind = (a.get("Kind") or "").split()
    try:
        bpm = float(a.get("AverageBpm"))
    except (TypeError, ValueError):
        bpm = 0.0
    tid = a["TrackID"]
    text = _TRACK_JSON % (
        _json_text(tid), _jt(a.get("Name")), _jt(a.get("Artist")), _jt(a.get("Album")),
        _jt(a.get("Genre")), _jt(a.get("Label")), _jt(a.get("Remixer")),
        _jt(a.get("Composer")), repr(bpm) if bpm > 0 and math.isfinite(bpm) else "null",
        _jt(a.get("Tonality")),
        min(5, max(0, int(round(rating / 51.0)))) if rating else 0,
        _json_text(colour[1]) if colour else _jt(a.get("Colour") or None),
        colour[0] if colour else "null", _jt(a.get("Comments")),
        _jn(_positive(a.get("TotalTime"))), _jn(_positive(a.get("BitRate"))),
        _jn(_positive(a.get("SampleRate"))), _jn(_positive(a.get("Size"))),
        _jn(KIND_TO_FILE_TYPE.get(kind[0].upper()) if kind else None),
        _js(path.replace("\\", "/").rsplit("/", 1)[-1] if path else None), _js(path),
        _int(a.get("PlayCount")) or 0, _js(a.get("DateAdded")),
        _jn(_positive(a.get("Year"))), hot_cues)
    return tid, path, text


TRACKS_PER_PIECE = 2000  # tracks whose JSON texts are joined into one piece
MAX_FOLDER_DEPTH = 512  # NODEs within NODEs; rekordbox's own trees are a few levels deep


class EncodedTracks(list):
    """The tracks as pieces of UTF-8 JSON text, each one or more objects joined by commas:
    what the reader prints between the brackets of "tracks"."""


class _XmlCollector:
    """Expat handlers that turn each COLLECTION track into its RawTrack as soon as it ends and
    keep it only as JSON text (plus its identifier and path for the playlist entries), and
    keep the PLAYLISTS tree as (attributes, entry keys, child nodes) triples. Entry keys are
    shared text objects, one per distinct key, so a large export stays small in memory."""

    def __init__(self):
        self.pieces, self.batch, self.count = EncodedTracks(), [], 0
        self.ids, self.by_location, self.keys = set(), {}, {}
        self.roots, self.open_nodes = [], []
        self.track, self.hot_cues, self.root = None, 0, None

    def start(self, name, a):
        if name == "POSITION_MARK":
            if self.track is not None and _is_hot_cue(a.get("Num")):
                self.hot_cues += 1
        elif name == "TRACK":
            if self.open_nodes:
                key = a.get("Key")
                self.open_nodes[-1][1].append(self.keys.setdefault(key, key))
            elif a.get("TrackID"):
                self.track, self.hot_cues = a, 0
        elif name == "NODE":
            if len(self.open_nodes) >= MAX_FOLDER_DEPTH:
                raise ReaderError("the XML export nests playlist folders deeper than %d levels"
                                  % MAX_FOLDER_DEPTH)
            node = (a, [], [])
            (self.open_nodes[-1][2] if self.open_nodes else self.roots).append(node)
            self.open_nodes.append(node)
        elif self.root is None:
            self.root = name
            if name != "DJ_PLAYLISTS":
                raise ReaderError("not a Rekordbox XML export (its root element is %s)" % name)

    def end(self, name):
        if name == "TRACK":
            if self.track is not None:
                self._add(*xml_track(self.track, self.hot_cues))
                self.track = None
        elif name == "NODE":
            self.open_nodes.pop()

    def _add(self, tid, path, text):
        tid = self.keys.setdefault(tid, tid)
        self.ids.add(tid)
        if path and path not in self.by_location:  # the first track of a path wins
            self.by_location[path] = tid
        self.batch.append(text)
        self.count += 1
        if len(self.batch) >= TRACKS_PER_PIECE:
            self.flush()

    def flush(self):
        if self.batch:
            self.pieces.append(",".join(self.batch).encode("utf-8", "replace"))
            self.batch = []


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
            keys.clear()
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
    """(tracks as EncodedTracks, track count, playlists, 1 process) of a Rekordbox XML
    collection export, read in one streaming pass."""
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
    got.flush()
    playlists = xml_playlists(got.roots, got.ids, got.by_location)
    return got.pieces, got.count, playlists, 1
