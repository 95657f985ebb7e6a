"""Receives Wake-on-LAN packets on UDP port 9 and prints one line per packet:
"<destination address> <length> <hex of bytes 6..11> <monotonic ms>". Prints "ready" once bound.
Given the MAC a packet should wake, each line ends with " match" or " differ" as well: whether
the packet equals the magic packet built here (six 0xFF bytes, then the MAC sixteen times).

Usage: wol_receiver.py [MAC-HEX] (run inside the peer namespace)."""
import socket
import struct
import sys
import time

IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)  # Linux value where the module lacks it

expected = b"\xff" * 6 + bytes.fromhex(sys.argv[1]) * 16 if len(sys.argv) > 1 else None
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
s.bind(("", 9))
print("ready", flush=True)
s.settimeout(30)
while True:
    try:
        data, anc, _flags, _addr = s.recvmsg(2048, 256)
    except socket.timeout:
        sys.exit(0)
    dst = "?"
    for level, kind, payload in anc:
        if level == socket.IPPROTO_IP and kind == IP_PKTINFO:
            _ifindex, _spec, addr = struct.unpack("I4s4s", payload[:12])
            dst = socket.inet_ntoa(addr)
    verdict = "" if expected is None else (" match" if data == expected else " differ")
    print(f"{dst} {len(data)} {data[6:12].hex()} {int(time.monotonic() * 1000)}{verdict}", flush=True)
