#!/usr/bin/env python3
"""Benchmarks of the library-health scripts (not a test): python/audio_analyzer.py and
python/duplicate_finder.py on real recordings.

Material: Debian's hyperrogue-music, wesnoth-1.16-music and fb-music-high packages (real
music, installed by hand for benchmarks only: `apt-get install hyperrogue-music
wesnoth-1.16-music fb-music-high`; any of them will do). From them the
benchmark builds, in a cache folder, --tracks full-length tracks of 4 to 6 minutes (the
recordings in a seeded order, one after another, as 320 kbit/s MP3, FLAC and 256 kbit/s
AAC), and an accuracy set: every recording as FLAC plus planted copies (128 kbit/s MP3 with
other tags, 192 kbit/s AAC, 1.5 s trimmed, 2 s of silence in front, a 128 -> 320 transcode)
and two other recordings under its title that must stay apart (an extended mix: the
recording with the next one after it; a radio edit: its first 60 %).

The flags figures use Debian's wesnoth-1.16-music and hyperrogue-music (`apt-get install
wesnoth-1.16-music hyperrogue-music`): --recordings recordings of 3:20 to 7 minutes (those
whose own spectrum stops below 19 kHz left out), each faded out over its last 4 s,
peak-normalised to -0.1 dBFS and encoded as releases are (WAV, FLAC, LAME CBR 320 and V0,
FFmpeg's AAC at 256k; also with 5 s of digital silence at the end and as a complete 2:59
piece), and with planted defects (+6 and +15 dB overdrive in FLAC and MP3, 128 kbit/s MP3,
128 kbit/s made FLAC and 320 kbit/s MP3, a 3-minute cut, a minute cut from the middle, an
MP3 cut in half). --analyzer runs another copy of the script on the same files.

Figures, all at the same parallelism (--workers, default the usable CPUs):
  flags        per kind of file: clean files with any flag (and with one other than
               low_loudness), planted defects missed, and the flags seen
  analysis     the analyser's wall time on the full-length tracks against the floor, ffmpeg's
               ebur128 with true peak alone over the same files in as many processes; and
               the analyser with one worker on a few tracks (the per-track serial time)
  fingerprint  fpcalc over the full-length tracks: tracks/s
  matching     fpmatch on 1,700 to 20,000 synthetic fingerprints of 5-minute tracks with
               5 % planted copies (bit errors and offsets), in two models of the values
               (uniform; shared across recordings as measured on real music, see
               SHARED_POOL_BITS), each size in a process of its own: CPU seconds, peak
               memory of the process, copies found, false pairs
  accuracy     the finder (deep and fast) on the accuracy set: planted copies found/missed,
               false clusters
  deep scan    1,700 tracks on 8 cores, extrapolated from the measured stages

    python/.venv/bin/python bench/health_bench.py [--tracks 32] [--workers N] [--only NAMES]

Figures of one run with --workers 8 on a shared 15-CPU machine (load average 6-12 from other
work, so the CPU times are the steadier measure):
  flags        8 recordings, 136 files (--workers 4): clean files with a flag 0 of 56 but for
               low_loudness on the quieter orchestral ones (-16 to -20 LUFS; the previous
               analyser: 55 of 56, clipping_risk on 49, low_bitrate on 12 and truncated_3min
               on all 8 complete 2:59 pieces); planted defects missed 5 of 80 (previous: 3):
               a 3-minute cut at a quiet moment has no sign of a cut (2), the band above
               12 kHz too quiet to judge a transcode (2), a cut below -30 LUFS (1)
  analysis     32 tracks, 160 min of audio: ebur128 floor 8.87 s wall / 65.8 s CPU; analyser
               10.03 s wall / 75.2 s CPU (1.13x the floor's wall, 1.14x its CPU), 0.31 s a
               track; with one worker 2.18 s a track
               With the clipping test on a tenth of the decode: 16 tracks, 79 min of audio,
               --workers 4 at a load average near 30: floor 52.3 s CPU, analyser 62.8 s CPU
               (1.20x; the analyser before the clipping test: 61 s on the same files)
  fingerprint  12.9 tracks/s (2,403 values a track)
  matching     (the earlier matcher, uniform values) 1,700: 1.0 s CPU, 85/85 planted copies,
               0 false pairs; 20,000: 14.8 s CPU, 1000/1000, 0 false pairs
  accuracy     15 recordings, 120 files: deep and fast each found 75/75 planted copies,
               missed 0, 0 false clusters (before copies had to overlap over 80 % of the
               longer track, deep mode joined two extended mixes sharing a recording)
  deep scan    1,700 tracks on 8 cores: 132 s fingerprinting + 1.0 s matching = 133 s

Matching, run alone with one CPU each (--only matching) on the same machine, load average
11-19, after votes were gathered one track at a time (before: one vote table for the whole
library). CPU seconds and the process's peak (the fingerprints alone: 34, 66, 115, 215 MB):
               1,700         5,000         10,000        20,000
  uniform      1.6 s  45 MB  5.1 s  96 MB  12.0 s 171 MB 24.9 s 322 MB  (before 46.4 s 325 MB)
  shared       1.8 s  47 MB  6.7 s  99 MB  16.1 s 183 MB 49.6 s 416 MB  (before 72.9 s 1828 MB)
  Growth 1,700 -> 20,000: 15x (uniform) and 28x (shared) the time for 11.8x the tracks: the
  values shared by chance grow with the square of the library (about 4 million at 20,000 tracks in
  the shared model); each costs a packed vote and its share of one sort. Every planted copy
  found, no false pair, in every run.
  accuracy     49 recordings (hyperrogue-music and wesnoth-1.16-music), 392 files: deep and
               fast each 245/245 planted copies, 0 missed, 0 false clusters, as before
  deep scan    1,700 tracks on 8 cores, from 4 workers: 164 s fingerprinting + 1.7 s matching
               = 166 s
"""
from __future__ import annotations

