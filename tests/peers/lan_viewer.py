#!/usr/bin/python3
"""A viewer on a direct connection, with python3-websockets: one scenario per run, one line
of output per step so the test can follow it.

  roundtrip URL HEX       connect, send the bytes, print "sent"; print "recv <hex>" for the
                          first message that comes back; close; print "closed".
  cap URL N CLOSEFILE GOFILE [SRCS]
                          open N connections (connection i sends b"conn-<i>"; from the source
                          addresses of the comma-separated SRCS in turn, the extra and new
                          connections below from its last), print "opened";
                          wait for CLOSEFILE-extra to exist, then
                          open one more TCP connection and print "refused" when the server
                          closes it without a word; wait for CLOSEFILE to exist, close
                          connection 1, print "closed-one"; wait for GOFILE to exist, open a
                          new connection that sends b"conn-new", print "admitted"; then hold
                          everything until killed.
  sizes URL               send one message of 262,144 bytes, print "sent-max"; then one of
                          262,145 bytes and print "closed <code>" when the server ends the
                          connection.
  text-empty URL          send a text message, an empty binary message and b"after"; print
                          "sent"; hold the connection until killed.
  slow URL                read slowly (small socket buffer, 100 ms a message for the first
                          1.5 s); print "v <seq> <flags>" or "a <seq>" for each video or
                          audio frame; "end" at the frame with opcode 0x7f, then hold the
                          connection until killed (the host keeps its counters meanwhile).
  pinging URL             read through a small socket buffer, sending a ping before each
                          read; print "m <length> <sum>" for each message (sum: the bytes
                          weighted by their position from 1, modulo 2**32); at the message
                          whose first byte is 0x7f, wait for every pong, print "pongs <n>"
                          and hold the connection until killed.
  silent URL              connect, then never read or ping again; print "open"; hold until
                          killed.
  silent-many URL N [SRCS]
                          open N connections (from the addresses of SRCS in turn), each
                          sends b"junk" and then nothing more;
                          print "opened"; print "all-closed" once the server has closed every
                          one; hold until killed.
  upgrade HOST PORT PATH  send an upgrade request by hand; print the reply's status line and
                          headers, one a line, then "end".
  auth URL SRC CLIENT N together|one-by-one hold|close
                          open N connections from the source address SRC (a comma-separated
                          list: connection i from the i-th, round the list), each sending a LAN
                          authentication (opcode 1) for CLIENT ("CLIENT-<i>" when CLIENT ends
                          in "-"), all at once or each after the previous one's answer; an
                          answer is the first message back, or the end of the connection (a
                          refused TCP connection or upgrade counts as ended); print
                          "accepted <k> replied <r> of <n>" (k: replies accepting, r: any
                          message back); then hold every connection until killed, or close.
  squat URL SRC N STOPFILE
                          keep N plain TCP connections from SRC (a comma-separated list:
                          connection i from the i-th, round the list) open that never send a
                          byte, reopening each one as soon as the host ends it; print "opened"
                          once the first N connects were made; stop when STOPFILE exists (or
                          after 60 s) and print "stopped <reopens>".
  sessions URL SRC CLIENT N PATIENCE
                          N sessions one after the other from SRC, each tried again and again
                          for up to PATIENCE seconds: connect, send a LAN authentication for
                          CLIENT, and once it is accepted a session request (opcode 4); the
                          session got in when an answer with opcode 5 comes back; then close.
                          Print "in <k> of <n>".
  claim URL SRCS N CLIENT STOPFILE [handshake]
                          keep N connections from each address of SRCS (a comma-separated
                          list) that authenticate as CLIENT (a paired client's id, which
                          crosses the network in clear); with "handshake" each then asks for a
                          session every 0.5 s and sends a first handshake message for each
                          session it is given, as far as a peer gets without the client's
                          key. Every connection the host
                          ends (or refuses) is opened and claimed again at once. Print
                          "claimed" once each was accepted once (or after 20 s); stop when
                          STOPFILE exists (or after 120 s) and print "stopped <reopens>".
"""
import asyncio
import socket
import os
import sys
import time

import websockets


def say(*words):
    print(*words, flush=True)


async def roundtrip(url, hexdata):
    async with websockets.connect(url, max_size=None) as ws:
        await ws.send(bytes.fromhex(hexdata))
        say("sent")
        reply = await asyncio.wait_for(ws.recv(), 20)
        say("recv", reply.hex() if isinstance(reply, bytes) else "text")
    say("closed")


