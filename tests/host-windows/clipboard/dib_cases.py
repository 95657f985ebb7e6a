#!/usr/bin/python3
"""Bitmaps as other programs put them on the clipboard, and an independent check of the
PNG files the host makes of them.

  dib_cases.py make DIR    writes NAME.dib and, for a bitmap that must convert, NAME.rgba
                           (the expected pixels, 8-bit RGBA, rows top to bottom), and
                           cases.json: [{"name": ..., "converts": true|false}, ...]
  dib_cases.py check DIR   decodes every NAME.png with python3-png and compares it with
                           NAME.rgba; prints "ok NAME" or "bad NAME: why" a line, exits 1 on
                           any difference
  dib_cases.py png FILE W H SEED
                           writes a W x H RGBA picture (translucent, from SEED) as a PNG
  dib_cases.py same PNG OTHER
                           exits 0 when the PNG's pixels equal OTHER's: another PNG file, or
                           raw 8-bit RGBA bytes (NAME.rgba)
"""
import json
import os
import struct
import sys

import png

W, H = 5, 3  # odd width: 24-bit rows carry padding


def picture(alpha):
    """W x H pixels (r, g, b, a), top row first; alpha from alpha(x, y)."""
    return [[((37 * x + 11 * y) % 256, (90 + 13 * x * y) % 256, (200 - 29 * y + x) % 256, alpha(x, y))
             for x in range(W)] for y in range(H)]


def header(size, width, height, bits, compression, colours=0, masks=None):
    h = struct.pack('<IiiHHIIiiII', size, width, height, 1, bits, compression, 0, 2835, 2835, colours, 0)
    if size > 40:
        m = masks or (0, 0, 0, 0)
        h += struct.pack('<IIII', *m)
        h += b'\0' * (size - 56)
    return h


def rows(pix, bottom_up, pack):
    ordered = list(reversed(pix)) if bottom_up else pix
    out = b''
    for row in ordered:
        line = b''.join(pack(p) for p in row)
        line += b'\0' * ((4 - len(line) % 4) % 4)
        out += line
    return out


def rgba(pix):
    return bytes(v for row in pix for p in row for v in p)


def opaque(pix):
    return [[(r, g, b, 255) for (r, g, b, _) in row] for row in pix]


def scale5(v):
    return (v * 255 + 15) // 31


def cases():
    out = []
    translucent = picture(lambda x, y: (x * 60 + y * 7) % 256)
    no_alpha = picture(lambda x, y: 0)
    bgr = lambda p: bytes((p[2], p[1], p[0]))
    bgra = lambda p: bytes((p[2], p[1], p[0], p[3]))
    # 24 bits, bottom-up and top-down: opaque.
    out.append(('rgb24_bottom_up', header(40, W, H, 24, 0) + rows(no_alpha, True, bgr), opaque(no_alpha)))
    out.append(('rgb24_top_down', header(40, W, -H, 24, 0) + rows(no_alpha, False, bgr), opaque(no_alpha)))
    # 32 bits BI_RGB: alpha kept when any is non-zero, else opaque.
    out.append(('rgb32_alpha', header(40, W, H, 32, 0) + rows(translucent, True, bgra), translucent))
    out.append(('rgb32_zero_alpha', header(40, W, -H, 32, 0) + rows(no_alpha, False, bgra), opaque(no_alpha)))
    # A colour table of 2 entries before the pixels of a 32-bit bitmap.
    out.append(('rgb32_colour_table', header(40, W, H, 32, 0, colours=2) + b'\1\2\3\0' * 2 +
                rows(translucent, True, bgra), translucent))
    # 5-bit masks after a 40-byte header (BI_BITFIELDS): no alpha mask, so opaque.
    five = [[(r >> 3, g >> 3, b >> 3) for (r, g, b, _) in row] for row in translucent]
    pack5 = lambda p: struct.pack('<I', (p[0] << 10) | (p[1] << 5) | p[2])
    want5 = [[(scale5(r), scale5(g), scale5(b), 255) for (r, g, b) in row] for row in five]
    out.append(('bitfields_555_after_header', header(40, W, H, 32, 3) + struct.pack('<III', 0x7C00, 0x3E0, 0x1F) +
                rows(five, True, pack5), want5))
    # The 5-bit values 31 and 16 exactly: 255 and 132.
    edge = [[(31, 16, 0)] * W for _ in range(H)]
    out.append(('bitfields_555_edges', header(40, W, -H, 32, 3) + struct.pack('<III', 0x7C00, 0x3E0, 0x1F) +
                rows(edge, False, pack5), [[(255, 132, 0, 255)] * W for _ in range(H)]))
    # A V5 header (124 bytes) with its own masks, alpha included (as CF_DIBV5 carries).
    argb = lambda p: struct.pack('<I', (p[3] << 24) | (p[0] << 16) | (p[1] << 8) | p[2])
    out.append(('v5_bitfields_alpha', header(124, W, H, 32, 3, masks=(0xFF0000, 0xFF00, 0xFF, 0xFF000000)) +
                rows(translucent, True, argb), translucent))
    # BI_ALPHABITFIELDS after a 40-byte header: four masks, alpha in the low byte.
    rgba_pack = lambda p: struct.pack('<I', (p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3])
    out.append(('alphabitfields_after_header', header(40, W, -H, 32, 6) +
                struct.pack('<IIII', 0xFF000000, 0xFF0000, 0xFF00, 0xFF) + rows(translucent, False, rgba_pack),
                translucent))
    # What gives no image.
    out.append(('palette_8bit', header(40, W, H, 8, 0, colours=2) + b'\0' * 8 + b'\0' * 8 * H, None))
    out.append(('rle8', header(40, W, H, 8, 1) + b'\0' * 64, None))
    out.append(('bits16_rgb', header(40, W, H, 16, 0) + b'\0' * 12 * H, None))
    out.append(('truncated_rows', (header(40, W, H, 24, 0) + rows(no_alpha, True, bgr))[:-1], None))
    out.append(('height_int32_min', header(40, 1, -2**31, 24, 0) + b'\0' * 64, None))
    out.append(('zero_height', header(40, W, 0, 24, 0), None))
    out.append(('negative_width', header(40, -W, H, 24, 0) + rows(no_alpha, True, bgr), None))
    out.append(('too_many_pixels', header(40, 8193, 8193, 24, 0) + b'\0' * 64, None))
    out.append(('header_48_bitfields', header(48, W, H, 32, 3) + b'\0' * 4 * W * H, None))
    out.append(('short_header', struct.pack('<I', 12) + b'\0' * 30, None))
    out.append(('bitfields_masks_cut', header(40, W, H, 32, 3) + b'\0' * 4, None))
    return out


