#!/usr/bin/python3
"""UDP echo peer: binds ADDRESS:PORT, prints "ready", then for every datagram prints
"from <sender address>" and sends back b"echo:" + the datagram. Ends after COUNT datagrams
(default 1) or when killed."""
import socket
import sys

address, port = sys.argv[1], int(sys.argv[2])
count = int(sys.argv[3]) if len(sys.argv) > 3 else 1
family = socket.AF_INET6 if ":" in address else socket.AF_INET
s = socket.socket(family, socket.SOCK_DGRAM)
s.bind((address, port))
print("ready", flush=True)
for _ in range(count):
    data, sender = s.recvfrom(65535)
    print("from", sender[0], flush=True)
    s.sendto(b"echo:" + data, sender)
