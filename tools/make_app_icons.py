#!/usr/bin/env python3
"""Draws the application icons: a white "Z" on a gold rounded square, in the
colours of the page's app bar.

Writes icons/32x32.png, icons/128x128.png, icons/128x128@2x.png, icons/icon.icns
(PNG entries) and icons/icon.ico (PNG entries) into the folder given
(default: src/main/shell/icons), and the desktop's icon theme copies, the PNG
sizes and the same drawing as SVG, into a hicolor folder (default:
data/icons/hicolor). Standard library only.

    python3 tools/make_app_icons.py [ICON_DIR [HICOLOR_DIR]]
"""
import math
import os
import struct
import sys
import zlib

GOLD_TOP = (217, 167, 79)
GOLD_BOTTOM = (158, 110, 33)
WHITE = (255, 255, 255)


def sd_round_rect(px, py, x0, y0, x1, y1, r):
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hx, hy = (x1 - x0) / 2 - r, (y1 - y0) / 2 - r
    qx, qy = abs(px - cx) - hx, abs(py - cy) - hy
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - r


def sd_segment(px, py, ax, ay, bx, by, half_width):
    vx, vy = bx - ax, by - ay
    t = ((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy)
    t = max(0.0, min(1.0, t))
    return math.hypot(px - ax - vx * t, py - ay - vy * t) - half_width


def coverage(distance, pixel):
    # Analytic anti-aliasing: distance in icon units, pixel = one pixel's size.
    return max(0.0, min(1.0, 0.5 - distance / pixel))


def glyph_distance(x, y):
    top = sd_round_rect(x, y, 0.27, 0.25, 0.73, 0.355, 0.03)
    bottom = sd_round_rect(x, y, 0.27, 0.645, 0.73, 0.75, 0.03)
    beam = sd_segment(x, y, 0.67, 0.33, 0.33, 0.67, 0.058)
    return min(top, bottom, beam)


def render(size):
    pixel = 1.0 / size
    rows = []
    for j in range(size):
        row = bytearray()
        for i in range(size):
            x, y = (i + 0.5) / size, (j + 0.5) / size
            bg = coverage(sd_round_rect(x, y, 0.04, 0.04, 0.96, 0.96, 0.22), pixel)
            t = min(1.0, max(0.0, (y - 0.04) / 0.92))
            colour = [GOLD_TOP[k] + (GOLD_BOTTOM[k] - GOLD_TOP[k]) * t for k in range(3)]
            # A soft highlight towards the top-left corner.
            glow = max(0.0, 1.0 - math.hypot(x - 0.25, y - 0.2) / 0.6) * 0.18
            colour = [c + (255 - c) * glow for c in colour]
            ink = coverage(glyph_distance(x, y), pixel)
            colour = [c + (WHITE[k] - c) * ink for k, c in enumerate(colour)]
            row += bytes(int(round(max(0, min(255, c)))) for c in colour)
            row.append(int(round(255 * bg)))
        rows.append(bytes(row))
    return rows


def png(rows):
    size = len(rows)
    raw = b"".join(b"\x00" + r for r in rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def icns(entries):
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in entries)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def ico(images):
    header = struct.pack("<HHH", 0, 1, len(images))
    directory = b""
    offset = 6 + 16 * len(images)
    blobs = b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        directory += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        blobs += data
    return header + directory + blobs


THEME_SIZES = (16, 22, 24, 32, 48, 64, 128, 256, 512)
THEME_NAME = "zarvin-extractor"


def hex_colour(rgb):
    return "#%02x%02x%02x" % rgb


def svg():
    # The shapes of render() in a 512-unit square.
    u = 512

    def rect(x0, y0, x1, y1, r, fill):
        return (f'<rect x="{x0 * u:g}" y="{y0 * u:g}" width="{(x1 - x0) * u:g}" height="{(y1 - y0) * u:g}" '
                f'rx="{r * u:g}" fill="{fill}"/>')

    return "\n".join([
        '<?xml version="1.0" encoding="UTF-8"?>',
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{u}" height="{u}" viewBox="0 0 {u} {u}">',
        '  <defs>',
        '    <linearGradient id="gold" x1="0" y1="0" x2="0" y2="1">',
        f'      <stop offset="0" stop-color="{hex_colour(GOLD_TOP)}"/>',
        f'      <stop offset="1" stop-color="{hex_colour(GOLD_BOTTOM)}"/>',
        '    </linearGradient>',
        f'    <radialGradient id="glow" gradientUnits="userSpaceOnUse" cx="{0.25 * u:g}" cy="{0.2 * u:g}" '
        f'r="{0.6 * u:g}">',
        '      <stop offset="0" stop-color="#ffffff" stop-opacity="0.18"/>',
        '      <stop offset="1" stop-color="#ffffff" stop-opacity="0"/>',
        '    </radialGradient>',
        '  </defs>',
        '  ' + rect(0.04, 0.04, 0.96, 0.96, 0.22, "url(#gold)"),
        '  ' + rect(0.04, 0.04, 0.96, 0.96, 0.22, "url(#glow)"),
        '  ' + rect(0.27, 0.25, 0.73, 0.355, 0.03, "#ffffff"),
        '  ' + rect(0.27, 0.645, 0.73, 0.75, 0.03, "#ffffff"),
        f'  <line x1="{0.67 * u:g}" y1="{0.33 * u:g}" x2="{0.33 * u:g}" y2="{0.67 * u:g}" stroke="#ffffff" '
        f'stroke-width="{0.116 * u:g}" stroke-linecap="round"/>',
        '</svg>',
        "",
    ])


def write_theme_icons(theme_dir, pngs):
    for size in THEME_SIZES:
        folder = os.path.join(theme_dir, f"{size}x{size}", "apps")
        os.makedirs(folder, exist_ok=True)
        data = pngs[size] if size in pngs else png(render(size))
        with open(os.path.join(folder, THEME_NAME + ".png"), "wb") as f:
            f.write(data)
    folder = os.path.join(theme_dir, "scalable", "apps")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, THEME_NAME + ".svg"), "w", encoding="utf-8") as f:
        f.write(svg())


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "src", "main", "shell", "icons")
    theme_dir = sys.argv[2] if len(sys.argv) > 2 else os.path.join(here, "..", "data", "icons", "hicolor")
    os.makedirs(out, exist_ok=True)
    pngs = {size: png(render(size)) for size in (16, 32, 48, 128, 256, 512)}
    files = {
        "32x32.png": pngs[32],
        "128x128.png": pngs[128],
        "128x128@2x.png": pngs[256],
        "icon.icns": icns([(b"ic07", pngs[128]), (b"ic08", pngs[256]), (b"ic09", pngs[512])]),
        "icon.ico": ico([(16, pngs[16]), (32, pngs[32]), (48, pngs[48]), (256, pngs[256])]),
    }
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    write_theme_icons(theme_dir, pngs)


if __name__ == "__main__":
    main()
