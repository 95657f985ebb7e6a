#!/usr/bin/python3
"""Independent MessagePack peer for the protocol tests (python3-msgpack).

emit           prints hex lines of values packed by python3-msgpack
check FILE     reads lines "<kind> <name> <hex>" (kind "frame": an 8-byte header and one
               MessagePack payload; kind "raw": one MessagePack value), decodes each with
               python3-msgpack, re-encodes it and compares the bytes; prints one line per
               entry and exits 1 when any entry fails
"""
import sys

import msgpack


def emit():
    values = [
        None, True, False,
        0, 1, 127, 128, 255, 256, 65535, 65536, 2**32 - 1, 2**32, 2**64 - 1,
        -1, -32, -33, -128, -129, -32768, -32769, -2**31, -2**31 - 1, -2**63,
        0.0, -0.0, 1.5, 1e300, float("inf"), float("-inf"),
        "", "a", "x" * 31, "x" * 32, "x" * 255, "x" * 256, "x" * 65535, "x" * 65536,
        "caf\u00e9 \u2014 \U0001F600",
        b"", b"\x00", bytes(range(256)), b"k" * 65536,
        [], [None], list(range(15)), list(range(16)), list(range(70000)),
        {}, {1: 2}, {"k": [1, {"n": None}]}, {i: i for i in range(16)},
        msgpack.ExtType(5, b"\x01"), msgpack.ExtType(100, b"\x01\x02\x03\x04"),
        msgpack.ExtType(7, b"abc"), msgpack.ExtType(7, b""), msgpack.ExtType(7, b"z" * 300),
        [[[[[]]]]], ["mixed", 1, -1, 2.25, b"\xff", True, None, {"a": [b"", ""]}],
    ]
    for v in values:
        print(msgpack.packb(v, use_bin_type=True).hex())


def check(path):
    failed = 0
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            kind, name, data = line.split(" ", 2)
            raw = bytes.fromhex(data)
            try:
                if kind == "frame":
                    if len(raw) < 8:
                        raise ValueError("frame shorter than 8 bytes")
                    length = int.from_bytes(raw[4:8], "big")
                    if length != len(raw) - 8:
                        raise ValueError("length field %d, payload %d" % (length, len(raw) - 8))
                    payload = raw[8:]
                else:
                    payload = raw
                # unpackb refuses trailing bytes: the payload is exactly one value.
                value = msgpack.unpackb(payload, raw=False, strict_map_key=False)
                again = msgpack.packb(value, use_bin_type=True)
                if again != payload:
                    raise ValueError("re-encoded as %s" % again.hex())
                print("ok %s %r" % (name, value)[:200])
            except Exception as e:  # noqa: BLE001 - every failure is reported by name
                failed += 1
                print("FAIL %s: %s" % (name, e))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    if sys.argv[1:] == ["emit"]:
        emit()
    elif len(sys.argv) == 3 and sys.argv[1] == "check":
        check(sys.argv[2])
    else:
        sys.exit(__doc__)
