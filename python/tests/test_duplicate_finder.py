"""duplicate_finder.py run as a child process on a small library the test makes: every planted
copy (re-encodes, a transcode, a trim, silence in front, other tags, a missing file) is found
in both modes, no distinct recording is clustered, the keeper and its reasons, the protocol
(progress lines, one final line, stats), and fpcalc missing, hanging or ending with status 3.
The fingerprint index itself is checked on synthetic fingerprints with planted copies."""
from __future__ import annotations

import hashlib
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

import dupmeta
import fpmatch

from . import audiofix as F

SECONDS = 40
# id -> (seed, how it is rendered, title, artist, library length, quality flags)
LIBRARY = {
    "a-flac": (1, dict(codec_args=F.FLAC), "Song A", "Artist", 40, None),
    "a-320": (1, dict(codec_args=F.MP3(320)), "Song A (Original Mix)", "Artist feat. Guest", 40,
              "[]"),
    "a-128": (1, dict(codec_args=F.MP3(128)), "song a", "ARTIST", 40,
              '["low_bitrate","very_low_bitrate"]'),
    "a-aac": (1, dict(codec_args=F.AAC(192)), "Sóng A", "Ártist", 40, None),
    "a-trim": (1, dict(trim_start=1.3, seconds=SECONDS - 1.3, codec_args=F.MP3(256)),
               "Song A", "Artist", 39, None),
    "a-pad": (1, dict(pad_start=2.0, codec_args=F.WAV), "Song A", "Artist", 42, None),
    "b-320": (2, dict(codec_args=F.MP3(320)), "Song B", "Other & Artist", 40, "[]"),
    "b-fake": (None, None, "Song B", "Artist, Other", 40, '["low_bitrate"]'),
    "b-gone": (None, None, "Song B", "Other and Artist", 40, None),
    "c": (3, dict(codec_args=F.MP3(320)), "Song C", "Artist", 40, None),
    "d": (4, dict(codec_args=F.FLAC), "Song D", "Artist", 40, None),
    "a-othermix": (5, dict(codec_args=F.MP3(320)), "Song A", "Artist", 40, None),
    "a-extended": (None, None, "Song A (Extended Mix)", "Artist", 70, None),
    "stream": (None, None, "Song S", "Artist", 40, None),
    "c-again": (None, None, "Song C", "Artist", 40, None),
}
EXTENSIONS = {"a-flac": ".flac", "a-320": ".mp3", "a-128": ".mp3", "a-aac": ".m4a",
              "a-trim": ".mp3", "a-pad": ".wav", "b-320": ".mp3", "b-fake": ".mp3",
              "b-gone": ".mp3", "c": ".mp3", "d": ".flac", "a-othermix": ".mp3",
              "a-extended": ".flac", "stream": ".mp3", "c-again": ".mp3"}
EXPECTED = [{"a-flac", "a-320", "a-128", "a-aac", "a-trim", "a-pad"},
            {"b-320", "b-fake", "b-gone"}, {"c", "c-again"}]


class FinderTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tracklume-dups-")
        path = lambda name: os.path.join(cls.tmp, name)  # noqa: E731
        # Opaque file names, so that nothing can be told from them.
        names = {tid: "track%02d%s" % (n, EXTENSIONS[tid]) for n, tid in enumerate(LIBRARY)}
        cls.paths = {tid: path(name) for tid, name in names.items()}
        cls.paths["stream"] = "https://example.invalid/c.mp3"
        cls.paths["c-again"] = cls.paths["c"]  # one file imported twice
        with ThreadPoolExecutor(8) as pool:
            list(pool.map(lambda s: F.make_base(path("base%d.wav" % s), SECONDS, s), range(1, 6)))
            jobs = [pool.submit(F.render, path("base%d.wav" % seed), cls.paths[tid],
                                **dict(how, seconds=how.get("seconds", SECONDS)))
                    for tid, (seed, how, *_rest) in LIBRARY.items() if seed]
            jobs.append(pool.submit(F.render, path("base2.wav"), path("low.mp3"),
                                    seconds=SECONDS, codec_args=F.MP3(128)))
            for job in jobs:
                job.result()
        # A 128 kbit/s file transcoded to 320, and the extended mix: A with C after it.
        F.render(path("low.mp3"), cls.paths["b-fake"], codec_args=F.MP3(320))
        F.ffmpeg("-i", path("base1.wav"), "-i", path("base3.wav"), "-filter_complex",
                 "[0:a][1:a]concat=n=2:v=0:a=1[o];[o]atrim=duration=70[out]", "-map", "[out]",
                 "-c:a", "flac", cls.paths["a-extended"])
        cls.rows = [cls.row(tid) for tid in LIBRARY]
        cls.deep = cls.scan("deep")
        cls.fast = cls.scan("fast")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def row(cls, tid):
        _seed, _how, title, artist, length, flags = LIBRARY[tid]
        p = cls.paths[tid]
        size = os.path.getsize(p) if os.path.exists(p) else None
        rate = {"a-320": 320, "a-128": 128, "a-trim": 256, "b-320": 320, "b-fake": 320,
                "c": 320, "a-othermix": 320, "a-aac": 192, "a-pad": 1411, "a-flac": 880}.get(tid)
        return {"id": tid, "path": p, "title": title, "artist": artist, "bitrate_kbps": rate,
                "actual_bitrate_kbps": None, "filesize_bytes": size, "length_sec": length,
                "codec": None, "quality_flags": flags}

    @classmethod
    def scan(cls, mode, rows=None, env=None):
        r = F.run_script(F.FINDER, {"mode": mode, "tracks": cls.rows if rows is None else rows},
                         env=env)
        assert r.returncode == 0, r.stderr.decode()
        return F.json_lines(r.stdout)

    def test_every_planted_copy_is_found_and_nothing_else_in_both_modes(self):
        for mode, lines in (("deep", self.deep), ("fast", self.fast)):
            with self.subTest(mode):
                clusters = lines[-1]["clusters"]
                got = sorted((sorted(m["track_id"] for m in c["members"]) for c in clusters))
                self.assertEqual(got, sorted(sorted(e) for e in EXPECTED))

    def test_keeper_confidence_and_reasons(self):
        clusters = {c["keep_track_id"]: c for c in self.deep[-1]["clusters"]}
        # The WAV: lossless like the FLAC, of the same bit depth and sample rate, the larger file.
        self.assertEqual(sorted(clusters), ["a-pad", "b-320", "c"])
        a, b = clusters["a-pad"], clusters["b-320"]
        self.assertGreater(a["confidence"], 0.85)
        self.assertEqual(a["method"], "audio fingerprint")
        self.assertEqual(b["confidence"], 0.6)  # one copy is known by its tags only
        for c in (a, b):
            self.assertEqual(c["cluster_id"], "dup-" + hashlib.sha1(
                "\n".join(sorted(m["track_id"] for m in c["members"])).encode()).hexdigest()[:16])
            keepers = [m for m in c["members"] if m["is_keeper"]]
            self.assertEqual([m["track_id"] for m in keepers], [c["keep_track_id"]])
            for m in c["members"]:
                self.assertTrue(0 < m["similarity"] <= 1, m)
                self.assertTrue(m["reason"], m)
        reasons = {m["track_id"]: m["reason"] for c in (a, b) for m in c["members"]}
        self.assertEqual(reasons["a-pad"], "keep: WAV (lossless), the largest file")
        self.assertIn("128 kbps MP3 vs WAV (lossless)", reasons["a-128"])
        self.assertIn("2.0 s earlier", reasons["a-flac"])
        self.assertIn("3.3 s earlier", reasons["a-trim"])
        self.assertEqual(reasons["b-320"],
                         "keep: 320 kbps MP3, no defect, the 320 kbps MP3 is flagged low_bitrate")
        self.assertIn("file missing", reasons["b-gone"])
        self.assertEqual([m["reason"] for m in clusters["c"]["members"] if not m["is_keeper"]],
                         ["the same file as the keeper, listed twice"])
        self.assertEqual(self.fast[-1]["clusters"][0]["method"],
                         "title + artist, confirmed by audio fingerprint")

    def test_protocol_progress_then_one_final_line_with_stats(self):
        for mode, lines in (("deep", self.deep), ("fast", self.fast)):
            with self.subTest(mode):
                *progress, final = lines
                self.assertEqual(set(final), {"clusters", "stats"})
                stages = {p["stage"] for p in progress}
                self.assertLessEqual({"metadata", "fingerprint"}, stages)
                for p in progress:
                    self.assertIs(p["progress"], True)
                    self.assertIsInstance(p["done"], int)
                    self.assertIsInstance(p["total"], int)
                stats = final["stats"]
                self.assertEqual(stats["mode"], mode)
                self.assertEqual(stats["total_tracks"], len(LIBRARY))
                self.assertEqual(stats["skipped_missing"], 2)
                self.assertEqual(stats["clusters"], 3)
                self.assertEqual(stats["fingerprinted"], 13 if mode == "deep" else 11)
                # Song A's seven entries (the extended mix has a title of its own), B's three
                # and C's two.
                self.assertEqual(stats["metadata_candidates"], 12)
        again = self.scan("deep")
        self.assertEqual([c["cluster_id"] for c in again[-1]["clusters"]],
                         [c["cluster_id"] for c in self.deep[-1]["clusters"]])

    def test_empty_library_and_unknown_mode(self):
        lines = self.scan("fast", rows=[])
        self.assertEqual(lines[-1]["clusters"], [])
        self.assertEqual(lines[-1]["stats"]["total_tracks"], 0)
        r = F.run_script(F.FINDER, {"mode": "whatever", "tracks": []})
        self.assertEqual(F.json_lines(r.stdout)[-1]["stats"]["mode"], "fast")

    def test_fpcalc_missing_hanging_or_ending_with_status_3(self):
        rows = [self.row("c"), self.row("d")]
        empty_bin = os.path.join(self.tmp, "no-tools")
        os.makedirs(empty_bin, exist_ok=True)
        r = F.run_script(F.FINDER, {"mode": "deep", "tracks": rows},
                         env={"PATH": empty_bin, "FPCALC": ""})
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"fpcalc not found", r.stderr)
        self.assertNotIn(b"clusters", r.stdout)

        slow = F.write_exe(os.path.join(self.tmp, "slow-fpcalc"), "#!/bin/sh\nsleep 60\n")
        lines = self.scan("deep", rows=rows, env={"FPCALC": slow, "TRACKLUME_TOOL_TIMEOUT": "1"})
        stats = lines[-1]["stats"]
        self.assertEqual((stats["fingerprinted"], stats["fingerprint_errors"]), (0, 2))

        # Two files with the same fingerprint, printed before an exit with status 3.
        rng = random.Random(7)
        values = ",".join(str(rng.getrandbits(32)) for _ in range(300))
        fake = F.write_exe(os.path.join(self.tmp, "fpcalc-3"),
                         "#!/bin/sh\necho DURATION=40\necho FINGERPRINT=%s\n"
                         "echo 'ERROR: Error decoding audio frame (End of file)' >&2\nexit 3\n"
                         % values)
        lines = self.scan("deep", rows=rows, env={"FPCALC": fake})
        self.assertEqual([sorted(m["track_id"] for m in c["members"])
                          for c in lines[-1]["clusters"]], [["c", "d"]])


