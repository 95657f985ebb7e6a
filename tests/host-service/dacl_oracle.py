#!/usr/bin/env python3
"""An independent reading of a folder's access list as the simulated machine keeps it.

The extended attribute user.winsim.dacl holds the control word (little-endian) followed
by a binary ACL: header (revision, padding, size, count, padding), then each entry as
type, flags, size, access mask and SID. Prints "verified" when every access-allowed entry
names one of the allowed SIDs given on the command line, else "refused <first SID>".
"""
import os
import struct
import sys


def sid_text(b):
    revision, count = b[0], b[1]
    authority = int.from_bytes(b[2:8], "big")
    subs = struct.unpack_from("<%dI" % count, b, 8)
    return "S-%d-%d" % (revision, authority) + "".join("-%d" % s for s in subs)


def allow_entries(raw):
    acl = raw[2:]
    _rev, _pad, size, count, _pad2 = struct.unpack_from("<BBHHH", acl, 0)
    off = 8
    for _ in range(count):
        ace_type, _flags, ace_size = struct.unpack_from("<BBH", acl, off)
        sid = acl[off + 8 : off + ace_size]
        if ace_type == 0:  # ACCESS_ALLOWED_ACE_TYPE
            yield sid_text(sid)
        off += ace_size
    assert off <= size


def main():
    path, allowed = sys.argv[1], {a.upper() for a in sys.argv[2:]}
    raw = os.getxattr(path, "user.winsim.dacl")
    for sid in allow_entries(raw):
        if sid.upper() not in allowed:
            print("refused " + sid)
            return
    print("verified")


main()
