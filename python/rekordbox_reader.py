#!/usr/bin/env python3
"""Print the user's rekordbox library as one ``LibraryDump`` JSON document.

Protocol: no input; exactly one compact JSON document on standard
output, ``{"tracks": [RawTrack...], "playlists": [RawPlaylist...], "stats": {...}}``;
failure is exit status 1 with one line on standard error.

Sources, in this order:

1. ``TRACKLUME_REKORDBOX_XML`` (environment) names a Rekordbox XML collection
   export (rekordbox: File > Export Collection in xml format): it is read instead
   of rekordbox's database.
2. ``$HOME/Library/Pioneer/rekordbox/master.db`` when it is a plain SQLite file
   (for example a decrypted copy): read read-only from its ``djmd*`` tables.
3. When there is no master.db, or it is encrypted (rekordbox 6/7 keep it encrypted
   with SQLCipher 4, which this reader does not open and for which it carries no
   key): ``rekordbox.xml`` in the application's data folder
   (``$XDG_DATA_HOME/com.brightharborlab.tracklume``, by default
   ``~/.local/share/com.brightharborlab.tracklume``), an XML export saved there.
   On Linux, where rekordbox does not run, this is how a library arrives.
4. Otherwise: exit 1 with a line saying where to save the export and which
   setting names another place.

Nothing in rekordbox's folder is written: a database without a pending
write-ahead log or hot journal is opened ``immutable`` (no side files appear);
one with them is copied to a temporary folder first, where SQLite applies them.

Speed: the rows are converted and joined by SQLite itself (``json_object``), in
chunks that run in parallel processes for large libraries. Without SQLite's JSON
functions the same query returns plain rows that Python turns into JSON.
Diagnostics: ``TRACKLUME_READER_WORKERS=N`` fixes the number of processes (1 =
none), ``TRACKLUME_READER_NO_JSON1=1`` takes the plain-row way.

Python 3.9+, standard library only.
"""
from __future__ import annotations

import functools
import gc
import json
import os
import shutil
import sqlite3
import sys
import tempfile
import time
import unicodedata
from urllib.parse import quote

from rekordbox_xml import XML_ENV, EncodedTracks, ReaderError, read_xml_export

PROG = "rekordbox_reader"
WORKERS_ENV = "TRACKLUME_READER_WORKERS"
NO_JSON1_ENV = "TRACKLUME_READER_NO_JSON1"
SQLITE_MAGIC = b"SQLite format 3\x00"
ROWS_PER_WORKER = 8000  # below this a process pool costs more than it saves
MAX_WORKERS = 8

TRACK_KEYS = (
    "id", "title", "artist", "album", "genre", "label", "remixer", "composer", "bpm", "key",
    "rating", "color", "color_id", "comment", "length_sec", "bitrate_kbps", "sample_rate",
    "bit_depth", "filesize_bytes", "file_type", "filename", "path", "play_count",
    "date_added", "date_created", "release_year", "my_tags", "uuid", "hot_cues",
    "artwork_path",
)
TABLES = ("djmdContent", "djmdArtist", "djmdAlbum", "djmdGenre", "djmdKey", "djmdLabel",
          "djmdColor", "djmdPlaylist", "djmdSongPlaylist", "djmdCue", "djmdMyTag",
          "djmdSongMyTag")
# the keys that the track query fills; my_tags and hot_cues come from their own queries
SQL_KEYS = tuple(k for k in TRACK_KEYS if k not in ("my_tags", "hot_cues"))
# (alias, lookup table, djmdContent column, name column) of the joined names
LOOKUPS = (("ar", "djmdArtist", "ArtistID", "Name"), ("al", "djmdAlbum", "AlbumID", "Name"),
           ("ge", "djmdGenre", "GenreID", "Name"), ("lb", "djmdLabel", "LabelID", "Name"),
           ("rx", "djmdArtist", "RemixerID", "Name"), ("cp", "djmdArtist", "ComposerID", "Name"),
           ("ky", "djmdKey", "KeyID", "ScaleName"), ("co", "djmdColor", "ColorID", "Commnt"))

# rekordbox's colour table: djmdColor IDs and the Colour codes of the XML format.


# ---------------------------------------------------------------------------
# master.db: SQL built from the columns the file really has