async def wait_for_file(path):
    deadline = time.monotonic() + 30
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise SystemExit("no go file")
        await asyncio.sleep(0.02)


def sources(srcs):
    """The source addresses of a comma-separated list; [None] (the system's choice) when empty."""
    return srcs.split(",") if srcs else [None]


def bind_to(src):
    return {"local_addr": (src, 0)} if src else {}


async def cap(url, n, closefile, gofile, srcs=""):
    srcs = sources(srcs)
    conns = []
    for i in range(1, n + 1):
        ws = await websockets.connect(url, **bind_to(srcs[(i - 1) % len(srcs)]))
        await ws.send(b"conn-%d" % i)
        conns.append(ws)
    say("opened")
    await wait_for_file(closefile + "-extra")
    host, port = url.split("//")[1].split("/")[0].rsplit(":", 1)
    last = srcs[-1]
    s = socket.create_connection((host, int(port)), timeout=10, source_address=(last, 0) if last else None)
    try:
        data = s.recv(1)
        say("refused" if data == b"" else "answered")
    except ConnectionResetError:
        say("refused")
    except socket.timeout:
        say("kept")
    s.close()
    await wait_for_file(closefile)
    await conns[0].close()
    say("closed-one")
    await wait_for_file(gofile)
    ws = await websockets.connect(url, **bind_to(last))
    await ws.send(b"conn-new")
    say("admitted")
    await asyncio.sleep(3600)


async def sizes(url):
    async with websockets.connect(url, max_size=None) as ws:
        await ws.send(bytes(i % 251 for i in range(262144)))
        say("sent-max")
        await ws.send(bytes(262145))
        try:
            await asyncio.wait_for(ws.recv(), 20)
        except websockets.ConnectionClosed as e:
            say("closed", e.rcvd.code if e.rcvd else "none")


async def text_empty(url):
    ws = await websockets.connect(url)
    await ws.send("hello")
    await ws.send(b"")
    await ws.send(b"after")
    say("sent")
    await asyncio.sleep(3600)


async def slow(url):
    host, port = url.split("//")[1].split("/")[0].rsplit(":", 1)
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect((host, int(port)))
    async with websockets.connect(url, sock=s, max_size=None, max_queue=1, read_limit=4096) as ws:
        start = time.monotonic()
        while True:
            msg = await asyncio.wait_for(ws.recv(), 30)
            if time.monotonic() - start < 1.5:
                await asyncio.sleep(0.1)
            op, flags, seq = msg[0], msg[1], int.from_bytes(msg[2:4], "big")
            if op == 0x21:
                say("v", seq, flags)
            elif op == 0x22:
                say("a", seq)
            elif op == 0x7F:
                say("end")
                await asyncio.sleep(3600)
                return


def weighted_sum(data):
    return sum((i + 1) * b for i, b in enumerate(data)) % (1 << 32)


async def pinging(url):
    host, port = url.split("//")[1].split("/")[0].rsplit(":", 1)
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
    s.connect((host, int(port)))
    async with websockets.connect(url, sock=s, max_size=None, max_queue=1, read_limit=8192,
                                  ping_interval=None) as ws:
        pongs = []
        while True:
            pongs.append(await ws.ping())
            msg = await asyncio.wait_for(ws.recv(), 30)
            say("m", len(msg), weighted_sum(msg))
            if msg[:1] == b"\x7f":
                break
        await asyncio.wait_for(asyncio.gather(*pongs), 30)
        say("pongs", len(pongs))
        await asyncio.sleep(3600)


async def silent(url):
    host, port = url.split("//")[1].split("/")[0].rsplit(":", 1)
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect((host, int(port)))
    # No keepalive pings: the connection must end only by what the host does.
    ws = await websockets.connect(url, sock=s, max_queue=1, read_limit=4096, max_size=None, ping_interval=None)
    ws.transport.pause_reading()
    say("open")
    await asyncio.sleep(3600)


async def silent_many(url, n, srcs=""):
    srcs = sources(srcs)
    conns = []
    for i in range(n):
        conns.append(await websockets.connect(url, max_size=None, ping_interval=None, **bind_to(srcs[i % len(srcs)])))
    for ws in conns:
        await ws.send(b"junk")
    say("opened")
    await asyncio.gather(*(ws.wait_closed() for ws in conns))
    say("all-closed")
    await asyncio.sleep(3600)


def lan_auth_frame(client):
    name = client.encode()
    body = (bytes([0xA0 | len(name)]) if len(name) < 32 else bytes([0xD9, len(name)])) + name
    payload = b"\x91" + body
    return bytes([1, 0, 0, 0]) + len(payload).to_bytes(4, "big") + payload


