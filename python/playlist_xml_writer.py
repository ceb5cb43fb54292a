#!/usr/bin/env python3
"""Write a Rekordbox XML file from one ``XmlWriterRequest``.

Protocol: standard input holds
``{"out_path": text, "playlist_name": text, "tracks": [ExportTrack...],
"playlists": [{"name": text, "track_ids": [text...]}...]}`` (``playlists`` only in
the swap-plan form); standard output gets ``{"out_path": ..., "track_count": ...}``.
Failure is exit status 1 with one line on standard error, and nothing
half-written at ``out_path`` (the file is written beside it and renamed).

The file: ``DJ_PLAYLISTS Version="1.0.0"`` with ``PRODUCT``, a ``COLLECTION`` of one
``TRACK`` per distinct track, and ``PLAYLISTS`` whose ROOT node holds one playlist
per entry of ``playlists`` (or one named ``playlist_name`` listing ``tracks`` in
order), entries by TrackID. TrackIDs are numbered 1..n in the file, since the
format wants integers there and rekordbox matches tracks by Location anyway.
Identifiers in ``track_ids`` that name no track are left out of their playlist.

Python 3.9+, standard library only.
"""
from __future__ import annotations

import json
import math
import os
import re
import sys
import tempfile
from urllib.parse import quote

PROG = "playlist_xml_writer"
PRODUCT = ("tracklume", "0.2.0", "Bright Harbor Lab")
DEFAULT_PLAYLIST_NAME = "tracklume export"

# djmdContent.FileType codes -> the Kind text of rekordbox's own XML exports.
FILE_TYPE_KIND = {1: "MP3 File", 4: "M4A File", 5: "FLAC File", 11: "WAV File", 12: "AIFF File"}
EXTENSION_KIND = {"mp3": "MP3 File", "m4a": "M4A File", "mp4": "M4A File", "aac": "M4A File",
                  "flac": "FLAC File", "wav": "WAV File", "aif": "AIFF File", "aiff": "AIFF File"}

# Characters that XML 1.0 forbids (C0 controls but tab/LF/CR, lone surrogates, U+FFFE/U+FFFF).
_FORBIDDEN = re.compile("[^\t\n\r\x20-\ud7ff\ue000-\ufffd\U00010000-\U0010ffff]")
_ESCAPES = {"&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;",
            "\t": "&#9;", "\n": "&#10;", "\r": "&#13;"}
_TO_ESCAPE = re.compile('[&<>"\t\n\r]')
_DATE = re.compile(r"\d{4}-\d{2}-\d{2}")
_DRIVE = re.compile(r"[A-Za-z]:[/\\]")
# A URI scheme of two characters or more ("file:", "soundcloud:", "https:"); one letter and a
# colon is a drive.
_SCHEME = re.compile(r"[A-Za-z][A-Za-z0-9+.-]+:")


class WriterError(Exception):
    """Bad input or a failed write, reported as one line on standard error."""


def xml_attr(value) -> str:
    """Text fit for a double-quoted XML attribute; forbidden characters are dropped."""
    s = _FORBIDDEN.sub("", str(value))
    return _TO_ESCAPE.sub(lambda m: _ESCAPES[m.group(0)], s)


def path_to_location(path: str) -> str:
    """file://localhost/ URI of a path, every byte but unreserved ones and '/' escaped. A path
    that is a URI already (rekordbox keeps streaming tracks as e.g.
    file://localhostsoundcloud:tracks:123) is not a local file: it passes through unchanged."""
    if _SCHEME.match(path):
        return path
    p = path.replace("\\", "/") if _DRIVE.match(path) else path
    if _DRIVE.match(p):
        return "file://localhost/" + p[:2] + quote(p[2:], safe="/", errors="replace")
    return "file://localhost/" + quote(p.lstrip("/"), safe="/", errors="replace")


# ---------------------------------------------------------------------------
# reading the request: lenient with values, strict with structure

def _text(v):
    if v is None:
        return None
    if isinstance(v, str):
        return v
    if isinstance(v, bool):
        return None
    if isinstance(v, (int, float)):
        return str(v)
    return None


