#!/usr/bin/env python3
"""Duplicate finder for tracklume.

Reads {"mode": "fast"|"deep", "tracks": [rows]} on standard input (a row: id, path, title,
artist, bitrate_kbps, actual_bitrate_kbps, filesize_bytes, length_sec, codec, quality_flags)
and prints progress lines {"progress": true, "stage", "done", "total"} at least once a second
while it works, then one final line {"clusters": [...], "stats": {...}}.

fast: tracks are grouped by normalised title and artist (case, accents, punctuation,
      "feat."/"ft." credits and "(Original Mix)"-like suffixes folded) with library lengths
      within LENGTH_TOLERANCE seconds; the candidates are fingerprinted and only the pairs of
      one group whose audio matches are clustered.
deep: every track with a local file is fingerprinted and all of them are matched.
In both modes a group member whose audio cannot be compared (file missing or unreadable)
joins its group's single audio cluster, or forms one with the group, on metadata alone and
with a lower confidence. Any other mode is scanned as "fast" (said on standard error).

Fingerprints come from `fpcalc -raw -length 0` (the whole track), run in parallel
(TRACKLUME_WORKERS, default the usable CPUs), each run time-limited (120 s, TRACKLUME_TOOL_TIMEOUT,
and 20 s more for every 100 s of the library length); fpcalc's exit status 3
after a complete FINGERPRINT line is a success. Matching is fpmatch's inverted index. Copies
must also have lengths within max(8 s, 8 %) of each other: an extended mix that contains the
radio edit is another recording.

The keeper is the copy a DJ would keep, by these rules in order: a present file; no defect
flag (suspicious_lossless, clipping, low_bitrate, very_low_bitrate, suspect_truncated,
truncated_3min, short_clip), then fewer of them; the full length (not more than 3 s shorter
than the longest copy, by the fingerprinted duration or else the library length); lossless
over lossy; among lossy copies the higher bit rate, among lossless ones the higher bit depth
and sample rate (the track rows do not carry them: ffprobe reads them from the competing
lossless files); fewer risk flags (clipping_risk, very_hot and any other flag); the larger
file; the lower id. The keeper's reason names the rule that decided.

The finder stops at once, killing the tools it runs, when its standard output breaks or its
parent process dies (toolrun.watch_parent, toolrun.emit).
"""
from __future__ import annotations

import hashlib
import json
import sys
import threading
import time
from array import array
from concurrent.futures import ThreadPoolExecutor, as_completed

import dupmeta
import fpmatch
import toolrun

MAX_INPUT_BYTES = 512 * 1024 * 1024
META_CONFIDENCE = 0.6


class Progress:
    """The current stage and counts, printed on change of stage and by a ticker twice a second."""

    def __init__(self):
        self.lock = threading.Lock()
        self.state = ("metadata", 0, 0)
        self.stop = threading.Event()
        self.ticker = threading.Thread(target=self._tick, daemon=True)

    def set(self, stage, done, total, now=False):
        with self.lock:
            changed = stage != self.state[0]
            self.state = (stage, done, total)
        if changed or now:
            self.emit()

    def emit(self):
        with self.lock:
            stage, done, total = self.state
        toolrun.emit({"progress": True, "stage": stage, "done": done, "total": total})

    def _tick(self):
        while not self.stop.wait(0.5):
            self.emit()

    def start(self):
        self.emit()
        self.ticker.start()

    def finish(self):
        self.stop.set()
        self.ticker.join()


def fingerprint(fpcalc, path, length_sec):
    """(duration seconds, [values]) from fpcalc, or raises ValueError / ToolHung."""
    rc, out, _err = toolrun.run([fpcalc, "-raw", "-length", "0", path],
                                toolrun.decode_timeout(length_sec), "fpcalc")
    duration, values = None, None
    for line in out.decode("utf-8", "replace").splitlines():
        if line.startswith("DURATION="):
            duration = float(line[9:] or 0)
        elif line.startswith("FINGERPRINT="):
            text = line[12:].strip()
            values = array("I", (int(x) & 0xFFFFFFFF for x in text.split(","))) if text else None
    if not values:
        raise ValueError("fpcalc exited %d without a fingerprint" % rc)
    return duration, values