def host_port(url):
    host, port = url.split("//")[1].split("/")[0].rsplit(":", 1)
    return host, int(port)


def auth_accepted(reply):
    """Whether a message is the host's answer [true, nil] to a LAN authentication."""
    return isinstance(reply, bytes) and len(reply) >= 10 and reply[0] == 2 and reply[8:10] == b"\x92\xc3"


async def close_quietly(ws):
    try:
        await ws.close()
    except (websockets.ConnectionClosed, OSError):
        pass  # the host ended it first


async def one_auth(url, src, client, held):
    """The first message back for one LAN authentication: None when the connection ended."""
    host, port = host_port(url)
    try:
        ws = await asyncio.wait_for(
            websockets.connect(url, max_size=None, ping_interval=None, local_addr=(src, 0)), 20)
    except (OSError, asyncio.TimeoutError, websockets.InvalidHandshake, EOFError):
        return None
    reply = None
    try:
        await ws.send(lan_auth_frame(client))
        reply = await asyncio.wait_for(ws.recv(), 20)
    except (websockets.ConnectionClosed, asyncio.TimeoutError):
        pass
    if held is not None and reply is not None:
        held.append(ws)
    else:
        await close_quietly(ws)
    return reply


async def auth(url, src, client, n, order, after):
    held = [] if after == "hold" else None
    names = [client + str(i) if client.endswith("-") else client for i in range(1, n + 1)]
    srcs = src.split(",")
    tries = [(srcs[i % len(srcs)], c) for i, c in enumerate(names)]
    if order == "together":
        replies = await asyncio.gather(*(one_auth(url, s, c, held) for s, c in tries))
    else:
        replies = [await one_auth(url, s, c, held) for s, c in tries]
    got = [r for r in replies if isinstance(r, bytes)]
    accepted = sum(1 for r in got if auth_accepted(r))
    say("accepted", accepted, "replied", len(got), "of", n)
    if held is not None:
        await asyncio.sleep(3600)


async def squat(url, src, n, stopfile):
    host, port = host_port(url)
    srcs = src.split(",")
    deadline = time.monotonic() + 60
    reopens = 0

    def stopped():
        return os.path.exists(stopfile) or time.monotonic() > deadline

    async def keep_one(first, src):
        nonlocal reopens
        while not stopped():
            try:
                reader, writer = await asyncio.open_connection(host, port, local_addr=(src, 0))
            except OSError:
                await asyncio.sleep(0.005)
                continue
            if not first.done():
                first.set_result(None)
            while not stopped():
                try:
                    if await asyncio.wait_for(reader.read(1), 0.05) == b"":
                        break
                except asyncio.TimeoutError:
                    continue
                except OSError:
                    break
            writer.close()
            reopens += 1
            await asyncio.sleep(0.02)

    firsts = [asyncio.get_running_loop().create_future() for _ in range(n)]
    tasks = [asyncio.create_task(keep_one(f, srcs[i % len(srcs)])) for i, f in enumerate(firsts)]
    await asyncio.wait_for(asyncio.gather(*firsts), 30)
    say("opened")
    await asyncio.gather(*tasks)
    say("stopped", reopens)


def session_request_frame():
    payload = b"\x91\xa3req"
    return bytes([4, 0, 0, 0]) + len(payload).to_bytes(4, "big") + payload


async def one_session(url, src, client, deadline):
    """Whether one session got in before the deadline: accepted, then answered."""
    def left():
        return max(0.01, deadline - time.monotonic())
    try:
        ws = await asyncio.wait_for(
            websockets.connect(url, max_size=None, ping_interval=None, local_addr=(src, 0)), left())
    except Exception:
        return False  # refused, closed during the upgrade, or out of time
    got_in = False
    try:
        await ws.send(lan_auth_frame(client))
        reply = await asyncio.wait_for(ws.recv(), left())
        if auth_accepted(reply):
            await ws.send(session_request_frame())
            reply = await asyncio.wait_for(ws.recv(), left())
            got_in = isinstance(reply, bytes) and reply[:1] == b"\x05"
    except (websockets.ConnectionClosed, asyncio.TimeoutError, OSError):
        pass
    await close_quietly(ws)
    return got_in


async def sessions(url, src, client, n, patience):
    got = 0
    for _ in range(n):
        deadline = time.monotonic() + patience
        while time.monotonic() < deadline:
            if await one_session(url, src, client, deadline):
                got += 1
                break
            await asyncio.sleep(0.05)
    say("in", got, "of", n)


