#!/usr/bin/env python3
"""Draws the page's brand artwork: ui/logo.png (transparent) and the fallback
ui/brand-logo-reference.jpg (on the page colour), a satellite dish sending data.

Standard library only: shapes are signed-distance functions with analytic
anti-aliasing; PNG through zlib, JPEG through a small baseline encoder.

    python3 tools/make_brand_art.py [UI_DIR]
"""
import math
import os
import struct
import sys
import zlib

W, H = 480, 408  # drawn at twice the largest size the page shows (240 x 204)

GOLD = (212, 154, 53)
GOLD_DARK = (158, 110, 33)
GOLD_LIGHT = (230, 190, 110)
CREAM = (255, 245, 223)
LINE = (232, 224, 211)
SOFT = (248, 244, 237)
WHITE = (255, 255, 255)


# ---------------------------------------------------------------- shapes ---

def sd_circle(px, py, cx, cy, r):
    return math.hypot(px - cx, py - cy) - r


def sd_segment(px, py, ax, ay, bx, by, r):
    pax, pay, bax, bay = px - ax, py - ay, bx - ax, by - ay
    h = max(0.0, min(1.0, (pax * bax + pay * bay) / (bax * bax + bay * bay)))
    return math.hypot(pax - bax * h, pay - bay * h) - r


def sd_round_box(px, py, cx, cy, hw, hh, r):
    qx = abs(px - cx) - hw + r
    qy = abs(py - cy) - hh + r
    return math.hypot(max(qx, 0.0), max(qy, 0.0)) + min(max(qx, qy), 0.0) - r


def sd_arc(px, py, cx, cy, radius, mid_angle, half_span, thickness):
    """A stroke along a circle arc with round caps."""
    dx, dy = px - cx, py - cy
    ang = math.atan2(dy, dx)
    diff = (ang - mid_angle + math.pi) % (2 * math.pi) - math.pi
    if abs(diff) <= half_span:
        return abs(math.hypot(dx, dy) - radius) - thickness
    end = mid_angle + math.copysign(half_span, diff)
    ex, ey = cx + radius * math.cos(end), cy + radius * math.sin(end)
    return math.hypot(px - ex, py - ey) - thickness


def coverage(d):
    return max(0.0, min(1.0, 0.5 - d))


# ----------------------------------------------------------------- scene ---

CX, CY = 240, 196          # emblem centre
ER = 176                   # emblem radius
U = (-math.sqrt(0.5), math.sqrt(0.5))   # the dish's back points down-left
DISH_C = (222, 186)
DISH_R = 118
CHORD = 0.30               # fraction of the radius where the rim cuts the circle
RIM = (DISH_C[0] + U[0] * DISH_R * CHORD, DISH_C[1] + U[1] * DISH_R * CHORD)
FEED = (DISH_C[0] - U[0] * DISH_R * 0.45, DISH_C[1] - U[1] * DISH_R * 0.45)
WAVE_DIR = math.atan2(-U[1], -U[0])
BITS = [(-110, 26), (-72, 14), (-46, 30), (-4, 14), (22, 22), (56, 34), (102, 14)]


