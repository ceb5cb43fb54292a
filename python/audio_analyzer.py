#!/usr/bin/env python3
"""Audio-quality analyser for tracklume.

Reads {"tracks": [{"id": "...", "path": "..."}, ...]} on standard input and prints one JSON
line per track as each one finishes (not in input order), then {"done": true}. A success:
    {"id": ..., "ok": true, "result": {"codec", "bit_rate_kbps", "sample_rate",
     "duration_sec", "integrated_lufs", "true_peak_db", "lra", "threshold_lufs", "flags"}}
a failure: {"id": ..., "ok": false, "error": "short text"}. Nothing else goes to stdout.

Each track costs two tool runs, both told to read only the named local file (the file
protocol alone, and the decode forced to the demuxer the probe found; a probed playlist such
as an ffconcat or HLS list is refused as "not an audio file"): one ffprobe for the container
facts and one ffmpeg decode whose filter graph feeds every measurement at once: ebur128
(integrated loudness, range, gating threshold, true and sample peak, and per 100 ms frame
the momentary loudness), on a 30 s excerpt from the middle mixed to mono two steep FFT
high-pass filters whose levels compare the energy above 19 kHz with the energy above
12 kHz, and on 5 s of every 50 s, converted to 16 bits as a player outputs it, astats'
count of samples at the extremes and the mean length of their runs (astats over the whole
track would cost two thirds of ebur128 again). The decoded length is the time of ffmpeg's
final report, so frames of digital silence (ebur128's "M: nan") count. Tracks run in
parallel, one tool process per worker (TRACKLUME_WORKERS, default the number of usable
CPUs). Each tool runs in a process group of its own; when standard output breaks or the
parent process dies (the script is then re-parented), queued tracks are dropped and the
running tools' groups killed at once. Standard input is no stop signal: the core closes it
once the document is written. Each tool run has a time limit
(ffprobe 120 s, ffmpeg 120 s and 20 s more for every 100 s of audio; TRACKLUME_TOOL_TIMEOUT
replaces the 120 s); a tool that passes it is killed and the track fails with "ffprobe hung" or
"ffmpeg hung".

Flags and their thresholds, tuned on generated material and on real recordings (Debian's
wesnoth and hyperrogue music) peak-normalised to -0.1 dBFS and encoded with LAME (CBR 320,
V0), FFmpeg's AAC encoder (256k) and FLAC, with planted defects:
  clipping            audio actually clipped: in some channel 12 or more samples of the
                      excerpts at the extreme, in runs of 3 samples or more on average, at
                      the level of the track's sample peak. A +6 dB overdrive of such a
                      master measures 12 to 13,000 samples in runs of 3 to 43, a +15 dB one
                      30,000 to 290,000; the clean masters and their encodes 2 or 3 single
                      samples, and a tone at a quarter of the sample rate runs of 2
  clipping_risk       true peak above +2.0 dBTP (inter-sample overshoot), not clipping. Clean
                      masters at -0.1 dBFS measure -0.1 to +0.5 dBTP, their MP3 and AAC
                      encodes up to +1.2 dBTP (reports of +0.9 on AAC)
  very_hot            integrated loudness above -6 LUFS
  low_loudness        integrated loudness below -16 LUFS
  low_bitrate         a constant-rate lossy file below 256 kbit/s (248 allows for the
                      encoders' rounding: AAC 256 measures 254-258), or one whose band above
                      19 kHz lies more than 35 dB below its band above 12 kHz (the spectrum of
                      a low bit-rate encode; a real 320 kbit/s encode measures -5 to -35 dB, a
                      128 kbit/s transcode -37 to -54 dB). A variable-rate file (an MP3 with a
                      Xing or VBRI header, AAC, Vorbis, Opus) is judged by that spectrum alone,
                      as its average follows the material (LAME V0: 166 to 249 kbit/s; FFmpeg's
                      AAC at 256k: 229 on plain material); by an average below 192 kbit/s only
                      when the spectrum cannot be judged
  very_low_bitrate    a lossy file below 160 kbit/s (a variable-rate one only when its
                      spectrum is cut too or cannot be judged)
  suspicious_lossless a lossless file whose band above 19 kHz lies more than 35 dB below
                      its band above 12 kHz (decoded 128 kbit/s encodes measure -37 to
                      -54 dB, full-band recordings -5 to -31 dB). Neither spectral test
                      is judged on excerpts quieter than -70 dB above 12 kHz or on sample
                      rates below 40 kHz
  short_clip          shorter than 60 s; a clip shorter than one 400 ms loudness block is
                      measured all the same, without the loudness keys
  truncated_3min      a length of 180 s +- 1 s (the length of store previews) together with
                      the evidence of a cut that suspect_truncated measures; a complete
                      piece of that length is not flagged
  suspect_truncated   decoded length more than 2 s (and 2 %) short of the container's
                      length, or a last 400 ms louder than -30 LUFS and within 10 LU of the
                      integrated loudness (audio that stops at full level)
"""
from __future__ import annotations

