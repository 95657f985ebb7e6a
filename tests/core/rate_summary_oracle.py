#!/usr/bin/python3
"""Nearest-rank percentiles, written from their definition with exact fractions: for each
input line of space-separated samples, prints "p50 p90 max", or "none" for an empty line.
The k-th smallest (1-based) for k = ceil(p * n), at least 1."""
import math
import sys
from fractions import Fraction


def rank(sorted_samples, p):
    k = max(1, math.ceil(Fraction(p) * len(sorted_samples)))
    return sorted_samples[min(k, len(sorted_samples)) - 1]


for line in sys.stdin:
    samples = sorted(int(x) for x in line.split())
    if not samples:
        print("none")
        continue
    print(rank(samples, "0.5"), rank(samples, "0.9"), samples[-1])
