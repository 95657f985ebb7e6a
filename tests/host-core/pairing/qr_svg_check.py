"""Reads a QR code back from the pairing SVG picture and checks what the picture must hold.

Usage: qr_svg_check.py PICTURE.svg EXPECTED.bin

The picture: only the colours #000 and #fff, a white background over the whole square,
dark squares on a grid of max(1, ceil(360 / (side + 8))) pixels, a quiet zone of 4
modules, at least 360 pixels wide. The symbol: finder, timing and alignment patterns,
format information (BCH-checked, both copies equal) naming error-correction level M,
version information for versions 7 and up, Reed-Solomon check words that match the data
of every block, and segments that decode to exactly the expected bytes in the smallest
version that holds them. Prints a JSON summary; exits 1 with the reason on a failure."""
import json
import math
import re
import sys
import xml.etree.ElementTree as ET

QUIET = 4
# Error-correction words per block and number of blocks at level M, versions 1 to 40.
ECC_PER_BLOCK_M = [None, 10, 16, 26, 18, 24, 16, 18, 22, 22, 26, 30, 22, 22, 24, 24, 28, 28, 26, 26, 26, 26, 28,
                   28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28]
BLOCKS_M = [None, 1, 1, 1, 2, 2, 4, 4, 4, 5, 5, 5, 8, 9, 9, 10, 10, 11, 13, 14, 16, 17, 17, 18, 20, 21, 23, 25,
            26, 28, 29, 31, 33, 35, 37, 38, 40, 43, 45, 47, 49]
ALNUM = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:"


def fail(why):
    print(why, file=sys.stderr)
    sys.exit(1)


def check(cond, why):
    if not cond:
        fail(why)


# ---- the picture ---------------------------------------------------------------------

