"""audio_analyzer.py run as a child process on audio the test makes: the flag each file was
made to trigger, a clean file without flags, the measurements, the error lines, tools that
hang or are missing, and the protocol (one line per track, the done line last)."""
from __future__ import annotations

import json
import os
import shutil
import struct
import subprocess
import sys
import time
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor

from . import audiofix as F

# name -> (how it is made, flags it must have, flags it must not have)
CASES = {
    "clean.flac": (dict(codec_args=F.FLAC), set(), None),
    "clean320.mp3": (dict(codec_args=F.MP3(320)), set(), None),
    "lame192.mp3": (dict(codec_args=F.MP3(192)), {"low_bitrate"}, {"very_low_bitrate"}),
    "lame128.mp3": (dict(codec_args=F.MP3(128)), {"low_bitrate", "very_low_bitrate"}, set()),
    "aac128.m4a": (dict(codec_args=F.AAC(128)), {"low_bitrate", "very_low_bitrate"}, set()),
    "clipped.wav": (dict(gain_db=14), {"clipping", "very_hot"}, {"clipping_risk"}),
    "quiet.flac": (dict(gain_db=-12, codec_args=F.FLAC), {"low_loudness"}, {"very_hot"}),
    "short.wav": (dict(seconds=20), {"short_clip"}, {"suspect_truncated"}),
    "abrupt.wav": (dict(fade=False), {"suspect_truncated"}, {"short_clip"}),
    "preview.mp3": (dict(seconds=180, fade=False, loop=15, codec_args=F.MP3(320)),
                    {"truncated_3min"}, {"short_clip"}),
}
# Made from other fixtures: (source, output, how, flags it must have, must not have).
# "master.wav" is the material with its highest sample at -0.1 dBFS, as most releases are
# mastered; its encodes are clean and must get no flag at all (their encoders' inter-sample
# overshoot, the average of a variable rate, 256 kbit/s as the encoder rounds it, a complete
# piece of 2:59, digital silence at the end), its overdriven copies are clipped.
DERIVED = [
    ("master.wav", "master.flac", dict(codec_args=F.FLAC), set(), None),
    ("master.wav", "master320.mp3", dict(codec_args=F.MP3(320)), set(), None),
    ("master.wav", "master-v0.mp3", dict(codec_args=F.MP3_V0), set(), None),
    ("master.wav", "master256.m4a", dict(codec_args=F.AAC(256)), set(), None),
    ("master.wav", "silent-end.flac", dict(pad_end=5, codec_args=F.FLAC), set(), None),
    ("master.wav", "complete-2m59.flac", dict(seconds=179, loop=3, codec_args=F.FLAC), set(),
     None),
    ("master.wav", "over6.flac", dict(gain_db=6, codec_args=F.FLAC), {"clipping"},
     {"clipping_risk"}),
    ("master.wav", "over15.flac", dict(gain_db=15, codec_args=F.FLAC), {"clipping"},
     {"clipping_risk"}),
    ("master.wav", "over6.mp3", dict(gain_db=6, codec_args=F.MP3(320)), {"clipping"},
     {"clipping_risk"}),
    ("lame128.mp3", "fake320.mp3", dict(codec_args=F.MP3(320)), {"low_bitrate"},
     {"very_low_bitrate"}),
    ("lame128.mp3", "fake.flac", dict(codec_args=F.FLAC), {"suspicious_lossless"},
     {"low_bitrate"}),
]
ALL_FLAGS = {"clipping", "clipping_risk", "very_hot", "low_loudness", "low_bitrate",
             "very_low_bitrate", "suspicious_lossless", "short_clip", "truncated_3min",
             "suspect_truncated"}


