"""The duplicate finder's view of the library: track rows, the metadata key that groups
likely copies, and the clusters made from audio matches with their keeper and the texts
that tell a DJ why."""
from __future__ import annotations

import json
import os
import re
import unicodedata

import fpmatch

LENGTH_TOLERANCE = 4  # seconds between library lengths of one metadata group
LOSSLESS_CODECS = {"flac", "alac", "wavpack", "ape", "tta", "mlp", "truehd", "shorten", "tak"}
EXT_CODECS = {".mp3": "mp3", ".m4a": "aac", ".aac": "aac", ".mp4": "aac", ".flac": "flac",
              ".wav": "pcm_wav", ".aif": "pcm_aiff", ".aiff": "pcm_aiff", ".ogg": "vorbis",
              ".opus": "opus", ".wma": "wmav2", ".alac": "alac"}
# Quality flags of the analyser that mark a damaged or fake copy; any other flag
# (clipping_risk, very_hot) is a risk only and never outranks a defect.
DEFECT_FLAGS = {"suspicious_lossless", "clipping", "low_bitrate", "very_low_bitrate",
                "suspect_truncated", "truncated_3min", "short_clip"}
FULL_LENGTH_SLACK = 3.0  # seconds a copy may be shorter than the longest and still count as full
LABELS = {"mp3": "MP3", "aac": "AAC", "flac": "FLAC", "alac": "ALAC", "vorbis": "Ogg Vorbis",
          "opus": "Opus", "wmav2": "WMA", "pcm_wav": "WAV", "pcm_aiff": "AIFF"}


def _text(v):
    return v if isinstance(v, str) else None


def _int(v):
    return v if isinstance(v, int) and not isinstance(v, bool) else None


class Track:
    __slots__ = ("idx", "id", "path", "present", "title", "artist", "bitrate", "filesize",
                 "length_sec", "codec", "flags", "key", "duration", "bits", "sample_rate")

    def __init__(self, idx, row):
        self.idx = idx
        self.id = row["id"]
        path = _text(row.get("path"))
        self.path = path if path and "://" not in path else None
        self.present = bool(self.path) and os.path.isfile(self.path)
        self.title = _text(row.get("title")) or ""
        self.artist = _text(row.get("artist")) or ""
        self.bitrate = _int(row.get("actual_bitrate_kbps")) or _int(row.get("bitrate_kbps"))
        self.filesize = _int(row.get("filesize_bytes")) or 0
        self.length_sec = _int(row.get("length_sec"))
        codec = _text(row.get("codec"))
        if not codec and self.path:
            codec = EXT_CODECS.get(os.path.splitext(self.path)[1].lower())
        if codec and codec.startswith("pcm_") and self.path:
            ext = os.path.splitext(self.path)[1].lower()
            codec = "pcm_aiff" if ext in (".aif", ".aiff") else "pcm_wav"
        self.codec = codec or ""
        self.flags = _flags(row.get("quality_flags"))
        self.key = metadata_key(self.title, self.artist)
        self.duration = None  # measured seconds (fpcalc), when the file was fingerprinted
        self.bits = 0  # bit depth and sample rate of a lossless file, when probed
        self.sample_rate = 0

    @property
    def defects(self):
        return [f for f in self.flags if f in DEFECT_FLAGS]

    @property
    def risks(self):
        return [f for f in self.flags if f not in DEFECT_FLAGS]

    @property
    def seconds(self):
        return self.duration if self.duration is not None else self.length_sec

    @property
    def lossless(self):
        return self.codec in LOSSLESS_CODECS or self.codec.startswith("pcm_")

    def describe(self):
        label = LABELS.get(self.codec, self.codec.upper() or "unknown format")
        if self.lossless:
            return "%s (lossless)" % label
        return "%d kbps %s" % (self.bitrate, label) if self.bitrate else label


def _flags(text):
    if not isinstance(text, str) or len(text) > 65536:
        return []
    try:
        value = json.loads(text)
    except (ValueError, RecursionError):
        return []
    return [f for f in value if isinstance(f, str)] if isinstance(value, list) else []


def load_tracks(rows):
    """Tracks from the input rows (a row without a text id, or a repeated id, is left out)
    and the number of tracks whose file is missing."""
    tracks, seen = [], set()
    for row in rows:
        if not isinstance(row, dict) or not isinstance(row.get("id"), str):
            continue
        if row["id"] in seen:
            continue
        seen.add(row["id"])
        tracks.append(Track(len(tracks), row))
    return tracks, sum(1 for t in tracks if not t.present)


_VERSION_WORDS = r"(original|album|single|lp|main|remastered|remaster|explicit|clean|dirty)"
_SUFFIX = re.compile(r"[\(\[]\s*(%s(\s+(mix|version|edit))?|(\d{4}\s+)?remaster(ed)?(\s+\d{4})?)"
                     r"\s*[\)\]]" % _VERSION_WORDS)
