"""A seeded tracklume database for the MCP server tests, and the server's environment."""
from __future__ import annotations

import os
import sqlite3

from . import rbfixtures

PYTHON_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVER = os.path.join(PYTHON_DIR, "mcp_server.py")
WRITER = os.path.join(PYTHON_DIR, "playlist_xml_writer.py")

# id, title, artist, genre, bpm, key, rating, play_count, length_sec, quality_flags, analyzed
TRACKS = [
    ("t1", "Night Drive", "Ana", "House", 124.0, "8A", 5, 12, 312, "[]", True),
    ("t2", "Sun \"Up\" 'Late'", "Ben", "House", 125.0, "Am", 4, 3, 300, '["low_bitrate"]', True),
    ("t3", "Half Step", "Cai", "Dubstep", 62.0, "9A", 3, 0, 280, None, False),
    ("t4", "Relative", "Dee", "Deep House", 123.0, "C", 4, 7, 330, "[]", True),
    ("t5", "Far Away", "Eli", "Trance", 140.0, "3B", 2, 1, 400, '["clipping","clipping_risk"]', True),
    ("t6", "Down One", "Fay", "House", 129.0, "7A", 1, 0, 290, None, False),
    ("t7", "Too Fast", "Gus", "House", 131.0, "8A", 5, 9, 310, None, False),
    ("t8", "No Key", "Hal", "Techno", 124.0, None, 0, 0, None, None, False),
    ("t9", "Café Ñ 日本", "Ivy", "House", 248.0, "A minor", 2, 0, 305, None, False),
]


def seed(db_path, tracks=TRACKS):
    conn = sqlite3.connect(db_path)
    with conn:
        conn.executemany(
            "INSERT INTO tracks (id, title, artist, genre, bpm, key, rating, play_count, "
            "length_sec, quality_flags, analyzed_at, path, date_added) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '2024-01-01')",
            [(t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], t[8], t[9],
              "2024-02-01T00:00:00+00:00" if t[10] else None, "/music/%s.mp3" % t[0])
             for t in tracks])
    conn.close()


def server_env(db_path, exports):
    return {"TRACKLUME_DB": db_path, "TRACKLUME_EXPORTS": exports,
            "TRACKLUME_PYTHON": "/usr/bin/python3", "TRACKLUME_XML_WRITER": WRITER}


class Host:
    """tracklume-headless in a project root of its own whose data/ folder holds cache.db."""

    def __init__(self, host, tmp):
        self.host = host
        self.root = os.path.join(tmp, "root")
        os.makedirs(os.path.join(self.root, "data"))
        os.symlink(PYTHON_DIR, os.path.join(self.root, "python"))
        self.home = os.path.join(tmp, "home")
        os.makedirs(self.home)
        self.db_path = os.path.join(self.root, "data", "cache.db")

    def call(self, cmd, args=None):
        env = dict(os.environ, HOME=self.home, TRACKLUME_PROJECT_ROOT=self.root,
                   XDG_DATA_HOME=os.path.join(self.home, ".local", "share"),
                   TRACKLUME_KEY_STORE="memory")
        msg = rbfixtures.host_messages(self.host, env, cmd, args or {})[-1]
        if "err" in msg:
            raise AssertionError("%s failed: %s" % (cmd, msg["err"]))
        return msg["ok"]