import argparse
import functools
import glob
import json
import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from array import array
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python"))
import fpmatch  # noqa: E402
import toolrun  # noqa: E402

ANALYZER = os.path.join(ROOT, "python", "audio_analyzer.py")
FINDER = os.path.join(ROOT, "python", "duplicate_finder.py")
SOURCES = ["/usr/share/hyperrogue/music/*.ogg", "/usr/share/games/frozen-bubble/snd/*.xm",
           "/usr/share/games/wesnoth/1.16/data/core/music/*.ogg"]
CACHE = os.path.join(tempfile.gettempdir(), "tracklume-health-bench")


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", *args], check=True)


def duration(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                          "csv=p=0", path], capture_output=True, text=True).stdout.strip()
    try:
        return float(out)
    except ValueError:
        return None


@functools.lru_cache(maxsize=None)
def recordings():
    """The source recordings longer than 30 s, (path, seconds), probed once per run."""
    found = []
    for pattern in SOURCES:
        for p in sorted(glob.glob(pattern)):
            d = duration(p)
            if d and d > 30:
                found.append((p, d))
    return found


def pool_map(fn, items, workers):
    with ThreadPoolExecutor(workers) as pool:
        return list(pool.map(fn, items))


def full_length_tracks(n, workers):
    """n tracks of 4-6 minutes made of the recordings in a seeded order."""
    recs = recordings()
    folder = os.path.join(CACHE, "full")
    os.makedirs(folder, exist_ok=True)
    kinds = [(".mp3", ["-c:a", "libmp3lame", "-b:a", "320k"]), (".flac", ["-c:a", "flac"]),
             (".mp3", ["-c:a", "libmp3lame", "-b:a", "320k"]), (".m4a", ["-c:a", "aac", "-b:a", "256k"])]
    jobs = []
    for i in range(n):
        rng = random.Random(i)
        target = rng.uniform(240, 360)
        order = recs[:]
        rng.shuffle(order)
        ext, codec = kinds[i % len(kinds)]
        path = os.path.join(folder, "track%03d%s" % (i, ext))
        jobs.append((path, order, target, codec))

    def make(job):
        path, order, target, codec = job
        if os.path.exists(path):
            return path
        picked, total = [], 0.0
        while total < target:
            p, d = order[len(picked) % len(order)]
            picked.append(p)
            total += d
        args = []
        for p in picked:
            args += ["-i", p]
        graph = "".join("[%d:a]aresample=44100,aformat=channel_layouts=stereo[s%d];" % (k, k)
                        for k in range(len(picked)))
        graph += "".join("[s%d]" % k for k in range(len(picked)))
        graph += "concat=n=%d:v=0:a=1,atrim=duration=%.2f,afade=t=out:st=%.2f:d=4[out]" % (
            len(picked), target, target - 4)
        tmp = path + ".part" + os.path.splitext(path)[1]
        ffmpeg(*args, "-filter_complex", graph, "-map", "[out]", *codec, tmp)
        os.rename(tmp, path)
        return path

    return pool_map(make, jobs, workers)


