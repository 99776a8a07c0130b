#!/usr/bin/env python3
"""Draws the application icon: a rounded tile with a row of sound bars and a
recording dot. Pure standard library so that it runs on a bare machine."""
import math
import struct
import sys
import zlib

SIZE = 1254
TOP = (0x1f, 0x6f, 0x8b)
BOTTOM = (0x14, 0x3d, 0x6b)
BARS = [0.30, 0.55, 0.85, 0.55, 0.38]   # heights relative to the bar area


def coverage(distance):
    """Anti-aliased coverage from a signed distance (negative inside)."""
    return max(0.0, min(1.0, 0.5 - distance))


def rounded_rect(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return math.hypot(x - cx, y - cy) - r


def main(path, size=SIZE):
    global SIZE
    SIZE = size
    RADIUS = SIZE * 0.22
    BAR_WIDTH = SIZE * 0.085
    BAR_GAP = SIZE * 0.045
    DOT = (SIZE * 0.76, SIZE * 0.24, SIZE * 0.075)
    total = len(BARS) * BAR_WIDTH + (len(BARS) - 1) * BAR_GAP
    left = (SIZE - total) / 2
    bars = []
    for i, h in enumerate(BARS):
        x0 = left + i * (BAR_WIDTH + BAR_GAP)
        half = h * SIZE * 0.30
        bars.append((x0, SIZE * 0.56 - half, x0 + BAR_WIDTH, SIZE * 0.56 + half))

    rows = []
    for y in range(SIZE):
        t = y / (SIZE - 1)
        base = [TOP[c] + (BOTTOM[c] - TOP[c]) * t for c in range(3)]
        row = bytearray([0])
        py = y + 0.5
        for x in range(SIZE):
            px = x + 0.5
            tile = coverage(rounded_rect(px, py, 0, 0, SIZE, SIZE, RADIUS))
            if tile <= 0.0:
                row += b"\0\0\0\0"
                continue
            r, g, b = base
            white = 0.0
            for (x0, y0, x1, y1) in bars:
                if x0 - 2 <= px <= x1 + 2 and y0 - 2 <= py <= y1 + 2:
                    white = max(white, coverage(rounded_rect(px, py, x0, y0, x1, y1, BAR_WIDTH / 2)))
            if white > 0:
                r, g, b = (r + (255 - r) * white, g + (255 - g) * white, b + (255 - b) * white)
            dx, dy, dr = DOT
            red = coverage(math.hypot(px - dx, py - dy) - dr)
            if red > 0:
                r, g, b = (r + (0xe8 - r) * red, g + (0x4a - g) * red, b + (0x3c - b) * red)
            row += bytes((int(r + 0.5), int(g + 0.5), int(b + 0.5), int(tile * 255 + 0.5)))
        rows.append(bytes(row))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xffffffff)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(b"".join(rows), 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


# Every size a desktop asks a window or a theme for; drawn at each size
# rather than scaled, so that the small ones stay sharp.
THEME_SIZES = [16, 22, 24, 32, 48, 64, 128, 256, 512]


def svg():
    """The same artwork as a scalable image, for themes that prefer one."""
    size = 512
    radius = size * 0.22
    bar_width = size * 0.085
    bar_gap = size * 0.045
    total = len(BARS) * bar_width + (len(BARS) - 1) * bar_gap
    left = (size - total) / 2
    hexa = lambda c: "#%02x%02x%02x" % c
    parts = [
        '<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d">'
        % (size, size, size, size),
        '<defs><linearGradient id="tile" x1="0" y1="0" x2="0" y2="1">'
        '<stop offset="0" stop-color="%s"/><stop offset="1" stop-color="%s"/>'
        '</linearGradient></defs>' % (hexa(TOP), hexa(BOTTOM)),
        '<rect width="%d" height="%d" rx="%.2f" fill="url(#tile)"/>' % (size, size, radius),
    ]
    for i, h in enumerate(BARS):
        x0 = left + i * (bar_width + bar_gap)
        half = h * size * 0.30
        parts.append('<rect x="%.2f" y="%.2f" width="%.2f" height="%.2f" rx="%.2f" fill="#ffffff"/>'
                     % (x0, size * 0.56 - half, bar_width, 2 * half, bar_width / 2))
    parts.append('<circle cx="%.2f" cy="%.2f" r="%.2f" fill="#e84a3c"/>'
                 % (size * 0.76, size * 0.24, size * 0.075))
    parts.append('</svg>\n')
    return "\n".join(parts)


if __name__ == "__main__":
    # make-icon.py --theme [folder]: every theme size as tembrel-<size>.png
    # and tembrel.svg, in resources/icons by default.
    # make-icon.py [output.png [size]]: the same artwork at any size, for the
    # built-in icon (1254).
    if len(sys.argv) > 1 and sys.argv[1] == "--theme":
        folder = sys.argv[2] if len(sys.argv) > 2 else "resources/icons"
        for theme_size in THEME_SIZES:
            main("%s/tembrel-%d.png" % (folder, theme_size), theme_size)
        with open(folder + "/tembrel.svg", "w") as f:
            f.write(svg())
    else:
        main(sys.argv[1] if len(sys.argv) > 1 else "resources/app-icon.png",
             int(sys.argv[2]) if len(sys.argv) > 2 else SIZE)
