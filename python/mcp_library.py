"""The library tools of the MCP server (mcp_server.py): searching the tracks, an overview
of the library, harmonically compatible tracks, and saving a playlist.

The search tools read the application's database through a read-only connection; only
``save_playlist`` writes, in short transactions with a busy timeout, because the
application may be using the database at the same moment.

Python 3.9+, standard library only.
"""
from __future__ import annotations

import json
import math
import os
import re

# sqlite3, subprocess, uuid, datetime and urllib are imported where they are used: the
# server answers initialize sooner, before any tool has been called.

BUSY_TIMEOUT_MS = 5000
MAX_LIMIT = 500
MAX_PLAYLIST_TRACKS = 2000
MAX_NAME_CHARS = 200
MAX_NOTES_CHARS = 20000
MAX_TEXT_CHARS = 500
WRITER_TIMEOUT_S = 300


class ToolError(Exception):
    """A failure the model is told about in the tool's result."""


BUSY_MESSAGE = "the library is busy, try again"
_SQLITE_BUSY, _SQLITE_LOCKED = 5, 6


def database_error(e, db_path, doing="use"):
    """The ToolError for an SQLite failure: a lock that outlasted the busy timeout is worth
    another try; anything else (a file that is not SQLite, a missing table) is told as it
    is. None when `e` is no SQLite error (sqlite3 is imported lazily: a server that never
    touched the database has none)."""
    import sys
    sqlite3 = sys.modules.get("sqlite3")
    if sqlite3 is None or not isinstance(e, sqlite3.Error):
        return None
    code = getattr(e, "sqlite_errorcode", None)
    if (code is not None and code & 0xFF in (_SQLITE_BUSY, _SQLITE_LOCKED)) or (
            code is None and "locked" in str(e)):
        return ToolError(BUSY_MESSAGE)
    return ToolError("cannot %s the library database %s: %s" % (doing, db_path, e))


def has_lone_surrogate(value, depth=0):
    """True when a text anywhere in the JSON value holds half of a surrogate pair (JSON's
    "\\ud800" escape): such a text has no UTF-8 form and cannot be searched or stored."""
    if isinstance(value, str):
        return any("\ud800" <= ch <= "\udfff" for ch in value)
    if depth > 200:
        return False
    if isinstance(value, dict):
        return any(has_lone_surrogate(k, depth + 1) or has_lone_surrogate(v, depth + 1)
                   for k, v in value.items())
    if isinstance(value, list):
        return any(has_lone_surrogate(v, depth + 1) for v in value)
    return False


# ---------------------------------------------------------------------------------------
# Camelot keys

_NOTE_PC = {"C": 0, "D": 2, "E": 4, "F": 5, "G": 7, "A": 9, "B": 11}
_CAMELOT_RE = re.compile(r"^\s*(1[0-2]|0?[1-9])\s*([ABab])\s*$")
_OPEN_KEY_RE = re.compile(r"^\s*(1[0-2]|0?[1-9])\s*([mdMD])\s*$")
_CLASSIC_RE = re.compile(
    r"^\s*([A-Ga-g])\s*(#|b|\u266f|\u266d|sharp|flat)?\s*"
    r"(m|min|minor|moll|maj|major|dur|M)?\s*$")


def camelot(key):
    """The Camelot code (number 1..12, letter "A" minor or "B" major) of a key as
    rekordbox or a DJ writes it ("8A", "Am", "A minor", "F#m", "Dbmaj", Open Key "1m"),
    or None when the text is no key."""
    if not isinstance(key, str):
        return None
    m = _CAMELOT_RE.match(key)
    if m:
        return int(m.group(1)), m.group(2).upper()
    m = _OPEN_KEY_RE.match(key)
    if m:
        # Open Key: 1d is C major (8B), 1m is A minor (8A); both wheels step by fifths.
        n = (int(m.group(1)) + 6) % 12 + 1
        return n, "A" if m.group(2).lower() == "m" else "B"
    m = _CLASSIC_RE.match(key)
    if not m:
        return None
    pc = _NOTE_PC[m.group(1).upper()]
    accidental = m.group(2)
    if accidental in ("#", "\u266f", "sharp"):
        pc += 1
    elif accidental in ("b", "\u266d", "flat"):
        pc -= 1
    quality = m.group(3)
    minor = quality in ("m", "min", "minor", "moll")
    if minor:
        pc += 3  # the relative major shares the number
    n = ((pc % 12) * 7 % 12 + 7) % 12 + 1
    return n, "A" if minor else "B"


