#!/usr/bin/python3
"""The halves of scripts/log-flood.sh and scripts/session-log-flood.sh (measuring tools,
not tests).

  log-flood.py flood HOST PORT SECONDS SRC...   (in the flooder's namespace)
  log-flood.py watch LOG SECONDS                (beside the host's machine)

flood: connections to the host's direct-connection server (ws://HOST:PORT/ws), four from
each source address SRC (the server admits four unauthenticated connections an address),
each sending over and over one of the control messages a connection that never
authenticated can send (sixteen connections, sixteen kinds; every eighth message one of the
others), each carrying the longest text a 262,144-byte message holds, made of control
characters (six bytes each in a log line's debug form); a connection the host closes is
opened again. It stops after SECONDS, or after 20,000 messages a second of SECONDS (3,000,000
at least), whichever comes first, and prints what it sent.

watch: follows LOG (helper.log) for SECONDS: the bytes written to it, across the rolls the
host makes while running (a rolled file is LOG.1 the moment it is rolled, and its size is
final then), and prints them with the number of rolls.

  log-flood.py requests HOST PORT SECONDS SRC CLIENT   (in the flooder's namespace)
  log-flood.py minutes LOG FROM TO                     (beside the host's machine)

requests: one connection from SRC that authenticates as CLIENT (a paired client's id,
which crosses the network in clear) and asks for a session over and over, as fast as it can
send, reading what the host sends back; each request ends the session of the one before. A
connection the host closes is opened again. It stops after SECONDS, or after 20,000 requests
a second of SECONDS (3,000,000 at least), and prints what it sent.

minutes: the bytes LOG and its backups hold per minute of their lines' times, for the lines
from FROM to TO (UTC, as the lines write it, e.g. 2026-01-02T03:04:05), and for the last whole
minute of them the places written from (target and message), busiest first.
"""
import base64
import os
import socket
import struct
import sys
import threading
import time

MAX_MESSAGE = 262_144
HEADER = 8


