#!/usr/bin/env python3
"""Draws the button faces, the language icon, the background and the
application icon, and writes them as PNG/ICO next to this script; the
application icon also into icons/hicolor/ at the sizes desktops look up.

Only the standard library is used, so the pictures can be rebuilt on any
machine; the generated files are committed and the build never runs this.
Shapes are signed-distance functions, antialiased over one pixel.
"""

import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


# --- file formats ---------------------------------------------------------

def png_bytes(width, height, rows, alpha=True):
    """rows: list of bytes objects, RGBA (or RGB without alpha), one per line."""
    raw = b"".join(b"\x00" + row for row in rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6 if alpha else 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico_bytes(size, png):
    """One PNG-compressed 32-bit image in an icon directory."""
    directory = struct.pack("<HHH", 0, 1, 1)
    dim = 0 if size >= 256 else size
    entry = struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(png), 6 + 16)
    return directory + entry + png


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


# --- geometry ---------------------------------------------------------------

def clamp(v, lo=0.0, hi=1.0):
    return lo if v < lo else hi if v > hi else v


def sd_round_rect(px, py, x0, y0, x1, y1, r):
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hx, hy = (x1 - x0) / 2 - r, (y1 - y0) / 2 - r
    qx, qy = abs(px - cx) - hx, abs(py - cy) - hy
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - r


def sd_segment(px, py, ax, ay, bx, by, half_width):
    dx, dy = bx - ax, by - ay
    t = clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy))
    return math.hypot(px - ax - t * dx, py - ay - t * dy) - half_width


def sd_polygon(px, py, pts):
    d = (px - pts[0][0]) ** 2 + (py - pts[0][1]) ** 2
    sign = 1.0
    j = len(pts) - 1
    for i in range(len(pts)):
        (xi, yi), (xj, yj) = pts[i], pts[j]
        ex, ey = xj - xi, yj - yi
        wx, wy = px - xi, py - yi
        t = clamp((wx * ex + wy * ey) / (ex * ex + ey * ey))
        bx, by = wx - ex * t, wy - ey * t
        d = min(d, bx * bx + by * by)
        c1, c2, c3 = py >= yi, py < yj, ex * wy > ey * wx
        if (c1 and c2 and c3) or (not c1 and not c2 and not c3):
            sign = -sign
        j = i
    return sign * math.sqrt(d)


def coverage(d):
    return clamp(0.5 - d)


def over(dst, color, alpha):
    """Source-over of a straight-alpha colour onto a straight-alpha pixel."""
    r, g, b, a = dst
    sa = alpha * color[3] if len(color) == 4 else alpha
    out_a = sa + a * (1 - sa)
    if out_a <= 0:
        return (0.0, 0.0, 0.0, 0.0)
    mix = lambda s, t: (s * sa + t * a * (1 - sa)) / out_a
    return (mix(color[0], r), mix(color[1], g), mix(color[2], b), out_a)


def render(width, height, shade):
    rows = []
    for y in range(height):
        row = bytearray()
        for x in range(width):
            r, g, b, a = shade(x + 0.5, y + 0.5)
            row += bytes((round(clamp(r) * 255), round(clamp(g) * 255),
                          round(clamp(b) * 255), round(clamp(a) * 255)))
        rows.append(bytes(row))
    return png_bytes(width, height, rows)


def rgb(hex_text):
    v = int(hex_text, 16)
    return ((v >> 16 & 255) / 255, (v >> 8 & 255) / 255, (v & 255) / 255)


def lerp(c0, c1, t):
    return tuple(a + (b - a) * t for a, b in zip(c0, c1))


# --- pictures -------------------------------------------------------------

