#!/usr/bin/env python3
"""tracklume's MCP server: the user's library as tools for a chat in claude or codex.

Protocol: MCP over standard input and output, JSON-RPC 2.0 messages, one per line.
It answers ``initialize`` (protocol-version negotiation), ``ping``, ``tools/list`` and
``tools/call``, and takes ``notifications/initialized`` and other notifications
silently. Protocol errors are JSON-RPC errors; a tool that fails answers a result with
``isError`` true and a message the model can act on. Standard output carries the
protocol only; logs go to standard error.

Environment (set by the application when it opens the chat):
``TRACKLUME_DB`` the application's database, ``TRACKLUME_EXPORTS`` the export folder,
``TRACKLUME_PYTHON`` and ``TRACKLUME_XML_WRITER`` the interpreter and
playlist_xml_writer.py that write the Rekordbox XML of a saved playlist.

Python 3.9+, standard library only.
"""
from __future__ import annotations

import json
import math
import os
import sys

from mcp_library import Library, ToolError, database_error, has_lone_surrogate

SERVER_INFO = {"name": "tracklume", "version": "0.2.0"}
# Newest first; a client asking for another version is offered the newest.
PROTOCOL_VERSIONS = ("2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05")
MAX_LINE_BYTES = 4 * 1024 * 1024

PARSE_ERROR, INVALID_REQUEST, METHOD_NOT_FOUND, INVALID_PARAMS, INTERNAL_ERROR = (
    -32700, -32600, -32601, -32602, -32603)

INSTRUCTIONS = (
    "Tools over the user's Rekordbox library as tracklume holds it. Look tracks up with "
    "search_tracks or library_overview, find mixable follow-ups with compatible_tracks, and "
    "store a finished set with save_playlist. Use only track ids that the tools returned.")

TOOLS = [
    {
        "name": "search_tracks",
        "description": (
            "Search the user's library. Every filter is optional and they combine: free text "
            "(title, artist, album, label), BPM range, musical key (Camelot like 8A, or a note "
            "like Am or F#), genre (part of the name), minimum rating (0-5), a quality flag "
            "from the audio analysis (for example low_bitrate or clipping) or only tracks "
            "without any flag. Results are ordered by rating, then play count; each track "
            "has its id, title, artist, album, genre, bpm, key, camelot, rating, play_count, "
            "length_sec, integrated_lufs and quality_flags."),
        "inputSchema": {
            "type": "object",
            "properties": {
                "query": {"type": "string", "description": "Text in title, artist, album or label."},
                "bpm_min": {"type": "number", "description": "Lowest BPM, inclusive."},
                "bpm_max": {"type": "number", "description": "Highest BPM, inclusive."},
                "key": {"type": "string",
                        "description": "Key as Camelot (8A) or note (Am, F#m, Db); matches every spelling of that key."},
                "genre": {"type": "string", "description": "Part of the genre name, any case."},
                "min_rating": {"type": "integer", "minimum": 0, "maximum": 5,
                               "description": "Lowest star rating, inclusive."},
                "flag": {"type": "string",
                         "description": "Only tracks whose analysis carries this quality flag."},
                "exclude_flagged": {"type": "boolean",
                                    "description": "Leave out every track with a quality flag."},
                "limit": {"type": "integer", "minimum": 1, "maximum": 500,
                          "description": "Most tracks to return (default 50)."},
            },
            "additionalProperties": False,
        },
    },
    {
        "name": "library_overview",
        "description": (
            "A summary of the whole library: number of tracks and total minutes, rekordbox and "
            "AI playlists, the most common genres, the BPM range with a histogram in 10-BPM "
            "steps, how many tracks sit in each Camelot key, and how much of the library the "
            "audio analysis has covered with its quality-flag counts."),
        "inputSchema": {"type": "object", "properties": {}, "additionalProperties": False},
    },
    {
        "name": "compatible_tracks",
        "description": (
            "Tracks that mix well after a given track: Camelot-compatible keys (the same key, "
            "one step either way on the wheel, and the relative major or minor) within a BPM "
            "window, counting half and double time. Best matches first: same key before "
            "neighbours before the relative key, then the smallest BPM difference, then rating."),
        "inputSchema": {
            "type": "object",
            "properties": {
                "track_id": {"type": "string", "description": "Id of the track to mix out of."},
                "bpm_window": {"type": "number", "minimum": 0, "maximum": 50,
                               "description": "Largest BPM difference (default 6)."},
                "limit": {"type": "integer", "minimum": 1, "maximum": 500,
                          "description": "Most tracks to return (default 25)."},
            },
            "required": ["track_id"],
            "additionalProperties": False,
        },
    },
    {
        "name": "save_playlist",
        "description": (
            "Save a finished set: its name, the track ids in play order and optional notes on "
            "the idea behind it. It appears in tracklume under AI History and is written as a "
            "Rekordbox XML file to the user's export folder. Every id must come from the "
            "other tools; an unknown id saves nothing."),
        "inputSchema": {
            "type": "object",
            "properties": {
                "name": {"type": "string", "minLength": 1, "maxLength": 200,
                         "description": "Playlist name."},
                "track_ids": {"type": "array", "items": {"type": "string"}, "minItems": 1,
                              "maxItems": 2000, "description": "Track ids in play order."},
                "notes": {"type": "string",
                          "description": "The energy arc, harmonic flow and key choices."},
            },
            "required": ["name", "track_ids"],
            "additionalProperties": False,
        },
    },
]


def log(*parts):
    print("mcp_server:", *parts, file=sys.stderr, flush=True)