import json
import math
import os
import re
import sys
from concurrent.futures import ThreadPoolExecutor, as_completed

import toolrun

LOSSLESS_CODECS = {"flac", "alac", "wavpack", "ape", "tta", "mlp", "truehd", "shorten",
                   "tak", "als"}
MAX_INPUT_BYTES = 256 * 1024 * 1024
EXCERPT_SEC = 30.0
CLIP_EVERY_SEC, CLIP_TAKE_SEC = 50.0, 5.0
CLIP_MIN_SAMPLES = 12       # samples at the extreme of one channel in the clipping excerpts
CLIP_MIN_RUN_DB = 9.5       # their runs' mean length, 20*log10(samples): 3 samples or more
RISK_DBTP = 2.0             # inter-sample overshoot that makes clipping_risk
NOMINAL_256 = 248           # 256 kbit/s as encoders round it (AAC 256 measures 255.x)
CUT_BAND_DB = -35           # the band above 19 kHz against the band above 12 kHz of a low rate
VBR_FLOOR = 192             # a variable rate's average below it, when the spectrum says nothing
VARIABLE_RATE_CODECS = {"aac", "vorbis", "opus"}

# rekordbox keeps a streaming service's entry behind a file URI with no path
# ("file://localhostsoundcloud:tracks:123"), or as the service's own address.
_STREAMING = re.compile(r"^(?:file://(?:localhost)?/?)?[A-Za-z][A-Za-z0-9+.-]+:(?!//)")
# Demuxers that read other files or addresses named inside the file: never measured.
PLAYLIST_FORMATS = {"concat", "hls", "applehttp", "dash", "sdp", "rtsp", "rtp", "ffmetadata",
                    "webm_dash_manifest", "image2", "mpjpeg", "tedcaptions"}


class TrackError(Exception):
    """A failure of one track, with the text the user sees."""


def is_lossless(codec):
    return codec in LOSSLESS_CODECS or codec.startswith("pcm_")


def check_file(path):
    """Refuses what is not a readable local file, with the user's words for why."""
    if not isinstance(path, str) or not path:
        raise TrackError("no file path")
    if _STREAMING.match(path):
        raise TrackError("not a local file (streaming)")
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
    argv = [ffprobe, "-v", "error", "-protocol_whitelist", "file", "-print_format", "json",
            "-show_entries", "format=duration,bit_rate,format_name:stream=index,codec_type,"
            "codec_name,sample_rate,bit_rate,channels", "-i", "file:" + path]
    rc, out, err = toolrun.run(argv, toolrun.tool_timeout(), "ffprobe")
    if rc != 0:
        raise TrackError("not an audio file")
    try:
        doc = json.loads(out.decode("utf-8", "replace"))
    except ValueError:
        raise TrackError("not an audio file") from None
    if not isinstance(doc, dict):
        raise TrackError("not an audio file")
    fmt = doc.get("format") if isinstance(doc.get("format"), dict) else {}
    demuxer = str(fmt.get("format_name") or "").split(",")[0]
    if not demuxer or demuxer in PLAYLIST_FORMATS:
        raise TrackError("not an audio file")
    streams = [s for s in doc.get("streams") or [] if isinstance(s, dict)
               and s.get("codec_type") == "audio"]
    if not streams:
        raise TrackError("not an audio file")
    stream = streams[0]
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
            "index": stream.get("index"), "demuxer": demuxer,
            "vbr": codec == "mp3" and mp3_is_vbr(path)}


def mp3_is_vbr(path):
    """Whether an MP3 carries a Xing or VBRI header (LAME writes "Info" for constant rates)."""
    try:
        with open(path, "rb") as f:
            head = f.read(10)
            skip = 0
            if len(head) == 10 and head[:3] == b"ID3":
                skip = 10 + ((head[6] & 0x7F) << 21 | (head[7] & 0x7F) << 14
                             | (head[8] & 0x7F) << 7 | (head[9] & 0x7F))
            f.seek(skip)
            frame = f.read(4096)
    except OSError:
        return False
    sync = next((i for i in range(len(frame) - 1)
                 if frame[i] == 0xFF and frame[i + 1] & 0xE0 == 0xE0), None)
    if sync is None:
        return False
    first = frame[sync:sync + 200]
    return b"Xing" in first or b"VBRI" in first


