#!/usr/bin/env python3
"""Benchmark of python/rekordbox_reader.py on a large generated library (not a test).

Builds, in a temporary HOME, a plain master.db with the djmd tables (default 50,000
tracks, 1,100 playlists and folders, 6 playlist entries a track, cues and My Tags) and a
Rekordbox XML export of the same size, then runs the reader as the core does (a child
process, the project root as working folder) and reports the wall time of each run,
interpreter start-up included, and its peak resident memory (the largest of the reader and
its worker processes), with the machine's load average (other work on the machine slows the
reader's worker processes). The targets: under 3 s for 50,000 tracks from either source; the
XML reader's peak under 200 MB for 100,000 tracks.

    python/.venv/bin/python bench/reader_bench.py [--tracks N] [--entries N] [--runs N]
        [--workers N] [--no-xml] [--no-db] [--keep]
"""
from __future__ import annotations

import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python", "tests"))
import rbfixtures as fx  # noqa: E402  (the tests' djmd schema and library generator)


def build_xml(path, n_tracks, entries, rng):
    """A Rekordbox XML export like rekordbox's: TEMPO and POSITION_MARKs, 1,000 playlists."""
    with open(path, "w", encoding="utf-8") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<DJ_PLAYLISTS Version="1.0.0">\n'
                '<PRODUCT Name="rekordbox" Version="6.8.5" Company="AlphaTheta"/>\n'
                '<COLLECTION Entries="%d">\n' % n_tracks)
        for i in range(n_tracks):
            f.write('<TRACK TrackID="%d" Name="Track %d" Artist="Artist %d" Album="Album %d" '
                    'Genre="Genre" Kind="MP3 File" Size="%d" TotalTime="%d" Year="2020" '
                    'AverageBpm="%.2f" DateAdded="2023-01-01" BitRate="320" SampleRate="44100" '
                    'Comments="" PlayCount="%d" Rating="%d" Location="file://localhost/Users/dj/'
                    'Music/Artist%%20%d/%05d%%20Track%%20%d%%20%%C3%%A9.mp3" Remixer="" '
                    'Tonality="8A" Label="" Mix=""><TEMPO Inizio="0.1" Bpm="128.00" Metro="4/4" '
                    'Battito="1"/><POSITION_MARK Name="" Type="0" Start="0.1" Num="-1"/>'
                    '<POSITION_MARK Name="" Type="0" Start="30.0" Num="0"/></TRACK>\n'
                    % (i, i, i % 8000, i // 12, rng.randrange(3 * 10 ** 6, 10 ** 8),
                       rng.randrange(120, 600), rng.uniform(90, 175), rng.randrange(50),
                       51 * rng.randrange(6), i % 8000, i, i))
        f.write('</COLLECTION>\n<PLAYLISTS>\n<NODE Type="0" Name="ROOT" Count="1000">\n')
        for p in range(1000):
            n = n_tracks * entries // 1000
            f.write('<NODE Name="Playlist %d" Type="1" KeyType="0" Entries="%d">' % (p, n))
            f.write("".join('<TRACK Key="%d"/>' % rng.randrange(n_tracks) for _ in range(n)))
            f.write("</NODE>\n")
        f.write("</NODE>\n</PLAYLISTS>\n</DJ_PLAYLISTS>\n")


def load():
    try:
        return "load %.1f" % os.getloadavg()[0]
    except OSError:
        return "load unknown"


# Runs the reader from a fresh, small interpreter and writes "<seconds> <peak KiB>" to the file
# named by argv[2]. A child of this (large) benchmark process would count the benchmark's own
# pages, mapped at the moment of the fork, in its peak.
_LAUNCH = """import os, sys, time
t0 = time.perf_counter()
pid = os.posix_spawn(sys.executable, [sys.executable, sys.argv[1]], os.environ)
_, status, usage = os.wait4(pid, 0)
with open(sys.argv[2], "w") as f:
    f.write("%f %d" % (time.perf_counter() - t0, usage.ru_maxrss))
sys.exit(os.waitstatus_to_exitcode(status))
"""