def camelot_text(code):
    return "%d%s" % code if code else None


def compatible_codes(code):
    """The codes a track in `code` mixes into, each with its relation, best first: the
    same key, one step either way on the wheel, then the relative major or minor."""
    n, letter = code
    up = n % 12 + 1
    down = (n - 2) % 12 + 1
    other = "B" if letter == "A" else "A"
    return [((n, letter), "same key"), ((up, letter), "+1"), ((down, letter), "-1"),
            ((n, other), "relative " + ("major" if letter == "A" else "minor"))]


def bpm_distance(seed, bpm):
    """How far `bpm` is from `seed`, counting half and double time: (difference, how)."""
    options = [(abs(bpm - seed), "same tempo"), (abs(bpm * 2 - seed), "half time"),
               (abs(bpm / 2 - seed), "double time")]
    return min(options, key=lambda o: o[0])


# ---------------------------------------------------------------------------------------
# Argument checks (the schemas say the same; a model may still send anything)

def _opt(args, name, kinds, what):
    v = args.get(name)
    if v is None:
        return None
    if isinstance(v, bool) and bool not in kinds:
        raise ToolError("%s must be %s" % (name, what))
    if not isinstance(v, kinds):
        raise ToolError("%s must be %s" % (name, what))
    return v


def _opt_text(args, name):
    v = _opt(args, name, (str,), "a text")
    if v is not None and len(v) > MAX_TEXT_CHARS:
        raise ToolError("%s is longer than %d characters" % (name, MAX_TEXT_CHARS))
    return v


def _opt_number(args, name):
    v = _opt(args, name, (int, float), "a number")
    if v is None:
        return None
    try:
        f = float(v)  # a whole number of hundreds of digits has no float
    except OverflowError:
        f = math.inf
    if not math.isfinite(f):
        raise ToolError("%s must be a finite number" % name)
    return f


def _opt_rating(args, name):
    v = _opt(args, name, (int,), "a whole number")
    if v is not None and not 0 <= v <= 5:
        raise ToolError("%s must be a whole number from 0 to 5" % name)
    return v


def _limit(args, default):
    v = _opt(args, "limit", (int,), "a whole number")
    if v is None:
        return default
    return max(1, min(MAX_LIMIT, v))


# ---------------------------------------------------------------------------------------
# Database

TRACK_FIELDS = ("id", "title", "artist", "album", "genre", "bpm", "key", "rating", "play_count",
                "length_sec", "integrated_lufs", "quality_flags")
_TRACK_COLUMNS = ", ".join(TRACK_FIELDS)
_TRACK_SELECT = "SELECT %s FROM tracks" % _TRACK_COLUMNS

EXPORT_COLUMNS = ("id", "title", "artist", "album", "genre", "label", "remixer", "composer", "bpm",
                  "key", "rating", "comment", "length_sec", "bitrate_kbps", "sample_rate",
                  "filesize_bytes", "file_type", "path", "play_count", "date_added",
                  "release_year")


def _flags(text):
    try:
        v = json.loads(text) if text else []
    except ValueError:
        return []
    return [f for f in v if isinstance(f, str)] if isinstance(v, list) else []


def _track(row):
    t = dict(zip(TRACK_FIELDS, row))
    t["rating"] = t["rating"] or 0
    t["play_count"] = t["play_count"] or 0
    t["camelot"] = camelot_text(camelot(t["key"]))
    t["quality_flags"] = _flags(t["quality_flags"])
    return t