def alive(pid):
    """Whether the process runs (a zombie waiting for its parent counts as ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class AnalyzerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tracklume-analyzer-")
        cls.base = os.path.join(cls.tmp, "base.wav")
        F.make_base(cls.base, 12, 1)
        cls.files = {}

        def make(name, how):
            how = dict(how)
            how.setdefault("seconds", 66)
            how.setdefault("loop", 5)
            return F.render(cls.base, os.path.join(cls.tmp, name), **how)

        with ThreadPoolExecutor(8) as pool:
            futures = {n: pool.submit(make, n, how) for n, (how, _, _) in CASES.items()}
            futures["hot.wav"] = pool.submit(F.tone_bursts, os.path.join(cls.tmp, "hot.wav"))
            futures["master.wav"] = pool.submit(
                lambda: F.normalise(make("loud.wav", {}), os.path.join(cls.tmp, "master.wav")))
            for n, fut in futures.items():
                cls.files[n] = fut.result()
            futures = {d: pool.submit(F.render, os.path.join(cls.tmp, s), os.path.join(cls.tmp, d),
                                      **how) for s, d, how, _, _ in DERIVED}
            for n, fut in futures.items():
                cls.files[n] = fut.result()
        # An MP3 whose header promises 66 s but whose data stops at about half of that.
        whole = cls.files["clean320.mp3"]
        cut = os.path.join(cls.tmp, "cut.mp3")
        with open(whole, "rb") as f:
            data = f.read()
        with open(cut, "wb") as f:
            f.write(data[:len(data) // 2])
        cls.files["cut.mp3"] = cut
        cls.results = cls.analyze_files(cls.files)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def analyze_files(cls, files, env=None):
        doc = {"tracks": [{"id": n, "path": p} for n, p in files.items()]}
        r = F.run_script(F.ANALYZER, doc, env=env)
        assert r.returncode == 0, r.stderr.decode()
        lines = F.json_lines(r.stdout)
        assert lines[-1] == {"done": True}, lines[-1]
        return {line["id"]: line for line in lines[:-1]}

    def result(self, name):
        line = self.results[name]
        self.assertTrue(line["ok"], line)
        return line["result"]

    def test_each_file_has_the_flags_it_was_made_for(self):
        cases = [(n, want, avoid) for n, (_, want, avoid) in CASES.items()]
        # Crests between the samples (+2.9 dBTP) but no sample flat at the peak.
        cases.append(("hot.wav", {"clipping_risk"}, {"clipping", "very_hot"}))
        cases.append(("master.wav", set(), None))
        cases += [(d, want, avoid) for _, d, _, want, avoid in DERIVED]
        cases.append(("cut.mp3", {"suspect_truncated"}, {"truncated_3min"}))
        for name, want, avoid in cases:
            with self.subTest(name):
                flags = set(self.result(name)["flags"])
                self.assertLessEqual(flags, ALL_FLAGS)
                if avoid is None:
                    self.assertEqual(flags, want)
                else:
                    self.assertLessEqual(want, flags)
                    self.assertFalse(flags & avoid, flags)

    def test_measurements_of_the_clean_files(self):
        flac, mp3 = self.result("clean.flac"), self.result("clean320.mp3")
        self.assertEqual((flac["codec"], flac["sample_rate"]), ("flac", 44100))
        self.assertEqual((mp3["codec"], mp3["bit_rate_kbps"]), ("mp3", 320))
        for r in (flac, mp3):
            self.assertAlmostEqual(r["duration_sec"], 66, delta=0.2)
            self.assertTrue(-16 < r["integrated_lufs"] < -6, r)
            self.assertTrue(r["threshold_lufs"] < r["integrated_lufs"], r)
            self.assertTrue(-10 < r["true_peak_db"] < -0.3, r)
            self.assertGreaterEqual(r["lra"], 0)
        self.assertIsInstance(mp3["bit_rate_kbps"], int)
        quiet = self.result("quiet.flac")
        self.assertAlmostEqual(flac["integrated_lufs"] - quiet["integrated_lufs"], 12, delta=0.3)
        self.assertAlmostEqual(self.result("cut.mp3")["duration_sec"], 33, delta=3)
        # Digital silence at the end is part of the length.
        self.assertAlmostEqual(self.result("silent-end.flac")["duration_sec"], 71, delta=0.05)

    def test_bad_files_give_error_lines(self):
        d = os.path.join(self.tmp, "bad")
        os.makedirs(d, exist_ok=True)
        empty = os.path.join(d, "empty.mp3")
        open(empty, "wb").close()
        text = os.path.join(d, "notes.mp3")
        with open(text, "w") as f:
            f.write("these are not the sounds you are looking for\n" * 50)
        # A RIFF/WAVE file whose format tag names a codec nothing decodes.
        odd = os.path.join(d, "odd.wav")
        fmt = struct.pack("<HHIIHH", 0x3A3A, 2, 44100, 176400, 4, 16)
        body = b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", 4000)
        with open(odd, "wb") as f:
            f.write(b"RIFF" + struct.pack("<I", 4 + len(body) + 4000) + b"WAVE" + body
                    + bytes(4000))
        # Lists that name other files, named like audio: ffmpeg must not read what they list.
        shutil.copy(self.files["clean.flac"], os.path.join(d, "real.flac"))
        concat = os.path.join(d, "list.mp3")
        with open(concat, "w") as f:
            f.write("ffconcat version 1.0\nfile 'real.flac'\n")
        hls = os.path.join(d, "list.m4a")
        with open(hls, "w") as f:
            f.write("#EXTM3U\n#EXT-X-TARGETDURATION:66\n#EXTINF:66,\nfile://%s\n"
                    "#EXT-X-ENDLIST\n" % self.files["clean.flac"])
        cases = {
            "missing": (os.path.join(d, "gone.flac"), "file not found"),
            "concat": (concat, "not an audio file"),
            "hls": (hls, "not an audio file"),
            "soundcloud": ("file://localhostsoundcloud:tracks:123", "not a local file (streaming)"),
            "empty": (empty, "empty file (0 bytes)"),
            "text": (text, "not an audio file"),
            "folder": (d, "not a file"),
            "stream": ("https://example.invalid/track.mp3", "not a local file (https)"),
            "odd": (odd, "unsupported codec"),
        }
        got = self.analyze_files({n: p for n, (p, _) in cases.items()})
        self.assertEqual(sorted(got), sorted(cases))
        for name, (_, message) in cases.items():
            with self.subTest(name):
                self.assertEqual(got[name], {"id": name, "ok": False, "error": message})

    def test_a_clip_shorter_than_a_loudness_block_is_measured(self):
        tiny = F.ffmpeg_out(os.path.join(self.tmp, "tiny.wav"), "-f", "lavfi", "-i",
                            "sine=f=440:d=0.05", "-c:a", "pcm_s16le")
        line = self.analyze_files({"t": tiny})["t"]
        self.assertTrue(line["ok"], line)
        r = line["result"]
        self.assertEqual(r["flags"], ["short_clip"])
        self.assertAlmostEqual(r["duration_sec"], 0.05, delta=0.011)
        self.assertTrue(-25 < r["true_peak_db"] < -15, r)
        self.assertNotIn("integrated_lufs", r)

    def test_a_hanging_tool_is_stopped_and_the_next_track_goes_on(self):
        fake = F.write_exe(os.path.join(self.tmp, "slow-tool"), "#!/bin/sh\nsleep 60\n")
        files = {"a": self.files["short.wav"], "b": self.files["clean.flac"]}
        for var, tool in (("FFPROBE", "ffprobe"), ("FFMPEG", "ffmpeg")):
            with self.subTest(tool):
                got = self.analyze_files(files, env={var: fake, "TRACKLUME_TOOL_TIMEOUT": "1",
                                                     "TRACKLUME_WORKERS": "1"})
                for tid in files:
                    self.assertEqual(got[tid], {"id": tid, "ok": False, "error": tool + " hung"})

    @unittest.skipUnless(os.path.isdir("/proc/self"), "needs /proc")
    def test_killing_the_analyser_ends_its_tools(self):
        pidfile = os.path.join(self.tmp, "tool.pid")
        fake = F.write_exe(os.path.join(self.tmp, "stuck-probe"),
                         "#!/bin/sh\necho $$ > '%s.tmp'\nmv '%s.tmp' '%s'\nexec sleep 60\n"
                         % (pidfile, pidfile, pidfile))
        env = {k: v for k, v in os.environ.items() if not k.startswith("TRACKLUME_")}
        env["FFPROBE"] = fake
        proc = subprocess.Popen([sys.executable, F.ANALYZER], stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        proc.stdin.write(json.dumps({"tracks": [{"id": "a", "path": self.files["short.wav"]}]})
                         .encode())
        proc.stdin.close()
        for _ in range(200):
            if os.path.exists(pidfile):
                break
            time.sleep(0.05)
        with open(pidfile) as f:
            pid = int(f.read())
        proc.kill()  # what the core does on cancel
        proc.wait()
        for _ in range(200):
            if not alive(pid):
                break
            time.sleep(0.05)
        else:
            os.kill(pid, 9)
            self.fail("the tool outlived the analyser")

    def test_a_missing_tool_is_named_on_each_line(self):
        empty_bin = os.path.join(self.tmp, "empty-bin")
        os.makedirs(empty_bin, exist_ok=True)
        got = self.analyze_files({"a": self.files["short.wav"]},
                                 env={"FFMPEG": "", "FFPROBE": "", "PATH": empty_bin})
        self.assertEqual(got["a"]["ok"], False)
        self.assertIn("not found", got["a"]["error"])

    def test_protocol_one_line_per_track_then_done(self):
        self.assertEqual(sorted(self.results), sorted(self.files))
        for line in self.results.values():
            self.assertEqual(set(line), {"id", "ok", "result"})
            self.assertEqual(set(line["result"]) - {"lra"},
                             {"codec", "bit_rate_kbps", "sample_rate", "duration_sec",
                              "integrated_lufs", "true_peak_db", "threshold_lufs", "flags"})
        r = F.run_script(F.ANALYZER, {"tracks": []})
        self.assertEqual((r.returncode, F.json_lines(r.stdout)), (0, [{"done": True}]))
        odd = F.run_script(F.ANALYZER, {"tracks": [{"id": 5}, "x", {"id": "n", "path": None}]})
        lines = F.json_lines(odd.stdout)
        self.assertEqual(lines[-1], {"done": True})
        self.assertEqual(sorted((l["id"], l["ok"]) for l in lines[:-1]),
                         [("", False), ("", False), ("n", False)])
        bad = F.run_script(F.ANALYZER, b"{not json")
        self.assertEqual((bad.returncode, bad.stdout), (1, b""))
        self.assertIn(b"bad input", bad.stderr)


class StopTest(unittest.TestCase):
    """When nobody waits for the results any more (its output closed, its parent killed) the
    analyser drops the queued tracks and ends the tools it runs (real ffmpeg and ffprobe,
    started through wrappers that note their process ids)."""

    TRACKS = 60

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tracklume-analyzer-stop-")
        base = os.path.join(cls.tmp, "base.wav")
        F.make_base(base, 12, 2)
        cls.track = F.render(base, os.path.join(cls.tmp, "track.flac"), seconds=120, loop=10,
                             codec_args=F.FLAC)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.pids = tempfile.mkdtemp(dir=self.tmp)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("TRACKLUME_")}
        self.env["TRACKLUME_WORKERS"] = "2"
        for var, tool in (("FFMPEG", "ffmpeg"), ("FFPROBE", "ffprobe")):
            real = shutil.which(os.environ.get(var) or tool)
            self.env[var] = F.write_exe(os.path.join(self.pids, tool + ".sh"),
                                        "#!/bin/sh\n: > '%s/pid.'$$\nexec '%s' \"$@\"\n"
                                        % (self.pids, real))
        self.doc = json.dumps({"tracks": [{"id": str(i), "path": self.track}
                                          for i in range(self.TRACKS)]}).encode()

    def tool_pids(self):
        return [int(n[4:]) for n in os.listdir(self.pids) if n.startswith("pid.")]

    def wait_until(self, check, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if check():
                return True
            time.sleep(0.05)
        return check()

    def assert_all_ended(self, analyser_pid):
        ended = self.wait_until(lambda: not alive(analyser_pid)
                                and not any(alive(p) for p in self.tool_pids()), 4)
        left = [p for p in [analyser_pid] + self.tool_pids() if alive(p)]
        for p in left:
            os.kill(p, 9)
        self.assertTrue(ended, "still running: %s" % left)
        # Queued tracks were dropped: two tool runs a track, two tracks at work at a time.
        self.assertLess(len(self.tool_pids()), self.TRACKS)

    def test_a_closed_output_stops_the_run(self):
        proc = subprocess.Popen([sys.executable, F.ANALYZER], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env)
        proc.stdin.write(self.doc)
        proc.stdin.close()
        self.assertTrue(json.loads(proc.stdout.readline())["ok"])
        proc.stdout.close()  # the reader is gone: the next line breaks the pipe
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass
        self.assert_all_ended(proc.pid)
        proc.wait(timeout=5)

    def test_a_closed_output_stops_the_run_while_no_line_is_due(self):
        slow = F.write_exe(os.path.join(self.pids, "slow.sh"),
                           "#!/bin/sh\n: > '%s/pid.'$$\nsleep 30\n" % self.pids)
        self.env["FFPROBE"] = slow
        proc = subprocess.Popen([sys.executable, F.ANALYZER], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env)
        proc.stdin.write(self.doc)
        proc.stdin.close()
        self.assertTrue(self.wait_until(lambda: len(self.tool_pids()) == 2, 10))
        proc.stdout.close()  # no track ends for 30 s: nothing is written to notice it by
        self.assert_all_ended(proc.pid)
        proc.wait(timeout=5)

    @unittest.skipUnless(os.path.isdir("/proc/self"), "needs /proc")
    def test_the_death_of_its_parent_stops_the_run(self):
        pidfile = os.path.join(self.pids, "analyser")
        # The parent starts the analyser on our pipe and waits; kill -9 gives it no chance to
        # tell the analyser anything, and our end of the pipe stays open.
        parent = subprocess.Popen(
            [sys.executable, "-c",
             "import subprocess, sys, time\n"
             "p = subprocess.Popen([sys.executable, sys.argv[1]], stdin=subprocess.PIPE)\n"
             "open(sys.argv[2] + '.tmp', 'w').write(str(p.pid))\n"
             "__import__('os').rename(sys.argv[2] + '.tmp', sys.argv[2])\n"
             "p.stdin.write(sys.stdin.buffer.read()); p.stdin.close()\n"
             "time.sleep(600)\n", F.ANALYZER, pidfile],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            env=self.env)
        parent.stdin.write(self.doc)
        parent.stdin.close()
        self.assertTrue(json.loads(parent.stdout.readline())["ok"])  # the run is under way
        with open(pidfile) as f:
            analyser = int(f.read())
        parent.kill()
        parent.wait()
        self.assert_all_ended(analyser)
        parent.stdout.close()


if __name__ == "__main__":
    unittest.main()
