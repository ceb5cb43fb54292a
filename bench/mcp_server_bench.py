"""python/mcp_server.py on a 50,000-track library: milliseconds per search_tracks and
compatible_tracks call (goal: under 50 ms), and the time from starting the server to its
answer to initialize. Raw JSON-RPC over pipes, so the figures are the server's own.

The database gets the application's schema from tracklume-headless when one is built
(build/release, else build/dev), and is filled with generated tracks."""
from __future__ import annotations

import json
import os
import random
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVER = os.path.join(ROOT, "python", "mcp_server.py")
PYTHON = "/usr/bin/python3"
N_TRACKS = 50_000

WORDS = ("night drive sun late deep blue red love lost city dream fire water house move body "
         "soul light dark echo wave rise fall gold silver storm heart run free home").split()
GENRES = ["House", "Deep House", "Tech House", "Techno", "Minimal", "Trance", "Progressive",
          "Drum & Bass", "Dubstep", "Disco", "Nu Disco", "Funk", "Hip Hop", "Breaks", "Garage",
          "Electro", "Ambient", "Downtempo", "Afro House", "Melodic Techno"]
KEYS = ["%d%s" % (n, l) for n in range(1, 13) for l in "AB"] + [
    "Am", "Em", "Bm", "F#m", "Dbm", "Abm", "Ebm", "Bbm", "Fm", "Cm", "Gm", "Dm",
    "C", "G", "D", "A", "E", "B", "F#", "Db", "Ab", "Eb", "Bb", "F"]


def make_db(tmp):
    host = None
    for build in ("release", "dev"):
        candidate = os.path.join(ROOT, "build", build, "tracklume-headless")
        if os.path.exists(candidate):
            host = candidate
            break
    if host is None:
        sys.exit("build tracklume-headless first (make bench builds it)")
    root = os.path.join(tmp, "root")
    os.makedirs(os.path.join(root, "data"))
    env = dict(os.environ, TRACKLUME_PROJECT_ROOT=root, HOME=tmp, TRACKLUME_KEY_STORE="memory")
    subprocess.run([host], input=b'{"id":1,"cmd":"list_playlists","args":{}}\n', env=env,
                   capture_output=True, check=True, timeout=60)
    path = os.path.join(root, "data", "cache.db")
    rnd = random.Random(7)
    rows = []
    for i in range(N_TRACKS):
        title = " ".join(rnd.choice(WORDS).title() for _ in range(rnd.randint(1, 4)))
        flags = rnd.choice(['[]', '[]', '[]', '["low_bitrate"]', '["clipping"]', None])
        rows.append(("t%05d" % i, title, "Artist %d" % rnd.randint(1, 3000),
                     "Album %d" % rnd.randint(1, 8000), rnd.choice(GENRES),
                     round(rnd.uniform(70, 180), 2) if rnd.random() > 0.03 else None,
                     rnd.choice(KEYS) if rnd.random() > 0.05 else None, rnd.randint(0, 5),
                     rnd.randint(0, 200), rnd.randint(120, 600), flags))
    conn = sqlite3.connect(path)
    with conn:
        conn.executemany(
            "INSERT INTO tracks (id, title, artist, album, genre, bpm, key, rating, play_count, "
            "length_sec, quality_flags) VALUES (?,?,?,?,?,?,?,?,?,?,?)", rows)
    conn.close()
    return path


class Server:
    def __init__(self, db):
        env = {"PATH": "/usr/bin:/bin", "TRACKLUME_DB": db, "TRACKLUME_EXPORTS": "/nonexistent",
               "TRACKLUME_PYTHON": PYTHON, "TRACKLUME_XML_WRITER": "/nonexistent"}
        self.started = time.perf_counter()
        self.proc = subprocess.Popen([PYTHON, SERVER], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        self.next_id = 0

    def request(self, method, params):
        self.next_id += 1
        msg = {"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params}
        self.proc.stdin.write((json.dumps(msg) + "\n").encode())
        self.proc.stdin.flush()
        reply = json.loads(self.proc.stdout.readline())
        assert reply["id"] == self.next_id, reply
        return reply

    def initialize(self):
        return self.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                           "clientInfo": {"name": "bench", "version": "0"}})

    def tool(self, name, args):
        t0 = time.perf_counter()
        reply = self.request("tools/call", {"name": name, "arguments": args})
        ms = (time.perf_counter() - t0) * 1000
        result = reply["result"]
        assert not result["isError"], result
        return ms, json.loads(result["content"][0]["text"])

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def report(label, samples):
    print("%-44s median %6.1f ms  mean %6.1f ms  max %6.1f ms  (%d calls)" % (
        label, statistics.median(samples), statistics.mean(samples), max(samples), len(samples)))


def main():
    tmp = tempfile.mkdtemp(prefix="tracklume-mcp-bench-")
    try:
        db = make_db(tmp)
        starts = []
        for _ in range(10):
            s = Server(db)
            s.initialize()
            starts.append((time.perf_counter() - s.started) * 1000)
            s.close()
        report("start to initialize answered", starts)

        s = Server(db)
        s.initialize()
        s.tool("search_tracks", {"limit": 1})  # opens the connection
        cases = [
            ("search_tracks: no filter, 50 rows", {}),
            ("search_tracks: text 'night'", {"query": "night"}),
            ("search_tracks: text that matches nothing", {"query": "zzzqqq"}),
            ("search_tracks: key 8A", {"key": "8A"}),
            ("search_tracks: bpm 124-126, genre house", {"bpm_min": 124, "bpm_max": 126,
                                                          "genre": "house"}),
            ("search_tracks: rating>=4, no flags, 500 rows", {"min_rating": 4,
                                                              "exclude_flagged": True,
                                                              "limit": 500}),
            ("search_tracks: flag clipping", {"flag": "clipping"}),
        ]
        for label, args in cases:
            report(label, [s.tool("search_tracks", args)[0] for _ in range(20)])
        rnd = random.Random(3)
        seeds = ["t%05d" % rnd.randrange(N_TRACKS) for _ in range(60)]
        samples = []
        for seed in seeds:
            try:
                samples.append(s.tool("compatible_tracks", {"track_id": seed})[0])
            except AssertionError:
                pass  # a seed without a key
        report("compatible_tracks: random seeds", samples)
        report("library_overview", [s.tool("library_overview", {})[0] for _ in range(5)])
        s.close()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