def _int(v):
    if isinstance(v, bool) or v is None:
        return None
    if isinstance(v, int):
        return v
    if isinstance(v, float) and math.isfinite(v):
        return int(round(v))
    if isinstance(v, str):
        try:
            return int(v.strip())
        except ValueError:
            return _int(_real(v))
    return None


def _real(v):
    if isinstance(v, bool) or v is None:
        return None
    try:
        f = float(v)
    except (TypeError, ValueError):
        return None
    return f if math.isfinite(f) else None


def _track_id(v, where):
    if isinstance(v, str) and v != "":
        return v
    if isinstance(v, int) and not isinstance(v, bool):
        return str(v)
    raise WriterError("%s has no id (a non-empty text is required)" % where)


def parse_request(raw: bytes) -> dict:
    try:
        req = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        raise WriterError("standard input is not a JSON document: %s" % e) from None
    if not isinstance(req, dict):
        raise WriterError("the request must be a JSON object")
    out_path = req.get("out_path")
    if not isinstance(out_path, str) or not out_path:
        raise WriterError("the request has no out_path (a non-empty text is required)")
    if "\x00" in out_path:
        raise WriterError("out_path contains a NUL character")

    tracks = req.get("tracks")
    if tracks is None:
        tracks = []
    if not isinstance(tracks, list):
        raise WriterError("tracks must be a list of track objects")
    for i, t in enumerate(tracks):
        if not isinstance(t, dict):
            raise WriterError("tracks[%d] is not an object" % i)
        t["id"] = _track_id(t.get("id"), "tracks[%d]" % i)

    playlists = req.get("playlists")
    if playlists is not None:
        if not isinstance(playlists, list):
            raise WriterError("playlists must be a list of objects with name and track_ids")
        for i, p in enumerate(playlists):
            if not isinstance(p, dict):
                raise WriterError("playlists[%d] is not an object" % i)
            ids = p.get("track_ids")
            if ids is None:
                ids = []
            if not isinstance(ids, list):
                raise WriterError("playlists[%d].track_ids must be a list of texts" % i)
            p["track_ids"] = [_track_id(x, "playlists[%d].track_ids[%d]" % (i, j))
                              for j, x in enumerate(ids)]
            name = p.get("name")
            if name is not None and not isinstance(name, str):
                raise WriterError("playlists[%d].name must be a text" % i)
            p["name"] = name or ""

    name = req.get("playlist_name")
    if name is not None and not isinstance(name, str):
        raise WriterError("playlist_name must be a text")
    return {"out_path": out_path, "playlist_name": name or DEFAULT_PLAYLIST_NAME,
            "tracks": tracks, "playlists": playlists}


# ---------------------------------------------------------------------------
# building the document

def _kind(track):
    kind = FILE_TYPE_KIND.get(_int(track.get("file_type")))
    if kind is None:
        path = _text(track.get("path")) or ""
        ext = path.rsplit(".", 1)[-1].lower() if "." in path else ""
        kind = EXTENSION_KIND.get(ext)
    return kind


def _rating(v):
    """0-5 stars (the library's scale) -> rekordbox XML's 0/51/102/153/204/255."""
    r = _int(v)
    if r is None or r < 0:
        return None
    if r <= 5:
        return r * 51
    return min(5, int(round(r / 51.0))) * 51 if r <= 255 else 255


def track_attributes(num, t):
    """(name, value) pairs of one COLLECTION/TRACK, in rekordbox's order; absent values left out."""
    path = _text(t.get("path"))
    date = _text(t.get("date_added")) or ""
    bpm = _real(t.get("bpm"))
    year = _int(t.get("release_year"))
    pairs = [
        ("TrackID", num),
        ("Name", _text(t.get("title"))),
        ("Artist", _text(t.get("artist"))),
        ("Composer", _text(t.get("composer"))),
        ("Album", _text(t.get("album"))),
        ("Genre", _text(t.get("genre"))),
        ("Kind", _kind(t)),
        ("Size", _int(t.get("filesize_bytes"))),
        ("TotalTime", _int(t.get("length_sec"))),
        ("Year", year if year else None),
        ("AverageBpm", "%.2f" % bpm if bpm is not None else None),
        ("DateAdded", date[:10] if _DATE.match(date) else None),
        ("BitRate", _int(t.get("bitrate_kbps"))),
        ("SampleRate", _int(t.get("sample_rate"))),
        ("Comments", _text(t.get("comment"))),
        ("PlayCount", _int(t.get("play_count"))),
        ("Rating", _rating(t.get("rating"))),
        ("Location", path_to_location(path) if path else None),
        ("Remixer", _text(t.get("remixer"))),
        ("Tonality", _text(t.get("key"))),
        ("Label", _text(t.get("label"))),
    ]
    return [(k, v) for k, v in pairs if v is not None]


