#!/usr/bin/python3
"""A viewer's side of the file service, written independently with python3-msgpack.

  file_viewer.py SESSION_ID SCRIPT.json OUT.json

Speaks over its standard input and output in frames of an 8-byte header (opcode, flags,
big-endian sequence, big-endian payload length) and the message's MessagePack payload, as
the session carries them once opened. Runs the script's steps in order and writes one
record per step to OUT.json:

  {"do": "request", "op": "roots|list|pull|create|delete", "req": N, ...}
        sends one request and records the answer (error, reply or offer) for that req_id
        (an offer is cancelled at once, unless the step says "keep").
  {"do": "pull", "req": N, "xfer": N, "root": R, "path": P, "out": FILE, "window": W,
   "clipboard_offer_after": K, "clipboard_png": PNG}
        pulls a file: accepts the offer, acknowledges every chunk, writes the bytes to FILE,
        checks them against the offered digest and sends the verdict; with
        clipboard_offer_after, offers a clipboard image (transfer 900) once K chunks came
        and records the host's answer to it; with clipboard_png, the image is that file,
        sent whole once accepted, and the host's verdict on it is recorded too.
  {"do": "push", "file": F, "name": N, "xfer": N, "chunk": C, "bad_digest": bool}
        pushes a file with up to 16 chunks ahead of the acknowledged ones and records the
        offer response and the verdict.

A pull or a push with "hold_after": K, "held_file": H, "resume_file": R stops after K
chunks (a push once they are acknowledged), leaves the transfer open, creates H and waits
until R exists (at most 300 s); its record is {"held": K}. The next steps go on while the
host still holds the transfer, or after it dropped it.
"""
import hashlib
import json
import os
import select
import struct
import sys

import msgpack

TIMEOUT = 60.0
SID = sys.argv[1]
stdin = sys.stdin.buffer
stdout = sys.stdout.buffer


def fail(text):
    sys.stderr.write("file_viewer: " + text + "\n")
    sys.exit(1)


def send(op, value):
    payload = msgpack.packb(value, use_bin_type=True)
    stdout.write(struct.pack(">BBHI", ord(op), 0, 0, len(payload)) + payload)
    stdout.flush()


def read_exact(n):
    data = b""
    while len(data) < n:
        part = os.read(stdin.fileno(), n - len(data))
        if not part:
            fail("the host side closed")
        data += part
    return data


def ready(timeout):
    r, _, _ = select.select([stdin.fileno()], [], [], timeout)
    return bool(r)


def receive(timeout=TIMEOUT):
    if not ready(timeout):
        fail("nothing came for %.0f s" % timeout)
    op, _flags, _seq, n = struct.unpack(">BBHI", read_exact(8))
    return chr(op), msgpack.unpackb(read_exact(n), raw=False)


def describe(op, m):
    if op == "M":
        return {"opcode": "M", "req": m[1], "code": m[2], "detail": m[3]}
    if op == "I":
        return {"opcode": "I", "req": m[1], "roots": [[r[0], r[2]] for r in m[2]]}
    if op == "K":
        return {"opcode": "K", "req": m[1], "names": [e[0] for e in m[4]], "sizes": [e[2] for e in m[4]],
                "next_cursor": m[5], "truncated": m[6]}
    if op == "O":
        return {"opcode": "O", "req": m[1], "name": m[2]}
    if op == "^":
        return {"opcode": "^", "req": m[1], "outcome": m[2]}
    if op == "B":
        return {"opcode": "B", "xfer": m[1], "size": m[5], "name": m[3], "sha256": m[6].hex()}
    return {"opcode": op}


def hold(step):
    open(step["held_file"], "w").close()
    for _ in range(3000):
        if os.path.exists(step["resume_file"]):
            return {"held": step["hold_after"]}
        select.select([], [], [], 0.1)
    fail("no word to resume after a held transfer")


def request(step):
    req = step["req"]
    op = step["op"]
    if op == "roots":
        send("H", [SID, req])
    elif op == "list":
        send("J", [SID, req, step["root"], step.get("path", ""), step.get("cursor", "")])
    elif op == "pull":
        send("L", [SID, req, step["root"], step["path"], step["xfer"]])
    elif op == "create":
        send("N", [SID, req, step["root"], step["path"], step["kind"]])
    elif op == "delete":
        send("]", [SID, req, step["root"], step["path"]])
    while True:
        got, m = receive()
        if got == "B" and m[1] == step.get("xfer"):
            if not step.get("keep"):
                send("G", [SID, m[1], 2, "only asked"])
            return describe(got, m)
        if got in "MIKO^" and m[1] == req:
            return describe(got, m)


