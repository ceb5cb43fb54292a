#!/usr/bin/env python3
"""Audio-quality analyser for tracklume.

Reads {"tracks": [{"id": "...", "path": "..."}, ...]} on standard input and prints one JSON
line per track as each one finishes (not in input order), then {"done": true}. A success:
    {"id": ..., "ok": true, "result": {"codec", "bit_rate_kbps", "sample_rate",
     "duration_sec", "integrated_lufs", "true_peak_db", "lra", "threshold_lufs", "flags"}}
a failure: {"id": ..., "ok": false, "error": "short text"}. Nothing else goes to stdout.

Each track costs two tool runs: one ffprobe for the container facts and one ffmpeg decode
whose filter graph feeds every measurement at once: ebur128 (integrated loudness, range,
gating threshold, true and sample peak, and per 100 ms frame the true peak, the momentary
loudness and the decoded length) and, on a 30 s excerpt from the middle mixed to mono, two
steep FFT high-pass filters whose levels compare the energy above 19 kHz with the energy
above 12 kHz. (astats over the whole track would cost two thirds of ebur128 again.) Tracks
run in parallel, one tool process per worker (TRACKLUME_WORKERS, default the number of usable
CPUs). Each tool run has a time limit
(ffprobe 120 s, ffmpeg 120 s and 20 s more for every 100 s of audio; TRACKLUME_TOOL_TIMEOUT
replaces the 120 s); a tool that passes it is killed and the track fails with "ffprobe hung" or
"ffmpeg hung".

Flags and their thresholds (tuned on generated material and on real recordings encoded
with LAME, FFmpeg's AAC encoder and FLAC):
  clipping            true peak above +0.5 dBTP, or (lossless files) a sample peak within
                      0.05 dB of full scale and 10 or more 100 ms frames whose true peak
                      reaches full scale (a clean master touches it in one or two)
  clipping_risk       true peak above -0.3 dBTP, not clipping
  very_hot            integrated loudness above -6 LUFS
  low_loudness        integrated loudness below -16 LUFS
  low_bitrate         a lossy file below 256 kbit/s, or one claiming 256 kbit/s or more
                      whose band above 19 kHz lies more than 30 dB below its band above
                      12 kHz (the spectrum of a low bit-rate encode; a real 320 kbit/s
                      encode measures -20 to -25 dB, a 128 kbit/s transcode -41 to -49 dB)
  very_low_bitrate    a lossy file below 160 kbit/s
  suspicious_lossless a lossless file whose band above 19 kHz lies more than 30 dB below
                      its band above 12 kHz (decoded 128 kbit/s encodes measure -45 to
                      -54 dB, full-band recordings -17 to -23 dB). Neither spectral test
                      is judged on excerpts quieter than -70 dB above 12 kHz or on sample
                      rates below 40 kHz
  short_clip          shorter than 60 s
  truncated_3min      a length of 180 s +- 1 s, the length of store previews
  suspect_truncated   decoded length more than 2 s (and 2 %) short of the container's
                      length, or a last 400 ms louder than -30 LUFS and within 10 LU of the
                      integrated loudness (audio that stops at full level)
"""
from __future__ import annotations

import json
import os
import re
import sys
from concurrent.futures import ThreadPoolExecutor, as_completed

import toolrun

LOSSLESS_CODECS = {"flac", "alac", "wavpack", "ape", "tta", "mlp", "truehd", "shorten",
                   "tak", "als"}
MAX_INPUT_BYTES = 256 * 1024 * 1024
EXCERPT_SEC = 30.0

class TrackError(Exception):
    """A failure of one track, with the text the user sees."""


def is_lossless(codec):
    return codec in LOSSLESS_CODECS or codec.startswith("pcm_")


def check_file(path):
    """Refuses what is not a readable local file, with the user's words for why."""
    if not isinstance(path, str) or not path:
        raise TrackError("no file path")
    if re.match(r"^[A-Za-z][A-Za-z0-9+.-]*://", path):
        raise TrackError("not a local file (%s)" % path.split(":", 1)[0])
    try:
        st = os.stat(path)
    except FileNotFoundError:
        raise TrackError("file not found") from None
    except PermissionError:
        raise TrackError("cannot read file (permission denied)") from None
    except (OSError, ValueError) as e:
        raise TrackError("cannot read file (%s)" % (getattr(e, "strerror", None) or e)) from None
    if not os.path.isfile(path):
        raise TrackError("not a file")
    if st.st_size == 0:
        raise TrackError("empty file (0 bytes)")
    if not os.access(path, os.R_OK):
        raise TrackError("cannot read file (permission denied)")
    return st.st_size


def to_float(value):
    try:
        f = float(value)
    except (TypeError, ValueError):
        return None
    return f if f == f and abs(f) != float("inf") else None