_FEAT = re.compile(r"[\(\[]?\s*\b(feat|ft|featuring)\b\.?\s[^\)\]]*[\)\]]?"
                   r"|[\(\[]\s*with\s[^\)\]]*[\)\]]")
_SEPARATORS = re.compile(r"\s*(?:,|&|;|/|\+)\s*|\s+(?:and|x|vs\.?|versus)\s+")


def fold(text):
    text = unicodedata.normalize("NFKD", text)
    text = "".join(c for c in text if not unicodedata.combining(c))
    return text.casefold()


def _words(text):
    return " ".join(re.sub(r"[^\w]+", " ", text).split())


def metadata_key(title, artist):
    """(folded title, sorted folded main artists), or None for a track without a title."""
    t = _SUFFIX.sub(" ", _FEAT.sub(" ", fold(title)))
    t = _words(t)
    if not t:
        return None
    a = _FEAT.sub(" ", fold(artist))
    names = sorted({_words(n) for n in _SEPARATORS.split(a)} - {""})
    return t, tuple(names)


def metadata_groups(tracks, progress=None):
    """Groups of track indices with one key and library lengths that chain within the
    tolerance (a track without a length joins the first chain of its key)."""
    by_key = {}
    for i, t in enumerate(tracks):
        if t.key is not None:
            by_key.setdefault(t.key, []).append(i)
        if progress is not None and i % 1000 == 999:
            progress(i + 1)
    groups = []
    for members in by_key.values():
        if len(members) < 2:
            continue
        known = sorted((i for i in members if tracks[i].length_sec is not None),
                       key=lambda i: tracks[i].length_sec)
        unknown = [i for i in members if tracks[i].length_sec is None]
        chains, chain = [], []
        for i in known:
            if chain and tracks[i].length_sec - tracks[chain[-1]].length_sec > LENGTH_TOLERANCE:
                chains.append(chain)
                chain = []
            chain.append(i)
        if chain:
            chains.append(chain)
        if unknown:
            if chains:
                chains[0].extend(unknown)
            else:
                chains.append(unknown)
        groups.extend(sorted(c) for c in chains if len(c) >= 2)
    return groups


class _Sets:
    def __init__(self, n):
        self.parent = list(range(n))

    def find(self, i):
        while self.parent[i] != i:
            self.parent[i] = self.parent[self.parent[i]]
            i = self.parent[i]
        return i

    def union(self, a, b):
        ra, rb = self.find(a), self.find(b)
        if ra != rb:
            self.parent[max(ra, rb)] = min(ra, rb)


def _full_length(t, longest):
    return longest is None or t.seconds is None or t.seconds >= longest - FULL_LENGTH_SLACK


def _quality(t):
    """Lossy copies by bit rate; lossless ones by bit depth and sample rate, never by their
    compressed bit rate (a clipped or noisy file compresses worse)."""
    return (t.bits, t.sample_rate) if t.lossless else (t.bitrate or 0,)


def _rules(t, longest):
    """The keeper rules in order, each a (name, key) with the higher key better."""
    return (("present", t.present),
            ("clean", not t.defects),
            ("defects", -len(t.defects)),
            ("full", _full_length(t, longest)),
            ("lossless", t.lossless),
            ("quality", _quality(t)),
            ("risks", -len(t.risks)),
            ("size", t.filesize))


def _rank(t, longest):
    return tuple(key for _name, key in _rules(t, longest))


def _longest(ts):
    known = [t.seconds for t in ts if t.seconds is not None]
    return max(known) if known else None


def _lossless_label(t):
    if not t.bits and not t.sample_rate:
        return "lossless"
    parts = []
    if t.bits:
        parts.append("%d-bit" % t.bits)
    if t.sample_rate:
        parts.append(("%g kHz" % (t.sample_rate / 1000.0)))
    return " ".join(parts)


def _keeper_reason(keeper, others, longest):
    """"keep: <the copy>, <the rule that decided against the next best copy>"."""
    runner = max(others, key=lambda t: _rank(t, longest))
    decided = None
    for (name, k), (_n, r) in zip(_rules(keeper, longest), _rules(runner, longest)):
        if k != r:
            decided = name
            break
    if decided == "present":
        why = "the other copies' files are missing"
    elif decided == "clean":
        why = "no defect, the %s is flagged %s" % (runner.describe(), ", ".join(runner.defects))
    elif decided == "defects":
        why = "fewer defects (%s)" % (", ".join(keeper.defects))
    elif decided == "full":
        why = "the full length, the %s is %.0f s shorter" % (
            runner.describe(), longest - runner.seconds)
    elif decided == "lossless":
        why = "lossless beats %s" % runner.describe()
    elif decided == "quality" and keeper.lossless:
        why = "the highest bit depth and sample rate (%s)" % _lossless_label(keeper)
    elif decided == "quality":
        why = "the highest bit rate"
    elif decided == "risks":
        why = "fewer quality flags (%s)" % (", ".join(keeper.risks) or "none")
    elif decided == "size":
        why = "the largest file"
    else:
        why = "copies are equal; the first one is kept"
    return "keep: %s, %s" % (keeper.describe(), why)