class KeeperTest(unittest.TestCase):
    """The keeper rules on track rows: (id, codec, bit rate, flags, length, file size, bit depth,
    sample rate, present) for each copy, the expected keeper and its reason."""
    MP3, FLAC = "mp3", "flac"
    CASES = [
        ("a 24-bit FLAC made from a 128 MP3 loses to a genuine 320 MP3",
         [("fake", FLAC, 1400, ["suspicious_lossless"], 300, 90, 24, 96000, True),
          ("real", MP3, 320, [], 300, 12, 0, 0, True)],
         "real", "keep: 320 kbps MP3, no defect, the FLAC (lossless) is flagged "
                 "suspicious_lossless"),
        ("a clipped FLAC with the higher compressed bit rate loses to the clean FLAC",
         [("clipped", FLAC, 1150, ["clipping", "very_hot"], 300, 45, 16, 44100, True),
          ("clean", FLAC, 850, [], 300, 33, 16, 44100, True)],
         "clean", "keep: FLAC (lossless), no defect, the FLAC (lossless) is flagged clipping"),
        ("a 20 s shorter faded edit loses to the full original carrying clipping_risk",
         [("edit", MP3, 320, [], 280, 11, 0, 0, True),
          ("orig", MP3, 320, ["clipping_risk"], 300, 12, 0, 0, True)],
         "orig", "keep: 320 kbps MP3, the full length, the 320 kbps MP3 is 20 s shorter"),
        ("a defect outranks a risk",
         [("risk", FLAC, 900, ["clipping_risk", "very_hot"], 300, 30, 16, 44100, True),
          ("hard", FLAC, 900, ["clipping"], 300, 31, 16, 44100, True)],
         "risk", "keep: FLAC (lossless), no defect, the FLAC (lossless) is flagged clipping"),
        ("a clean shorter copy still beats a full-length copy with a defect",
         [("short", MP3, 320, [], 250, 10, 0, 0, True),
          ("low", MP3, 128, ["low_bitrate"], 300, 5, 0, 0, True)],
         "short", "keep: 320 kbps MP3, no defect, the 128 kbps MP3 is flagged low_bitrate"),
        ("of two defective copies the one with fewer defects",
         [("one", MP3, 128, ["low_bitrate"], 300, 5, 0, 0, True),
          ("two", MP3, 96, ["low_bitrate", "very_low_bitrate"], 300, 4, 0, 0, True)],
         "one", "keep: 128 kbps MP3, fewer defects (low_bitrate)"),
        ("a present file beats a missing one",
         [("gone", FLAC, 900, [], 300, 30, 24, 96000, False),
          ("here", MP3, 192, ["clipping_risk"], 300, 7, 0, 0, True)],
         "here", "keep: 192 kbps MP3, the other copies' files are missing"),
        ("lossless beats lossy; 2 s shorter is still the full length",
         [("mp3", MP3, 320, [], 300, 12, 0, 0, True),
          ("flac", FLAC, 800, [], 298, 30, 16, 44100, True)],
         "flac", "keep: FLAC (lossless), lossless beats 320 kbps MP3"),
        ("among lossy copies the higher bit rate",
         [("256", MP3, 256, [], 300, 13, 0, 0, True), ("320", MP3, 320, [], 300, 12, 0, 0, True)],
         "320", "keep: 320 kbps MP3, the highest bit rate"),
        ("among lossless copies bit depth and sample rate, not the compressed bit rate",
         [("cd", FLAC, 1100, [], 300, 40, 16, 44100, True),
          ("hires", FLAC, 900, [], 300, 35, 24, 48000, True)],
         "hires", "keep: FLAC (lossless), the highest bit depth and sample rate (24-bit 48 kHz)"),
        ("fewer risk flags when the quality is the same",
         [("hot", MP3, 320, ["very_hot"], 300, 12, 0, 0, True),
          ("calm", MP3, 320, [], 300, 11, 0, 0, True)],
         "calm", "keep: 320 kbps MP3, fewer quality flags (none)"),
        ("then the larger file",
         [("small", FLAC, 800, [], 300, 30, 16, 44100, True),
          ("large", FLAC, 700, [], 300, 31, 16, 44100, True)],
         "large", "keep: FLAC (lossless), the largest file"),
        ("equal copies: the lowest id",
         [("b", MP3, 320, [], 300, 12, 0, 0, True), ("a", MP3, 320, [], 300, 12, 0, 0, True)],
         "a", "keep: 320 kbps MP3, copies are equal; the first one is kept"),
    ]

    def test_rules_in_order(self):
        tmp = tempfile.mkdtemp(prefix="tracklume-keeper-")
        self.addCleanup(shutil.rmtree, tmp, True)
        for name, copies, want, reason in self.CASES:
            with self.subTest(name):
                ts = []
                for k, (tid, codec, kbps, flags, length, mb, bits, rate, present) in enumerate(copies):
                    path = os.path.join(tmp, "%s-%d.%s" % (tid, k, codec))
                    if present:
                        open(path, "wb").close()
                    t = dupmeta.Track(k, {"id": tid, "path": path, "codec": codec,
                                          "actual_bitrate_kbps": kbps, "length_sec": length,
                                          "filesize_bytes": mb << 20,
                                          "quality_flags": json.dumps(flags)})
                    t.bits, t.sample_rate = bits, rate
                    ts.append(t)
                keeper, why = dupmeta.choose_keeper(ts)
                self.assertEqual(keeper.id, want)
                self.assertEqual(why, reason)

    def test_lossless_copies_are_told_apart_by_probing_their_format(self):
        tmp = tempfile.mkdtemp(prefix="tracklume-keeper-")
        self.addCleanup(shutil.rmtree, tmp, True)
        base = os.path.join(tmp, "base.wav")
        F.make_base(base, 6, 3)
        cd = F.render(base, os.path.join(tmp, "cd.flac"), codec_args=F.FLAC)
        hires = F.render(base, os.path.join(tmp, "hires.flac"),
                         codec_args=("-c:a", "flac", "-sample_fmt", "s32", "-ar", "48000"))
        rng = random.Random(3)
        values = ",".join(str(rng.getrandbits(32)) for _ in range(300))
        fake = F.write_exe(os.path.join(tmp, "fpcalc"),
                           "#!/bin/sh\necho DURATION=6\necho FINGERPRINT=%s\n" % values)
        # The CD copy claims the higher bit rate and the larger file.
        rows = [{"id": tid, "path": path, "title": tid, "artist": "x", "codec": "flac",
                 "actual_bitrate_kbps": kbps, "bitrate_kbps": None, "filesize_bytes": size,
                 "length_sec": 6, "quality_flags": "[]"}
                for tid, path, kbps, size in (("cd", cd, 1200, 10 ** 7),
                                              ("hires", hires, 900, 10 ** 6))]
        r = F.run_script(F.FINDER, {"mode": "deep", "tracks": rows}, env={"FPCALC": fake})
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        [cluster] = F.json_lines(r.stdout)[-1]["clusters"]
        self.assertEqual(cluster["keep_track_id"], "hires")
        self.assertEqual(cluster["members"][0]["reason"], "keep: FLAC (lossless), the highest "
                         "bit depth and sample rate (24-bit 48 kHz)")