def filter_graph(start):
    """One decode feeding ebur128, the spectral excerpt (mixed to mono) and the clipping test
    on a tenth of the track (5 s of every 50 s) at 16 bits, as a player would output it."""
    hp = "firequalizer=gain='if(gte(f,%d),0,-200)':delay=0.02,astats@hi%d=" \
         "measure_perchannel=none:measure_overall=RMS_level,anullsink"
    return ("[0:a:0]asplit=3[a][c][k];"
            "[a]ebur128=peak=true+sample:framelog=info[out];"
            "[c]atrim=start=%.3f:duration=%.1f,aformat=channel_layouts=mono,asplit=2[h12][h19];"
            "[h12]%s;[h19]%s;"
            "[k]aselect='lt(mod(t,%g),%g)',aformat=sample_fmts=s16,astats@clip="
            "measure_perchannel=Peak_count+Flat_factor+Max_level+Min_level:"
            "measure_overall=none,anullsink"
            % (start, EXCERPT_SEC, hp % (12000, 12000), hp % (19000, 19000),
               CLIP_EVERY_SEC, CLIP_TAKE_SEC))


_ASTATS = re.compile(r"^\[astats@(\w+) @ [^\]]*\] ([A-Za-z ]+): (\S+)\s*$")
_FRAME = re.compile(r"\bt: *([0-9.]+) .*?\bM: *(-?[0-9.]+|-?inf|-?nan)")
_LEVELS = r": *((?:-?[0-9.]+|-?inf|-?nan)(?: +(?:-?[0-9.]+|-?inf|-?nan))*) dBFS"
_SPK = re.compile(r"\bSPK" + _LEVELS)
_TIME = re.compile(r"\btime=(\d+):(\d\d):(\d\d(?:\.\d+)?)\b")


def _top(match):
    values = [to_float(v) for v in match.group(1).split()] if match else []
    values = [v for v in values if v is not None]
    return max(values) if values else None


def parse_measurements(text):
    """Reads the astats and ebur128 reports and the decoded length from ffmpeg's log."""
    stats, clip, summary, last_frame, last_line, decoded = {}, [], None, None, None, None
    lines = text.splitlines()
    for i, line in enumerate(lines):
        m = _ASTATS.match(line)
        if m and m.group(1) == "clip":
            if m.group(2) == "Channel":
                clip.append({})
            elif clip:
                clip[-1][m.group(2)] = to_float(m.group(3))
        elif m:
            stats.setdefault(m.group(1), {})[m.group(2)] = to_float(m.group(3))
        elif "] Summary:" in line and "ebur128" in line:
            summary = i  # the last summary stands (the graph may be set up twice)
        elif "TARGET:" in line and " M:" in line:
            f = _FRAME.search(line)
            if f:
                # M: nan is a frame of digital silence: it counts for the length.
                last_frame = (to_float(f.group(1)), to_float(f.group(2)))
                last_line = line
        elif "time=" in line:
            t = _TIME.search(line)
            if t:  # the final report: how much audio went through the graph
                decoded = int(t.group(1)) * 3600 + int(t.group(2)) * 60 + float(t.group(3))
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
            elif section == "sp" and key == "Peak":
                loud["sample_peak_db"] = value
    if loud.get("sample_peak_db") is None and last_line:
        loud["sample_peak_db"] = _top(_SPK.search(last_line))
    loud["clip"] = clip
    if decoded is None and last_frame:
        decoded = last_frame[0]
    return stats, loud, last_frame, decoded


def measure(ffmpeg, path, facts):
    container = facts["container_sec"] or 0.0
    start = max(0.0, container / 2 - EXCERPT_SEC / 2)
    argv = [ffmpeg, "-hide_banner", "-nostats", "-nostdin", "-v", "info",
            "-protocol_whitelist", "file", "-f", facts["demuxer"], "-i", "file:" + path,
            "-filter_complex", filter_graph(start), "-map", "[out]", "-f", "null", "-"]
    rc, _out, err = toolrun.run(argv, toolrun.decode_timeout(container), "ffmpeg")
    text = err.decode("utf-8", "replace")
    if rc != 0:
        low = text.lower()
        if "decoder" in low and ("not found" in low or "unsupported" in low):
            raise TrackError("unsupported codec")
        tail = [l for l in text.splitlines() if l.strip()][-1:] or ["unknown error"]
        raise TrackError("decoding failed: %s" % tail[0].strip()[:200])
    stats, loud, last_frame, decoded = parse_measurements(text)
    if not decoded or decoded <= 0:
        raise TrackError("no audio could be decoded")
    if decoded < 0.4:  # shorter than one loudness block: no loudness to speak of
        for key in ("integrated_lufs", "threshold_lufs", "lra"):
            loud.pop(key, None)
    return stats, loud, last_frame, decoded


