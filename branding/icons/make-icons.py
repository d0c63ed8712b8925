#!/usr/bin/env python3
"""Draws the branding module's icons and writes them as ICO files.

Run once after changing a drawing; the ICO files it writes beside itself
are what the build compiles into oem.dll (icons.rc). The output depends on
nothing but this file, so running it again gives the same bytes.

Each icon holds a 16 and a 32 pixel image, both 32-bit with alpha and an
AND mask (BMP images, not PNG: every icon reader takes them, and the
programs' own reader handles both). Shapes are drawn as coverage over a
4 x 4 grid of samples per pixel, which smooths their edges.

    python3 branding/icons/make-icons.py
"""

import math
import os
import struct

SIZES = (16, 32)
SAMPLES = 4

BLUE = (0x1F, 0x5F, 0xA8)  # the product colour (colour 4000)
LIGHT_GREY = (0xCF, 0xD5, 0xDC)
GREEN = (0x2E, 0x9E, 0x48)
WHITE = (0xFF, 0xFF, 0xFF)

RING_OUTER = 0.44
RING_INNER = 0.27
SPINNER_FRAMES = 8
SEGMENT_DEGREES = 90


# --- Shapes: functions of a point in the unit square (0,0 top left) -----------

def disk(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def ring(r_outer, r_inner):
    def inside(x, y):
        d = (x - 0.5) ** 2 + (y - 0.5) ** 2
        return r_inner * r_inner <= d <= r_outer * r_outer
    return inside


def sector(start_degrees, span_degrees):
    """Clockwise from the top, as a clock's hand turns."""
    def inside(x, y):
        angle = math.degrees(math.atan2(x - 0.5, 0.5 - y)) % 360
        return (angle - start_degrees) % 360 < span_degrees
    return inside


def rectangle(x0, y0, x1, y1):
    return lambda x, y: x0 <= x <= x1 and y0 <= y <= y1


def union(*shapes):
    return lambda x, y: any(shape(x, y) for shape in shapes)


def both(a, b):
    return lambda x, y: a(x, y) and b(x, y)


def stroke(points, width):
    """A polyline of round-capped segments."""
    half = width / 2

    def near_segment(x, y, a, b):
        ax, ay = a
        bx, by = b
        dx, dy = bx - ax, by - ay
        t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
        px, py = ax + t * dx, ay + t * dy
        return (x - px) ** 2 + (y - py) ** 2 <= half * half

    return lambda x, y: any(near_segment(x, y, points[i], points[i + 1])
                            for i in range(len(points) - 1))


# --- Painting ------------------------------------------------------------------

def paint(size, layers):
    """Layers of (shape, colour) over a transparent image, the last on top.
    Returns rows of (r, g, b, a), top row first."""
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            r = g = b = a = 0.0
            for shape, colour in layers:
                hits = 0
                for sy in range(SAMPLES):
                    for sx in range(SAMPLES):
                        x = (px + (sx + 0.5) / SAMPLES) / size
                        y = (py + (sy + 0.5) / SAMPLES) / size
                        if shape(x, y):
                            hits += 1
                cover = hits / (SAMPLES * SAMPLES)
                if cover == 0:
                    continue
                # "Over" in straight alpha.
                out_a = cover + a * (1 - cover)
                r = (colour[0] * cover + r * a * (1 - cover)) / out_a
                g = (colour[1] * cover + g * a * (1 - cover)) / out_a
                b = (colour[2] * cover + b * a * (1 - cover)) / out_a
                a = out_a
            row.append((round(r), round(g), round(b), round(a * 255)))
        rows.append(row)
    return rows


# --- ICO writing -----------------------------------------------------------------

def dib(rows):
    """A 32-bit icon image: BITMAPINFOHEADER with the height doubled, the
    BGRA rows bottom up, then the AND mask (1 = transparent), bottom up."""
    size = len(rows)
    mask_stride = (size + 31) // 32 * 4
    pixels = bytearray()
    mask = bytearray()
    for row in reversed(rows):
        for r, g, b, a in row:
            pixels += bytes((b, g, r, a))
        bits = bytearray(mask_stride)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    header = struct.pack('<IiiHHIIiiII', 40, size, 2 * size, 1, 32, 0,
                         len(pixels) + len(mask), 0, 0, 0, 0)
    return header + bytes(pixels) + bytes(mask)


def write_ico(path, images):
    """images: rows of each size, smallest first."""
    blobs = [dib(rows) for rows in images]
    out = struct.pack('<HHH', 0, 1, len(blobs))
    offset = 6 + 16 * len(blobs)
    for rows, blob in zip(images, blobs):
        size = len(rows)
        out += struct.pack('<BBBBHHII', size % 256, size % 256, 0, 0, 1, 32, len(blob), offset)
        offset += len(blob)
    for blob in blobs:
        out += blob
    with open(path, 'wb') as f:
        f.write(out)


# --- The icons -------------------------------------------------------------------

def product_layers():
    cloud = union(disk(0.36, 0.56, 0.14), disk(0.55, 0.45, 0.19), disk(0.71, 0.59, 0.12),
                  rectangle(0.36, 0.56, 0.71, 0.71))
    return [(disk(0.5, 0.5, 0.47), BLUE), (cloud, WHITE)]


def spinner_layers(frame):
    start = frame * 360 / SPINNER_FRAMES
    return [(ring(RING_OUTER, RING_INNER), LIGHT_GREY),
            (both(ring(RING_OUTER, RING_INNER), sector(start, SEGMENT_DEGREES)), BLUE)]


def idle_layers():
    return [(ring(RING_OUTER, RING_INNER), LIGHT_GREY)]


def done_layers():
    tick = stroke([(0.28, 0.52), (0.44, 0.68), (0.73, 0.35)], 0.12)
    return [(disk(0.5, 0.5, 0.47), GREEN), (tick, WHITE)]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    icons = {'product.ico': product_layers(), 'idle.ico': idle_layers(), 'done.ico': done_layers()}
    for frame in range(SPINNER_FRAMES):
        icons['spinner-%d.ico' % frame] = spinner_layers(frame)
    for name, layers in sorted(icons.items()):
        write_ico(os.path.join(here, name), [paint(size, layers) for size in SIZES])
        print('wrote', os.path.join(here, name))


if __name__ == '__main__':
    main()
