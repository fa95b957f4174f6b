#!/usr/bin/env python3
"""Draws the program's icon (a shield in the interface's accent colours) into a Windows .ico file
with 16, 24, 32, 48 and 64 pixel images. Usage: make_icon.py OUTPUT.ico"""
import struct
import sys

SIZES = (16, 24, 32, 48, 64)
TOP = (0x6D, 0x7D, 0xFF)     # the accent colour
BOTTOM = (0x8B, 0x7B, 0xFF)  # the second accent colour
SAMPLES = 4                  # samples per pixel side, for smooth edges


def in_shield(x, y):
    """x in [-1, 1] across, y in [0, 1] down: the shield's outline."""
    if y < 0.08 or y > 0.96:
        return False
    half_width = 0.82 if y < 0.5 else 0.82 * (1.0 - ((y - 0.5) / 0.46) ** 1.6) ** 0.75
    return abs(x) <= half_width


def in_mark(x, y):
    """The white check mark inside the shield."""
    def near_segment(ax, ay, bx, by, width):
        dx, dy = bx - ax, by - ay
        t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
        px, py = ax + t * dx, ay + t * dy
        return (x - px) ** 2 + (y - py) ** 2 <= width * width
    return near_segment(-0.38, 0.5, -0.08, 0.7, 0.09) or near_segment(-0.08, 0.7, 0.42, 0.3, 0.09)


def pixel(size, px, py):
    """Blue-green-red-alpha of one pixel, averaged over SAMPLES x SAMPLES points."""
    shield = mark = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = ((px + (sx + 0.5) / SAMPLES) / size) * 2.0 - 1.0
            y = (py + (sy + 0.5) / SAMPLES) / size
            if in_shield(x, y):
                shield += 1
                if in_mark(x, y):
                    mark += 1
    total = SAMPLES * SAMPLES
    if shield == 0:
        return (0, 0, 0, 0)
    t = py / max(1, size - 1)
    base = [TOP[i] + (BOTTOM[i] - TOP[i]) * t for i in range(3)]
    white = mark / shield
    rgb = [round(c + (255 - c) * white) for c in base]
    return (rgb[2], rgb[1], rgb[0], round(255 * shield / total))


def image(size):
    """One icon image: a BITMAPINFOHEADER, bottom-up 32-bit pixels and the 1-bit AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = []
    for py in reversed(range(size)):
        rows.append(b"".join(struct.pack("<BBBB", *pixel(size, px, py)) for px in range(size)))
    mask_row = ((size + 31) // 32) * 4
    return header + b"".join(rows) + b"\0" * (mask_row * size)


def icon():
    images = [image(size) for size in SIZES]
    out = struct.pack("<HHH", 0, 1, len(SIZES))
    offset = 6 + 16 * len(SIZES)
    for size, data in zip(SIZES, images):
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


if __name__ == "__main__":
    with open(sys.argv[1], "wb") as f:
        f.write(icon())