def timed(fn):
    t = time.monotonic()
    result = fn()
    return time.monotonic() - t, result


def run_script(script, doc, env=None):
    full = dict(os.environ, **(env or {}))
    r = subprocess.run([sys.executable, script], input=json.dumps(doc).encode(),
                       capture_output=True, env=full, cwd=ROOT)
    if r.returncode != 0:
        sys.exit("%s failed: %s" % (script, r.stderr.decode()[-2000:]))
    return [json.loads(line) for line in r.stdout.decode().splitlines()]


def cpu_children():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def bench_analysis(tracks, workers, rounds=3):
    """Floor and analyser run alternately `rounds` times; the best wall time of each stands
    (other work on a shared machine only ever slows a run), and the CPU time of all the
    processes involved, which other work hardly changes."""
    def floor_one(p):
        subprocess.run(["ffmpeg", "-nostats", "-nostdin", "-hide_banner", "-i", p, "-af",
                        "ebur128=peak=true", "-f", "null", "-"], capture_output=True, check=True)

    doc = {"tracks": [{"id": str(i), "path": p} for i, p in enumerate(tracks)]}
    env = {"TRACKLUME_WORKERS": str(workers)}
    floors, walls, floor_cpu, cpu = [], [], [], []
    for _ in range(rounds):
        c = cpu_children()
        floors.append(timed(lambda: pool_map(floor_one, tracks, workers))[0])
        floor_cpu.append(cpu_children() - c)
        c = cpu_children()
        wall, lines = timed(lambda: run_script(ANALYZER, doc, env))
        walls.append(wall)
        cpu.append(cpu_children() - c)
    floor, wall = min(floors), min(walls)
    ok = sum(1 for line in lines if line.get("ok"))
    few = {"tracks": doc["tracks"][:min(6, len(tracks))]}
    serial = min(timed(lambda: run_script(ANALYZER, few, {"TRACKLUME_WORKERS": "1"}))[0]
                 for _ in range(2))
    audio_min = sum(duration(p) for p in tracks) / 60
    print("analysis: %d tracks (%.0f min of audio), %d workers, best of %d rounds"
          % (len(tracks), audio_min, workers, rounds))
    print("  ebur128 floor      %7.2f s wall  %7.1f s CPU" % (floor, min(floor_cpu)))
    print("  audio_analyzer.py  %7.2f s wall  %7.1f s CPU  (%.2fx the floor's wall, %.2fx its "
          "CPU), %d/%d ok, %.3f s a track" % (wall, min(cpu), wall / floor,
                                               min(cpu) / min(floor_cpu), ok, len(tracks),
                                               wall / len(tracks)))
    print("  serial (1 worker)  %7.2f s a track over %d tracks (%.1fx slower a track than the pool)"
          % (serial / len(few["tracks"]), len(few["tracks"]),
             serial / len(few["tracks"]) / (wall / len(tracks))))
    return lines


# Real releases and planted defects for the analyser's flags: each recording is peak-normalised
# to -0.1 dBFS (as most masters are) and encoded as releases are; every "clean" file must get
# no flag at all, every planted defect the flag it was made for.
FLAG_SOURCES = ["/usr/share/games/wesnoth/1.16/data/core/music/*.ogg",
                "/usr/share/hyperrogue/music/*.ogg"]
