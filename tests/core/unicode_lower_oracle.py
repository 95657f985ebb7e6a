#!/usr/bin/python3
"""Python's own str.lower(), which applies the full Unicode lower-case rules (SpecialCasing
and the final-sigma context), as an independent oracle.

  table  - one line per assigned code point whose lower-case form differs from itself:
           "<cp hex> <lower code points hex...>", and "unassigned <lo hex> <hi hex>" for each
           run of code points that this Python's Unicode database does not assign
  lines  - reads UTF-8 lines on standard input and writes each one lower-cased
"""
import sys
import unicodedata

mode = sys.argv[1]
if mode == "table":
    print("version", unicodedata.unidata_version)
    run = None
    for cp in range(0x110000):
        if 0xD800 <= cp <= 0xDFFF:
            continue
        c = chr(cp)
        if unicodedata.category(c) == "Cn":
            if run is None:
                run = cp
            continue
        if run is not None:
            print(f"unassigned {run:x} {cp - 1:x}")
            run = None
        low = c.lower()
        if low != c:
            print(f"{cp:x} " + " ".join(f"{ord(x):x}" for x in low))
    if run is not None:
        print(f"unassigned {run:x} 10ffff")
elif mode == "lines":
    data = sys.stdin.buffer.read().decode("utf-8")
    sys.stdout.buffer.write(data.lower().encode("utf-8"))
else:
    sys.exit("unknown mode")
