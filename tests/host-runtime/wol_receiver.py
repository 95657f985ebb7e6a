"""Receives Wake-on-LAN packets on UDP port 9 and prints one line per packet:
"<destination address> <length> <hex of bytes 6..11> <monotonic ms>". Prints "ready" once bound.

Usage: wol_receiver.py (run inside the peer namespace)."""
import socket
import struct
import sys
import time

IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)  # Linux value where the module lacks it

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
    print(f"{dst} {len(data)} {data[6:12].hex()} {int(time.monotonic() * 1000)}", flush=True)
