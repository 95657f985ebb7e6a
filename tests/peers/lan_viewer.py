#!/usr/bin/python3
"""A viewer on a direct connection, with python3-websockets: one scenario per run, one line
of output per step so the test can follow it.

  roundtrip URL HEX       connect, send the bytes, print "sent"; print "recv <hex>" for the
                          first message that comes back; close; print "closed".
  cap URL N CLOSEFILE GOFILE
                          open N connections (connection i sends b"conn-<i>"), print "opened";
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
  silent-many URL N       open N connections, each sends b"junk" and then nothing more;
                          print "opened"; print "all-closed" once the server has closed every
                          one; hold until killed.
  upgrade HOST PORT PATH  send an upgrade request by hand; print the reply's status line and
                          headers, one a line, then "end".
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


async def cap(url, n, closefile, gofile):
    conns = []
    for i in range(1, n + 1):
        ws = await websockets.connect(url)
        await ws.send(b"conn-%d" % i)
        conns.append(ws)
    say("opened")
    host, port = url.split("//")[1].split("/")[0].rsplit(":", 1)
    s = socket.create_connection((host, int(port)), timeout=10)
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
    ws = await websockets.connect(url)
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


async def silent_many(url, n):
    conns = []
    for _ in range(n):
        conns.append(await websockets.connect(url, max_size=None, ping_interval=None))
    for ws in conns:
        await ws.send(b"junk")
    say("opened")
    await asyncio.gather(*(ws.wait_closed() for ws in conns))
    say("all-closed")
    await asyncio.sleep(3600)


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
        "cap": lambda: cap(args[0], int(args[1]), args[2], args[3]),
        "sizes": lambda: sizes(args[0]),
        "text-empty": lambda: text_empty(args[0]),
        "slow": lambda: slow(args[0]),
        "pinging": lambda: pinging(args[0]),
        "silent": lambda: silent(args[0]),
        "silent-many": lambda: silent_many(args[0], int(args[1])),
    }[mode]
    asyncio.run(run())


if __name__ == "__main__":
    main()