def pull(step):
    send("L", [SID, step["req"], step["root"], step["path"], step["xfer"]])
    while True:
        got, m = receive()
        if got == "M" and m[1] == step["req"]:
            return {"error": describe(got, m)}
        if got == "B" and m[1] == step["xfer"]:
            offer = m
            break
    size, digest, chunk_bytes = offer[5], offer[6], offer[7]
    count = (size + chunk_bytes - 1) // chunk_bytes
    send("C", [SID, step["xfer"], True, 0, step.get("window", 16)])
    have = set()
    next_expected = 0
    clipboard_after = step.get("clipboard_offer_after")
    clipboard_answer = None
    clipboard_verdict = None
    chunks_seen = 0
    png = b"\x89PNG\r\n\x1a\n" + bytes(200)
    if step.get("clipboard_png"):
        with open(step["clipboard_png"], "rb") as f:
            png = f.read()
    image_chunk = 64000

    def clipboard_pending():
        if clipboard_after is None:
            return False
        if clipboard_answer is None:
            return True
        return bool(step.get("clipboard_png")) and clipboard_answer["accepted"] and clipboard_verdict is None

    with open(step["out"], "wb") as out:
        out.truncate(size)
        while next_expected < count or clipboard_pending():
            got, m = receive()
            if got == "C" and m[1] == 900:
                clipboard_answer = {"accepted": m[2], "reason": m[5] if len(m) > 5 else ""}
                if m[2] and step.get("clipboard_png"):
                    for i in range(0, len(png), image_chunk):
                        send("D", [SID, 900, i // image_chunk, png[i:i + image_chunk]])
                continue
            if got == "F" and m[1] == 900:
                clipboard_verdict = {"ok": m[2], "reason": m[3] if len(m) > 3 else ""}
                continue
            if got == "G":
                return {"cancelled": m[3] if len(m) > 3 else ""}
            if got != "D" or m[1] != step["xfer"]:
                continue
            index, data = m[2], m[3]
            chunks_seen += 1
            if step.get("hold_after") is not None and chunks_seen > step["hold_after"]:
                return hold(step)
            if index not in have:
                out.seek(index * chunk_bytes)
                out.write(data)
                have.add(index)
            while next_expected in have:
                next_expected += 1
            top = max(have)
            missing = [i for i in range(next_expected, top) if i not in have]
            send("E", [SID, step["xfer"], next_expected, missing])
            if clipboard_after is not None and chunks_seen == clipboard_after:
                send("B", [SID, 900, 1, "clip.png", "image/png", len(png), hashlib.sha256(png).digest(),
                           min(len(png), image_chunk), "", "", False])
    with open(step["out"], "rb") as f:
        got_sha = hashlib.sha256(f.read()).hexdigest()
    ok = got_sha == digest.hex()
    send("F", [SID, step["xfer"], ok, "" if ok else "digest"])
    return {"offer_sha256": digest.hex(), "got_sha256": got_sha, "size": size, "chunk_bytes": chunk_bytes,
            "name": offer[3], "clipboard_answer": clipboard_answer, "clipboard_verdict": clipboard_verdict}


def push(step):
    with open(step["file"], "rb") as f:
        body = f.read()
    chunk = step.get("chunk", 64000)
    digest = hashlib.sha256(body).digest()
    if step.get("bad_digest"):
        digest = bytes([digest[0] ^ 1]) + digest[1:]
    xfer = step["xfer"]
    send("B", [SID, xfer, 2, step["name"], "application/octet-stream", len(body), digest, chunk, "", "", False])
    while True:
        got, m = receive()
        if got == "C" and m[1] == xfer:
            break
    if not m[2]:
        return {"accepted": False, "reason": m[5] if len(m) > 5 else ""}
    count = (len(body) + chunk - 1) // chunk
    if step.get("hold_after") is not None:
        count = min(count, step["hold_after"])
    acked = 0
    sent = 0
    verdict = None
    while verdict is None:
        if step.get("hold_after") is not None and acked >= count:
            return hold(step)
        while sent < count and sent < acked + 16:
            send("D", [SID, xfer, sent, body[sent * chunk:(sent + 1) * chunk]])
            sent += 1
        got, m = receive()
        if got == "E" and m[1] == xfer:
            acked = max(acked, m[2])
        elif got == "F" and m[1] == xfer:
            verdict = {"accepted": True, "ok": m[2], "reason": m[3] if len(m) > 3 else ""}
        elif got == "G" and m[1] == xfer:
            verdict = {"accepted": True, "cancelled": m[3] if len(m) > 3 else ""}
    return verdict


def main():
    with open(sys.argv[2]) as f:
        script = json.load(f)
    results = []
    for step in script:
        kind = step["do"]
        if kind == "request":
            results.append(request(step))
        elif kind == "pull":
            results.append(pull(step))
        elif kind == "push":
            results.append(push(step))
        else:
            fail("unknown step " + kind)
        with open(sys.argv[3], "w") as f:
            json.dump(results, f)


main()
