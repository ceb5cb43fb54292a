"""Audio made by the tests: music-like material from ffmpeg's expression source (a melody,
a bass line and noise hits whose pattern depends on a seed), encoded and altered with ffmpeg.
Fixtures are short; longer ones loop a short base so they cost little to make."""
from __future__ import annotations

import os
import stat
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON_DIR = os.path.dirname(HERE)
ANALYZER = os.path.join(PYTHON_DIR, "audio_analyzer.py")
FINDER = os.path.join(PYTHON_DIR, "duplicate_finder.py")
FFMPEG = os.environ.get("FFMPEG") or "ffmpeg"


def ffmpeg(*args):
    subprocess.run([FFMPEG, "-v", "error", "-nostdin", "-y", *args], check=True, timeout=120)


def ffmpeg_out(dst, *args):
    """Runs ffmpeg with `args` writing `dst`; returns `dst`."""
    ffmpeg(*args, dst)
    return dst


def music_expr(seed):
    """One channel of seed-dependent material with energy across the whole band."""
    a, b, c = 1 + seed % 11, 2 + (seed * 7) % 13, 3 + (seed * 5) % 17
    rate = 3 + seed % 4
    base = 110 * 2 ** ((seed % 12) / 12)
    return ("0.22*sin(2*PI*t*{f}*pow(2,mod(floor(t*{r})*{a}+{c},12)/12))"
            "+0.18*sin(2*PI*t*{h}*pow(2,mod(floor(t*{r}/4)*{b},7)/12))"
            "+(2*random(0)-1)*0.22*exp(-mod(t*{d},1)*{e})"
            "+(2*random(1)-1)*0.06*exp(-mod(t*{r}+0.5,1)*3)").format(
                f=2 * base, h=base / 2, r=rate, a=a, b=b, c=c, d=1 + (seed % 3), e=6 + seed % 5)


def make_base(path, seconds, seed):
    """A WAV of `seconds` of material for `seed` (44.1 kHz stereo, 16 bit)."""
    e = music_expr(seed)
    ffmpeg("-f", "lavfi", "-i", "aevalsrc='%s|%s':s=44100:d=%g" % (e, e, seconds),
           "-c:a", "pcm_s16le", path)


def render(src, dst, seconds=None, fade=True, gain_db=0.0, pad_start=0.0, trim_start=0.0,
           codec_args=("-c:a", "pcm_s16le"), loop=0, pad_end=0.0):
    """`src` (looped `loop` extra times) cut to `seconds`, with a gain, an optional fade-out
    at the end, silence added in front or a part cut from the front, digital silence added
    at the end, then encoded."""
    filters = []
    if trim_start:
        filters.append("atrim=start=%g,asetpts=N/SR/TB" % trim_start)
    if seconds is not None:
        filters.append("atrim=duration=%g" % seconds)
    if gain_db:
        filters.append("volume=%gdB" % gain_db)
    if fade and seconds is not None:
        filters.append("afade=t=out:st=%g:d=3" % max(0.0, seconds - 3))
    if pad_start:
        filters.append("adelay=%d:all=1" % int(pad_start * 1000))
    if pad_end:
        filters.append("apad=pad_dur=%g" % pad_end)
    args = []
    if loop:
        args += ["-stream_loop", str(loop)]
    args += ["-i", src]
    if filters:
        args += ["-af", ",".join(filters)]
    ffmpeg(*args, *codec_args, dst)
    return dst


def peak_db(path):
    """The highest sample level of a file in dBFS."""
    err = subprocess.run([FFMPEG, "-nostats", "-nostdin", "-hide_banner", "-i", path, "-af",
                          "astats=measure_perchannel=none:measure_overall=Peak_level", "-f",
                          "null", "-"], capture_output=True, text=True, timeout=120).stderr
    return float([l for l in err.splitlines() if "Peak level dB:" in l][-1].rsplit(":", 1)[1])


def normalise(src, dst, peak=-0.1):
    """`src` as a 16-bit WAV whose highest sample lies at `peak` dBFS, as masters are made."""
    ffmpeg("-i", src, "-af", "aformat=sample_fmts=flt,volume=%.4fdB" % (peak - peak_db(src)),
           "-c:a", "pcm_s16le", dst)
    return dst


def tone_bursts(dst, seconds=66):
    """Short bursts of a tone at a quarter of the sample rate whose crests fall between the
    samples: the samples stay at -0.7 dBFS, the true peak lies near +2.9 dBTP."""
    e = "1.3*sin(2*PI*11025*t+PI/4)*lt(mod(t\\,1)\\,0.015)"
    ffmpeg("-f", "lavfi", "-i", "aevalsrc='%s|%s':s=44100:d=%g" % (e, e, seconds),
           "-c:a", "pcm_s16le", dst)
    return dst


MP3 = lambda kbps: ("-c:a", "libmp3lame", "-b:a", "%dk" % kbps)  # noqa: E731
MP3_V0 = ("-c:a", "libmp3lame", "-q:a", "0")
AAC = lambda kbps: ("-c:a", "aac", "-b:a", "%dk" % kbps)  # noqa: E731
FLAC = ("-c:a", "flac")
WAV = ("-c:a", "pcm_s16le")


def write_exe(path, text):
    """A script file the scripts can be pointed at in place of a real tool."""
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    return path


def run_script(script, doc, env=None, timeout=300):
    """Runs a helper script as the core does, with `doc` as its input document."""
    import json
    full_env = {k: v for k, v in os.environ.items() if not k.startswith("TRACKLUME_")}
    full_env.update(env or {})
    data = doc if isinstance(doc, bytes) else json.dumps(doc, sort_keys=True).encode()
    return subprocess.run([sys.executable, script], input=data, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, cwd=os.path.dirname(PYTHON_DIR),
                          env=full_env, timeout=timeout)


def json_lines(stdout):
    import json
    return [json.loads(line) for line in stdout.decode("utf-8").splitlines()]
