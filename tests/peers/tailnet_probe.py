#!/usr/bin/python3
"""A viewer probing the tailnet discovery responder. Usage:

    tailnet_probe.py probe HOST PORT PAYLOAD_HEX [--split AT,AT,...] [--gate FILE] [--wait FILE]
        With --wait, first waits until FILE exists. Connects, sends the payload (cut at the given offsets into segments sent one by
        one with TCP_NODELAY; with --gate, segment k > 1 waits until FILE.k exists; each
        sent segment prints "sent k"), then reads to the end of the stream and prints
        one JSON line (after shutting its sending side) {"got": <bytes as latin-1 text>, "end": "eof" | "reset" |
        "refused" | "timeout"}.
    tailnet_probe.py silent HOST PORT N
        Opens N connections one after another and prints "connected N"; then sends
        nothing and prints "closed I" as the host closes connection I (0-based); ends when
        all are closed or after 60 s.
"""
import json
import os
import select
import socket
import sys
import time


def connect(host, port):
    s = socket.create_connection((host, port), timeout=20)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def probe(host, port, payload, cuts, gate, wait):
    while wait and not os.path.exists(wait):
        time.sleep(0.005)
    try:
        s = connect(host, port)
    except ConnectionRefusedError:
        print(json.dumps({"got": "", "end": "refused"}), flush=True)
        return
    bounds = [0] + cuts + [len(payload)]
    for k in range(len(bounds) - 1):
        if k > 0 and gate:
            while not os.path.exists("%s.%d" % (gate, k + 1)):
                time.sleep(0.005)
        try:
            s.sendall(payload[bounds[k]:bounds[k + 1]])
        except OSError:
            pass
        print("sent %d" % (k + 1), flush=True)
    try:
        s.shutdown(socket.SHUT_WR)  # nothing more comes from this caller
    except OSError:
        pass
    got = b""
    end = "eof"
    s.settimeout(30)
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    except ConnectionResetError:
        end = "reset"
    except socket.timeout:
        end = "timeout"
    print(json.dumps({"got": got.decode("latin-1"), "end": end}), flush=True)


def silent(host, port, n):
    socks = [connect(host, port) for _ in range(n)]
    print("connected %d" % n, flush=True)
    open_ = dict(enumerate(socks))
    deadline = time.time() + 60
    while open_ and time.time() < deadline:
        ready, _, _ = select.select(list(open_.values()), [], [], 0.5)
        for s in ready:
            i = next(k for k, v in open_.items() if v is s)
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if not data:
                print("closed %d" % i, flush=True)
                del open_[i]


def main():
    mode, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if mode == "probe":
        payload = bytes.fromhex(sys.argv[4])
        cuts, gate, wait = [], None, None
        args = sys.argv[5:]
        while args:
            if args[0] == "--split":
                cuts = [int(x) for x in args[1].split(",")]
            elif args[0] == "--gate":
                gate = args[1]
            elif args[0] == "--wait":
                wait = args[1]
            args = args[2:]
        probe(host, port, payload, cuts, gate, wait)
    elif mode == "silent":
        silent(host, port, int(sys.argv[4]))


main()