def make(folder):
    listing = []
    for name, dib, want in cases():
        with open(os.path.join(folder, name + '.dib'), 'wb') as f:
            f.write(dib)
        if want is not None:
            with open(os.path.join(folder, name + '.rgba'), 'wb') as f:
                f.write(rgba(want))
        listing.append({'name': name, 'converts': want is not None})
    with open(os.path.join(folder, 'cases.json'), 'w') as f:
        json.dump(listing, f)


def check(folder):
    with open(os.path.join(folder, 'cases.json')) as f:
        listing = json.load(f)
    bad = 0
    for case in listing:
        if not case['converts']:
            continue
        name = case['name']
        try:
            width, height, pixels, info = png.Reader(filename=os.path.join(folder, name + '.png')).asRGBA8()
            got = b''.join(bytes(row) for row in pixels)
        except Exception as e:  # a file python3-png cannot read is a failure of the case
            print('bad %s: %s' % (name, e))
            bad += 1
            continue
        with open(os.path.join(folder, name + '.rgba'), 'rb') as f:
            want = f.read()
        if (width, height) != (W, H) or got != want or info.get('bitdepth') != 8 or not info.get('alpha'):
            print('bad %s: %dx%d %s, got %s want %s' % (name, width, height, info, got.hex(), want.hex()))
            bad += 1
        else:
            print('ok ' + name)
    return 1 if bad else 0


def write_png(path, width, height, seed):
    rows_ = [[(seed * 7 + x * 13 + y * 3) % 256 if c < 3 else (seed + x * y) % 256
              for x in range(width) for c in range(4)] for y in range(height)]
    with open(path, 'wb') as f:
        png.Writer(width, height, greyscale=False, alpha=True, bitdepth=8).write(f, rows_)


def rgba_of(path):
    with open(path, 'rb') as f:
        head = f.read(8)
    if head != b'\x89PNG\r\n\x1a\n':
        with open(path, 'rb') as f:
            return None, f.read()
    width, height, pixels, _ = png.Reader(filename=path).asRGBA8()
    return (width, height), b''.join(bytes(row) for row in pixels)


def same(a, b):
    size_a, pix_a = rgba_of(a)
    size_b, pix_b = rgba_of(b)
    if size_a is not None and size_b is not None and size_a != size_b:
        print('sizes differ: %s %s' % (size_a, size_b))
        return 1
    if pix_a != pix_b:
        print('pixels differ (%d and %d bytes)' % (len(pix_a), len(pix_b)))
        return 1
    print('same %dx%d' % size_a if size_a else 'same')
    return 0


if __name__ == '__main__':
    if len(sys.argv) == 6 and sys.argv[1] == 'png':
        write_png(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
    elif len(sys.argv) == 4 and sys.argv[1] == 'same':
        sys.exit(same(sys.argv[2], sys.argv[3]))
    elif len(sys.argv) == 3 and sys.argv[1] == 'make':
        make(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == 'check':
        sys.exit(check(sys.argv[2]))
    else:
        sys.exit('usage: dib_cases.py make|check DIR')