class Schema:
    """The djmd tables and columns present in one database."""

    def __init__(self, conn):
        self.cols = {}
        for t in TABLES:
            rows = conn.execute('PRAGMA table_info("%s")' % t).fetchall()
            if rows:
                self.cols[t] = {r[1].lower(): r[1].replace('"', '""') for r in rows}

    def has(self, table, *names):
        cols = self.cols.get(table)
        return cols is not None and all(n.lower() in cols for n in names)

    def col(self, table, alias, name):
        c = self.cols.get(table, {}).get(name.lower())
        return '%s."%s"' % (alias, c) if c else "NULL"

    def live(self, table, alias):
        c = self.cols.get(table, {}).get("rb_local_deleted")
        return 'CAST(%s."%s" AS INTEGER) IS NOT 1' % (alias, c) if c else "1"


def _txt(e):
    return "CAST(%s AS TEXT)" % e


def _nfc(e):
    """A text expression in NFC: rekordbox keeps decomposed text ("e" and a combining accent)
    that a search typed with the composed letter would not find. SQLite tells pure ASCII apart
    (most values); only the rest goes through Python. Never for paths and file names."""
    return "CASE WHEN {0} GLOB '*[^ -~]*' THEN nfc(CAST({0} AS BLOB)) ELSE {0} END".format(e)


def _nfc_text(raw):
    """nfc() of the SQL above: bytes that may not be UTF-8 (decoded with U+FFFD as the rest)."""
    if raw is None:
        return None
    return unicodedata.normalize("NFC", bytes(raw).decode("utf-8", errors="replace"))


def _num(e):
    return "CAST(%s AS INTEGER)" % e


def _pos(e):
    """A measurement where rekordbox writes 0 for unknown: NULL unless > 0."""
    return "CASE WHEN CAST({0} AS INTEGER) > 0 THEN CAST({0} AS INTEGER) END".format(e)


def track_query(s, as_json, chunked):
    """SELECT of djmdContent's live rows: the values of SQL_KEYS (the text id first), or with
    `as_json` the id and one json_object text of them."""
    def c(name):
        return s.col("djmdContent", "c", name)

    joins, names = [], {}
    for alias, table, ref, name in LOOKUPS:
        names[alias] = "NULL"
        if s.has(table, "ID", name) and s.has("djmdContent", ref):
            on = "%s = %s AND %s" % (s.col(table, alias, "ID"), c(ref), s.live(table, alias))
            if alias == "co":
                on += " AND %s > 0" % _num(c(ref))
            joins.append('LEFT JOIN "%s" %s ON %s' % (table, alias, on))
            names[alias] = _nfc(_txt(s.col(table, alias, name)))
    bpm = "CAST(%s AS REAL)" % c("BPM")
    folder, fname = _txt(c("FolderPath")), _txt(c("FileNameL"))
    image = "replace(%s, '\\', '/')" % _txt(c("ImagePath"))
    exprs = {
        "id": _txt(c("ID")), "title": _nfc(_txt(c("Title"))), "artist": names["ar"],
        "album": names["al"], "genre": names["ge"], "label": names["lb"],
        "remixer": names["rx"], "composer": names["cp"],
        # stored x100; 0 = not analysed
        "bpm": "CASE WHEN {0} > 0 AND {0} < 1e9 THEN {0} / 100.0 END".format(bpm),
        "key": names["ky"], "rating": "IFNULL(%s, 0)" % _num(c("Rating")),
        "color": names["co"], "color_id": _pos(c("ColorID")), "comment": _nfc(_txt(c("Commnt"))),
        "length_sec": _pos(c("Length")), "bitrate_kbps": _pos(c("BitRate")),
        "sample_rate": _pos(c("SampleRate")), "bit_depth": _pos(c("BitDepth")),
        "filesize_bytes": _pos(c("FileSize")), "file_type": _num(c("FileType")),
        "filename": fname,
        # FolderPath is the full path; a folder-only one gets the file name added
        "path": "CASE WHEN substr({0}, -1) IN ('/', '\\') AND {1} <> '' THEN {0} || {1} "
                "ELSE {0} END".format(folder, fname),
        "play_count": "IFNULL(%s, 0)" % _num(c("DJPlayCount")),
        "date_added": _txt(c("StockDate")), "date_created": _txt(c("DateCreated")),
        "release_year": _pos(c("ReleaseYear")), "uuid": _txt(c("UUID")),
        # ImagePath is relative to rekordbox's share folder
        "artwork_path": "CASE WHEN {0} <> '' THEN :share || CASE WHEN substr({0}, 1, 1) = '/' "
                        "THEN '' ELSE '/' END || {0} END".format(image),
    }
    if as_json:
        select = "%s, json_object(%s)" % (exprs["id"], ", ".join(
            "'%s', %s" % (k, exprs[k]) for k in SQL_KEYS))
    else:
        select = ", ".join(exprs[k] for k in SQL_KEYS)
    sql = 'SELECT %s FROM "djmdContent" c %s WHERE %s IS NOT NULL AND %s' % (
        select, " ".join(joins), c("ID"), s.live("djmdContent", "c"))
    if chunked:
        sql += " AND c.rowid BETWEEN :lo AND :hi ORDER BY c.rowid"
    return sql


