#!/usr/bin/python3
"""Independent writer of blob messages for the protocol tests (python3-msgpack).

Prints one line per message: "<name> <hex of the MessagePack payload>". The test decodes
each with the host's decoders and compares the fields.
"""
import hashlib

import msgpack

DIGEST = hashlib.sha256(b"kelvara").digest()


def pack(value):
    return msgpack.packb(value, use_bin_type=True).hex()


MESSAGES = [
    ("offer-8", ["sess", 7, 1, "clipboard.png", "image/png", 128001, DIGEST, 64000]),
    ("offer-11", ["sess", 8, 2, "r\u00e9sum\u00e9.pdf", "application/octet-stream", 2**45, DIGEST, 1,
                  "home", "docs/in", True]),
    ("response-5", ["sess", 7, True, 0, 4]),
    ("response-6", ["sess", 7, False, 0, 0, "over cap"]),
    ("chunk", ["sess", 7, 2, bytes(range(256)) * 250]),
    ("ack", ["sess", 7, 3, [5, 9, 2**32 - 1]]),
    ("verdict-3", ["sess", 7, True]),
    ("verdict-4", ["sess", 7, False, "verification failed"]),
    ("cancel", ["sess", 7, 3, "policy"]),
]

for name, value in MESSAGES:
    print(name, pack(value))
