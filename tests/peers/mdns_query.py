#!/usr/bin/python3
"""A raw mDNS / legacy DNS querier. Builds queries and reads replies with python3-zeroconf's
own DNS codec, so the responder is checked by an independent implementation.

usage: mdns_query.py --bind ADDRESS [--port N] [--to ADDRESS] [--to-port N]
                     [--query NAME/TYPE]... [--qu] [--id N] [--known NAME=TARGET]...
                     [--raw HEX]... [--count N] [--gap SECONDS] [--listen SECONDS] [--expect N]

--port 5353 makes it an mDNS querier (it also joins 224.0.0.251 to hear multicast
replies); any other source port makes it a legacy unicast resolver. --raw sends the given
bytes first (malformed packets, for instance). Listens for replies --listen seconds, or
until --expect replies came. Prints, flushed:
  sent <n>
  reply from <ip>:<port> ttl=<ip ttl> id=<id> flags=0x<flags> qd=<n> an=<n> ar=<n>
  rr <an|ar> <name> <TYPE> ttl=<ttl> flush=<0|1> <data>
  done replies=<n>"""
import argparse
import select
import socket
import struct
import time

from zeroconf import DNSIncoming, DNSOutgoing, DNSPointer, DNSQuestion
from zeroconf import DNSAddress, DNSService, DNSText

TYPES = {"A": 1, "PTR": 12, "TXT": 16, "AAAA": 28, "SRV": 33, "ANY": 255}
NAMES = {v: k for k, v in TYPES.items()}
IP_RECVTTL = getattr(socket, "IP_RECVTTL", 12)

ap = argparse.ArgumentParser()
ap.add_argument("--bind", required=True)
ap.add_argument("--port", type=int, default=0)
ap.add_argument("--to", default="224.0.0.251")
ap.add_argument("--to-port", type=int, default=5353)
ap.add_argument("--query", action="append", default=[])
ap.add_argument("--qu", action="store_true")
ap.add_argument("--id", type=int, default=0)
ap.add_argument("--known", action="append", default=[])
ap.add_argument("--raw", action="append", default=[])
ap.add_argument("--count", type=int, default=1)
ap.add_argument("--gap", type=float, default=0.0)
ap.add_argument("--listen", type=float, default=2.0)
ap.add_argument("--expect", type=int, default=0)
args = ap.parse_args()

s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
s.setsockopt(socket.IPPROTO_IP, IP_RECVTTL, 1)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(args.bind))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
if args.port == 5353:
    s.bind(("0.0.0.0", 5353))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 socket.inet_aton("224.0.0.251") + socket.inet_aton(args.bind))
else:
    s.bind((args.bind, args.port))

out = DNSOutgoing(0, multicast=args.port == 5353, id_=args.id)
for q in args.query:
    name, _, kind = q.rpartition("/")
    question = DNSQuestion(name, TYPES[kind], 1)
    question.unicast = args.qu
    out.add_question(question)
for k in args.known:
    name, _, target = k.partition("=")
    out.add_answer_at_time(DNSPointer(name, 12, 1, 4500, target), 0)
packets = [bytes.fromhex(h) for h in args.raw] + (out.packets() if args.query else [])

sent = 0
for round_ in range(args.count):
    for p in packets:
        s.sendto(p, (args.to, args.to_port))
        sent += 1
    if args.gap and round_ + 1 < args.count:
        time.sleep(args.gap)
print(f"sent {sent}", flush=True)


def data_text(r):
    if isinstance(r, DNSAddress):
        return socket.inet_ntoa(r.address) if len(r.address) == 4 else r.address.hex()
    if isinstance(r, DNSPointer):
        return r.alias
    if isinstance(r, DNSService):
        return f"{r.priority} {r.weight} {r.port} {r.server}"
    if isinstance(r, DNSText):
        parts, t = [], r.text
        while t:
            n = t[0]
            parts.append(t[1:1 + n].decode())
            t = t[1 + n:]
        return ",".join(parts)
    return "?"


replies = 0
deadline = time.monotonic() + args.listen
while not (args.expect and replies >= args.expect):
    left = deadline - time.monotonic()
    if left <= 0:
        break
    ready, _, _ = select.select([s], [], [], left)
    if not ready:
        break
    data, anc, _, sender = s.recvmsg(65535, socket.CMSG_SPACE(4))
    ttl = "?"
    for level, kind, value in anc:
        if level == socket.IPPROTO_IP and kind == socket.IP_TTL:
            ttl = struct.unpack("i", value[:4])[0]
    msg = DNSIncoming(data)
    if not msg.is_response():
        continue
    replies += 1
    print(f"reply from {sender[0]}:{sender[1]} ttl={ttl} id={msg.id} flags=0x{msg.flags:04x} "
          f"qd={msg.num_questions} an={msg.num_answers} ar={msg.num_additionals}", flush=True)
    for i, r in enumerate(msg.answers):
        section = "an" if i < msg.num_answers else "ar"
        print(f"rr {section} {r.name} {NAMES.get(r.type, r.type)} ttl={r.ttl} flush={int(r.unique)} "
              f"{data_text(r)}", flush=True)
print(f"done replies={replies}", flush=True)