def lerp(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def layers(x, y):
    """Yields (colour, coverage) from back to front for the pixel centre x, y."""
    # Emblem: cream disc with a gold ring.
    d = sd_circle(x, y, CX, CY, ER)
    yield CREAM, coverage(d)
    yield GOLD_LIGHT, coverage(abs(d + 5) - 3.5)

    # Stand and base under the dish.
    back = (DISH_C[0] + U[0] * DISH_R, DISH_C[1] + U[1] * DISH_R)
    yield GOLD_DARK, coverage(sd_segment(x, y, back[0] + 8, back[1] - 8, 196, 322, 9))
    yield GOLD_DARK, coverage(sd_round_box(x, y, 196, 326, 52, 9, 9))

    # Dish bowl: the cap of a circle cut by the rim line, shaded along the bowl.
    rel_x, rel_y = x - DISH_C[0], y - DISH_C[1]
    along = rel_x * U[0] + rel_y * U[1]
    d_bowl = max(sd_circle(x, y, DISH_C[0], DISH_C[1], DISH_R), DISH_R * CHORD - along)
    shade = max(0.0, min(1.0, (along - DISH_R * CHORD) / (DISH_R * (1 - CHORD))))
    yield lerp(GOLD, GOLD_DARK, shade), coverage(d_bowl)
    # Rim highlight along the cut.
    across = -rel_x * U[1] + rel_y * U[0]
    half_chord = DISH_R * math.sqrt(1 - CHORD * CHORD)
    d_rim = max(abs(along - DISH_R * CHORD - 3) - 3, abs(across) - half_chord + 6)
    yield GOLD_LIGHT, coverage(d_rim)

    # Feed arm and horn.
    yield GOLD_DARK, coverage(sd_segment(x, y, RIM[0], RIM[1], FEED[0], FEED[1], 5))
    yield GOLD, coverage(sd_circle(x, y, FEED[0], FEED[1], 12))
    yield WHITE, coverage(sd_circle(x, y, FEED[0], FEED[1], 5))

    # Signal waves leaving the feed.
    for i, radius in enumerate((34, 58, 82)):
        col = GOLD if i % 2 == 0 else GOLD_DARK
        yield col, coverage(sd_arc(x, y, FEED[0], FEED[1], radius, WAVE_DIR, 0.62, 6))

    # A row of data bits along the bottom of the emblem.
    for j, (off, half) in enumerate(BITS):
        col = GOLD if j % 2 == 0 else GOLD_DARK
        yield col, coverage(sd_round_box(x, y, CX + off + half / 2, 352 - 4, half / 2, 7, 7) + 0)


def render():
    """Returns rows of (r, g, b, a) floats, colours straight (not premultiplied)."""
    rows = []
    for yy in range(H):
        row = []
        for xx in range(W):
            x, y = xx + 0.5, yy + 0.5
            r = g = b = a = 0.0
            for col, cov in layers(x, y):
                if cov <= 0.0:
                    continue
                # "over" with premultiplied accumulation
                r = col[0] * cov + r * (1 - cov)
                g = col[1] * cov + g * (1 - cov)
                b = col[2] * cov + b * (1 - cov)
                a = cov + a * (1 - cov)
            if a > 0:
                row.append((r / a, g / a, b / a, a))
            else:
                row.append((0.0, 0.0, 0.0, 0.0))
        rows.append(row)
    return rows


# ------------------------------------------------------------------- PNG ---

def write_png(path, rows):
    raw = bytearray()
    for row in rows:
        raw.append(0)
        for r, g, b, a in row:
            raw += bytes((round(r), round(g), round(b), round(a * 255)))

    def chunk(kind, data):
        c = struct.pack('>I', len(data)) + kind + data
        return c + struct.pack('>I', zlib.crc32(kind + data) & 0xFFFFFFFF)

    png = b'\x89PNG\r\n\x1a\n'
    png += chunk(b'IHDR', struct.pack('>IIBBBBB', W, H, 8, 6, 0, 0, 0))
    png += chunk(b'IDAT', zlib.compress(bytes(raw), 9))
    png += chunk(b'IEND', b'')
    with open(path, 'wb') as f:
        f.write(png)


# ------------------------------------------------------------------ JPEG ---

ZIGZAG = [
    0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6, 7, 14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63]

Q_LUMA = [
    16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55,
    14, 13, 16, 24, 40, 57, 69, 56, 14, 17, 22, 29, 51, 87, 80, 62,
    18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64, 81, 104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99]
Q_CHROMA = [
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
    24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99] + [99] * 32

# Standard Huffman tables (bits per length, values).
DC_LUMA = ([0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0], list(range(12)))
DC_CHROMA = ([0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0], list(range(12)))
AC_LUMA = ([0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d], bytes.fromhex(
    '01020300041105122131410613516107227114328191a1082342b1c11552d1f0'
    '2433627282090a161718191a25262728292a3435363738393a434445464748494a'
    '535455565758595a636465666768696a737475767778797a838485868788898a'
    '92939495969798999aa2a3a4a5a6a7a8a9aab2b3b4b5b6b7b8b9bac2c3c4c5c6c7'
    'c8c9cad2d3d4d5d6d7d8d9dae1e2e3e4e5e6e7e8e9eaf1f2f3f4f5f6f7f8f9fa'))
AC_CHROMA = ([0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77], bytes.fromhex(
    '000102031104052131061241510761711322328108144291a1b1c109233352f0'
    '156272d10a162434e125f11718191a262728292a35363738393a434445464748'
    '494a535455565758595a636465666768696a737475767778797a828384858687'
    '88898a92939495969798999aa2a3a4a5a6a7a8a9aab2b3b4b5b6b7b8b9bac2c3'
    'c4c5c6c7c8c9cad2d3d4d5d6d7d8d9dae2e3e4e5e6e7e8e9eaf2f3f4f5f6f7f8f9fa'))


def huff_codes(spec):
    bits, values = spec
    codes, code, k = {}, 0, 0
    for length in range(1, 17):
        for _ in range(bits[length - 1]):
            codes[values[k]] = (code, length)
            code += 1
            k += 1
        code <<= 1
    return codes


def scaled(table, quality):
    s = 5000 / quality if quality < 50 else 200 - 2 * quality
    return [max(1, min(255, int((v * s + 50) / 100))) for v in table]


COS = [[math.cos((2 * x + 1) * u * math.pi / 16) for x in range(8)] for u in range(8)]


def fdct(block):
    out = [0.0] * 64
    for v in range(8):
        for u in range(8):
            s = 0.0
            for y in range(8):
                cy = COS[v][y]
                row = block[y * 8:(y + 1) * 8]
                cu = COS[u]
                s += cy * (row[0] * cu[0] + row[1] * cu[1] + row[2] * cu[2] + row[3] * cu[3]
                           + row[4] * cu[4] + row[5] * cu[5] + row[6] * cu[6] + row[7] * cu[7])
            au = math.sqrt(0.5) if u == 0 else 1.0
            av = math.sqrt(0.5) if v == 0 else 1.0
            out[v * 8 + u] = 0.25 * au * av * s
    return out


class BitWriter:
    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.n = 0

    def put(self, code, length):
        self.acc = (self.acc << length) | code
        self.n += length
        while self.n >= 8:
            self.n -= 8
            byte = (self.acc >> self.n) & 0xFF
            self.out.append(byte)
            if byte == 0xFF:
                self.out.append(0)  # byte stuffing
        self.acc &= (1 << self.n) - 1

    def flush(self):
        if self.n:
            self.put((1 << (8 - self.n)) - 1, 8 - self.n)


def magnitude(v):
    size = abs(v).bit_length()
    bits = v if v >= 0 else v + (1 << size) - 1
    return size, bits


def write_jpeg(path, rgb_rows, quality=92):
    ql, qc = scaled(Q_LUMA, quality), scaled(Q_CHROMA, quality)
    dcl, dcc, acl, acc = (huff_codes(t) for t in (DC_LUMA, DC_CHROMA, AC_LUMA, AC_CHROMA))
    bw = BitWriter()
    prev = [0, 0, 0]
    planes = [[], [], []]
    for row in rgb_rows:
        ys, cbs, crs = [], [], []
        for r, g, b in row:
            ys.append(0.299 * r + 0.587 * g + 0.114 * b - 128)
            cbs.append(-0.168736 * r - 0.331264 * g + 0.5 * b)
            crs.append(0.5 * r - 0.418688 * g - 0.081312 * b)
        planes[0].append(ys)
        planes[1].append(cbs)
        planes[2].append(crs)

    def encode_block(plane, bx, by, comp, q, dc, ac):
        block = []
        for y in range(8):
            src = plane[min(by + y, H - 1)]
            for x in range(8):
                block.append(src[min(bx + x, W - 1)])
        coef = fdct(block)
        zz = [int(round(coef[ZIGZAG[i]] / q[ZIGZAG[i]])) for i in range(64)]
        diff = zz[0] - prev[comp]
        prev[comp] = zz[0]
        size, bits = magnitude(diff)
        bw.put(*dc[size])
        if size:
            bw.put(bits, size)
        run = 0
        for i in range(1, 64):
            if zz[i] == 0:
                run += 1
                continue
            while run > 15:
                bw.put(*ac[0xF0])
                run -= 16
            size, bits = magnitude(zz[i])
            bw.put(*ac[(run << 4) | size])
            bw.put(bits, size)
            run = 0
        if run:
            bw.put(*ac[0x00])

    for by in range(0, H, 8):
        for bx in range(0, W, 8):
            encode_block(planes[0], bx, by, 0, ql, dcl, acl)
            encode_block(planes[1], bx, by, 1, qc, dcc, acc)
            encode_block(planes[2], bx, by, 2, qc, dcc, acc)
    bw.flush()

    def segment(marker, data):
        return struct.pack('>HH', marker, len(data) + 2) + data

    def dht(cls_id, spec):
        bits, values = spec
        return bytes([cls_id]) + bytes(bits) + bytes(values)

    out = b'\xff\xd8'
    out += segment(0xFFE0, b'JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00')
    out += segment(0xFFDB, bytes([0]) + bytes(ql[ZIGZAG[i]] for i in range(64))
                   + bytes([1]) + bytes(qc[ZIGZAG[i]] for i in range(64)))
    out += segment(0xFFC0, struct.pack('>BHHB', 8, H, W, 3)
                   + bytes([1, 0x11, 0, 2, 0x11, 1, 3, 0x11, 1]))
    out += segment(0xFFC4, dht(0x00, DC_LUMA) + dht(0x10, AC_LUMA)
                   + dht(0x01, DC_CHROMA) + dht(0x11, AC_CHROMA))
    out += segment(0xFFDA, bytes([3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0]))
    out += bytes(bw.out) + b'\xff\xd9'
    with open(path, 'wb') as f:
        f.write(out)


def main():
    ui = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..', 'ui')
    rows = render()
    write_png(os.path.join(ui, 'logo.png'), rows)
    flat = [[tuple(SOFT[i] * (1 - a) + c * a for i, c in enumerate((r, g, b)))
             for r, g, b, a in row] for row in rows]
    write_jpeg(os.path.join(ui, 'brand-logo-reference.jpg'), flat)


if __name__ == '__main__':
    main()