def build_document(req) -> tuple[str, int]:
    numbers = {}  # track id -> TrackID in the file
    tracks = []
    for t in req["tracks"]:
        if t["id"] not in numbers:  # each track once, first occurrence wins
            numbers[t["id"]] = len(tracks) + 1
            tracks.append(t)

    if req["playlists"] is None:
        playlists = [(req["playlist_name"], [t["id"] for t in tracks])]
    else:
        playlists = [(p["name"], p["track_ids"]) for p in req["playlists"]]

    out = ['<?xml version="1.0" encoding="UTF-8"?>\n', '<DJ_PLAYLISTS Version="1.0.0">\n',
           '  <PRODUCT Name="%s" Version="%s" Company="%s"/>\n' % tuple(map(xml_attr, PRODUCT)),
           '  <COLLECTION Entries="%d">\n' % len(tracks)]
    for t in tracks:
        attrs = " ".join('%s="%s"' % (k, xml_attr(v))
                         for k, v in track_attributes(numbers[t["id"]], t))
        out.append("    <TRACK %s/>\n" % attrs)
    out.append("  </COLLECTION>\n  <PLAYLISTS>\n")
    out.append('    <NODE Type="0" Name="ROOT" Count="%d">\n' % len(playlists))
    for name, ids in playlists:
        keys = [numbers[i] for i in ids if i in numbers]
        out.append('      <NODE Name="%s" Type="1" KeyType="0" Entries="%d">\n'
                   % (xml_attr(name), len(keys)))
        out.extend('        <TRACK Key="%d"/>\n' % k for k in keys)
        out.append("      </NODE>\n")
    out.append("    </NODE>\n  </PLAYLISTS>\n</DJ_PLAYLISTS>\n")
    return "".join(out), len(tracks)


# ---------------------------------------------------------------------------
# writing

def write_atomically(out_path: str, data: bytes) -> None:
    """Write `data` to a temporary file beside `out_path`, then rename it into place."""
    folder = os.path.dirname(os.path.abspath(out_path))
    try:
        os.makedirs(folder, exist_ok=True)
    except OSError as e:
        raise WriterError("cannot create the folder %s: %s" % (folder, e.strerror or e)) from None
    if os.path.isdir(out_path):
        raise WriterError("cannot write %s: it is a folder" % out_path)
    try:
        fd, tmp = tempfile.mkstemp(prefix=".tracklume-", suffix=".xml.tmp", dir=folder)
    except OSError as e:
        raise WriterError("cannot write in %s: %s" % (folder, e.strerror or e)) from None
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(tmp, 0o666 & ~umask)
        os.replace(tmp, out_path)
    except OSError as e:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise WriterError("cannot write %s: %s" % (out_path, e.strerror or e)) from None


def fail(message):
    """Exit status 1 with the message as one line on standard error."""
    text = str(message).replace("\r", " ").replace("\n", " ")
    sys.stderr.write("%s: %s\n" % (PROG, text))
    return 1


def main() -> int:
    try:
        req = parse_request(sys.stdin.buffer.read())
        text, count = build_document(req)
        write_atomically(req["out_path"], text.encode("utf-8"))
        reply = json.dumps({"out_path": req["out_path"], "track_count": count},
                           ensure_ascii=False, separators=(",", ":"))
        out = reply.encode("utf-8", "replace")
    except WriterError as e:
        return fail(e)
    except Exception as e:  # one clear line, never a traceback
        return fail("unexpected %s: %s" % (type(e).__name__, e))
    sys.stdout.buffer.write(out + b"\n")
    sys.stdout.buffer.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
