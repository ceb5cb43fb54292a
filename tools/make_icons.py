#!/usr/bin/env python3
"""Draws tracklume's application icon (a record: a dark disc with grooves, a coloured
label and a spindle hole) and writes the five icon files into icons/:
32x32.png, 128x128.png, 128x128@2x.png, icon.icns and icon.ico. Standard library only.

    /usr/bin/python3 tools/make_icons.py [out_dir]
"""
import math
import os
import struct
import sys
import zlib

SS = 4  # samples per pixel along each axis


def shade(r):
    """Colour (r, g, b, a) of the point at distance r (0..1 of the radius) from the centre."""
    if r > 1.0:
        return (0, 0, 0, 0)
    if r < 0.045:  # spindle hole
        return (0, 0, 0, 0)
    if r < 0.34:  # label: emerald with a light ring
        if r > 0.31:
            return (236, 253, 245, 255)
        return (16, 185, 129, 255)
    if r > 0.965:  # rim
        return (64, 64, 64, 255)
    # vinyl with faint grooves
    g = 0.5 + 0.5 * math.cos(r * 90.0)
    v = int(24 + 14 * g)
    return (v, v, v + 2, 255)


def render(size):
    rows = []
    c = size / 2.0
    radius = size / 2.0 - max(1.0, size / 64.0)
    for y in range(size):
        row = bytearray()
        for x in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(SS):
                for sx in range(SS):
                    px = x + (sx + 0.5) / SS - c
                    py = y + (sy + 0.5) / SS - c
                    r, g, b, a = shade(math.hypot(px, py) / radius)
                    # a highlight across the disc, upper left
                    if a and 0.34 <= math.hypot(px, py) / radius <= 0.965:
                        ang = math.atan2(py, px)
                        hl = max(0.0, math.cos(2 * (ang + math.pi * 0.75))) ** 6
                        r, g, b = (min(255, int(v + 40 * hl)) for v in (r, g, b))
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = SS * SS
            alpha = acc[3] / n
            if acc[3]:
                row += bytes((acc[0] // acc[3], acc[1] // acc[3], acc[2] // acc[3], int(round(alpha))))
            else:
                row += b"\0\0\0\0"
        rows.append(bytes(row))
    return rows


def png(rows):
    size = len(rows)
    raw = b"".join(b"\0" + r for r in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def ico(images):
    """An .ico holding PNG images (Windows Vista and later read PNG entries)."""
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, data = b"", b""
    for size, blob in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(blob), offset + len(data))
        data += blob
    return head + entries + data


def icns(images):
    """An .icns holding PNG images: icp5 (32), ic07 (128), ic08 (256)."""
    kinds = {32: b"icp5", 64: b"icp6", 128: b"ic07", 256: b"ic08", 512: b"ic09"}
    body = b"".join(kinds[s] + struct.pack(">I", 8 + len(b)) + b for s, b in images)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "icons")
    os.makedirs(out, exist_ok=True)
    pngs = {s: png(render(s)) for s in (32, 64, 128, 256)}
    files = {
        "32x32.png": pngs[32],
        "128x128.png": pngs[128],
        "128x128@2x.png": pngs[256],
        "icon.icns": icns([(32, pngs[32]), (128, pngs[128]), (256, pngs[256])]),
        "icon.ico": ico([(32, pngs[32]), (64, pngs[64]), (256, pngs[256])]),
    }
    for name, blob in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(blob)
        print(f"{name}: {len(blob)} bytes")


if __name__ == "__main__":
    main()