def choose_keeper(ts):
    """The best copy of a cluster (among equal ones the lowest id) and its reason text."""
    longest = _longest(ts)
    # max keeps the first maximum.
    keeper = max(sorted(ts, key=lambda t: t.id), key=lambda t: _rank(t, longest))
    others = [t for t in ts if t is not keeper]
    return keeper, _keeper_reason(keeper, others, longest)


def lossless_rivals(ts):
    """The present lossless copies of a cluster whose keeper may be decided by bit depth and
    sample rate (there are at least two of them), which the caller probes."""
    rivals = [t for t in ts if t.present and t.lossless]
    return rivals if len(rivals) > 1 else []


def build_clusters(tracks, fps, groups, edges, meta_confidence, mode, probe=None):
    """Clusters (without cluster_id) from the verified audio pairs and the metadata groups.
    `probe`, when given, is called once with the lossless copies whose bit depth and sample
    rate may choose the keeper and fills in their `bits` and `sample_rate`."""
    sets = _Sets(len(tracks))
    for (i, j) in edges:
        sets.union(i, j)
    by_meta = set()
    for g in groups:
        audio = [i for i in g if tracks[i].path in fps]
        roots = {sets.find(i) for i in audio}
        blind = [i for i in g if tracks[i].path not in fps and tracks[i].key[1]]
        if len(roots) > 1 or not blind or (not audio and len(blind) < 2):
            continue
        anchor = audio[0] if audio else blind[0]
        for i in blind:
            if i != anchor:
                sets.union(anchor, i)
                by_meta.add(i)
        if not audio:
            by_meta.add(anchor)
    comps = {}
    for i in range(len(tracks)):
        comps.setdefault(sets.find(i), []).append(i)
    best_edge = {}
    for (i, j), (e, _d) in edges.items():
        for k in (i, j):
            best_edge[k] = min(best_edge.get(k, 1.0), e)
    multi = [members for members in comps.values() if len(members) >= 2]
    if probe is not None:
        wanted = [t for members in multi for t in lossless_rivals([tracks[i] for i in members])]
        if wanted:
            probe(wanted)
    clusters = []
    for members in multi:
        ts = [tracks[i] for i in members]
        keeper, keeper_reason = choose_keeper(ts)
        kfp = fps.get(keeper.path)
        out_members, sims = [], []
        for t in sorted(ts, key=lambda t: (t is not keeper, t.id)):
            if t is keeper:
                out_members.append({"track_id": t.id, "similarity": 1.0, "is_keeper": True,
                                    "reason": keeper_reason})
                continue
            tfp = fps.get(t.path)
            if t.path and t.path == keeper.path:
                sim, reason = 1.0, "the same file as the keeper, listed twice"
            elif kfp is not None and tfp is not None:
                e, d = fpmatch.align(kfp[1], tfp[1]) or (1.0, 0)
                if e > fpmatch.MAX_BER:  # linked through another copy only
                    e, d = best_edge.get(t.idx, 1.0), 0
                sim = round(max(0.0, 1.0 - e), 3)
                reason = "same audio (%d%% match), %s vs %s" % (
                    int(sim * 100), t.describe(), keeper.describe())
                shift = d / fpmatch.ITEMS_PER_SEC
                if abs(shift) >= 1.0:
                    reason += ", %.1f s %s" % (abs(shift), "earlier" if shift < 0 else "later")
            else:
                sim = meta_confidence
                why = "file missing" if not t.present else "audio could not be read"
                if t.path in fps and kfp is None:
                    why = "the keeper's audio could not be compared"
                reason = "same title, artist and length as the keeper; %s, audio not compared" % why
            sims.append(sim)
            out_members.append({"track_id": t.id, "similarity": sim, "is_keeper": False,
                                "reason": reason})
        has_audio = any(i in best_edge for i in members)
        has_meta = any(i in by_meta for i in members)
        if has_audio and has_meta:
            method = "audio fingerprint, and title + artist for copies whose audio was not compared"
        elif has_audio and mode == "fast":
            method = "title + artist, confirmed by audio fingerprint"
        elif has_audio:
            method = "audio fingerprint"
        else:
            method = "title + artist + length (audio not compared)"
        clusters.append({"confidence": round(min(sims), 3), "method": method,
                         "keep_track_id": keeper.id, "members": out_members})
    clusters.sort(key=lambda c: c["members"][0]["track_id"])
    return clusters
