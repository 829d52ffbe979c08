#!/usr/bin/env python3
"""Draws the installer's banner (resources/duno.png) and icon (resources/tavo.ico).

Pure standard library so it runs anywhere: python3 scripts/draw-images.py
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "resources")


def pixel(x, y, size):
    """A blue disc with a light ring and a slanted bar, on a transparent ground."""
    c = (size - 1) / 2.0
    dx, dy = (x - c) / c, (y - c) / c
    r = math.hypot(dx, dy)
    if r > 0.98:
        return (0, 0, 0, 0)
    edge = min(1.0, (0.98 - r) * size / 4.0)  # soft outer edge
    shade = 0.55 + 0.45 * (1.0 - r)
    red, green, blue = int(30 * shade), int(90 * shade), int(230 * shade)
    if 0.72 < r < 0.84:
        red, green, blue = 235, 240, 255
    # a bar from lower left to upper right
    if abs(dx + dy) < 0.16 and r < 0.62:
        red, green, blue = 255, 200, 60
    return (red, green, blue, int(255 * edge))


def rows(size):
    return [[pixel(x, y, size) for x in range(size)] for y in range(size)]


def png(size):
    raw = b"".join(b"\x00" + bytes(v for p in row for v in p) for row in rows(size))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def dib(size):
    """A 32-bit BGRA bitmap as an icon stores it: bottom-up, doubled height, AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes((b, g, r, a)) for row in reversed(rows(size)) for (r, g, b, a) in row)
    mask_row = ((size + 31) // 32) * 4
    return header + pixels + b"\x00" * (mask_row * size)


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


if __name__ == "__main__":
    with open(os.path.join(OUT, "duno.png"), "wb") as f:
        f.write(png(512))
    with open(os.path.join(OUT, "tavo.ico"), "wb") as f:
        f.write(ico([(256, png(256)), (48, dib(48))]))