def run_pool(fn, items, on_done):
    """fn over the items on the worker threads; the results in item order, a failed item's
    ValueError, OSError or ToolHung in its place. When the caller is interrupted (standard
    output broke while progress was written) the queued items are dropped and the running
    tools killed, without waiting for them."""
    results = [None] * len(items)
    pool = ThreadPoolExecutor(max_workers=toolrun.worker_count())
    try:
        futures = {pool.submit(fn, item): k for k, item in enumerate(items)}
        for done, fut in enumerate(as_completed(futures), 1):
            try:
                results[futures[fut]] = fut.result()
            except (ValueError, OSError, toolrun.ToolHung) as e:
                results[futures[fut]] = e
            on_done(done)
    except BaseException:
        pool.shutdown(wait=False, cancel_futures=True)
        toolrun.kill_all()
        raise
    pool.shutdown()
    return results


def fingerprint_all(tracks, fpcalc, progress):
    """Fingerprints the tracks (one run per distinct path) in parallel; returns path -> fp."""
    paths = sorted({t.path for t in tracks})
    lengths = {t.path: t.length_sec for t in tracks}
    failed, results = 0, {}
    progress.set("fingerprint", 0, len(paths))
    found = run_pool(lambda p: fingerprint(fpcalc, p, lengths[p]), paths,
                     lambda n: progress.set("fingerprint", n, len(paths)))
    for path, result in zip(paths, found):
        if isinstance(result, Exception):
            failed += 1
            if failed <= 20:  # the first few say why; the count goes into the stats
                sys.stderr.write("duplicate_finder: %s: %s\n" % (path, result))
        else:
            results[path] = result
    return results


def lossless_format(ffprobe, path):
    """(bit depth, sample rate) of the first audio stream, 0 for what ffprobe does not say."""
    rc, out, _err = toolrun.run([ffprobe, "-v", "error", "-select_streams", "a:0", "-show_entries",
                                 "stream=bits_per_raw_sample,bits_per_sample,sample_rate",
                                 "-of", "json", path], toolrun.tool_timeout(), "ffprobe")
    if rc != 0:
        raise ValueError("ffprobe exited %d" % rc)
    streams = json.loads(out.decode("utf-8", "replace") or "{}").get("streams") or [{}]

    def number(key):
        try:
            value = int(streams[0].get(key) or 0)
        except (TypeError, ValueError):
            return 0
        return value if 0 < value <= 10 ** 7 else 0

    return max(number("bits_per_raw_sample"), number("bits_per_sample")), number("sample_rate")


def probe_lossless(tracks, progress):
    """Fills in bit depth and sample rate of lossless copies that compete to be kept; without
    ffprobe, or when it fails, they stay unknown (0) and count as equal."""
    ffprobe = toolrun.find_tool("FFPROBE", "ffprobe")
    if ffprobe is None:
        sys.stderr.write("duplicate_finder: ffprobe not found; lossless copies are not told "
                         "apart by bit depth and sample rate\n")
        return
    paths = sorted({t.path for t in tracks})
    progress.set("format", 0, len(paths))
    formats = {}
    for path, result in zip(paths, run_pool(lambda p: lossless_format(ffprobe, p), paths,
                                            lambda n: progress.set("format", n, len(paths)))):
        if isinstance(result, Exception):
            sys.stderr.write("duplicate_finder: %s: %s\n" % (path, result))
        else:
            formats[path] = result
    for t in tracks:
        t.bits, t.sample_rate = formats.get(t.path, (0, 0))


def same_length(a, b):
    if a is None or b is None:
        return True
    return abs(a - b) <= max(8.0, 0.08 * max(a, b))