def band_db(stats, name):
    v = stats.get(name, {}).get("RMS level dB")
    return v if v is not None else -200.0


def hard_clipped(loud):
    """Runs of samples flat at the peak in some channel of the clipping excerpts: many samples
    at the extreme, in runs of several samples on average, at the level of the track's peak."""
    peak = loud.get("sample_peak_db")
    for ch in loud.get("clip") or []:
        count, flat = ch.get("Peak count"), ch.get("Flat factor")
        top = max(abs(ch.get("Max level") or 0), abs(ch.get("Min level") or 0))
        if not count or flat is None or top <= 0:
            continue
        level = 20 * math.log10(min(top, 32767) / 32767)
        if (count >= CLIP_MIN_SAMPLES and flat >= CLIP_MIN_RUN_DB
                and (peak is None or level >= min(peak, 0.0) - 0.5)):
            return True
    return False


def choose_flags(facts, stats, loud, last_frame, duration):
    flags = []
    codec, kbps = facts["codec"], facts["bit_rate_kbps"]
    lossless = is_lossless(codec)
    tp = loud.get("true_peak_db")
    lufs = loud.get("integrated_lufs")
    if hard_clipped(loud):
        flags.append("clipping")
    elif tp is not None and tp > RISK_DBTP:
        flags.append("clipping_risk")
    if lufs is not None and lufs > -6:
        flags.append("very_hot")
    if lufs is not None and lufs < -16:
        flags.append("low_loudness")
    hi12, hi19 = band_db(stats, "hi12000"), band_db(stats, "hi19000")
    # Nothing to judge in a quiet excerpt, nor above the Nyquist limit of a low sample rate.
    measurable = hi12 > -70 and (facts["sample_rate"] or 0) >= 40000
    cut_band = measurable and hi19 - hi12 < CUT_BAND_DB
    if not lossless and kbps is not None:
        if facts.get("vbr") or codec in VARIABLE_RATE_CODECS:
            # The average of a variable rate follows the material (LAME V0 spends 170-250
            # kbit/s, FFmpeg's AAC at 256k about 230 on plain material): the spectrum judges.
            low = cut_band if measurable else kbps < VBR_FLOOR
            very_low = kbps < 160 and (cut_band or not measurable)
        else:
            low = kbps < NOMINAL_256 or cut_band
            very_low = kbps < 160
        if low or very_low:
            flags.append("low_bitrate")
        if very_low:
            flags.append("very_low_bitrate")
    if lossless and cut_band:
        flags.append("suspicious_lossless")
    container = facts["container_sec"]
    short = (duration is not None and container is not None
             and container - duration > max(2.0, 0.02 * container))
    abrupt = (last_frame is not None and last_frame[1] is not None and lufs is not None
              and last_frame[1] > -30 and last_frame[1] > lufs - 10)
    if duration is not None:
        if duration < 60:
            flags.append("short_clip")
        if abs(duration - 180) <= 1 and (short or abrupt):
            flags.append("truncated_3min")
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
    stats, loud, last_frame, duration = measure(ffmpeg, path, facts)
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
    toolrun.watch_parent()
    try:
        tracks = read_tracks()
    except (ValueError, RecursionError) as e:
        sys.stderr.write("audio_analyzer: bad input: %s\n" % e)
        return 1
    ffprobe = toolrun.find_tool("FFPROBE", "ffprobe")
    ffmpeg = toolrun.find_tool("FFMPEG", "ffmpeg")
    # No with-block: leaving one waits for every queued track, and a reader that went away
    # (a broken pipe) or a parent that died must stop the run at once.
    pool = ThreadPoolExecutor(max_workers=toolrun.worker_count())
    try:
        futures = [pool.submit(analyze_line, t, ffprobe, ffmpeg) for t in tracks]
        for fut in as_completed(futures):
            toolrun.emit(fut.result())
        toolrun.emit({"done": True})
    except (BrokenPipeError, OSError):  # standard output is gone: nobody reads the results
        pool.shutdown(wait=False, cancel_futures=True)
        toolrun.stop_now(1)
    pool.shutdown(wait=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
