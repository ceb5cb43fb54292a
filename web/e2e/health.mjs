// A small library and fake helper scripts for the library-health pages: an analyser and a
// duplicate finder that answer slowly enough to watch, from files the test writes.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { playlist } from "./common.mjs";

/** Ten tracks: nine with local paths, one streamed; playlists, an empty playlist and an empty folder. */
export function healthLibrary() {
  const tracks = [];
  for (let i = 1; i <= 9; i++) {
    tracks.push({
      id: `t${i}`,
      title: `Song ${i}`,
      artist: `Artist ${i % 3}`,
      bpm: 120 + i,
      key: `${i}A`,
      rating: 0,
      length_sec: 200 + i,
      bitrate_kbps: i % 2 ? 320 : 256,
      play_count: 0,
      path: `/music/song-${i}.mp3`,
    });
  }
  tracks.push({ id: "s1", title: "Streamed One", artist: "Cloud", bpm: 100, path: "https://stream.example/track/1" });
  const playlists = [
    playlist("p-peak", "Peak", ["t2", "t4", "t6"]),
    playlist("p-warm", "warm-up", ["t5", "t1"]),
    playlist("p-empty", "Empty list", []),
    playlist("f-gigs", "Gigs", [], true),
  ];
  return { tracks, playlists, stats: null };
}

/** The analyser: one result line per track after `delay.txt` seconds, from `analysis.json`. */
export function installSlowAnalyzer(env, delaySec) {
  writeFileSync(join(env.project, "python", "delay.txt"), String(delaySec));
  env.script("audio_analyzer.py", [
    "import json, os, sys, time",
    "here = os.path.dirname(os.path.abspath(__file__))",
    "req = json.load(sys.stdin)",
    "for t in req['tracks']:",
    "    with open(os.path.join(here, 'delay.txt')) as f:",
    "        time.sleep(float(f.read()))",
    "    with open(os.path.join(here, 'analysis.json'), encoding='utf-8') as f:",
    "        results = json.load(f)",
    "    r = results.get(t['id'])",
    "    line = {'id': t['id'], 'ok': True, 'result': r} if r is not None else {'id': t['id'], 'ok': False, 'error': 'ffprobe hung'}",
    "    print(json.dumps(line), flush=True)",
    "print(json.dumps({'done': True}), flush=True)",
  ]);
  return (sec) => writeFileSync(join(env.project, "python", "delay.txt"), String(sec));
}

/**
 * The duplicate finder: progress lines of the stages "metadata" and "fingerprint", `delay.txt`
 * seconds apart, then the clusters of `clusters.json`. Records the mode it was given.
 */
export function installFakeFinder(env, clusters, delaySec) {
  const dir = join(env.project, "python");
  writeFileSync(join(dir, "clusters.json"), JSON.stringify(clusters));
  writeFileSync(join(dir, "finder-delay.txt"), String(delaySec));
  env.script("duplicate_finder.py", [
    "import json, os, sys, time",
    "here = os.path.dirname(os.path.abspath(__file__))",
    "req = json.load(sys.stdin)",
    "with open(os.path.join(here, 'modes.txt'), 'a') as f:",
    "    f.write(req['mode'] + '\\n')",
    "n = len(req['tracks'])",
    "with open(os.path.join(here, 'finder-delay.txt')) as f:",
    "    delay = float(f.read())",
    "for stage in ('metadata', 'fingerprint'):",
    "    for i in range(n + 1):",
    "        print(json.dumps({'progress': True, 'stage': stage, 'done': i, 'total': n}), flush=True)",
    "        time.sleep(delay)",
    "with open(os.path.join(here, 'clusters.json'), encoding='utf-8') as f:",
    "    clusters = json.load(f)",
    "stats = {'mode': req['mode'], 'total_tracks': n, 'metadata_candidates': 5, 'clusters': len(clusters), 'fingerprinted': 5, 'skipped_missing': 0}",
    "print(json.dumps({'clusters': clusters, 'stats': stats}), flush=True)",
  ]);
  return (sec) => writeFileSync(join(dir, "finder-delay.txt"), String(sec));
}

const member = (track_id, keeper, similarity = 0.97) => ({ track_id, similarity, is_keeper: keeper, reason: keeper ? "best bitrate" : "lower bitrate" });

/** Two clusters: t1 keeps over t2; t3 keeps over t4 and t5. */
export const CLUSTERS = [
  { cluster_id: "c1", confidence: 0.97, method: "fingerprint", keep_track_id: "t1", members: [member("t1", true, 1), member("t2", false)] },
  {
    cluster_id: "c2",
    confidence: 0.9,
    method: "metadata+fingerprint",
    keep_track_id: "t3",
    members: [member("t3", true, 1), member("t4", false, 0.91), member("t5", false, 0.88)],
  },
];