class Library:
    def __init__(self, db_path, exports_dir, python, writer):
        self.db_path = db_path
        self.exports_dir = exports_dir
        self.python = python
        self.writer = writer
        self._ro = None
        self._key_spellings = None  # (data_version, {code: [spellings]})

    def _uri(self, mode):
        return "file:%s?mode=%s" % (_uri_path(self.db_path), mode)

    def reader(self):
        if not self.db_path:
            raise ToolError("TRACKLUME_DB is not set; the server was started without a database")
        if self._ro is None:
            import sqlite3
            try:
                conn = sqlite3.connect(self._uri("ro"), uri=True, timeout=BUSY_TIMEOUT_MS / 1000,
                                       check_same_thread=False)
                conn.text_factory = _lossy_text
                conn.execute("PRAGMA query_only = ON")
                conn.execute("SELECT 1 FROM tracks LIMIT 1").fetchall()
            except sqlite3.Error as e:
                raise database_error(e, self.db_path, "open") from None
            self._ro = conn
        return self._ro

    def _spellings(self, conn, codes):
        """Every stored key text that reads as one of `codes`."""
        version = conn.execute("PRAGMA data_version").fetchone()[0]
        if self._key_spellings is None or self._key_spellings[0] != version:
            by_code = {}
            for (k,) in conn.execute("SELECT DISTINCT key FROM tracks WHERE key IS NOT NULL"):
                c = camelot(k)
                if c:
                    by_code.setdefault(c, []).append(k)
            self._key_spellings = (version, by_code)
        out = []
        for c in codes:
            out.extend(self._key_spellings[1].get(c, []))
        return out

    # -- search_tracks ------------------------------------------------------------------

    def search_tracks(self, args):
        query = _opt_text(args, "query")
        bpm_min = _opt_number(args, "bpm_min")
        bpm_max = _opt_number(args, "bpm_max")
        key = _opt_text(args, "key")
        genre = _opt_text(args, "genre")
        min_rating = _opt_rating(args, "min_rating")
        flag = _opt_text(args, "flag")
        no_flags = _opt(args, "exclude_flagged", (bool,), "true or false")
        limit = _limit(args, 50)
        conn = self.reader()
        where, params = [], []
        if query:
            like = "%" + _like_escape(query) + "%"
            where.append("(title LIKE ? ESCAPE '\\' OR artist LIKE ? ESCAPE '\\' "
                         "OR album LIKE ? ESCAPE '\\' OR label LIKE ? ESCAPE '\\')")
            params += [like] * 4
        if bpm_min is not None:
            where.append("bpm >= ?")
            params.append(bpm_min)
        if bpm_max is not None:
            where.append("bpm <= ?")
            params.append(bpm_max)
        if key:
            code = camelot(key)
            if not code:
                raise ToolError("key %r is not a key; write it as Camelot (8A) or as a note "
                                "(Am, F#, Dbm)" % key)
            spellings = self._spellings(conn, [code])
            if not spellings:
                return {"tracks": [], "count": 0, "limit": limit}
            where.append("key IN (%s)" % ",".join("?" * len(spellings)))
            params += spellings
        if genre:
            where.append("genre LIKE ? ESCAPE '\\'")
            params.append("%" + _like_escape(genre) + "%")
        if min_rating is not None:
            where.append("rating >= ?")
            params.append(min_rating)
        if flag:
            where.append("quality_flags LIKE ? ESCAPE '\\'")
            params.append('%"' + _like_escape(flag) + '"%')
        if no_flags:
            where.append("(quality_flags IS NULL OR quality_flags = '[]')")
        sql = _TRACK_SELECT
        if where:
            sql += " WHERE " + " AND ".join(where)
        # +rating / +play_count: order without walking an index, which a selective filter
        # would make slow.
        sql += " ORDER BY +rating DESC, +play_count DESC, title LIMIT ?"
        rows = conn.execute(sql, params + [limit + 1]).fetchall()
        tracks = [_track(r) for r in rows[:limit]]
        return {"tracks": tracks, "count": len(tracks), "more": len(rows) > limit}

    # -- library_overview ---------------------------------------------------------------

    def library_overview(self, args):
        conn = self.reader()
        one = lambda sql: conn.execute(sql).fetchone()  # noqa: E731
        total, with_bpm, with_key, analyzed, failed, minutes = one(
            "SELECT COUNT(*), COUNT(bpm), COUNT(key), COUNT(analyzed_at), "
            "COUNT(analysis_error), COALESCE(SUM(length_sec), 0) / 60 FROM tracks")
        bpm_min, bpm_max, bpm_avg = one(
            "SELECT MIN(bpm), MAX(bpm), AVG(bpm) FROM tracks WHERE bpm > 0")
        bins = conn.execute(
            "SELECT CAST(bpm / 10 AS INTEGER) * 10 AS b, COUNT(*) FROM tracks WHERE bpm > 0 "
            "AND bpm < 1000 GROUP BY b ORDER BY b LIMIT 100").fetchall()
        genres = conn.execute(
            "SELECT genre, COUNT(*) AS n FROM tracks WHERE genre IS NOT NULL AND genre != '' "
            "GROUP BY genre ORDER BY n DESC, genre LIMIT 25").fetchall()
        keys = {}
        unreadable = 0
        for k, n in conn.execute("SELECT key, COUNT(*) FROM tracks WHERE key IS NOT NULL "
                                 "GROUP BY key"):
            c = camelot(k)
            if c:
                keys[c] = keys.get(c, 0) + n
            else:
                unreadable += n
        flags = {}
        for text, n in conn.execute("SELECT quality_flags, COUNT(*) FROM tracks WHERE "
                                    "quality_flags IS NOT NULL AND quality_flags != '[]' "
                                    "GROUP BY quality_flags"):
            for f in set(_flags(text)):
                flags[f] = flags.get(f, 0) + n
        ai_count = one("SELECT COUNT(*) FROM ai_playlists")[0]
        rb_count = one("SELECT COUNT(*) FROM playlists WHERE COALESCE(is_folder, 0) = 0")[0]
        return {
            "track_count": total,
            "total_minutes": minutes,
            "rekordbox_playlist_count": rb_count,
            "ai_playlist_count": ai_count,
            "genres": [{"genre": g, "count": n} for g, n in genres],
            "bpm": {
                "with_bpm": with_bpm,
                "min": bpm_min, "max": bpm_max,
                "average": round(bpm_avg, 1) if bpm_avg is not None else None,
                "histogram": [{"from": b, "to": b + 10, "count": n} for b, n in bins],
            },
            "keys": {
                "with_key": with_key,
                "unreadable": unreadable,
                "camelot": [{"key": camelot_text(c), "count": keys[c]}
                            for c in sorted(keys, key=lambda c: (c[0], c[1]))],
            },
            "analysis": {
                "analyzed": analyzed,
                "coverage": round(analyzed / total, 3) if total else 0.0,
                "failed": failed,
                "flags": dict(sorted(flags.items(), key=lambda kv: (-kv[1], kv[0]))),
            },
        }

    # -- compatible_tracks --------------------------------------------------------------

    def compatible_tracks(self, args):
        track_id = args.get("track_id")
        if not isinstance(track_id, str) or not track_id:
            raise ToolError("track_id must be the id of a track (from search_tracks)")
        window = _opt_number(args, "bpm_window")
        window = 6.0 if window is None else max(0.0, min(window, 50.0))
        limit = _limit(args, 25)
        conn = self.reader()
        row = conn.execute(_TRACK_SELECT + " WHERE id = ?", (track_id,)).fetchone()
        if row is None:
            raise ToolError("no track has the id %r" % track_id)
        seed = _track(row)
        code = camelot(seed["key"])
        if not code:
            raise ToolError("track %r has no key that reads as a Camelot key (key: %r)"
                            % (track_id, seed["key"]))
        relations = compatible_codes(code)
        # Ranked in SQL, so only the rows returned are turned into records: the relation
        # (its place in `relations`), then the BPM difference counting half and double time.
        rank_sql, params = [], []
        for rank, (c, _) in enumerate(relations):
            spellings = self._spellings(conn, [c])
            if spellings:
                rank_sql.append("WHEN key IN (%s) THEN %d" % (",".join("?" * len(spellings)), rank))
                params += spellings
        if not rank_sql:
            return {"track": seed, "bpm_window": window,
                    "compatible_keys": [camelot_text(c) for c, _ in relations],
                    "tracks": [], "count": 0, "more": False}
        rank_expr = "CASE %s END" % " ".join(rank_sql)
        bpm = seed["bpm"]
        if bpm:
            diff_expr = "min(abs(bpm - ?), abs(bpm * 2 - ?), abs(bpm / 2 - ?))"
            diff_params = [bpm, bpm, bpm]
        else:
            diff_expr, diff_params = "0", []
        sql = ("SELECT * FROM (SELECT %s, %s AS relation, %s AS diff FROM tracks "
               "WHERE id != ?) WHERE relation IS NOT NULL" % (_TRACK_COLUMNS, rank_expr, diff_expr))
        params = params + diff_params + [track_id]
        if bpm:
            sql += " AND diff <= ?"
            params.append(window)
        sql += (" ORDER BY relation, diff, COALESCE(rating, 0) DESC, COALESCE(play_count, 0) "
                "DESC, title LIMIT ?")
        params.append(limit + 1)
        rows = conn.execute(sql, params).fetchall()
        found = []
        for r in rows[:limit]:
            t = _track(r[:len(TRACK_FIELDS)])
            t["key_relation"] = relations[r[-2]][1]
            if bpm and t["bpm"]:
                diff, tempo = bpm_distance(bpm, t["bpm"])
                t["bpm_difference"] = round(diff, 2)
                t["tempo"] = tempo
            found.append(t)
        return {"track": seed, "bpm_window": window,
                "compatible_keys": [camelot_text(c) for c, _ in relations],
                "tracks": found, "count": len(found), "more": len(rows) > limit}

    # -- save_playlist ------------------------------------------------------------------

    def save_playlist(self, args):
        name = args.get("name")
        if not isinstance(name, str) or not name.strip():
            raise ToolError("name must be a non-empty text")
        if len(name) > MAX_NAME_CHARS:
            raise ToolError("name is longer than %d characters" % MAX_NAME_CHARS)
        ids = args.get("track_ids")
        if (not isinstance(ids, list) or not ids
                or not all(isinstance(i, str) for i in ids)):
            raise ToolError("track_ids must be a non-empty list of track ids")
        if len(ids) > MAX_PLAYLIST_TRACKS:
            raise ToolError("a playlist holds at most %d tracks" % MAX_PLAYLIST_TRACKS)
        notes = args.get("notes")
        if notes is not None and not isinstance(notes, str):
            raise ToolError("notes must be a text")
        if notes is not None and len(notes) > MAX_NOTES_CHARS:
            raise ToolError("notes are longer than %d characters" % MAX_NOTES_CHARS)
        if not self.db_path:
            raise ToolError("TRACKLUME_DB is not set; the server was started without a database")

        import uuid
        playlist_id = str(uuid.uuid4())
        conn = self._writer()
        try:
            distinct = list(dict.fromkeys(ids))
            known = set()
            for chunk in _chunks(distinct, 500):
                known.update(r[0] for r in conn.execute(
                    "SELECT id FROM tracks WHERE id IN (%s)" % ",".join("?" * len(chunk)), chunk))
            unknown = [i for i in distinct if i not in known]
            if unknown:
                listed = ", ".join(unknown[:20]) + (", …" if len(unknown) > 20 else "")
                raise ToolError("unknown track ids: %s. Use ids that search_tracks or "
                                "compatible_tracks returned; nothing was saved." % listed)
            with conn:  # one short transaction
                conn.execute(
                    "INSERT INTO ai_playlists (id, created_at, name, gig_type, mood, "
                    "duration_min, bpm_min, bpm_max, energy_curve, user_brief, ai_reasoning, "
                    "track_ids) VALUES (?, ?, ?, NULL, NULL, NULL, NULL, NULL, NULL, NULL, ?, ?)",
                    (playlist_id, rfc3339_now(), name, notes or "",
                     json.dumps(ids, separators=(",", ":"), ensure_ascii=False)))
            tracks = self._export_tracks(conn, distinct)
        finally:
            conn.close()

        saved = {"id": playlist_id, "name": name, "track_count": len(ids),
                 "saved": "The playlist is in tracklume under AI History."}
        try:
            reply = self._write_xml(playlist_id, name, tracks)
        except ToolError as e:
            raise ToolError("The playlist was saved (id %s, in tracklume under AI History) but "
                            "its Rekordbox XML could not be written: %s. It can be exported "
                            "again from AI History." % (playlist_id, e))
        out_path = reply.get("out_path") if isinstance(reply.get("out_path"), str) else ""
        conn = self._writer()
        try:
            with conn:
                conn.execute("UPDATE ai_playlists SET exported_xml_path = ? WHERE id = ?",
                             (out_path, playlist_id))
        finally:
            conn.close()
        saved["exported_xml_path"] = out_path
        count = reply.get("track_count")
        saved["xml_track_count"] = count if isinstance(count, int) else 0
        return saved

    def _writer(self):
        import sqlite3
        try:
            conn = sqlite3.connect(self._uri("rw"), uri=True, timeout=BUSY_TIMEOUT_MS / 1000,
                                   isolation_level="IMMEDIATE")
            conn.execute("PRAGMA busy_timeout = %d" % BUSY_TIMEOUT_MS)
            conn.text_factory = _lossy_text
            return conn
        except sqlite3.Error as e:
            raise database_error(e, self.db_path, "open") from None

    def _export_tracks(self, conn, distinct_ids):
        rows = {}
        sql = "SELECT %s FROM tracks WHERE id IN " % ", ".join(EXPORT_COLUMNS)
        for chunk in _chunks(distinct_ids, 500):
            for r in conn.execute(sql + "(%s)" % ",".join("?" * len(chunk)), chunk):
                rows[r[0]] = dict(sorted(zip(EXPORT_COLUMNS, r)))
        return [rows[i] for i in distinct_ids if i in rows]

    def _write_xml(self, playlist_id, name, tracks):
        if not self.exports_dir or not self.python or not self.writer:
            raise ToolError("TRACKLUME_EXPORTS, TRACKLUME_PYTHON and TRACKLUME_XML_WRITER must "
                            "all be set")
        try:
            os.makedirs(self.exports_dir, exist_ok=True)
        except OSError as e:
            raise ToolError("cannot create the export folder: %s" % e)
        out_path = os.path.join(self.exports_dir,
                                "%s-%s.xml" % (playlist_file_slug(name), playlist_id[:8]))
        import subprocess
        request = json.dumps({"out_path": out_path, "playlist_name": name, "tracks": tracks},
                             sort_keys=True, separators=(",", ":"), ensure_ascii=False)
        try:
            done = subprocess.run([self.python, self.writer], input=request.encode("utf-8"),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  timeout=WRITER_TIMEOUT_S, check=False)
        except (OSError, subprocess.TimeoutExpired) as e:
            raise ToolError("the XML writer could not run: %s" % e)
        if done.returncode != 0:
            err = done.stderr.decode("utf-8", "replace").strip()[-600:]
            raise ToolError("the XML writer failed (status %d): %s" % (done.returncode, err))
        try:
            reply = json.loads(done.stdout.decode("utf-8", "replace"))
        except ValueError as e:
            raise ToolError("the XML writer's answer is not JSON: %s" % e)
        return reply if isinstance(reply, dict) else {}


def playlist_file_slug(name):
    return re.sub(r"[^A-Za-z0-9-]", "_", name)[:60]


def rfc3339_now():
    from datetime import datetime, timezone
    now = datetime.now(timezone.utc)
    text = now.strftime("%Y-%m-%dT%H:%M:%S")
    if now.microsecond:
        frac = "%06d" % now.microsecond
        text += "." + (frac[:3] if frac.endswith("000") else frac)
    return text + "+00:00"


def _lossy_text(raw):
    return raw.decode("utf-8", "replace")


def _like_escape(text):
    return text.replace("\\", "\\\\").replace("%", "\\%").replace("_", "\\_")


def _uri_path(path):
    from urllib.parse import quote
    return quote(os.fsencode(os.path.abspath(path)), safe="/")


def _chunks(items, size):
    for i in range(0, len(items), size):
        yield items[i:i + size]