def probe(ffprobe, path, size):
    """Container facts of the first audio stream."""
    argv = [ffprobe, "-v", "error", "-print_format", "json", "-show_entries",
            "format=duration,bit_rate,format_name:stream=index,codec_type,codec_name,"
            "sample_rate,bit_rate,channels", "--", path]
    rc, out, err = toolrun.run(argv, toolrun.tool_timeout(), "ffprobe")
    if rc != 0:
        raise TrackError("not an audio file")
    try:
        doc = json.loads(out.decode("utf-8", "replace"))
    except ValueError:
        raise TrackError("not an audio file") from None
    streams = [s for s in doc.get("streams") or [] if s.get("codec_type") == "audio"]
    if not streams:
        raise TrackError("not an audio file")
    stream, fmt = streams[0], doc.get("format") or {}
    codec = stream.get("codec_name")
    if not codec or codec == "none":
        raise TrackError("unsupported codec")
    rate = to_float(stream.get("sample_rate"))
    duration = to_float(fmt.get("duration"))
    bit_rate = to_float(stream.get("bit_rate")) or to_float(fmt.get("bit_rate"))
    if not bit_rate and duration:
        bit_rate = size * 8 / duration
    return {"codec": codec, "sample_rate": int(rate) if rate else None,
            "container_sec": duration, "bit_rate_kbps": int(round(bit_rate / 1000))
            if bit_rate else None, "channels": stream.get("channels"),
            "index": stream.get("index")}


def filter_graph(start):
    """One decode feeding ebur128 and the spectral excerpt (mixed to mono)."""
    hp = "firequalizer=gain='if(gte(f,%d),0,-200)':delay=0.02,astats@hi%d=" \
         "measure_perchannel=none:measure_overall=RMS_level,anullsink"
    return ("[0:a:0]asplit=2[a][c];"
            "[a]ebur128=peak=true+sample:framelog=info[out];"
            "[c]atrim=start=%.3f:duration=%.1f,aformat=channel_layouts=mono,asplit=2[h12][h19];"
            "[h12]%s;[h19]%s" % (start, EXCERPT_SEC, hp % (12000, 12000), hp % (19000, 19000)))


_ASTATS = re.compile(r"^\[astats@(\w+) @ [^\]]*\] ([A-Za-z ]+): (\S+)\s*$")
_FRAME = re.compile(r"\bt: *([0-9.]+) .*?\bM: *(-?[0-9.]+|-?inf)")
_LEVELS = r": *((?:-?[0-9.]+|-?inf)(?: +(?:-?[0-9.]+|-?inf))*) dBFS"
_FTPK = re.compile(r"\bFTPK" + _LEVELS)
_SPK = re.compile(r"\bSPK" + _LEVELS)


def _top(match):
    values = [to_float(v) for v in match.group(1).split()] if match else []
    values = [v for v in values if v is not None]
    return max(values) if values else None


def parse_measurements(text):
    """Reads the astats and ebur128 reports from ffmpeg's log."""
    stats, summary, last_frame, overs, last_line = {}, None, None, 0, None
    lines = text.splitlines()
    for i, line in enumerate(lines):
        m = _ASTATS.match(line)
        if m:
            stats.setdefault(m.group(1), {})[m.group(2)] = to_float(m.group(3))
        elif "] Summary:" in line and "ebur128" in line:
            summary = i  # the last summary stands (the graph may be set up twice)
        elif "TARGET:" in line and " M:" in line:
            f = _FRAME.search(line)
            if f:
                last_frame = (to_float(f.group(1)), to_float(f.group(2)))
                last_line = line
                ftpk = _top(_FTPK.search(line))
                if ftpk is not None and ftpk >= 0.0:
                    overs += 1
    loud = {}
    if summary is not None:
        section = None
        for line in lines[summary + 1:summary + 24]:
            s = line.strip()
            if s.startswith("Integrated loudness"):
                section = "i"
            elif s.startswith("Loudness range"):
                section = "lra"
            elif s.startswith("True peak"):
                section = "tp"
            elif s.startswith("Sample peak"):
                section = "sp"
            key, _, rest = s.partition(":")
            value = to_float(rest.split()[0]) if rest.split() else None
            if section == "i" and key == "I":
                loud["integrated_lufs"] = value
            elif section == "i" and key == "Threshold":
                loud["threshold_lufs"] = value
            elif section == "lra" and key == "LRA":
                loud["lra"] = value
            elif section == "tp" and key == "Peak":
                loud["true_peak_db"] = value
    loud["frames_over"] = overs
    loud["sample_peak_db"] = _top(_SPK.search(last_line)) if last_line else None
    return stats, loud, last_frame


def measure(ffmpeg, path, facts):
    container = facts["container_sec"] or 0.0
    start = max(0.0, container / 2 - EXCERPT_SEC / 2)
    argv = [ffmpeg, "-hide_banner", "-nostats", "-nostdin", "-v", "info", "-i", path,
            "-filter_complex", filter_graph(start), "-map", "[out]", "-f", "null", "-"]
    rc, _out, err = toolrun.run(argv, toolrun.decode_timeout(container), "ffmpeg")
    text = err.decode("utf-8", "replace")
    if rc != 0:
        low = text.lower()
        if "decoder" in low and ("not found" in low or "unsupported" in low):
            raise TrackError("unsupported codec")
        tail = [l for l in text.splitlines() if l.strip()][-1:] or ["unknown error"]
        raise TrackError("decoding failed: %s" % tail[0].strip()[:200])
    stats, loud, last_frame = parse_measurements(text)
    if not last_frame or not last_frame[0]:  # [0]: the end of the last 100 ms frame
        raise TrackError("no audio could be decoded")
    return stats, loud, last_frame