def msgpack_str(text):
    b = text.encode()
    return (bytes([0xA0 | len(b)]) if len(b) < 32 else bytes([0xD9, len(b)])) + b


def first_text(payload):
    """The first element of a MessagePack array when it is a short text; None otherwise."""
    if len(payload) < 2 or payload[0] & 0xF0 != 0x90:
        return None
    if payload[1] & 0xE0 == 0xA0:
        n, at = payload[1] & 0x1F, 2
    elif payload[1] == 0xD9 and len(payload) > 2:
        n, at = payload[2], 3
    else:
        return None
    return payload[at:at + n].decode(errors="replace")


def handshake_frame(sid, message):
    payload = b"\x92" + msgpack_str(sid) + bytes([0xC4, len(message)]) + message
    return bytes([32, 0, 0, 0]) + len(payload).to_bytes(4, "big") + payload


async def claim(url, srcs, n, client, stopfile, handshake=""):
    deadline = time.monotonic() + 120
    reopens = 0

    def stopped():
        return os.path.exists(stopfile) or time.monotonic() > deadline

    async def next_message(ws):
        while True:
            reply = await asyncio.wait_for(ws.recv(), 1)
            if isinstance(reply, bytes):
                return reply

    async def hold_one(first, src):
        nonlocal reopens
        while not stopped():
            try:
                ws = await asyncio.wait_for(
                    websockets.connect(url, max_size=None, ping_interval=None, local_addr=(src, 0)), 5)
            except (OSError, asyncio.TimeoutError, websockets.InvalidHandshake, EOFError):
                await asyncio.sleep(0.005)
                reopens += 1
                continue
            try:
                await ws.send(lan_auth_frame(client))
                reply = await next_message(ws)
                if auth_accepted(reply):
                    if not first.done():
                        first.set_result(None)
                    ask_at = time.monotonic()
                    while not stopped():
                        if handshake and time.monotonic() >= ask_at:
                            await ws.send(session_request_frame())
                            ask_at += 0.5
                        try:
                            reply = await asyncio.wait_for(ws.recv(), 0.05)
                        except asyncio.TimeoutError:
                            continue
                        if handshake and isinstance(reply, bytes) and reply[:1] == b"\x05":
                            await ws.send(handshake_frame(first_text(reply[8:]), os.urandom(32)))
            except (websockets.ConnectionClosed, asyncio.TimeoutError, OSError):
                pass
            await close_quietly(ws)
            if not stopped():
                reopens += 1

    firsts = [asyncio.get_running_loop().create_future() for _ in range(n * len(srcs.split(",")))]
    tasks = [asyncio.create_task(hold_one(f, src))
             for i, src in enumerate(srcs.split(",")) for f in firsts[i * n:(i + 1) * n]]
    try:
        await asyncio.wait_for(asyncio.gather(*(asyncio.shield(f) for f in firsts)), 20)
    except asyncio.TimeoutError:
        pass
    say("claimed")
    await asyncio.gather(*tasks)
    say("stopped", reopens)


def upgrade(host, port, path):
    s = socket.create_connection((host, int(port)), timeout=10)
    s.sendall(("GET %s HTTP/1.1\r\nHost: %s:%s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
               % (path, host, port)).encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    for line in data.split(b"\r\n\r\n")[0].decode().split("\r\n"):
        say(line)
    say("end")
    s.close()


def main():
    mode, args = sys.argv[1], sys.argv[2:]
    if mode == "upgrade":
        upgrade(*args)
        return
    run = {
        "roundtrip": lambda: roundtrip(args[0], args[1]),
        "cap": lambda: cap(args[0], int(args[1]), args[2], args[3], *args[4:5]),
        "sizes": lambda: sizes(args[0]),
        "text-empty": lambda: text_empty(args[0]),
        "slow": lambda: slow(args[0]),
        "pinging": lambda: pinging(args[0]),
        "silent": lambda: silent(args[0]),
        "silent-many": lambda: silent_many(args[0], int(args[1]), *args[2:3]),
        "auth": lambda: auth(args[0], args[1], args[2], int(args[3]), args[4], args[5]),
        "squat": lambda: squat(args[0], args[1], int(args[2]), args[3]),
        "sessions": lambda: sessions(args[0], args[1], args[2], int(args[3]), float(args[4])),
        "claim": lambda: claim(args[0], args[1], int(args[2]), args[3], args[4], *args[5:6]),
    }[mode]
    asyncio.run(run())


if __name__ == "__main__":
    main()
