#!/usr/bin/python3
"""Decodes plaintext control frames with python3-msgpack, independently of the host.

Reads lines "<name> <hex of one frame>" from the file named on the command line and
prints, per frame, "<name> op=<opcode> flags=<flags> seq=<sequence> <payload as JSON>"
with binaries written as {"bin": "<hex>"}. A frame whose length field does not match,
or whose payload is not exactly one MessagePack value, prints "<name> BAD <why>".
"""
import json
import struct
import sys

import msgpack


def plain(v):
    if isinstance(v, bytes):
        return {"bin": v.hex()}
    if isinstance(v, list):
        return [plain(x) for x in v]
    if isinstance(v, dict):
        return {str(k): plain(x) for k, x in v.items()}
    return v


def main(path):
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            name, hexed = line.split(" ", 1)
            frame = bytes.fromhex(hexed)
            if len(frame) < 8:
                print(name, "BAD short")
                continue
            op, flags, seq, length = struct.unpack(">BBHI", frame[:8])
            if length != len(frame) - 8:
                print(name, "BAD length")
                continue
            try:
                value = msgpack.unpackb(frame[8:], raw=False, strict_map_key=False)
            except Exception as e:  # one value, nothing after it
                print(name, "BAD", type(e).__name__)
                continue
            print(name, "op=%d flags=%d seq=%d" % (op, flags, seq),
                  json.dumps(plain(value), separators=(",", ":"), ensure_ascii=False))


if __name__ == "__main__":
    main(sys.argv[1])