class Server:
    def __init__(self, library, out):
        self.library = library
        self.out = out
        self.protocol = None

    def send(self, message):
        text = json.dumps(message, ensure_ascii=False, separators=(",", ":")) + "\n"
        self.out.write(text.encode("utf-8", "replace"))
        self.out.flush()

    def error(self, msg_id, code, message):
        self.send({"jsonrpc": "2.0", "id": msg_id, "error": {"code": code, "message": message}})

    def handle_line(self, line):
        try:
            message = json.loads(line, parse_constant=_not_json)
        except (ValueError, RecursionError) as e:
            self.error(None, PARSE_ERROR, "Parse error: %s" % e)
            return
        if not isinstance(message, dict):
            self.error(None, INVALID_REQUEST, "Invalid Request: one JSON-RPC object per line")
            return
        method = message.get("method")
        has_id = "id" in message
        msg_id = message.get("id")
        if message.get("jsonrpc") != "2.0" or (has_id and not _valid_id(msg_id)):
            if has_id or method is None:
                self.error(msg_id if _valid_id(msg_id) else None, INVALID_REQUEST,
                           "Invalid Request")
            return
        if method is None:
            return  # a response to a request we never send
        if not isinstance(method, str):
            if has_id:
                self.error(msg_id, INVALID_REQUEST, "Invalid Request: method must be a string")
            return
        if not has_id:
            return  # notifications: initialized, cancelled, roots changed ...
        params = message.get("params")
        if params is None:
            params = {}
        if not isinstance(params, dict):
            self.error(msg_id, INVALID_PARAMS, "params must be an object")
            return
        try:
            result = self.call(method, params)
        except RpcError as e:
            self.error(msg_id, e.code, e.message)
            return
        except Exception as e:  # a fault of this server: answer, log, go on
            log("internal error in %s: %r" % (method, e))
            self.error(msg_id, INTERNAL_ERROR, "Internal error: %s" % e)
            return
        self.send({"jsonrpc": "2.0", "id": msg_id, "result": result})

    def call(self, method, params):
        if method == "initialize":
            asked = params.get("protocolVersion")
            self.protocol = asked if asked in PROTOCOL_VERSIONS else PROTOCOL_VERSIONS[0]
            return {"protocolVersion": self.protocol,
                    "capabilities": {"tools": {"listChanged": False}},
                    "serverInfo": SERVER_INFO,
                    "instructions": INSTRUCTIONS}
        if method == "ping":
            return {}
        if method == "tools/list":
            return {"tools": TOOLS}
        if method == "tools/call":
            return self.call_tool(params)
        raise RpcError(METHOD_NOT_FOUND, "Method not found: %s" % method)

    def call_tool(self, params):
        name = params.get("name")
        tool = TOOL_HANDLERS.get(name) if isinstance(name, str) else None
        if tool is None:
            raise RpcError(INVALID_PARAMS, "Unknown tool: %s" % (name,))
        args = params.get("arguments")
        if args is None:
            args = {}
        if not isinstance(args, dict):
            raise RpcError(INVALID_PARAMS, "arguments must be an object")
        try:
            if has_lone_surrogate(args):
                raise ToolError("the arguments hold text that is not valid Unicode (half of a "
                                "surrogate pair)")
            try:
                value = tool(self.library, args)
            except Exception as e:
                failed = database_error(e, self.library.db_path)
                if failed is None:
                    raise
                raise failed from None
        except ToolError as e:
            return {"content": [{"type": "text", "text": str(e)}], "isError": True}
        return {"content": [{"type": "text", "text": _json_text(value)}], "isError": False}


class RpcError(Exception):
    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


TOOL_HANDLERS = {
    "search_tracks": Library.search_tracks,
    "library_overview": Library.library_overview,
    "compatible_tracks": Library.compatible_tracks,
    "save_playlist": Library.save_playlist,
}


def _json_text(value):
    """A tool's value as JSON text. A number that JSON cannot hold (an infinite BPM that
    reached the database) is written as null rather than as Python's Infinity."""
    try:
        return json.dumps(value, ensure_ascii=False, separators=(",", ":"), allow_nan=False)
    except ValueError:
        return json.dumps(_finite(value), ensure_ascii=False, separators=(",", ":"))


def _finite(value):
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {k: _finite(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_finite(v) for v in value]
    return value


def _not_json(name):
    """NaN and Infinity: Python's reader takes them, JSON has no such numbers."""
    raise ValueError("%s is not a JSON value" % name)


def _valid_id(v):
    return (isinstance(v, str) or (isinstance(v, int) and not isinstance(v, bool)))


def main():
    library = Library(os.environ.get("TRACKLUME_DB"), os.environ.get("TRACKLUME_EXPORTS"),
                      os.environ.get("TRACKLUME_PYTHON"), os.environ.get("TRACKLUME_XML_WRITER"))
    # Standard output is the protocol: nothing else may print there.
    out = sys.stdout.buffer
    sys.stdout = sys.stderr
    server = Server(library, out)
    stdin = sys.stdin.buffer
    log("ready; database %s" % (library.db_path or "(none)"))
    while True:
        line = stdin.readline(MAX_LINE_BYTES + 1)
        if not line:
            break
        if len(line) > MAX_LINE_BYTES and not line.endswith(b"\n"):
            # Skip the rest of the oversized message, then refuse it.
            while True:
                rest = stdin.readline(MAX_LINE_BYTES)
                if not rest or rest.endswith(b"\n"):
                    break
            server.error(None, INVALID_REQUEST, "Invalid Request: message larger than %d bytes"
                         % MAX_LINE_BYTES)
            continue
        text = line.decode("utf-8", "replace").strip()
        if text:
            server.handle_line(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