def control_text(n):
    unit = bytes(list(range(0x20)) + [0x7F])
    return (unit * (n // len(unit) + 1))[:n]


def mp_str(b):
    return b"\xdb" + struct.pack(">I", len(b)) + b


def mp_bin(b):
    return b"\xc6" + struct.pack(">I", len(b)) + b


def mp_arr(items):
    assert len(items) < 16
    return bytes([0x90 | len(items)]) + b"".join(items)


def frame(op, payload, flags=0):
    return struct.pack(">BBHI", op, flags, 0, len(payload)) + payload


TRUE, FALSE = b"\xc3", b"\xc2"


def longest(op, build, copies=1):
    """The frame `build` makes around the longest text that keeps it within MAX_MESSAGE."""
    base = len(frame(op, build(b"")))
    n = (MAX_MESSAGE - base) // copies
    return frame(op, build(control_text(n)))


def messages():
    # Every control message a connection that never authenticated can send with text in it.
    out = [
        longest(1, lambda t: mp_arr([mp_str(t)])),                                  # LAN auth
        longest(10, lambda t: mp_arr([FALSE, mp_str(t)])),                          # relay agent status
        longest(4, lambda t: mp_arr([mp_str(t), FALSE])),                           # session request
        longest(17, lambda t: mp_arr([mp_str(t), mp_bin(bytes(32))])),             # pairing confirm
        longest(6, lambda t: mp_arr([mp_str(t)])),                                  # session end
        longest(20, lambda t: mp_arr([mp_str(t)])),                                 # unpair notify
        longest(22, lambda t: mp_arr([mp_str(t)])),                                 # unpair ack
        longest(5, lambda t: mp_arr([mp_str(t), mp_str(t)]), 2),                    # relay session offer
        longest(13, lambda t: mp_arr([mp_str(t), mp_str(t)]), 2),                   # Wake-on-LAN forward
        longest(91, lambda t: mp_arr([mp_str(t)])),                                 # update available
        longest(92, lambda t: mp_arr([mp_str(t), mp_str(b"s"), b"\x00", b"\x00", mp_str(b"t")])),  # evidence
        longest(32, lambda t: mp_arr([mp_str(t), mp_bin(bytes(48))])),             # handshake
        longest(84, lambda t: mp_arr([b"\x01", FALSE, mp_arr([mp_str(t)]), b"\x00", TRUE, FALSE, FALSE,
                                      mp_str(b"x"), FALSE, mp_str(b"wifi")])),        # viewer capabilities
        frame(82, b"\x00\x01"),                                                      # congestion
        frame(11, b"\x00"),                                                          # audio config retry
        frame(18, mp_arr([])),                                                       # paired clients
        frame(200, b"\x01"),                                                         # unknown opcode
        struct.pack(">BBHI", 1, 0, 0, 99) + b"\x00" * 10,                            # malformed header
        frame(48, bytes(64), flags=0x0C),                                            # sealed, no session
    ]
    for m in out:
        assert len(m) <= MAX_MESSAGE, len(m)
    return out


def ws_binary(payload):
    mask = os.urandom(4)
    n = len(payload)
    if n < 126:
        head = struct.pack(">BB", 0x82, 0x80 | n)
    elif n < 65536:
        head = struct.pack(">BBH", 0x82, 0x80 | 126, n)
    else:
        head = struct.pack(">BBQ", 0x82, 0x80 | 127, n)
    key = (mask * (n // 4 + 1))[:n]
    masked = (int.from_bytes(payload, "big") ^ int.from_bytes(key, "big")).to_bytes(n, "big")
    return head + mask + masked


def ws_open(host, port, src):
    s = socket.create_connection((host, port), timeout=5, source_address=(src, 0))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /ws HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    reply = b""
    while b"\r\n\r\n" not in reply:
        chunk = s.recv(4096)
        if not chunk:
            raise OSError("closed during the upgrade")
        reply += chunk
    if b" 101 " not in reply.split(b"\r\n")[0]:
        raise OSError("upgrade refused: " + reply.split(b"\r\n")[0].decode(errors="replace"))
    s.setblocking(False)
    return s


def drain(s):
    try:
        while s.recv(65536):
            pass
        return False  # the host closed it
    except BlockingIOError:
        return True
    except OSError:
        return False


def flood(host, port, seconds, sources):
    frames = [ws_binary(m) for m in messages()]
    end = time.monotonic() + seconds
    lock = threading.Lock()
    sent = {"messages": 0, "bytes": 0, "connections": 0, "refused": 0}
    budget = max(3_000_000, int(seconds * 20_000))

    def one(src, k):
        i = 0
        while time.monotonic() < end:
            try:
                s = ws_open(host, port, src)
            except OSError:
                with lock:
                    sent["refused"] += 1
                time.sleep(0.05)
                continue
            with lock:
                sent["connections"] += 1
            try:
                s.settimeout(5)
                while time.monotonic() < end:
                    with lock:
                        if sent["messages"] >= budget:
                            return
                        sent["messages"] += 1
                    # Each connection keeps to one kind of message, so that every kind
                    # comes every second; every eighth is one of the kinds past the
                    # sixteenth.
                    i += 1
                    f = frames[k % len(frames)] if i % 8 or len(frames) <= 16 else frames[16 + i % (len(frames) - 16)]
                    s.sendall(f)
                    with lock:
                        sent["bytes"] += len(f)
                    s.setblocking(False)
                    alive = drain(s)
                    s.settimeout(5)
                    if not alive:
                        break
            except OSError:
                pass
            finally:
                s.close()

    threads = [threading.Thread(target=one, args=(src, 4 * n + k)) for n, src in enumerate(sources) for k in range(4)]
    started = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = time.monotonic() - started
    print(f"flood: {len(threads)} connections at a time from {len(sources)} addresses, {took:.1f} s: "
          f"{sent['messages']} messages ({sent['bytes'] / 1e6:.1f} MB), {sent['connections']} connections opened, "
          f"{sent['refused']} refused")


def watch(log, seconds):
    def size(p):
        try:
            return os.stat(p).st_size
        except OSError:
            return None

    start = size(log) or 0
    last = start
    rolled_bytes = 0
    rolls = 0
    t0 = time.monotonic()
    while time.monotonic() - t0 < seconds:
        now = size(log)
        if now is not None:
            if now < last:
                # Rolled: the file written until now is LOG.1, closed, its size final.
                rolls += 1
                rolled_bytes += size(log + ".1") or last
            last = now
        time.sleep(0.02)
    took = time.monotonic() - t0
    written = rolled_bytes + last - start
    print(f"watch: {written} bytes written to helper.log in {took:.1f} s ({written * 60 / took / 1e6:.3f} MB a minute), "
          f"{rolls} rolls")


def lan_auth(client):
    return frame(1, mp_arr([mp_str(client.encode())]))


def requests(host, port, seconds, src, client):
    auth = ws_binary(lan_auth(client))
    request = ws_binary(frame(4, mp_arr([mp_str(b"req"), FALSE])))
    end = time.monotonic() + seconds
    sent = {"requests": 0, "connections": 0, "refused": 0}
    budget = max(3_000_000, int(seconds * 20_000))
    started = time.monotonic()
    while time.monotonic() < end and sent["requests"] < budget:
        try:
            s = ws_open(host, port, src)
        except OSError:
            sent["refused"] += 1
            time.sleep(0.05)
            continue
        sent["connections"] += 1
        try:
            s.settimeout(5)
            s.sendall(auth)
            s.recv(65536)  # the authentication's answer
            while time.monotonic() < end and sent["requests"] < budget:
                s.sendall(request)
                sent["requests"] += 1
                s.setblocking(False)
                alive = drain(s)
                s.settimeout(5)
                if not alive:
                    break
        except OSError:
            pass
        finally:
            s.close()
    took = time.monotonic() - started
    print(f"requests: {sent['requests']} session requests as {client} from {src} in {took:.1f} s "
          f"({sent['requests'] / took:.0f} a second), {sent['connections']} connections opened, "
          f"{sent['refused']} refused")


def minutes(log, start, stop):
    import re
    from collections import Counter
    per_minute = Counter()
    lines = {}  # minute: place: lines
    sizes = {}  # minute: place: bytes
    field = re.compile(r" [a-z_][a-z0-9_]*=")
    for path in [log] + [f"{log}.{n}" for n in range(1, 6)]:
        try:
            f = open(path, "rb")
        except OSError:
            continue
        with f:
            for raw in f:
                stamp = raw[:19].decode(errors="replace")
                if not (start <= stamp <= stop):
                    continue
                minute = stamp[:16]
                per_minute[minute] += len(raw)
                line = raw.decode(errors="replace").rstrip("\n")
                rest = line.split(" ", 1)[1].lstrip() if " " in line else line
                m = field.search(rest)
                place = rest[:m.start()] if m else rest
                lines.setdefault(minute, Counter())[place] += 1
                sizes.setdefault(minute, Counter())[place] += len(raw)
    whole = [m for m in sorted(per_minute) if m + ":00" >= start and m + ":59" <= stop]
    for minute in sorted(per_minute):
        print(f"minute {minute}: {per_minute[minute]} bytes" + ("" if minute in whole else " (partial)"))
    if whole:
        last = whole[-1]
        print(f"places in minute {last}:")
        for place, size in sizes[last].most_common():
            print(f"  {lines[last][place]:5d} lines {size:7d} bytes  {place[:150]}")
        files = 6 * 10485760
        rate = sum(per_minute[m] for m in whole) / len(whole)
        steady = per_minute[last]
        print(f"whole minutes: {len(whole)}, {rate / 1e6:.3f} MB a minute on average (the six files of 10 MiB "
              f"would hold {files / rate / 60:.1f} h at that rate); the last, {steady / 1e6:.3f} MB: "
              f"{steady * 1440 / 1e6:.1f} MB a day, the six files would hold {files / max(steady, 1) / 60:.1f} h")


if __name__ == "__main__":
    if sys.argv[1] == "flood":
        flood(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), sys.argv[5:])
    elif sys.argv[1] == "watch":
        watch(sys.argv[2], float(sys.argv[3]))
    elif sys.argv[1] == "requests":
        requests(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), sys.argv[5], sys.argv[6])
    elif sys.argv[1] == "minutes":
        minutes(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        sys.exit(__doc__)
