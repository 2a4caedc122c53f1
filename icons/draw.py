#!/usr/bin/env python3
"""Draws the application icons: a dark green rounded square, an off-white "O"
and a small teal dot at the letter's lower right. Run from this folder."""
import struct
import zlib

TOP = (0x0E, 0x1A, 0x16)
BOTTOM = (0x0A, 0x11, 0x0E)
LETTER = (0xF4, 0xF6, 0xF4)
DOT = (0x5E, 0xEA, 0xD4)
SAMPLES = 4  # per axis, for smooth edges


def coverage(size, inside):
    step = 1.0 / SAMPLES
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            hits = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    u = (x + (sx + 0.5) * step) / size
                    v = (y + (sy + 0.5) * step) / size
                    hits += inside(u, v)
            row.append(hits / (SAMPLES * SAMPLES))
        rows.append(row)
    return rows


def in_rounded_square(u, v, radius=0.25):
    cx = min(max(u, radius), 1 - radius)
    cy = min(max(v, radius), 1 - radius)
    return (u - cx) ** 2 + (v - cy) ** 2 <= radius ** 2


def in_letter(u, v):
    # An upright ellipse ring: the initial of the product word.
    dx, dy = (u - 0.47) / 0.25, (v - 0.48) / 0.29
    outer = dx * dx + dy * dy <= 1.0
    ix, iy = (u - 0.47) / 0.14, (v - 0.48) / 0.18
    return outer and ix * ix + iy * iy > 1.0


def in_dot(u, v):
    return (u - 0.76) ** 2 + (v - 0.76) ** 2 <= 0.085 ** 2


def draw(size):
    square = coverage(size, in_rounded_square)
    letter = coverage(size, in_letter)
    dot = coverage(size, in_dot)
    raw = bytearray()
    for y in range(size):
        raw.append(0)  # filter: none
        t = y / max(size - 1, 1)
        base = [TOP[i] + (BOTTOM[i] - TOP[i]) * t for i in range(3)]
        for x in range(size):
            colour = base
            for cover, ink in ((letter[y][x], LETTER), (dot[y][x], DOT)):
                colour = [colour[i] + (ink[i] - colour[i]) * cover for i in range(3)]
            alpha = square[y][x]
            raw += bytes(int(round(c)) for c in colour)
            raw.append(int(round(alpha * 255)))
    return png(size, bytes(raw))


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def png(size, raw):
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    for name, size in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)):
        with open(name, "wb") as out:
            out.write(draw(size))
