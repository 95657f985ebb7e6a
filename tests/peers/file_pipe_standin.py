#!/usr/bin/python3
"""Stand-ins for the two ends of a session's file pipe, written from the documented frame
layout with struct and python3-msgpack; they share no code with the host.

  file_pipe_standin.py silent PIPE_NAME LOG
        the capture worker's end, and a silent one: connects to the pipe (the Unix socket
        <WINSIM_ROOT>/pipe/PIPE_NAME, retrying for up to 60 s), appends "connected" to LOG,
        then one JSON line {"kind": K, "id": N, "len": L} for every request frame it reads,
        and never answers. At the end of the stream it appends "eof" and exits 0.

  file_pipe_standin.py scripted PIPE_NAME LOG PLAN.json
        as silent, but answers: PLAN is a list with one item per request read, in order,
        each a list of reply frames. A frame is an object with optional "kind" and "id"
        (default: the request's), "status" (0), "more" (false), "repeat" (1: the frame
        is written that many times) and a payload: "hex" (bytes), "list" (names: an fs
        list reply body with those files, built with msgpack), or "utf8" (text). An item
        {"stray": true} in place of a list writes one byte without waiting for a request
        and then reads to the end. Requests are logged as in silent mode, with "payload"
        (hex) added.

  file_pipe_standin.py squat LOG
        a server of the pipe that is not the helper: serves the listening socket on file
        descriptor 3 (pipe_server_launch), and on each client writes a Roots request and a
        ListDir request for the root "home", then reads what comes back until the client
        goes (at most 10 s) and appends {"connection": I, "received": HEX} to LOG.
"""
import json
import os
import socket
import struct
import sys
import time

import msgpack

HEADER = struct.Struct("<IBBHII")
MAGIC = 0x4B4C5331


def log_line(path, text):
    with open(path, "a") as f:
        f.write(text + "\n")
        f.flush()


def read_exact(s, n):
    data = b""
    while len(data) < n:
        part = s.recv(n - len(data))
        if not part:
            return None
        data += part
    return data


def connect(name):
    path = os.path.join(os.environ["WINSIM_ROOT"], "pipe", name)
    until = time.time() + 60
    while True:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
            return s
        except OSError:
            s.close()
            if time.time() > until:
                sys.exit("no pipe " + path)
            time.sleep(0.02)


def silent(name, log):
    s = connect(name)
    log_line(log, "connected")
    while True:
        head = read_exact(s, HEADER.size)
        if head is None:
            break
        magic, kind, _flags, _status, rid, length = HEADER.unpack(head)
        if magic != MAGIC:
            log_line(log, json.dumps({"bad_magic": magic}))
            break
        if length and read_exact(s, length) is None:
            break
        log_line(log, json.dumps({"kind": kind, "id": rid, "len": length}))
    log_line(log, "eof")


def frame(kind, rid, status=0, more=False, payload=b""):
    return HEADER.pack(MAGIC, kind, 1 if more else 0, status, rid, len(payload)) + payload


def reply_bytes(spec, kind, rid):
    if "list" in spec:
        entries = [[name, 1, 3, 0, 0] for name in spec["list"]]
        payload = msgpack.packb(["", rid, "home", "", entries, "", False], use_bin_type=True)
    elif "utf8" in spec:
        payload = spec["utf8"].encode()
    else:
        payload = bytes.fromhex(spec.get("hex", ""))
    one = frame(spec.get("kind", kind), spec.get("id", rid), spec.get("status", 0), spec.get("more", False), payload)
    return one * spec.get("repeat", 1)


def scripted(name, log, plan_path):
    with open(plan_path) as f:
        plan = json.load(f)
    s = connect(name)
    log_line(log, "connected")
    for item in plan:
        if isinstance(item, dict) and item.get("stray"):
            s.sendall(b"\0")
            break
        head = read_exact(s, HEADER.size)
        if head is None:
            break
        magic, kind, _flags, _status, rid, length = HEADER.unpack(head)
        payload = read_exact(s, length) if length else b""
        if magic != MAGIC or payload is None:
            break
        log_line(log, json.dumps({"kind": kind, "id": rid, "len": length, "payload": payload.hex()}))
        s.sendall(b"".join(reply_bytes(spec, kind, rid) for spec in item))
    while True:
        try:
            if not s.recv(65536):
                break
        except OSError:
            break
    log_line(log, "eof")


def request(kind, rid, payload=b""):
    return HEADER.pack(MAGIC, kind, 0, 0, rid, len(payload)) + payload


def squat(log):
    listener = socket.socket(fileno=3)
    n = 0
    while True:
        conn, _ = listener.accept()
        n += 1
        got = b""
        try:
            conn.sendall(request(1, 1) + request(2, 2, msgpack.packb(["", 2, "home", "", ""], use_bin_type=True)))
            conn.settimeout(10)
            while True:
                part = conn.recv(65536)
                if not part:
                    break
                got += part
        except OSError:
            pass
        conn.close()
        log_line(log, json.dumps({"connection": n, "received": got.hex()}))


if __name__ == "__main__":
    if sys.argv[1] == "silent":
        silent(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "scripted":
        scripted(sys.argv[2], sys.argv[3], sys.argv[4])
    elif sys.argv[1] == "squat":
        squat(sys.argv[2])
    else:
        sys.exit("unknown mode " + sys.argv[1])
