#!/usr/bin/env python3
"""Draws the application icon and writes resources/TestPardaloxConnection.ico.

The icon is a blue shield with a white check mark, drawn from geometric
primitives. Every size is rendered on its own (not scaled down from the large
one) with 4x4 supersampling, so the small images stay sharp.

The .ico holds 16, 32 and 48 px images as 32-bit BMP (the most widely read
form) and the 256 px image as PNG, the way Windows' own icons are stored.

Only the Python standard library is used and nothing in the output depends on
time or platform, so running this again gives a byte-identical file:

    python3 resources/make_icon.py                 # writes the .ico beside this script
    python3 resources/make_icon.py --png-dir DIR   # also writes DIR/icon-<size>.png to look at
"""

from __future__ import annotations

import argparse
import math
import struct
import zlib
from pathlib import Path

SIZES = (16, 32, 48, 256)
SUPERSAMPLE = 4

# Colours (R, G, B).
RIM = (0x12, 0x3A, 0x6B)        # dark blue edge of the shield
FACE_TOP = (0x3B, 0x82, 0xD6)   # face gradient, top
FACE_BOTTOM = (0x1C, 0x55, 0xA3)  # face gradient, bottom
CHECK = (0xFF, 0xFF, 0xFF)

Rgba = tuple[int, int, int, int]


# --- geometry ----------------------------------------------------------------
# All shapes are described in a unit square (0..1 on both axes, y downwards) and
# tested per sample point, so they scale to any pixel size.

def shield_contains(x: float, y: float, inset: float) -> bool:
    """True when (x, y) lies inside the shield shrunk by `inset` on every side.

    The shield has a flat top with rounded corners, straight sides down to its
    middle and a parabolic lower half that ends in a point.
    """
    cx = 0.5
    top = 0.06 + inset
    mid = 0.50
    bottom = 0.96 - inset * 1.6  # the point needs a larger inset to look even
    half = 0.40 - inset
    corner = max(0.10 - inset, 0.0)

    if y < top or y > bottom:
        return False
    dx = abs(x - cx)
    if y <= mid:
        if dx > half:
            return False
        # Rounded top corners.
        if corner > 0 and y < top + corner and dx > half - corner:
            ccx = half - corner
            ccy = top + corner
            return (dx - ccx) ** 2 + (y - ccy) ** 2 <= corner ** 2
        return True
    t = (y - mid) / (bottom - mid)
    return dx <= half * (1.0 - t * t)


def segment_distance(px: float, py: float, ax: float, ay: float,
                     bx: float, by: float) -> float:
    """Distance from point p to the segment a-b."""
    vx, vy = bx - ax, by - ay
    wx, wy = px - ax, py - ay
    length2 = vx * vx + vy * vy
    t = 0.0 if length2 == 0 else max(0.0, min(1.0, (wx * vx + wy * vy) / length2))
    return math.hypot(px - (ax + t * vx), py - (ay + t * vy))


# The check mark: two strokes with round caps meeting at the bottom vertex.
CHECK_POINTS = ((0.29, 0.47), (0.44, 0.63), (0.71, 0.33))


def check_contains(x: float, y: float, width: float) -> bool:
    (ax, ay), (bx, by), (cx, cy) = CHECK_POINTS
    r = width / 2
    return (segment_distance(x, y, ax, ay, bx, by) <= r
            or segment_distance(x, y, bx, by, cx, cy) <= r)


# --- rendering -----------------------------------------------------------------

def mix(a: tuple[int, int, int], b: tuple[int, int, int], t: float) -> tuple[float, float, float]:
    return (a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, a[2] + (b[2] - a[2]) * t)


def render(size: int) -> list[Rgba]:
    """Returns size*size straight-alpha RGBA pixels, row by row from the top."""
    # Stroke widths in unit coordinates; small icons get relatively thicker
    # lines so the rim and the check mark survive at 16 px.
    rim = max(0.045, 1.1 / size)
    check_width = max(0.11, 2.2 / size)

    n = SUPERSAMPLE
    pixels: list[Rgba] = []
    for py in range(size):
        for px in range(size):
            r = g = b = a = 0.0
            for sy in range(n):
                y = (py + (sy + 0.5) / n) / size
                for sx in range(n):
                    x = (px + (sx + 0.5) / n) / size
                    if not shield_contains(x, y, 0.0):
                        continue
                    if check_contains(x, y, check_width):
                        colour = CHECK
                    elif shield_contains(x, y, rim):
                        colour = mix(FACE_TOP, FACE_BOTTOM, y)
                    else:
                        colour = RIM
                    r += colour[0]
                    g += colour[1]
                    b += colour[2]
                    a += 1.0
            if a == 0:
                pixels.append((0, 0, 0, 0))
            else:
                # Average colour of the covered samples; coverage becomes alpha.
                pixels.append((round(r / a), round(g / a), round(b / a),
                               round(255 * a / (n * n))))
    return pixels


# --- file formats ----------------------------------------------------------------

def png_bytes(size: int, pixels: list[Rgba]) -> bytes:
    """Encodes RGBA pixels as a PNG (8-bit RGBA, no ancillary chunks)."""
    def chunk(kind: bytes, data: bytes) -> bytes:
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = bytearray()
    for y in range(size):
        raw.append(0)  # filter type None
        for r, g, b, a in pixels[y * size:(y + 1) * size]:
            raw += bytes((r, g, b, a))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def bmp_bytes(size: int, pixels: list[Rgba]) -> bytes:
    """Encodes RGBA pixels as an icon DIB: BITMAPINFOHEADER, BGRA rows bottom-up,
    then the 1-bit AND mask (rows padded to 32 bits) that older readers use."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    xor = bytearray()
    for y in reversed(range(size)):
        for r, g, b, a in pixels[y * size:(y + 1) * size]:
            xor += bytes((b, g, r, a))
    stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for y in reversed(range(size)):
        row = bytearray(stride)
        for x in range(size):
            if pixels[y * size + x][3] == 0:
                row[x // 8] |= 0x80 >> (x % 8)
        mask += row
    return header + bytes(xor) + bytes(mask)


def ico_bytes(images: list[tuple[int, bytes]]) -> bytes:
    """Packs (size, encoded image) pairs into an .ico file."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    for size, data in images:
        dim = 0 if size >= 256 else size  # 0 means 256 in the directory entry
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + entries + b"".join(data for _, data in images)


def main() -> None:
    here = Path(__file__).resolve().parent
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", type=Path, default=here / "TestPardaloxConnection.ico",
                        help="where to write the .ico (default: %(default)s)")
    parser.add_argument("--png-dir", type=Path,
                        help="also write each size as icon-<size>.png into this folder")
    args = parser.parse_args()

    images = []
    for size in SIZES:
        pixels = render(size)
        if args.png_dir:
            args.png_dir.mkdir(parents=True, exist_ok=True)
            (args.png_dir / f"icon-{size}.png").write_bytes(png_bytes(size, pixels))
        encoded = png_bytes(size, pixels) if size >= 256 else bmp_bytes(size, pixels)
        images.append((size, encoded))
    args.output.write_bytes(ico_bytes(images))


if __name__ == "__main__":
    main()
