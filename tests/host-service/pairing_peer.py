#!/usr/bin/python3
"""An independent peer for the helper's held pairing confirms and desktop messages.

  frame DEVICE_ID CLIENT_KEY_HEX CLIENT_ID NAME|- METHOD|- [OPCODE]
      prints the hex of a relay-forwarded pairing confirm frame:
      [device id, key (bin), client id, agent token, name, nil, method]
  sas KEY_A_HEX KEY_B_HEX
      prints the six-digit comparison code of two public keys
  decode HEX
      checks an 8-byte frame header and prints [opcode, payload] as JSON
"""
import hashlib
import json
import struct
import sys

import msgpack


def frame(args):
    device_id, key_hex, client_id, name, method = args[:5]
    opcode = int(args[5]) if len(args) > 5 else 17
    body = [device_id, bytes.fromhex(key_hex), client_id, "relay-agent-token",
            None if name == "-" else name, None]
    if method != "-":
        body.append(method)
    payload = msgpack.packb(body, use_bin_type=True)
    print((struct.pack(">BBHI", opcode, 0, 0, len(payload)) + payload).hex())


def sas(args):
    a, b = (bytes.fromhex(x) for x in args[:2])
    lo, hi = sorted([a, b])
    digest = hashlib.sha256(lo + hi).digest()
    print("%06d" % (struct.unpack(">I", digest[:4])[0] % 1000000))


def decode(args):
    raw = bytes.fromhex(args[0])
    opcode, flags, seq, length = struct.unpack(">BBHI", raw[:8])
    assert flags == 0 and seq == 0 and length == len(raw) - 8, (flags, seq, length, len(raw))
    print(json.dumps([opcode, msgpack.unpackb(raw[8:], raw=False)]))


if __name__ == "__main__":
    {"frame": frame, "sas": sas, "decode": decode}[sys.argv[1]](sys.argv[2:])