def _in_chunk(s, e, chunked):
    """The condition that the track id `e` is one of the chunk's (rowid range :lo to :hi)."""
    return ' AND %s IN (SELECT %s FROM "djmdContent" WHERE rowid BETWEEN :lo AND :hi)' % (
        e, _txt(s.col("djmdContent", '"djmdContent"', "ID"))) if chunked else ""


def cues_query(s, chunked):
    """(track id, number of hot cues) of the tracks with some, or None without djmdCue."""
    if not s.has("djmdCue", "ContentID", "Kind"):
        return None
    q = functools.partial(s.col, "djmdCue", "q")
    # Kind 0 is a memory cue, 1.. the hot cues A..
    return ('SELECT %s, count(*) FROM "djmdCue" q WHERE %s > 0 AND %s%s GROUP BY 1'
            % (_txt(q("ContentID")), _num(q("Kind")), s.live("djmdCue", "q"),
               _in_chunk(s, _txt(q("ContentID")), chunked)))


def tags_query(s, as_json, chunked):
    """(track id, its My Tag names as a JSON array or joined by U+001F), or None."""
    if not (s.has("djmdSongMyTag", "ContentID", "MyTagID") and s.has("djmdMyTag", "ID", "Name")):
        return None
    st = functools.partial(s.col, "djmdSongMyTag", "st")
    t = functools.partial(s.col, "djmdMyTag", "t")
    return ("SELECT cid, %s FROM (SELECT %s AS cid, %s AS name FROM \"djmdSongMyTag\" st"
            " JOIN \"djmdMyTag\" t ON %s = %s WHERE %s AND %s AND name <> ''%s"
            " ORDER BY 1, %s) GROUP BY cid"
            % ("json_group_array(name)" if as_json else "group_concat(name, char(31))",
               _txt(st("ContentID")), _nfc(_txt(t("Name"))), t("ID"), st("MyTagID"),
               s.live("djmdSongMyTag", "st"), s.live("djmdMyTag", "t"),
               _in_chunk(s, _txt(st("ContentID")), chunked), _num(st("TrackNo"))))


def entries_query(s, lo, hi):
    """Live playlist entries grouped per playlist, with TrackNo, for PlaylistID in [lo, hi)."""
    pid = _txt(s.col("djmdSongPlaylist", "e", "PlaylistID"))
    cid = _txt(s.col("djmdSongPlaylist", "e", "ContentID"))
    where = ["%s >= :lo" % pid] if lo is not None else []  # cheap tests first
    if hi is not None:
        where.append("%s < :hi" % pid)
    where += [s.live("djmdSongPlaylist", "e"), "%s IS NOT NULL" % pid, "%s IS NOT NULL" % cid]
    return ('SELECT %s, group_concat(%s, char(31)), group_concat(IFNULL(%s, 0))'
            ' FROM "djmdSongPlaylist" e WHERE %s GROUP BY 1'
            % (pid, cid, _num(s.col("djmdSongPlaylist", "e", "TrackNo")), " AND ".join(where)),
            {"lo": lo, "hi": hi})


def _connect(uri):
    conn = sqlite3.connect(uri, uri=True)
    conn.text_factory = functools.partial(bytes.decode, encoding="utf-8", errors="replace")
    conn.create_function("nfc", 1, _nfc_text, deterministic=True)
    return conn


