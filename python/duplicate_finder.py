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
radio edit is another recording. The keeper is the best copy: a present file, lossless over
lossy, then the higher bit rate, fewer quality flags, the larger file, the lower id.
"""
from __future__ import annotations

import hashlib
import json
import os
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


def fingerprint_all(tracks, fpcalc, progress):
    """Fingerprints the tracks (one run per distinct path) in parallel; returns path -> fp."""
    paths = sorted({t.path for t in tracks})
    lengths = {t.path: t.length_sec for t in tracks}
    done, failed, results = 0, 0, {}
    progress.set("fingerprint", 0, len(paths))
    with ThreadPoolExecutor(max_workers=toolrun.worker_count()) as pool:
        futures = {pool.submit(fingerprint, fpcalc, p, lengths[p]): p for p in paths}
        for fut in as_completed(futures):
            try:
                results[futures[fut]] = fut.result()
            except (ValueError, OSError, toolrun.ToolHung) as e:
                failed += 1
                if failed <= 20:  # the first few say why; the count goes into the stats
                    sys.stderr.write("duplicate_finder: %s: %s\n" % (futures[fut], e))
            done += 1
            progress.set("fingerprint", done, len(paths))
    return results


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
    clusters = dupmeta.build_clusters(tracks, fps, groups, edges, META_CONFIDENCE, mode)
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
        toolrun.kill_all()
        os._exit(1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