def audio_edges(tracks, fps, groups, mode, progress):
    """Verified pairs of track indices -> (bit error rate, offset in fingerprint items)."""
    order = [i for i, t in enumerate(tracks) if t.path in fps]
    prints = [fps[tracks[i].path][1] for i in order]
    found = fpmatch.match(prints, lambda _step, done, total: progress.set("matching", done, total))
    edges = {}
    group_of = {}
    for g, members in enumerate(groups):
        for i in members:
            group_of[i] = g
    for (a, b), (e, d) in found.items():
        i, j = order[a], order[b]
        if mode == "fast" and group_of.get(i, -1) != group_of.get(j, -2):
            continue
        if not same_length(fps[tracks[i].path][0], fps[tracks[j].path][0]):
            continue
        edges[(i, j)] = (e, d)
    return edges


def cluster_id(ids):
    digest = hashlib.sha1("\n".join(sorted(ids)).encode("utf-8")).hexdigest()
    return "dup-" + digest[:16]


def scan(mode, rows, progress):
    tracks, skipped = dupmeta.load_tracks(rows)
    progress.set("metadata", 0, len(tracks))
    groups = dupmeta.metadata_groups(tracks, lambda n: progress.set("metadata", n, len(tracks)))
    progress.set("metadata", len(tracks), len(tracks), now=True)
    candidates = sorted({i for g in groups for i in g})
    if mode == "deep":
        wanted = [t for t in tracks if t.present]
    else:
        wanted = [tracks[i] for i in candidates if tracks[i].present]
    fps = {}
    if wanted:
        fpcalc = toolrun.find_tool("FPCALC", "fpcalc")
        if fpcalc is None:
            raise toolrun.ToolMissing("fpcalc", "FPCALC")
        fps = fingerprint_all(wanted, fpcalc, progress)
    edges = audio_edges(tracks, fps, groups, mode, progress) if fps else {}
    for t in tracks:
        if t.path in fps:
            t.duration = fps[t.path][0]
    clusters = dupmeta.build_clusters(tracks, fps, groups, edges, META_CONFIDENCE, mode,
                                      probe=lambda ts: probe_lossless(ts, progress))
    for c in clusters:
        c["cluster_id"] = cluster_id([m["track_id"] for m in c["members"]])
    stats = {"mode": mode, "total_tracks": len(tracks),
             "metadata_candidates": len(candidates), "clusters": len(clusters),
             "fingerprinted": sum(1 for t in tracks if t.path in fps),
             "skipped_missing": skipped,
             "fingerprint_errors": len({t.path for t in wanted}) - len(fps)}
    return {"clusters": clusters, "stats": stats}


def read_input():
    doc = toolrun.read_input(MAX_INPUT_BYTES)
    if not isinstance(doc, dict) or not isinstance(doc.get("tracks"), list):
        raise ValueError('input has no "tracks" list')
    mode = doc.get("mode")
    if mode not in ("fast", "deep"):
        sys.stderr.write("duplicate_finder: unknown mode %s, scanning as fast\n" % json.dumps(mode))
        mode = "fast"
    return mode, doc["tracks"]


def main():
    toolrun.install_stop_handlers()
    toolrun.watch_parent()
    try:
        mode, rows = read_input()
    except (ValueError, RecursionError) as e:
        sys.stderr.write("duplicate_finder: bad input: %s\n" % e)
        return 1
    progress = Progress()
    progress.set("metadata", 0, len(rows))
    started = time.monotonic()
    try:
        progress.start()
        try:
            final = scan(mode, rows, progress)
        finally:
            progress.finish()
        final["stats"]["elapsed_sec"] = round(time.monotonic() - started, 3)
        toolrun.emit(final)
    except toolrun.ToolMissing as e:
        sys.stderr.write("duplicate_finder: %s\n" % e)
        return 1
    except BrokenPipeError:
        toolrun.stop_now(1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
