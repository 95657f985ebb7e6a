#!/usr/bin/python3
"""Checks float texts with exact arithmetic. Each input line is "<float32 bits in hex>
<text>"; the answer line is "ok", or "bad: <reason>" when the text is not a JSON number,
does not read back to the same float32 (round to nearest, ties to even), or when a
decimal with fewer significant digits would also read back to it."""
import json
import re
import struct
import sys
from fractions import Fraction

NUMBER = re.compile(r"-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?")


def value_of(bits):
    return Fraction(struct.unpack("<f", struct.pack("<I", bits))[0])


def interval(bits):
    """The exact values that round to the float with these (positive) bits, and whether
    the ends belong to it."""
    f = value_of(bits)
    lo = (value_of(bits - 1) + f) / 2 if bits > 0 else Fraction(0)
    hi = (value_of(bits + 1) + f) / 2 if bits < 0x7F7FFFFF else f + (f - value_of(bits - 1)) / 2
    even = bits % 2 == 0
    return lo, hi, even


def inside(v, lo, hi, even):
    return (lo < v < hi) or (even and (v == lo or v == hi))


def sig_digits(text):
    mant = re.sub(r"[eE].*", "", text.lstrip("-")).replace(".", "").lstrip("0").rstrip("0")
    return max(len(mant), 1)


def pow10(e):
    return Fraction(10) ** e


def shorter_exists(lo, hi, even, d):
    """Whether some decimal with d significant digits lies in the interval."""
    if d < 1:
        return False
    e = 0
    probe = max(lo, Fraction(1, 10**60))
    while pow10(e) > probe:
        e -= 1
    while pow10(e + 1) <= probe:
        e += 1
    while pow10(e) <= hi:
        k = e - d + 1
        start = max(lo, pow10(e))
        scaled = start / pow10(k)
        m = scaled.numerator // scaled.denominator + (0 if scaled.denominator == 1 else 1)
        while m < 10**d:
            c = m * pow10(k)
            if c > hi or (c == hi and not even):
                break
            if inside(c, lo, hi, even):
                return True
            m += 1
        e += 1
    return False


for line in sys.stdin:
    hexbits, text = line.split()
    bits = int(hexbits, 16)
    if not NUMBER.fullmatch(text):
        print(f"bad: {text} is not a JSON number")
        continue
    json.loads(text)
    negative = bits >> 31
    if negative != (1 if text.startswith("-") else 0):
        print(f"bad: {text} has the wrong sign")
        continue
    mag = bits & 0x7FFFFFFF
    v = abs(Fraction(text))
    if mag == 0:
        print("ok" if v == 0 and sig_digits(text) == 1 else f"bad: {text} for zero")
        continue
    lo, hi, even = interval(mag)
    if not inside(v, lo, hi, even):
        print(f"bad: {text} does not read back")
        continue
    if shorter_exists(lo, hi, even, sig_digits(text) - 1):
        print(f"bad: {text} is not the shortest")
        continue
    print("ok")
