"""Receives Wake-on-LAN packets on UDP port 9 and checks each against the magic packet it
builds itself for the expected MAC (six 0xFF bytes, then the MAC sixteen times). Prints
"ready" once bound, then one line per packet: "<destination address> <length> match|differ".
Ends after 30 s without a packet.

Usage: wol_listener.py MAC-HEX (12 hex digits; run inside the peer namespace)."""
import socket
import struct
import sys

IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)  # Linux value where the module lacks it

expected = b"\xff" * 6 + bytes.fromhex(sys.argv[1]) * 16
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
    print(f"{dst} {len(data)} {'match' if data == expected else 'differ'}", flush=True)