def alive(pid):
    """Whether the process runs (a zombie waiting to be reaped has ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


@unittest.skipUnless(sys.platform.startswith("linux"), "reads /proc")
class StopTest(unittest.TestCase):
    """A finder that nobody waits for any more stops at once: no queued fpcalc run starts and
    the running ones end with what they started."""
    TRACKS = 200

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tracklume-stop-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.pids = os.path.join(self.tmp, "pids")
        # Each run records itself and a child of its own, then sleeps.
        self.fpcalc = F.write_exe(os.path.join(self.tmp, "fpcalc"),
                                  "#!/bin/sh\necho $$ >> %s\nsleep 60 &\necho $! >> %s\nwait\n"
                                  % (self.pids, self.pids))
        rows = []
        for k in range(self.TRACKS):
            path = os.path.join(self.tmp, "t%03d.mp3" % k)
            open(path, "wb").close()
            rows.append({"id": str(k), "path": path, "title": "t%d" % k, "artist": "a"})
        self.doc = os.path.join(self.tmp, "doc.json")
        with open(self.doc, "w") as f:
            json.dump({"mode": "deep", "tracks": rows}, f)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("TRACKLUME_")}
        self.env.update(FPCALC=self.fpcalc, TRACKLUME_WORKERS="4")

    def tool_pids(self):
        try:
            with open(self.pids) as f:
                return [int(x) for x in f.read().split()]
        except (OSError, ValueError):
            return []

    def wait_for(self, test, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if test():
                return True
            time.sleep(0.05)
        return test()

    def end_leftovers(self, finder_pid):
        """Kills what a failing run left behind (only the processes this test started)."""
        for pid in [finder_pid] + self.tool_pids():
            if alive(pid):
                try:
                    os.kill(pid, 9)
                except OSError:
                    pass

    def assert_all_ended(self, finder_pid):
        self.addCleanup(self.end_leftovers, finder_pid)
        self.assertTrue(self.wait_for(lambda: not alive(finder_pid), 3), "the finder still runs")
        started = self.tool_pids()
        self.assertTrue(self.wait_for(lambda: not any(alive(p) for p in self.tool_pids()), 2),
                        "tools still run")
        # Four runs and their children at most: nothing queued was started.
        self.assertLessEqual(len(started), 2 * 4)

    def test_the_parent_dies(self):
        # The parent writes the finder's output to a file, so only its death can tell.
        parent = subprocess.Popen(
            [sys.executable, "-c", "import subprocess, sys\n"
             "p = subprocess.Popen([sys.executable, sys.argv[1]], stdin=open(sys.argv[2]), "
             "stdout=open(sys.argv[3], 'w'), stderr=subprocess.DEVNULL)\n"
             "print(p.pid, flush=True)\np.wait()\n",
             F.FINDER, self.doc, os.path.join(self.tmp, "out")],
            stdout=subprocess.PIPE, env=self.env)
        finder = int(parent.stdout.readline())
        self.assertTrue(self.wait_for(lambda: len(self.tool_pids()) >= 8, 20))
        parent.kill()
        parent.wait()
        parent.stdout.close()
        self.assert_all_ended(finder)

    def test_the_reader_closes_standard_output(self):
        with open(self.doc, "rb") as doc:
            finder = subprocess.Popen([sys.executable, F.FINDER], stdin=doc,
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                      env=self.env)
        self.addCleanup(finder.wait)
        self.addCleanup(self.end_leftovers, finder.pid)
        self.assertTrue(self.wait_for(lambda: len(self.tool_pids()) >= 8, 20))
        finder.stdout.close()
        self.assert_all_ended(finder.pid)


class MetadataKeyTest(unittest.TestCase):
    SAME = [(("Song A", "Artist"), ("song a (Original Mix)", "ARTIST feat. Guest")),
            (("Café Del Mar", "Energy 52"), ("Cafe del Mar [Remastered 2011]", "Energy 52")),
            (("Song (with Guest)", "A & B"), ("Song", "B, A")),
            (("Song ft. C", "A x B"), ("Song!", "B and A"))]
    DIFFERENT = [(("Song A", "Artist"), ("Song A (Extended Mix)", "Artist")),
                 (("Dance With Me", "X"), ("Dance", "X")),
                 (("Song", "Malcolm X"), ("Song", "Malcolm"))]

    def test_folding(self):
        for pairs, same in ((self.SAME, True), (self.DIFFERENT, False)):
            for a, b in pairs:
                with self.subTest(a=a, b=b):
                    self.assertEqual(dupmeta.metadata_key(*a) == dupmeta.metadata_key(*b), same)
        self.assertIsNone(dupmeta.metadata_key("(Original Mix)", "Artist"))


class IndexTest(unittest.TestCase):
    def test_planted_copies_among_random_fingerprints(self):
        rng = random.Random(11)
        prints = [[rng.getrandbits(32) for _ in range(rng.randrange(300, 700))] for _ in range(400)]
        planted = {}
        for k in range(40):
            src = prints[k]
            shift = rng.randrange(-25, 26)
            noisy = [v ^ (1 << rng.randrange(32)) if rng.random() < 0.35 else v for v in src]
            copy = noisy[shift:] if shift > 0 else [rng.getrandbits(32) for _ in range(-shift)] + noisy
            planted[(k, len(prints))] = -shift
            prints.append(copy)
        # A track made of one loop repeated, and three copies of it.
        loop = [rng.getrandbits(32) for _ in range(60)]
        looped = loop * 20 + [rng.getrandbits(32) for _ in range(8)]
        first = len(prints)
        for k in range(4):
            prints.append([v ^ (1 << rng.randrange(32)) if rng.random() < 0.2 else v
                           for v in looped])
        for a in range(first, first + 4):
            for b in range(a + 1, first + 4):
                planted[(a, b)] = 0
        # Two mixes that share a long section are not copies of each other.
        part = lambda n: [rng.getrandbits(32) for _ in range(n)]  # noqa: E731
        shared = part(360)
        prints += [part(240) + shared, shared + part(240)]
        found = fpmatch.match(prints)
        self.assertEqual(sorted(found), sorted(planted))
        for pair, (e, d) in found.items():
            self.assertEqual(d, planted[pair])
            self.assertLess(e, 0.05)

    def test_values_shared_by_chance_make_no_pair(self):
        # Values drawn from a small pool: every track shares dozens of values with others at
        # random offsets (and a common value, as silence is), yet only the copies pair up.
        for pool_bits in (32, 16, 13):
            with self.subTest(pool_bits=pool_bits):
                rng = random.Random(pool_bits)
                spread = lambda v: (v * 0x2545F491) & 0xFFFFFFFF  # noqa: E731
                prints = [[spread(rng.getrandbits(pool_bits)) for _ in range(rng.randrange(300, 600))]
                          for _ in range(300)]
                for fp in prints[::3]:
                    fp[rng.randrange(len(fp))] = 0x256DF977
                planted = {}
                for k in range(0, 60, 2):
                    shift = rng.randrange(0, 30)
                    planted[(k, len(prints))] = -shift
                    prints.append([v ^ (1 << rng.randrange(32)) if rng.random() < 0.3 else v
                                   for v in prints[k][shift:]])
                found = fpmatch.match(prints)
                self.assertEqual({pair: d for pair, (_e, d) in found.items()}, planted)


if __name__ == "__main__":
    unittest.main()