def rows_job(uri, sql, params):
    """The rows of one query on its own read-only connection."""
    conn = _connect(uri)
    try:
        return conn.execute(sql, params).fetchall()
    finally:
        conn.close()


def tracks_job(uri, sqls, params, as_json):
    """One chunk of tracks with their hot cues and My Tags: (ids, JSON text or dicts)."""
    track_sql, cue_sql, tag_sql = sqls
    conn = _connect(uri)
    try:
        cues = dict(conn.execute(cue_sql, params)) if cue_sql else None
        tags = dict(conn.execute(tag_sql, params)) if tag_sql else None
        rows = conn.execute(track_sql, params).fetchall()
    finally:
        conn.close()
    if as_json:  # my_tags and hot_cues close each object; without their table they are null
        tag = tags.get if tags is not None else (lambda i, d: "null")
        cue = cues.get if cues is not None else (lambda i, d: "null")
        texts = ['%s,"my_tags":%s,"hot_cues":%s}' % (j[:-1], tag(i, "[]"), cue(i, 0))
                 for i, j in rows]
        return [i for i, _ in rows], ",".join(texts)
    tracks = []
    for row in rows:
        t = dict(zip(SQL_KEYS, row))
        t["my_tags"] = None if tags is None else \
            [x for x in tags.get(t["id"], "").split("\x1f") if x]
        t["hot_cues"] = None if cues is None else cues.get(t["id"], 0)
        tracks.append(t)
    return [t["id"] for t in tracks], tracks


def run_jobs(jobs, workers):
    """[(function, args...)] run in a pool of worker processes when `workers` > 1:
    (their results, the number of processes used)."""
    if workers > 1 and len(jobs) > 1:
        try:
            from concurrent.futures import ProcessPoolExecutor
            n = min(workers, len(jobs))
            with ProcessPoolExecutor(n) as pool:
                futures = [pool.submit(*job) for job in jobs]
                return [f.result() for f in futures], n
        except (OSError, ImportError, RuntimeError):  # no process pool here: go on alone
            pass
    return [job[0](*job[1:]) for job in jobs], 1