LAME320 = ["-c:a", "libmp3lame", "-b:a", "320k"]
FLAG_KINDS = [
    # name, made from ("master" or another kind), filter, codec, flags it must have (None: none)
    ("wav", "master", None, ["-c:a", "pcm_s16le"], None),
    ("flac", "master", None, ["-c:a", "flac"], None),
    ("mp3-320", "master", None, LAME320, None),
    ("mp3-v0", "master", None, ["-c:a", "libmp3lame", "-q:a", "0"], None),
    ("aac-256", "master", None, ["-c:a", "aac", "-b:a", "256k"], None),
    ("silent-end.flac", "master", "apad=pad_dur=5", ["-c:a", "flac"], None),
    ("complete-2m59.flac", "master", "atrim=duration=179,afade=t=out:st=173:d=6",
     ["-c:a", "flac"], None),
    ("over6.flac", "master", "volume=6dB", ["-c:a", "flac"], {"clipping"}),
    ("over15.flac", "master", "volume=15dB", ["-c:a", "flac"], {"clipping"}),
    ("over6.mp3", "master", "volume=6dB", LAME320, {"clipping"}),
    ("over15.mp3", "master", "volume=15dB", LAME320, {"clipping"}),
    ("mp3-128", "master", None, ["-c:a", "libmp3lame", "-b:a", "128k"],
     {"low_bitrate", "very_low_bitrate"}),
    ("from128.flac", "mp3-128", None, ["-c:a", "flac"], {"suspicious_lossless"}),
    ("from128-320.mp3", "mp3-128", None, LAME320, {"low_bitrate"}),
    ("preview-3m.mp3", "master", "atrim=duration=180", LAME320, {"truncated_3min"}),
    ("stops.flac", "master", "atrim=start=20,atrim=duration=60,asetpts=N/SR/TB",
     ["-c:a", "flac"], {"suspect_truncated"}),
    ("cut-half.mp3", "mp3-320", "bytes", None, {"suspect_truncated"}),
]
FLAG_EXT = {"pcm_s16le": ".wav", "flac": ".flac", "libmp3lame": ".mp3", "aac": ".m4a"}


def peak_db(path):
    err = subprocess.run(["ffmpeg", "-nostats", "-nostdin", "-hide_banner", "-i", path, "-af",
                          "astats=measure_perchannel=none:measure_overall=Peak_level", "-f",
                          "null", "-"], capture_output=True, text=True).stderr
    for line in err.splitlines():
        if "Peak level dB:" in line:
            return float(line.rsplit(":", 1)[1])
    raise RuntimeError("no peak level for " + path)