def time_reader(home, runs, env=None):
    """(wall times, peak resident memory in MB, last output) of `runs` runs of the reader."""
    full_env = {k: v for k, v in os.environ.items() if not k.startswith("TRACKLUME_")}
    full_env["HOME"] = home
    full_env.update(env or {})
    times, peaks, out = [], [], b""
    measured = os.path.join(home, "reader-run.txt")
    for _ in range(runs):
        r = subprocess.run([sys.executable, "-S", "-c", _LAUNCH, fx.READER, measured],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, cwd=ROOT, env=full_env, check=False)
        if r.returncode != 0:
            sys.exit("reader failed: " + r.stderr.decode("utf-8", "replace"))
        with open(measured) as f:
            seconds, kib = f.read().split()
        # ru_maxrss: the reader's peak, or a waited-for worker's if larger
        times.append(float(seconds))
        peaks.append(int(kib) / 1024.0)
        out = r.stdout
    return times, peaks, out


def report(label, times, peaks, out, target, mem_target=None):
    doc = json.loads(out)
    best, median = min(times), statistics.median(times)
    print("%-10s tracks=%d playlists=%d entries=%d output=%.1f MB processes=%d %s" % (
        label, len(doc["tracks"]), len(doc["playlists"]),
        sum(len(p["track_ids"]) for p in doc["playlists"]), len(out) / 1e6,
        doc["stats"]["processes"], load()))
    print("%-10s wall: best %.3f s, median %.3f s over %d runs (reader's own stats: %.3f s)%s"
          % (label, best, median, len(times), doc["stats"]["seconds"],
             "" if target is None else "  [target < %.1f s: %s]"
             % (target, "ok" if median < target else "MISSED")))
    print("%-10s peak memory: %.0f MB (largest over %d runs)%s" % (
        label, max(peaks), len(peaks), "" if mem_target is None else "  [target < %d MB: %s]"
        % (mem_target, "ok" if max(peaks) < mem_target else "MISSED")))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--tracks", type=int, default=50000)
    ap.add_argument("--entries", type=int, default=6, help="playlist entries per track")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--workers", type=int, help="TRACKLUME_READER_WORKERS for the reader")
    ap.add_argument("--no-xml", action="store_true", help="skip the XML-export source")
    ap.add_argument("--no-db", action="store_true", help="skip the master.db source")
    ap.add_argument("--keep", action="store_true", help="keep the generated files")
    args = ap.parse_args()
    rng = random.Random(7)
    tmp = tempfile.mkdtemp(prefix="tracklume-reader-bench-")
    try:
        home = os.path.join(tmp, "home")
        os.makedirs(home)
        print("python %s" % sys.version.split()[0])
        if not args.no_db:
            db = os.path.join(fx.rekordbox_dir(home), "master.db")
            t0 = time.perf_counter()
            fx.write_large_master_db(db, args.tracks, rng, entries_per_track=args.entries)
            print("generated master.db (%.0f MB) in %.1f s" % (
                os.path.getsize(db) / 1e6, time.perf_counter() - t0))
            env = {"TRACKLUME_READER_WORKERS": str(args.workers)} if args.workers else {}
            times, peaks, out = time_reader(home, args.runs, env)
            report("master.db", times, peaks, out, 3.0 if args.tracks == 50000 else None)
        if not args.no_xml:
            xml_path = os.path.join(tmp, "export.xml")
            build_xml(xml_path, args.tracks, args.entries, rng)
            print("generated XML export (%.0f MB)" % (os.path.getsize(xml_path) / 1e6))
            times, peaks, out = time_reader(home, args.runs, {"TRACKLUME_REKORDBOX_XML": xml_path})
            report("xml", times, peaks, out, 3.0 if args.tracks <= 50000 else None,
                   200 if args.tracks == 100000 else None)
    finally:
        if args.keep:
            print("kept", tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