def glossy_square(size, top, bottom, rim, mark=None, design=None):
    """A rounded square with a vertical gradient, a soft highlight on the upper
    half and a darker rim; mark(px, py) adds a foreground shape distance.
    With design set, the shapes are laid out on a design x design grid and
    scaled to size, so every icon size shows the same picture."""
    top, bottom, rim = rgb(top), rgb(bottom), rgb(rim)
    grid = design or size
    k = grid / size
    m, radius = 2.0, grid * 0.18

    def shade(px, py):
        px, py = px * k, py * k
        d = sd_round_rect(px, py, m, m, grid - m, grid - m, radius) / k
        pixel = (0.0, 0.0, 0.0, 0.0)
        body = coverage(d)
        if body <= 0:
            return pixel
        t = (py - m) / (grid - 2 * m)
        pixel = over(pixel, lerp(top, bottom, t), body)
        # Highlight: an inset rounded rectangle over the upper half, fading down.
        hd = sd_round_rect(px, py, m + 4, m + 3, grid - m - 4, grid * 0.52, radius * 0.8) / k
        gloss = coverage(hd) * (0.55 - 0.45 * clamp((py - m) / (grid * 0.5)))
        pixel = over(pixel, (1.0, 1.0, 1.0), gloss)
        if mark is not None:
            pixel = over(pixel, (1.0, 1.0, 1.0), coverage(mark(px, py) / k))
        # The rim keeps at least one pixel on the small sizes.
        half = max(0.5, 1.0 / k)
        ring = coverage(abs(d + half) - half)
        return over(pixel, rim, ring * body)

    return render(size, size, shade)


def language_icon():
    size = 282
    blue, red, grey = rgb("3A7BD5"), rgb("E5533D"), rgb("5A5A5A")
    white = (1.0, 1.0, 1.0)

    def bubble(px, py, box, tail):
        return min(sd_round_rect(px, py, *box, 26), sd_polygon(px, py, tail))

    def shade(px, py):
        pixel = (0.0, 0.0, 0.0, 0.0)
        # Bubble with the Latin letter, tail to the lower left.
        d1 = bubble(px, py, (14, 14, 168, 128), [(40, 120), (76, 120), (30, 160)])
        pixel = over(pixel, blue, coverage(d1))
        letter_a = min(sd_segment(px, py, 64, 110, 91, 36, 7),
                       sd_segment(px, py, 91, 36, 118, 110, 7),
                       sd_segment(px, py, 75, 84, 107, 84, 6))
        pixel = over(pixel, white, coverage(letter_a))
        # Bubble with the Chinese character, tail to the upper right.
        d2 = bubble(px, py, (114, 154, 268, 268), [(206, 162), (242, 162), (252, 122)])
        pixel = over(pixel, red, coverage(d2))
        box = abs(sd_round_rect(px, py, 158, 186, 224, 232, 4)) - 5
        stem = sd_segment(px, py, 191, 168, 191, 254, 5.5)
        pixel = over(pixel, white, coverage(min(box, stem)))
        # Swap arrows: down on the right, up on the left.
        down = min(sd_segment(px, py, 222, 30, 222, 92, 6),
                   sd_polygon(px, py, [(204, 88), (240, 88), (222, 114)]))
        up = min(sd_segment(px, py, 60, 252, 60, 190, 6),
                 sd_polygon(px, py, [(42, 194), (78, 194), (60, 168)]))
        return over(pixel, grey, coverage(min(down, up)))

    return render(size, size, shade)


def background():
    width, height = 1704, 1629
    top, bottom = rgb("EEF1F5"), rgb("C9CFD8")
    rows = []
    for y in range(height):
        r, g, b = lerp(top, bottom, y / (height - 1))
        rows.append(bytes((round(r * 255), round(g * 255), round(b * 255))) * width)
    return png_bytes(width, height, rows, alpha=False)


def emblem(size=128):
    def letter_v(px, py):
        return min(sd_segment(px, py, 36, 36, 64, 96, 9), sd_segment(px, py, 64, 96, 92, 36, 9))

    return glossy_square(size, "8EC1FF", "1F5FBF", "174A94", mark=letter_v, design=128)


# The sizes desktops look up in the hicolor theme (menus, task bars, docks).
HICOLOR_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)


def write_hicolor_icons():
    for size in HICOLOR_SIZES:
        folder = os.path.join(HERE, "icons", "hicolor", "%dx%d" % (size, size), "apps")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "velquist.png"), "wb") as f:
            f.write(emblem(size))


def main():
    write("background_button.png", glossy_square(128, "F4F4F4", "BDBDBD", "8C8C8C"))
    write("hover_button.png", glossy_square(128, "9BE89B", "2E9E3A", "1F7A2A"))
    write("pressed_button.png", glossy_square(128, "8EC1FF", "2F6FCF", "1F4E9A"))
    write("ChEn.png", language_icon())
    write("background.png", background())
    write("favicon.ico", ico_bytes(128, emblem()))
    write_hicolor_icons()


if __name__ == "__main__":
    main()