def flag_material(count, workers):
    """count recordings of 3:20 to 7 minutes, from both packages in turn, in every kind."""
    lists = [[p for p in sorted(glob.glob(g)) if 200 <= (duration(p) or 0) <= 420]
             for g in FLAG_SOURCES]
    picked = []
    while len(picked) < 2 * count and any(lists):
        for lst in lists:
            if lst and len(picked) < 2 * count:
                picked.append(lst.pop(0))
    folder = os.path.join(CACHE, "flags")
    os.makedirs(folder, exist_ok=True)

    def master(src):
        name = os.path.splitext(os.path.basename(src))[0]
        out = os.path.join(folder, name + ".master.wav")
        if not os.path.exists(out):
            # The game loops stop at level: the release fades them out over their last 4 s.
            gain, end = -0.1 - peak_db(src), duration(src) - 4
            ffmpeg("-i", src, "-af", "aresample=44100,aformat=sample_fmts=flt,afade=t=out:st=%.2f"
                   ":d=4,volume=%.4fdB" % (end, gain), "-c:a", "pcm_s16le", out + ".part.wav")
            os.rename(out + ".part.wav", out)
        return name, out

    masters = pool_map(master, picked, workers)
    # A recording whose own spectrum stops below 19 kHz (a Vorbis original encoded with a low
    # pass) is no clean master: it is left out, and said so.
    lines = run_script(ANALYZER, {"tracks": [{"id": n, "path": m} for n, m in masters]},
                       {"TRACKLUME_WORKERS": str(workers)})
    cut = {l["id"] for l in lines if "suspicious_lossless" in l.get("result", {}).get("flags", [])}
    print("flags: left out %d recordings whose own spectrum is cut: %s"
          % (len(cut), ", ".join(sorted(cut)) or "none"))
    masters = [(n, m) for n, m in masters if n not in cut][:count]
    files = {}
    for level in range(3):  # kinds made from other kinds come after them
        jobs = []
        for name, m in masters:
            made = {"master": m}
            made.update({k: files[(name, k)] for (n, k) in files if n == name})
            for kind, source, flt, codec, want in FLAG_KINDS:
                if (name, kind) in files or source not in made:
                    continue
                ext = os.path.splitext(kind)[1] or FLAG_EXT[codec[1]]
                dst = os.path.join(folder, "%s.%s%s" % (name, os.path.splitext(kind)[0], ext))
                jobs.append((name, kind, made[source], dst, flt, codec))

        def make(job):
            name, kind, src, dst, flt, codec = job
            if not os.path.exists(dst):
                if flt == "bytes":
                    with open(src, "rb") as f:
                        data = f.read()
                    with open(dst, "wb") as f:
                        f.write(data[:len(data) // 2])
                else:
                    tmp = dst + ".part" + os.path.splitext(dst)[1]
                    ffmpeg("-i", src, *(["-af", flt] if flt else []), *codec, tmp)
                    os.rename(tmp, dst)
            return (name, kind), dst

        files.update(dict(pool_map(make, jobs, workers)))
    return files


def bench_flags(count, workers, analyzer=ANALYZER):
    files = flag_material(count, workers)
    keys = sorted(files)
    doc = {"tracks": [{"id": str(i), "path": files[k]} for i, k in enumerate(keys)]}
    lines = run_script(analyzer, doc, {"TRACKLUME_WORKERS": str(workers)})
    got = {keys[int(l["id"])]: l for l in lines if "id" in l}
    print("flags: %d recordings at -0.1 dBFS peak, %s" % (count, os.path.relpath(analyzer, ROOT)
                                                        if analyzer.startswith(ROOT) else analyzer))
    print("  %-20s %5s %10s %8s  %s" % ("kind", "files", "false flag", "missed", "flags seen"))
    print("  %-20s %5s %10s" % ("", "", "(not loud.)"))
    totals = [0, 0, 0, 0]
    for kind, _s, _f, _c, want in FLAG_KINDS:
        rows = [got.get(k) for k in keys if k[1] == kind]
        seen, false, missed, quiet = {}, 0, 0, 0
        for line in rows:
            flags = set(line["result"]["flags"]) if line and line.get("ok") else {"<error>"}
            for f in flags:
                seen[f] = seen.get(f, 0) + 1
            extra = flags - (want or set()) - {"short_clip"} if want else flags
            false += bool(extra) if not want else 0
            quiet += bool(extra - {"low_loudness"}) if not want else 0
            missed += bool(want and not want <= flags)
        totals[0] += len(rows)
        totals[1] += false
        totals[2] += missed
        totals[3] += quiet
        print("  %-20s %5d %10s %8s  %s" % (kind, len(rows), "%d (%d)" % (false, quiet)
                                           if not want else "-",
                                           missed if want else "-", ", ".join(
                                               "%s %d" % kv for kv in sorted(seen.items()))))
    print("  %d files: %d clean files with a flag (%d not counting low_loudness), %d planted "
          "defects missed" % (totals[0], totals[1], totals[3], totals[2]))
    print("  (low_loudness is measured, not false: these orchestral recordings peak-normalised "
          "to -0.1 dBFS measure %s LUFS)" % " / ".join(sorted(
              "%.0f" % got[k]["result"]["integrated_lufs"] for k in keys
              if k[1] == "flac" and got.get(k, {}).get("ok"))))
    return got


def bench_fingerprint(tracks, workers):
    import duplicate_finder as finder
    import dupmeta

    class Quiet:
        def set(self, *a, **k):
            pass

    rows = [dupmeta.Track(i, {"id": str(i), "path": p}) for i, p in enumerate(tracks)]
    os.environ["TRACKLUME_WORKERS"] = str(workers)
    fpcalc = toolrun.find_tool("FPCALC", "fpcalc")
    wall, fps = timed(lambda: finder.fingerprint_all(rows, fpcalc, Quiet()))
    items = sum(len(v[1]) for v in fps.values())
    print("fingerprint: %d tracks, %d workers: %.2f s wall, %.2f tracks/s, %d values a track"
          % (len(tracks), workers, wall, len(tracks) / wall, items // max(1, len(fps))))
    return len(tracks) / wall


# How often fingerprint values recur across different recordings, measured on the 55
# recordings of wesnoth-1.16-music and hyperrogue-music (70,766 values): pairs of values of
# two recordings that are equal occur as if the values were drawn from 2^26 equally likely
# ones (37 such pairs), and 0.14 % of the values are one near-silence value found in 13 % of
# the recordings. The "shared" model draws its values so; "uniform" draws all 32 bits.
SHARED_POOL_BITS = 26
SHARED_COMMON = 0.0014
_SPREAD = 0x2545F491  # odd: maps the pool one to one onto values all over the 32 bits


def synthetic(n, model="uniform", length=2400, share=0.05, seed=5):
    """n random fingerprints, the last share of them noisy shifted copies of the first ones."""
    rng = random.Random(seed)
    copies = int(n * share)
    pool = (1 << SHARED_POOL_BITS) - 1
    common = [rng.getrandbits(32) for _ in range(4)]
    prints = []
    for _ in range(n - copies):
        fp = array("I")
        fp.frombytes(rng.randbytes(4 * rng.randrange(length // 2, length * 3 // 2)))
        if model == "shared":
            fp = array("I", (((v & pool) * _SPREAD) & 0xFFFFFFFF for v in fp))
            for _k in range(int(len(fp) * SHARED_COMMON + rng.random())):
                fp[rng.randrange(len(fp))] = common[rng.randrange(len(common))]
        prints.append(fp)
    planted = set()
    for k in range(copies):
        src = prints[k]
        shift = rng.randrange(0, 40)
        fp = array("I", (v ^ (1 << rng.randrange(32)) if rng.random() < 0.4 else v
                         for v in src[shift:]))
        planted.add((k, len(prints)))
        prints.append(fp)
    return prints, planted


def match_one(model, n):
    """Matches n synthetic fingerprints in this process; prints one JSON line of figures."""
    prints, planted = synthetic(n, model)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    cpu = time.process_time()
    wall, found = timed(lambda: fpmatch.match(prints))
    cpu = time.process_time() - cpu
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"model": model, "n": n, "cpu": cpu, "wall": wall, "peak_mb": peak / 1024,
                      "prints_mb": before / 1024, "planted": len(planted),
                      "found": len(planted & set(found)), "false": len(set(found) - planted)}))


def bench_matching(sizes=(1700, 5000, 10000, 20000), models=("uniform", "shared")):
    """Each size and model in a process of its own, so that each peak is its own."""
    results = {}
    for model in models:
        for n in sizes:
            r = subprocess.run([sys.executable, os.path.abspath(__file__), "--match-one",
                                "%s:%d" % (model, n)], capture_output=True, text=True)
            if r.returncode != 0:
                print("matching: %-7s %6d fingerprints: failed: %s"
                      % (model, n, r.stderr.strip().splitlines()[-1:]))
                continue
            f = json.loads(r.stdout.splitlines()[-1])
            print("matching: %-7s %6d fingerprints: %6.2f s CPU, peak %5.0f MB (%4.0f MB before "
                  "matching), %d/%d planted copies found, %d false pairs"
                  % (model, n, f["cpu"], f["peak_mb"], f["prints_mb"], f["found"], f["planted"],
                     f["false"]))
            results[(model, n)] = f["cpu"]
        lo, hi = (model, sizes[0]), (model, sizes[-1])
        if len(sizes) > 1 and lo in results and hi in results:
            print("  %s growth %d -> %d: %.1fx CPU time for %.1fx tracks"
                  % (model, sizes[0], sizes[-1], results[hi] / results[lo],
                     sizes[-1] / sizes[0]))
    slowest = {}
    for (_model, n), cpu in results.items():
        slowest[n] = max(slowest.get(n, 0.0), cpu)
    return slowest


VARIANTS = [
    ("flac", ["-c:a", "flac"], None, "{t}", "{a}"),
    ("mp3-128", ["-c:a", "libmp3lame", "-b:a", "128k"], None, "{T} (Original Mix)", "{a} feat. Guest"),
    ("aac-192", ["-c:a", "aac", "-b:a", "192k"], None, "{t}", "{A}"),
    ("trim", ["-c:a", "libmp3lame", "-b:a", "256k"], "atrim=start=1.5,asetpts=N/SR/TB", "{t}", "{a}"),
    ("pad", ["-c:a", "pcm_s16le"], "adelay=2000:all=1", "{t}", "{a}"),
]


def accuracy_set(workers):
    folder = os.path.join(CACHE, "accuracy")
    os.makedirs(folder, exist_ok=True)
    jobs, rows, truth = [], [], {}
    recs = recordings()
    extended = []
    for r, (src, d) in enumerate(recs):
        name = os.path.splitext(os.path.basename(src))[0]
        for v, codec, flt, title, artist in VARIANTS:
            ext = {"flac": ".flac", "libmp3lame": ".mp3", "aac": ".m4a", "pcm_s16le": ".wav"}[codec[1]]
            path = os.path.join(folder, "%s.%s%s" % (name, v, ext))
            jobs.append((src, path, codec, flt))
            tid = "%s/%s" % (name, v)
            rows.append({"id": tid, "path": path, "title": title.format(t=name, T=name.upper()),
                         "artist": artist.format(a="Composer", A="COMPOSER"),
                         "length_sec": int(d), "bitrate_kbps": None,
                         "actual_bitrate_kbps": None, "filesize_bytes": None, "codec": None,
                         "quality_flags": None})
            truth[tid] = name
        # 128 kbit/s transcoded to 320.
        low = os.path.join(folder, "%s.low.mp3" % name)
        jobs.append((src, low, ["-c:a", "libmp3lame", "-b:a", "128k"], None))
        fake = os.path.join(folder, "%s.fake320.mp3" % name)
        jobs.append((low, fake, ["-c:a", "libmp3lame", "-b:a", "320k"], None))
        rows.append({"id": name + "/fake320", "path": fake, "title": name, "artist": "Composer",
                     "length_sec": int(d)})
        truth[name + "/fake320"] = name
        # Other recordings under the same title: an extended mix (the recording with the next
        # one after it) and a radio edit (its first 60 %, faded out).
        nxt = recs[(r + 1) % len(recs)][0]
        ext = os.path.join(folder, "%s.extended.flac" % name)
        edit = os.path.join(folder, "%s.edit.mp3" % name)
        extended.append((src, nxt, ext))
        jobs.append((src, edit, ["-c:a", "libmp3lame", "-b:a", "320k"],
                     "atrim=duration=%.2f,afade=t=out:st=%.2f:d=3" % (0.6 * d, 0.6 * d - 3)))
        rows.append({"id": name + "/extended", "path": ext, "title": name + " (Extended Mix)",
                     "artist": "Composer", "length_sec": None})
        rows.append({"id": name + "/edit", "path": edit, "title": name, "artist": "Composer",
                     "length_sec": int(0.6 * d)})
        truth[name + "/extended"] = name + " extended"
        truth[name + "/edit"] = name + " edit"

    def make(job):
        src, dst, codec, flt = job
        if not os.path.exists(dst):
            ffmpeg("-i", src, *(["-af", flt] if flt else []), *codec, dst)

    pool_map(make, [j for j in jobs if not j[1].endswith("fake320.mp3")], workers)
    pool_map(make, [j for j in jobs if j[1].endswith("fake320.mp3")], workers)

    def concat(job):
        first, second, dst = job
        if not os.path.exists(dst):
            ffmpeg("-i", first, "-i", second, "-filter_complex",
                   "[0:a]aresample=44100,aformat=channel_layouts=stereo[a];"
                   "[1:a]aresample=44100,aformat=channel_layouts=stereo[b];"
                   "[a][b]concat=n=2:v=0:a=1[out]", "-map", "[out]", "-c:a", "flac", dst)

    pool_map(concat, extended, workers)
    return rows, truth


def bench_accuracy(workers):
    rows, truth = accuracy_set(workers)
    names = set(truth.values())
    print("accuracy: %d recordings, %d files (each recording: FLAC + 5 planted copies, and an "
          "extended mix and a radio edit under its title that must stay apart)"
          % (len(recordings()), len(rows)))
    for mode in ("deep", "fast"):
        wall, lines = timed(lambda: run_script(FINDER, {"mode": mode, "tracks": rows},
                                               {"TRACKLUME_WORKERS": str(workers)}))
        clusters = lines[-1]["clusters"]
        found = missed = false = 0
        for name in names:
            members = {t for t, n in truth.items() if n == name}
            best = max((len(members & {m["track_id"] for m in c["members"]}) for c in clusters),
                       default=1)
            found += max(0, best - 1)
            missed += len(members) - max(1, best)
        for c in clusters:
            if len({truth[m["track_id"]] for m in c["members"]}) > 1:
                false += 1
        print("  %-4s %6.2f s: planted copies found %d, missed %d; false clusters %d; %d clusters"
              % (mode, wall, found, missed, false, len(clusters)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tracks", type=int, default=32)
    ap.add_argument("--workers", type=int, default=toolrun.worker_count())
    ap.add_argument("--only", default="analysis,flags,fingerprint,matching,accuracy")
    ap.add_argument("--recordings", type=int, default=8, help="recordings for the flags figures")
    ap.add_argument("--analyzer", default=ANALYZER, help="the analyser the flags figures run")
    ap.add_argument("--clean", action="store_true", help="make the material afresh")
    ap.add_argument("--sizes", default="1700,5000,10000,20000", help="matching: library sizes")
    ap.add_argument("--models", default="uniform,shared", help="matching: fingerprint models")
    ap.add_argument("--match-one", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.match_one:
        model, n = args.match_one.split(":")
        match_one(model, int(n))
        return
    if args.clean:
        shutil.rmtree(CACHE, ignore_errors=True)
    only = set(args.only.split(","))
    if not recordings() and only - {"matching"}:
        print("no recordings for analysis, fingerprint and accuracy figures "
              "(apt-get install hyperrogue-music wesnoth-1.16-music fb-music-high); matching only")
        only &= {"matching"}
    print("machine: %d CPUs, load average %s" % (os.cpu_count(), " ".join(
        "%.1f" % x for x in os.getloadavg())))
    tracks = full_length_tracks(args.tracks, args.workers) if only & {"analysis", "fingerprint"} \
        else []
    rate = match = None
    if "analysis" in only:
        bench_analysis(tracks, args.workers)
    if "flags" in only and glob.glob(FLAG_SOURCES[0]):
        bench_flags(args.recordings, args.workers, os.path.abspath(args.analyzer))
    if "fingerprint" in only:
        rate = bench_fingerprint(tracks, args.workers)
    if "matching" in only:
        match = bench_matching(tuple(int(x) for x in args.sizes.split(",")),
                               tuple(args.models.split(",")))
    if "accuracy" in only:
        bench_accuracy(args.workers)
    if rate and match:
        per_core = rate / args.workers
        total = 1700 / (per_core * 8) + match[1700]
        print("deep scan of 1,700 tracks on 8 cores (extrapolated): %.0f s fingerprinting + "
              "%.1f s matching = %.0f s" % (1700 / (per_core * 8), match[1700], total))
    print("load average after: %s" % " ".join("%.1f" % x for x in os.getloadavg()))


if __name__ == "__main__":
    main()