def read_picture(path):
    root = ET.parse(path).getroot()
    check(root.tag.endswith("svg"), "the root element is not svg")
    size = int(root.get("width"))
    check(int(root.get("height")) == size, "the picture is not square")
    check(root.get("viewBox") == f"0 0 {size} {size}", "the view box does not match the size")
    fills = set()
    dark_rects = []
    background = False
    for el in root.iter():
        fill = el.get("fill")
        if fill is None:
            continue
        fills.add(fill)
        tag = el.tag.split("}")[-1]
        if tag == "rect":
            x, y = int(el.get("x", "0")), int(el.get("y", "0"))
            w, h = int(el.get("width")), int(el.get("height"))
            if fill == "#fff":
                background = background or (x == 0 and y == 0 and w == size and h == size)
            else:
                dark_rects.append((x, y, w, h))
        elif tag == "path":
            d = el.get("d").strip()
            rects = re.findall(r"M(\d+) (\d+)h(\d+)v(\d+)h-(\d+)z", d)
            check("".join("M%s %sh%sv%sh-%sz" % r for r in rects) == d, "unexpected path data")
            for x, y, w, h, back in rects:
                check(w == back, "a path square does not close")
                if fill == "#000":
                    dark_rects.append((int(x), int(y), int(w), int(h)))
    check(fills == {"#000", "#fff"}, f"colours other than #000 and #fff: {sorted(fills)}")
    check(background, "no white background over the whole picture")
    check(size >= 360, f"the picture is {size} pixels wide")

    # Every dark square is one module high; the picture is side + 8 modules of
    # max(1, ceil(360 / (side + 8))) pixels each.
    heights = {h for _, _, _, h in dark_rects}
    check(len(heights) == 1, f"dark squares of several heights: {sorted(heights)}")
    module = heights.pop()
    check(size % module == 0, "the picture is not a whole number of modules")
    side = size // module - 2 * QUIET
    check(side >= 21 and (side - 17) % 4 == 0 and side <= 177, f"{side} modules per side is no QR version")
    version = (side - 17) // 4
    check(module == max(1, math.ceil(360 / (side + 2 * QUIET))), f"module of {module} pixels for {side} per side")
    span = side + 2 * QUIET
    grid = [[False] * span for _ in range(span)]
    for x, y, w, h in dark_rects:
        check(x % module == 0 and y % module == 0 and w % module == 0 and h == module,
              "a dark square is not on the module grid")
        for col in range(x // module, (x + w) // module):
            check(0 <= col < span and 0 <= y // module < span, "a dark square lies outside the picture")
            grid[y // module][col] = True
    for r in range(span):
        for c in range(span):
            if r < QUIET or c < QUIET or r >= span - QUIET or c >= span - QUIET:
                check(not grid[r][c], "the quiet zone is not clear")
    symbol = [row[QUIET:QUIET + side] for row in grid[QUIET:QUIET + side]]
    return version, side, module, size, symbol


# ---- the symbol ----------------------------------------------------------------------

def alignment_positions(version):
    if version == 1:
        return []
    count = version // 7 + 2
    step = 26 if version == 32 else (version * 4 + count * 2 + 1) // (count * 2 - 2) * 2
    size = 17 + 4 * version
    result = [6]
    pos = size - 7
    while len(result) < count:
        result.insert(1, pos)
        pos -= step
    return result


def raw_data_modules(version):
    result = (16 * version + 128) * version + 64
    if version >= 2:
        count = version // 7 + 2
        result -= (25 * count - 10) * count - 55
        if version >= 7:
            result -= 36
    return result


def bch(value, bits, poly):
    rem = value
    for _ in range(bits):
        rem = (rem << 1) ^ ((rem >> (bits - 1)) * poly)
    return value << bits | rem


def check_function_patterns(version, side, m):
    """Checks the fixed patterns and returns the map of function modules."""
    func = [[False] * side for _ in range(side)]

    def expect(r, c, dark, what):
        check(m[r][c] == dark, f"{what} wrong at row {r}, column {c}")
        func[r][c] = True

    for i in range(8, side - 8):
        expect(6, i, i % 2 == 0, "timing pattern")
        expect(i, 6, i % 2 == 0, "timing pattern")
    for cr, cc in ((3, 3), (3, side - 4), (side - 4, 3)):
        for dr in range(-4, 5):
            for dc in range(-4, 5):
                r, c = cr + dr, cc + dc
                if 0 <= r < side and 0 <= c < side:
                    dist = max(abs(dr), abs(dc))
                    expect(r, c, dist not in (2, 4), "finder pattern")
    positions = alignment_positions(version)
    last = len(positions) - 1
    for i, pr in enumerate(positions):
        for j, pc in enumerate(positions):
            if (i, j) in ((0, 0), (0, last), (last, 0)):
                continue
            for dr in range(-2, 3):
                for dc in range(-2, 3):
                    expect(pr + dr, pc + dc, max(abs(dr), abs(dc)) != 1, "alignment pattern")
    expect(side - 8, 8, True, "dark module")

    # Format information, two copies.
    first = [(i, 8) for i in range(6)] + [(7, 8), (8, 8), (8, 7)] + [(8, 14 - i) for i in range(9, 15)]
    second = [(8, side - 1 - i) for i in range(8)] + [(side - 15 + i, 8) for i in range(8, 15)]
    words = []
    for cells in (first, second):
        bits = 0
        for i, (r, c) in enumerate(cells):
            bits |= m[r][c] << i
            func[r][c] = True
        words.append(bits)
    check(words[0] == words[1], "the two copies of the format information differ")
    data = (words[0] ^ 0x5412) >> 10
    check(bch(data, 10, 0x537) ^ 0x5412 == words[0], "the format information fails its BCH check")
    check(data >> 3 == 0, f"error-correction level is not M (format bits {data >> 3:02b})")
    mask = data & 7

    if version >= 7:
        bits = bch(version, 12, 0x1F25)
        for i in range(18):
            a, b = side - 11 + i % 3, i // 3
            expect(b, a, bool(bits >> i & 1), "version information")
            expect(a, b, bool(bits >> i & 1), "version information")
    count = sum(not f for row in func for f in row)
    check(count == raw_data_modules(version), "function patterns leave the wrong number of data modules")
    return func, mask


MASKS = [
    lambda r, c: (r + c) % 2 == 0,
    lambda r, c: r % 2 == 0,
    lambda r, c: c % 3 == 0,
    lambda r, c: (r + c) % 3 == 0,
    lambda r, c: (r // 2 + c // 3) % 2 == 0,
    lambda r, c: r * c % 2 + r * c % 3 == 0,
    lambda r, c: (r * c % 2 + r * c % 3) % 2 == 0,
    lambda r, c: ((r + c) % 2 + r * c % 3) % 2 == 0,
]


def read_codewords(side, m, func, mask, total):
    bits = []
    right = side - 1
    while right >= 1:
        if right == 6:
            right = 5
        for vert in range(side):
            for j in range(2):
                c = right - j
                upward = (right + 1) & 2 == 0
                r = side - 1 - vert if upward else vert
                if not func[r][c] and len(bits) < total * 8:
                    bits.append(m[r][c] ^ MASKS[mask](r, c))
        right -= 2
    return [int("".join("1" if b else "0" for b in bits[i:i + 8]), 2) for i in range(0, total * 8, 8)]


def gf_mul(x, y):
    z = 0
    for i in range(7, -1, -1):
        z = (z << 1) ^ ((z >> 7) * 0x11D)
        z ^= ((y >> i) & 1) * x
    return z


def rs_remainder(data, degree):
    divisor = [0] * (degree - 1) + [1]
    root = 1
    for _ in range(degree):
        for j in range(degree):
            divisor[j] = gf_mul(divisor[j], root)
            if j + 1 < degree:
                divisor[j] ^= divisor[j + 1]
        root = gf_mul(root, 0x02)
    result = [0] * degree
    for b in data:
        factor = b ^ result.pop(0)
        result.append(0)
        for i, coef in enumerate(divisor):
            result[i] ^= gf_mul(coef, factor)
    return result


def split_blocks(version, codewords):
    """Undoes the interleaving; checks every block's check words. Returns the data words."""
    blocks, ecc = BLOCKS_M[version], ECC_PER_BLOCK_M[version]
    total = len(codewords)
    short_len = total // blocks
    short_count = blocks - total % blocks
    data_lens = [short_len - ecc + (0 if b < short_count else 1) for b in range(blocks)]
    data = [[] for _ in range(blocks)]
    pos = 0
    for i in range(max(data_lens)):
        for b in range(blocks):
            if i < data_lens[b]:
                data[b].append(codewords[pos])
                pos += 1
    checks = [[] for _ in range(blocks)]
    for _ in range(ecc):
        for b in range(blocks):
            checks[b].append(codewords[pos])
            pos += 1
    for b in range(blocks):
        check(rs_remainder(data[b], ecc) == checks[b], f"block {b} fails its Reed-Solomon check")
    return [w for block in data for w in block]


def count_bits(mode, version):
    group = 0 if version <= 9 else 1 if version <= 26 else 2
    return {1: (10, 12, 14), 2: (9, 11, 13), 4: (8, 16, 16)}[mode][group]


def decode_segments(words, version):
    bits = "".join(f"{w:08b}" for w in words)
    pos = 0

    def take(n):
        nonlocal pos
        check(pos + n <= len(bits), "the data ends inside a segment")
        value = int(bits[pos:pos + n], 2) if n else 0
        pos += n
        return value

    out = bytearray()
    segments = []
    while len(bits) - pos >= 4:
        mode = take(4)
        if mode == 0:
            break
        check(mode in (1, 2, 4), f"unexpected segment mode {mode}")
        count = take(count_bits(mode, version))
        if mode == 4:
            out += bytes(take(8) for _ in range(count))
            data_bits = 8 * count
        elif mode == 2:
            for _ in range(count // 2):
                v = take(11)
                out += (ALNUM[v // 45] + ALNUM[v % 45]).encode()
            if count % 2:
                out += ALNUM[take(6)].encode()
            data_bits = 11 * (count // 2) + 6 * (count % 2)
        else:
            for _ in range(count // 3):
                out += f"{take(10):03d}".encode()
            rest = count % 3
            if rest:
                out += f"{take(3 * rest + 1):0{rest}d}".encode()
            data_bits = 10 * (count // 3) + (0, 4, 7)[rest]
        segments.append((mode, data_bits))
    return bytes(out), segments


def smallest_version(segments):
    for version in range(1, 41):
        capacity = (raw_data_modules(version) // 8 - ECC_PER_BLOCK_M[version] * BLOCKS_M[version]) * 8
        needed = sum(4 + count_bits(mode, version) + data_bits for mode, data_bits in segments)
        if needed <= capacity:
            return version
    return None


def main():
    version, side, module, size, symbol = read_picture(sys.argv[1])
    with open(sys.argv[2], "rb") as f:
        expected = f.read()
    func, mask = check_function_patterns(version, side, symbol)
    codewords = read_codewords(side, symbol, func, mask, raw_data_modules(version) // 8)
    data = split_blocks(version, codewords)
    payload, segments = decode_segments(data, version)
    check(payload == expected, f"the symbol holds {payload!r}, not {expected!r}")
    check(smallest_version(segments) == version, f"version {version} is not the smallest that holds the data")
    print(json.dumps({"version": version, "mask": mask, "module": module, "size": size}))


main()