def plan_jobs(s, uri, share, span, playlist_ids, workers, as_json):
    """One wave of jobs, one per worker: the tracks in rowid ranges and, on about a quarter
    of the workers, the playlist entries in PlaylistID ranges. (jobs, number of track jobs)"""
    n_entries = max(1, workers // 4)
    n_tracks = max(1, workers - n_entries)
    lo, hi = span
    sqls = (track_query(s, as_json, lo is not None), cues_query(s, lo is not None),
            tags_query(s, as_json, lo is not None))
    if lo is None:
        jobs = [(tracks_job, uri, sqls, {"share": share}, as_json)]
    else:
        step = (hi - lo) // n_tracks + 1
        jobs = [(tracks_job, uri, sqls, {"share": share, "lo": a, "hi": a + step - 1}, as_json)
                for a in range(lo, hi + 1, step)]
    n_track_jobs = len(jobs)
    if s.has("djmdSongPlaylist", "PlaylistID", "ContentID"):
        ids = sorted(playlist_ids)
        cuts = sorted({ids[len(ids) * i // n_entries] for i in range(1, n_entries)} if ids else ())
        bounds = [None] + cuts + [None]
        jobs += [(rows_job, uri) + entries_query(s, a, b) for a, b in zip(bounds, bounds[1:])]
    return jobs, n_track_jobs


def entry_lists(conn, s, parts, live):
    """{playlist id: track ids in TrackNo order} from the grouped rows of entries_query."""
    entries = {}
    for part in parts:
        for pid, joined, numbers in part:
            ids = joined.split("\x1f")
            nos = list(map(int, numbers.split(",")))
            if len(ids) != len(nos):  # a separator inside an identifier: row by row
                e = _txt(s.col("djmdSongPlaylist", "e", "ContentID"))
                ids = [r[0] for r in conn.execute(
                    'SELECT %s FROM "djmdSongPlaylist" e WHERE %s AND %s = ? AND %s IS NOT NULL'
                    " ORDER BY %s" % (e, s.live("djmdSongPlaylist", "e"),
                                      _txt(s.col("djmdSongPlaylist", "e", "PlaylistID")), e,
                                      _num(s.col("djmdSongPlaylist", "e", "TrackNo"))), (pid,))]
            elif nos != sorted(nos):  # group_concat keeps no order: put it back
                ids = [ids[i] for i in sorted(range(len(ids)), key=nos.__getitem__)]
            if not live.issuperset(ids):  # entries of deleted tracks: rekordbox hides them
                ids = [i for i in ids if i in live]
            entries[pid] = ids
    return entries


def read_tables(uri, share):
    """(tracks as a list or as JSON text, track count, playlists, processes used) of a
    plain master.db."""
    conn = _connect(uri)
    try:
        s = Schema(conn)
        if not s.has("djmdContent", "ID"):
            raise ReaderError("master.db has no djmdContent table with an ID column; "
                              "it is not a rekordbox 6/7 library")
        as_json = not os.environ.get(NO_JSON1_ENV)
        if as_json:
            try:
                conn.execute("SELECT json_object('a', json_array())").fetchone()
            except sqlite3.OperationalError:
                as_json = False  # an SQLite without its JSON functions
        try:
            span = conn.execute('SELECT min(rowid), max(rowid) FROM "djmdContent"').fetchone()
        except sqlite3.OperationalError:
            span = (None, None)  # a WITHOUT ROWID table: one chunk
        playlists = []
        if s.has("djmdPlaylist", "ID"):
            p = functools.partial(s.col, "djmdPlaylist", "p")
            playlists = conn.execute(
                'SELECT %s FROM "djmdPlaylist" p WHERE %s IS NOT NULL AND %s' % (", ".join(
                    [_txt(p("ID")), _nfc(_txt(p("Name"))), _txt(p("ParentID")),
                     _num(p("Attribute")),
                     _num(p("Seq")), _txt(p("created_at")), _txt(p("updated_at"))]),
                    p("ID"), s.live("djmdPlaylist", "p"))).fetchall()
        rows = 0 if span[0] is None else span[1] - span[0] + 1
        workers = min(MAX_WORKERS, os.cpu_count() or 1, rows // ROWS_PER_WORKER + 1)
        if os.environ.get(WORKERS_ENV, "").isdigit():
            workers = max(1, int(os.environ[WORKERS_ENV]))
        jobs, n = plan_jobs(s, uri, share, span, [r[0] for r in playlists], workers, as_json)
        results, used = run_jobs(jobs, workers)
        tracks = results[:n]
        entries = entry_lists(conn, s, results[n:], {i for ids, _ in tracks for i in ids})
    finally:
        conn.close()

    out = [{"id": pid, "name": name or "",
            "parent_id": None if parent in (None, "", "root", "0") else parent,
            "is_folder": attribute == 1, "is_smart": attribute == 4, "seq": seq,
            "track_ids": entries.get(pid, []), "created_at": created or "",
            "updated_at": updated or ""}
           for pid, name, parent, attribute, seq, created, updated in playlists]
    count = sum(len(ids) for ids, _ in tracks)
    if as_json:
        return "[" + ",".join(text for ids, text in tracks if ids) + "]", count, out, used
    return [t for _, part in tracks for t in part], count, out, used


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


def read_master_db(rb_dir, db_path):
    """(tracks as a list or as JSON text, track count, playlists, processes used)."""
    share = os.path.join(rb_dir, "share")
    sidecars = _pending_sidecars(db_path)
    tmp = None
    try:
        path = db_path
        if sidecars:
            # Let SQLite apply the log or journal to a private copy, never to rekordbox's files.
            tmp = tempfile.mkdtemp(prefix="tracklume-rb-")
            path = os.path.join(tmp, "master.db")
            shutil.copyfile(db_path, path)
            for suffix in sidecars:
                shutil.copyfile(db_path + suffix, path + suffix)
            conn = sqlite3.connect(path)
            conn.execute("PRAGMA journal_mode=DELETE")  # folds the log into the copy
            conn.close()
        return read_tables("file:%s?mode=ro&immutable=1" % quote(os.path.abspath(path)), share)
    except sqlite3.DatabaseError as e:
        raise ReaderError("cannot read %s: %s" % (db_path, e)) from None
    except OSError as e:
        raise ReaderError("cannot copy %s for reading: %s" % (db_path, e.strerror or e)) from None
    finally:
        if tmp:
            shutil.rmtree(tmp, ignore_errors=True)


# ---------------------------------------------------------------------------

def rekordbox_dir():
    return os.path.join(os.path.expanduser("~"), "Library", "Pioneer", "rekordbox")


APP_ID = "com.brightharborlab.tracklume"
DEFAULT_XML_NAME = "rekordbox.xml"


def default_xml_path():
    """rekordbox.xml in the application's data folder, found by the application's own rule:
    $XDG_DATA_HOME when it is an absolute path, else ~/.local/share."""
    base = os.environ.get("XDG_DATA_HOME", "")
    if not base.startswith("/"):
        base = os.path.join(os.path.expanduser("~"), ".local", "share")
    return os.path.join(base, APP_ID, DEFAULT_XML_NAME)


def export_hint(xml_path):
    return ("In rekordbox choose File \u203a Export Collection in xml format and save the file "
            "as %s, or set %s to the path of the export; then sync again."
            % (xml_path, XML_ENV))


def read_library():
    """(tracks as a list or JSON text, track count, playlists, processes used, source kind,
    source path)."""
    xml_path = os.environ.get(XML_ENV, "")
    if xml_path:
        xml_path = os.path.expanduser(xml_path)
        return read_xml_export(xml_path) + ("xml", xml_path)

    rb_dir = rekordbox_dir()
    db_path = os.path.join(rb_dir, "master.db")
    fallback = default_xml_path()
    if os.path.isfile(db_path):
        try:
            with open(db_path, "rb") as f:
                plain = f.read(16) == SQLITE_MAGIC
        except OSError as e:
            raise ReaderError("cannot read %s: %s" % (db_path, e.strerror or e)) from None
        if plain:
            return read_master_db(rb_dir, db_path) + ("master.db", db_path)
        if os.path.isfile(fallback):
            return read_xml_export(fallback) + ("xml", fallback)
        raise ReaderError(
            "%s is encrypted (rekordbox 6/7 encrypt it with SQLCipher 4, which this reader "
            "does not open). %s" % (db_path, export_hint(fallback)))
    if os.path.isfile(fallback):
        return read_xml_export(fallback) + ("xml", fallback)
    raise ReaderError("No rekordbox library found: there is no master.db at %s. %s"
                      % (db_path, export_hint(fallback)))


def fail(message):
    """Exit status 1 with the message as one line on standard error."""
    text = str(message).replace("\r", " ").replace("\n", " ")
    sys.stderr.write("%s: %s\n" % (PROG, text))
    return 1


def main():
    started = time.monotonic()
    gc.disable()  # a short run that builds many objects and frees none: no cycle hunting
    try:
        tracks, n_tracks, playlists, workers, kind, source = read_library()
        dumps = functools.partial(json.dumps, ensure_ascii=False, separators=(",", ":"),
                                  allow_nan=False)
        if isinstance(tracks, EncodedTracks):  # already JSON text, in pieces
            pieces = [b'{"tracks":[']
            for i, piece in enumerate(tracks):  # the commas apart: no piece is copied
                if i:
                    pieces.append(b",")
                pieces.append(piece)
            pieces.append(b"]")
        else:
            if not isinstance(tracks, str):
                tracks = dumps(tracks)
            pieces = [b'{"tracks":', tracks.encode("utf-8", "replace")]
        del tracks
        stats = {
            "source": kind, "path": source, "tracks": n_tracks,
            "playlists": sum(1 for p in playlists if not p["is_folder"]),
            "folders": sum(1 for p in playlists if p["is_folder"]),
            "smart_playlists": sum(1 for p in playlists if p["is_smart"]),
            "playlist_entries": sum(len(p["track_ids"]) for p in playlists),
            "processes": workers,
        }
        pieces.append((',"playlists":%s,"stats":' % dumps(playlists)).encode("utf-8", "replace"))
        stats["seconds"] = round(time.monotonic() - started, 3)
        pieces.append((dumps(stats) + "}\n").encode("utf-8", "replace"))
    except ReaderError as e:
        return fail(e)
    except Exception as e:  # one clear line, never a traceback on the protocol
        return fail("unexpected %s: %s" % (type(e).__name__, e))
    # everything is built before the first byte goes out: a failure prints nothing
    out = sys.stdout.buffer
    for piece in pieces:
        out.write(piece)
    out.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