def band_db(stats, name):
    v = stats.get(name, {}).get("RMS level dB")
    return v if v is not None else -200.0


def choose_flags(facts, stats, loud, last_frame, duration):
    flags = []
    codec, kbps = facts["codec"], facts["bit_rate_kbps"]
    lossless = is_lossless(codec)
    tp = loud.get("true_peak_db")
    lufs = loud.get("integrated_lufs")
    peak = loud.get("sample_peak_db")
    hard = lossless and peak is not None and peak >= -0.05 and loud["frames_over"] >= 10
    clipping = hard or (tp is not None and tp > 0.5)
    if clipping:
        flags.append("clipping")
    elif tp is not None and tp > -0.3:
        flags.append("clipping_risk")
    if lufs is not None and lufs > -6:
        flags.append("very_hot")
    if lufs is not None and lufs < -16:
        flags.append("low_loudness")
    hi12, hi19 = band_db(stats, "hi12000"), band_db(stats, "hi19000")
    # Nothing to judge in a quiet excerpt, nor above the Nyquist limit of a low sample rate.
    measurable = hi12 > -70 and (facts["sample_rate"] or 0) >= 40000
    if not lossless and kbps is not None:
        fake = kbps >= 256 and measurable and hi19 - hi12 < -30
        if kbps < 256 or fake:
            flags.append("low_bitrate")
        if kbps < 160:
            flags.append("very_low_bitrate")
    if lossless and measurable and hi19 - hi12 < -30:
        flags.append("suspicious_lossless")
    if duration is not None:
        if duration < 60:
            flags.append("short_clip")
        if abs(duration - 180) <= 1:
            flags.append("truncated_3min")
    container = facts["container_sec"]
    short = (duration is not None and container is not None
             and container - duration > max(2.0, 0.02 * container))
    abrupt = (last_frame is not None and last_frame[1] is not None and lufs is not None
              and last_frame[1] > -30 and last_frame[1] > lufs - 10)
    if short or abrupt:
        flags.append("suspect_truncated")
    return flags


def analyze(track, ffprobe, ffmpeg):
    path = track.get("path")
    size = check_file(path)
    if ffprobe is None:
        raise TrackError("ffprobe not found (install ffmpeg)")
    if ffmpeg is None:
        raise TrackError("ffmpeg not found (install ffmpeg)")
    facts = probe(ffprobe, path, size)
    stats, loud, last_frame = measure(ffmpeg, path, facts)
    duration = last_frame[0]  # the decoded length
    result = {
        "codec": facts["codec"],
        "bit_rate_kbps": facts["bit_rate_kbps"],
        "sample_rate": facts["sample_rate"],
        "duration_sec": round(duration, 3),
        "integrated_lufs": loud.get("integrated_lufs"),
        "true_peak_db": loud.get("true_peak_db"),
        "lra": loud.get("lra"),
        "threshold_lufs": loud.get("threshold_lufs"),
        "flags": choose_flags(facts, stats, loud, last_frame, duration),
    }
    return {k: v for k, v in result.items() if v is not None}


def analyze_line(track, ffprobe, ffmpeg):
    tid = track.get("id") if isinstance(track, dict) else None
    tid = tid if isinstance(tid, str) else ""
    try:
        if not isinstance(track, dict):
            raise TrackError("invalid track entry")
        return {"id": tid, "ok": True, "result": analyze(track, ffprobe, ffmpeg)}
    except (TrackError, toolrun.ToolHung) as e:
        return {"id": tid, "ok": False, "error": str(e)}
    except OSError as e:
        return {"id": tid, "ok": False, "error": "cannot run tool (%s)" % (e.strerror or e)}
    except Exception as e:  # one odd file must not end the run
        return {"id": tid, "ok": False, "error": "analysis failed (%s)" % type(e).__name__}


def read_tracks():
    doc = toolrun.read_input(MAX_INPUT_BYTES)
    tracks = doc.get("tracks") if isinstance(doc, dict) else None
    if not isinstance(tracks, list):
        raise ValueError('input has no "tracks" list')
    return tracks


def main():
    toolrun.install_stop_handlers()
    try:
        tracks = read_tracks()
    except (ValueError, RecursionError) as e:
        sys.stderr.write("audio_analyzer: bad input: %s\n" % e)
        return 1
    ffprobe = toolrun.find_tool("FFPROBE", "ffprobe")
    ffmpeg = toolrun.find_tool("FFMPEG", "ffmpeg")
    try:
        with ThreadPoolExecutor(max_workers=toolrun.worker_count()) as pool:
            futures = [pool.submit(analyze_line, t, ffprobe, ffmpeg) for t in tracks]
            for fut in as_completed(futures):
                toolrun.emit(fut.result())
        toolrun.emit({"done": True})
    except BrokenPipeError:
        toolrun.kill_all()
        os._exit(1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
