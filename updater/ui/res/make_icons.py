#!/usr/bin/env python3
"""Draws the updater's icons and writes them as .ico files (no imaging library needed).

velupdater.ico (128): window icon, 16x16, 32x32 and 48x48, 32-bit with alpha.
tray_classic.ico (130): tray icon for old shells, 16x16 with the 16 standard colours.
tray.ico (131): tray icon, 16x16 and 32x32, 32-bit with alpha.

The picture: a blue disc with a white arrow pointing down into a tray, the usual sign for
"download an update". Run from this folder: python3 make_icons.py
"""
import math
import struct

SUPERSAMPLE = 8
BLUE_TOP = (66, 146, 240)
BLUE_BOTTOM = (18, 88, 196)
WHITE = (255, 255, 255)

# The standard 16-colour palette of 4-bit icons (RGB).
VGA = [(0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128),
       (0, 128, 128), (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0),
       (255, 255, 0), (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255)]


def inside_disc(x, y):
    return (x - 0.5) ** 2 + (y - 0.5) ** 2 <= 0.47 ** 2


def inside_arrow(x, y):
    # Shaft, head and the tray line under the head, in unit coordinates.
    if 0.43 <= x <= 0.57 and 0.18 <= y <= 0.52:
        return True
    if 0.44 <= y <= 0.68 and abs(x - 0.5) <= (0.68 - y) * 1.05:
        return True
    if 0.74 <= y <= 0.82 and 0.27 <= x <= 0.73:
        return True
    return False


def render(size):
    """RGBA rows, top to bottom, anti-aliased by supersampling."""
    rows = []
    n = SUPERSAMPLE
    for py in range(size):
        row = []
        for px in range(size):
            disc = arrow = 0
            for sy in range(n):
                for sx in range(n):
                    x = (px + (sx + 0.5) / n) / size
                    y = (py + (sy + 0.5) / n) / size
                    if inside_disc(x, y):
                        disc += 1
                        if inside_arrow(x, y):
                            arrow += 1
            total = n * n
            if disc == 0:
                row.append((0, 0, 0, 0))
                continue
            t = py / max(size - 1, 1)
            blue = [round(BLUE_TOP[i] * (1 - t) + BLUE_BOTTOM[i] * t) for i in range(3)]
            share = arrow / disc
            rgb = [round(blue[i] * (1 - share) + WHITE[i] * share) for i in range(3)]
            row.append((rgb[0], rgb[1], rgb[2], round(255 * disc / total)))
        rows.append(row)
    return rows


def and_mask(rows, size, opaque):
    stride = ((size + 31) // 32) * 4
    data = b""
    for row in reversed(rows):
        bits = bytearray(stride)
        for x, pixel in enumerate(row):
            if not opaque(pixel):
                bits[x // 8] |= 0x80 >> (x % 8)
        data += bytes(bits)
    return data


def entry_32bit(size):
    rows = render(size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    xor = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for (r, g, b, a) in row)
    return header + xor + and_mask(rows, size, lambda p: p[3] >= 128), 0, 32


def nearest(rgb):
    # Only navy, blue and white: the nearest of all 16 would turn the mid blues teal.
    return min((4, 12, 15), key=lambda i: sum((rgb[c] - VGA[i][c]) ** 2 for c in range(3)))


def entry_4bit(size):
    rows = render(size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 4, 0, 0, 0, 0, 16, 0)
    palette = b"".join(bytes((b, g, r, 0)) for (r, g, b) in VGA)
    stride = ((size * 4 + 31) // 32) * 4
    xor = b""
    for row in reversed(rows):
        line = bytearray(stride)
        for x, (r, g, b, a) in enumerate(row):
            index = nearest((r, g, b)) if a >= 128 else 0
            line[x // 2] |= index << (4 if x % 2 == 0 else 0)
        xor += bytes(line)
    return header + palette + xor + and_mask(rows, size, lambda p: p[3] >= 128), 16, 4


def write_ico(path, entries):
    """entries: list of (size, (image bytes, colour count, bit count))."""
    out = struct.pack("<HHH", 0, 1, len(entries))
    offset = 6 + 16 * len(entries)
    images = b""
    for size, (image, colours, bits) in entries:
        out += struct.pack("<BBBBHHII", size % 256, size % 256, colours, 0, 1, bits, len(image),
                           offset + len(images))
        images += image
    with open(path, "wb") as f:
        f.write(out + images)


if __name__ == "__main__":
    write_ico("velupdater.ico", [(s, entry_32bit(s)) for s in (16, 32, 48)])
    write_ico("tray_classic.ico", [(16, entry_4bit(16))])
    write_ico("tray.ico", [(s, entry_32bit(s)) for s in (16, 32)])
