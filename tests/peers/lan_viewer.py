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
  claim URL SRCS N CLIENT STOPFILE [MODE]
                          keep N connections from each address of SRCS (a comma-separated
                          list) that authenticate as CLIENT (a paired client's id, which
                          crosses the network in clear), and then, by MODE:
                            (none)     hold the connection;
                            handshake  ask for a session every 0.5 s and send a first
                                       handshake message for each session given;
                            half       ask for a session once, send a first handshake
                                       message, and wait (half a handshake: as far as a
                                       peer gets without the client's key);
                            wrongkey   ask for a session and complete the whole handshake
                                       with a key of its own, again and again;
                            churn      claim nothing: upgrade and wait.
                          Every connection the host ends (or refuses) is opened and claimed
                          again at once. Print "claimed" once each was accepted (upgraded,
                          for churn) once (or after 20 s); stop when STOPFILE exists (or
                          after 120 s) and print "stopped <reopens>".
"""
import asyncio
import base64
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


def handshake_message(payload):
    """The (session id, message) of an opcode 32 payload [text, bin8]; None otherwise."""
    sid = first_text(payload)
    if sid is None:
        return None
    at = 2 + len(sid.encode()) + (1 if payload[1] == 0xD9 else 0)
    if at + 2 > len(payload) or payload[at] != 0xC4:
        return None
    n = payload[at + 1]
    return sid, payload[at + 2:at + 2 + n]


class NoiseXX:
    """The initiator of Noise_XX_25519_ChaChaPoly_SHA256 with an empty prologue and empty
    payloads, written from the Noise framework's rules: enough for a peer that completes a
    whole handshake with a key of its own."""

    def __init__(self):
        from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
        self.s = X25519PrivateKey.generate()
        self.e = X25519PrivateKey.generate()
        self.h = b"Noise_XX_25519_ChaChaPoly_SHA256"  # 32 bytes: used as it is
        self.ck = self.h
        self.k = None
        self.n = 0
        self.mix_hash(b"")  # the prologue
        self.re = None

    @staticmethod
    def pub(key):
        from cryptography.hazmat.primitives import serialization
        return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)

    def mix_hash(self, data):
        import hashlib
        self.h = hashlib.sha256(self.h + data).digest()

    def mix_key(self, ikm):
        import hashlib, hmac
        temp = hmac.new(self.ck, ikm, hashlib.sha256).digest()
        self.ck = hmac.new(temp, b"\x01", hashlib.sha256).digest()
        self.k = hmac.new(temp, self.ck + b"\x02", hashlib.sha256).digest()
        self.n = 0

    def encrypt_and_hash(self, plain):
        if self.k is None:
            out = plain
        else:
            from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
            out = ChaCha20Poly1305(self.k).encrypt(b"\0\0\0\0" + self.n.to_bytes(8, "little"), plain, self.h)
            self.n += 1
        self.mix_hash(out)
        return out

    def decrypt_and_hash(self, data):
        from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
        plain = ChaCha20Poly1305(self.k).decrypt(b"\0\0\0\0" + self.n.to_bytes(8, "little"), data, self.h)
        self.n += 1
        self.mix_hash(data)
        return plain

    def first(self):
        e = self.pub(self.e)
        self.mix_hash(e)
        return e + self.encrypt_and_hash(b"")

    def third(self, second):
        """Reads the responder's message and writes the last one."""
        from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PublicKey
        self.re = X25519PublicKey.from_public_bytes(second[:32])
        self.mix_hash(second[:32])
        self.mix_key(self.e.exchange(self.re))
        rs = X25519PublicKey.from_public_bytes(self.decrypt_and_hash(second[32:80]))
        self.mix_key(self.e.exchange(rs))
        self.decrypt_and_hash(second[80:])
        out = self.encrypt_and_hash(self.pub(self.s))
        self.mix_key(self.s.exchange(self.re))
        return out + self.encrypt_and_hash(b"")


class Closed(Exception):
    pass


class RawWs:
    """A WebSocket client connection by hand on asyncio streams (cheaper than the library,
    so that one process opens connections at the rate a claimant wants): binary messages
    out, masked; messages in, read by a task of its own."""

    @classmethod
    async def open(cls, host, port, src, limit):
        ws = cls()
        ws.reader, ws.writer = await asyncio.wait_for(
            asyncio.open_connection(host, port, local_addr=(src, 0) if src else None), limit)
        try:
            key = base64.b64encode(os.urandom(16)).decode()
            ws.writer.write((f"GET /ws HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
                             f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                             f"Sec-WebSocket-Version: 13\r\n\r\n").encode())
            head = await asyncio.wait_for(ws.reader.readuntil(b"\r\n\r\n"), limit)
            if not head.startswith(b"HTTP/1.1 101"):
                raise Closed()
        except BaseException:
            ws.close()
            raise
        ws.queue = asyncio.Queue()
        ws.task = asyncio.create_task(ws.read_all())
        return ws

    async def read_all(self):
        try:
            while True:
                b0, b1 = await self.reader.readexactly(2)
                n = b1 & 0x7F
                if n == 126:
                    n = int.from_bytes(await self.reader.readexactly(2), "big")
                elif n == 127:
                    n = int.from_bytes(await self.reader.readexactly(8), "big")
                data = await self.reader.readexactly(n)
                if b0 & 0x0F == 0x8:
                    break
                if b0 & 0x0F == 0x2:
                    self.queue.put_nowait(data)
        except (OSError, asyncio.IncompleteReadError):
            pass
        self.queue.put_nowait(None)

    async def recv(self, limit):
        """The next binary message; None when none came within `limit`; Closed at the end."""
        try:
            m = await asyncio.wait_for(self.queue.get(), limit)
        except asyncio.TimeoutError:
            return None
        if m is None:
            self.queue.put_nowait(None)
            raise Closed()
        return m

    def send(self, payload):
        mask = os.urandom(4)
        n = len(payload)
        head = bytes([0x82, 0x80 | n]) if n < 126 else bytes([0x82, 0x80 | 126]) + n.to_bytes(2, "big")
        masked = (int.from_bytes(payload, "big") ^ int.from_bytes((mask * (n // 4 + 1))[:n], "big")).to_bytes(n, "big")
        self.writer.write(head + mask + masked)

    def close(self):
        if getattr(self, "task", None):
            self.task.cancel()
        self.writer.close()


async def claim(url, srcs, n, client, stopfile, mode=""):
    host, port = host_port(url)
    deadline = time.monotonic() + 120
    reopens = 0

    def stopped():
        return os.path.exists(stopfile) or time.monotonic() > deadline

    async def until_closed(ws):
        while not stopped():
            await ws.recv(0.05)

    async def next_of(ws, wanted, limit):
        """The next message whose opcode is in `wanted` within `limit` seconds; None else."""
        until = time.monotonic() + limit
        while not stopped() and time.monotonic() < until:
            m = await ws.recv(0.05)
            if m is not None and m[:1] in wanted:
                return m
        return None

    async def session_from(ws):
        """Asks for a session; its id once the host answers, else None."""
        ws.send(session_request_frame())
        reply = await next_of(ws, (b"\x05",), 5)
        return first_text(reply[8:]) if reply else None

    async def one(first, src):
        ws = await RawWs.open(host, port, src, 5)
        try:
            if mode == "churn":
                first.done() or first.set_result(None)
                return await until_closed(ws)
            ws.send(lan_auth_frame(client))
            if not auth_accepted(await next_of(ws, (b"\x02",), 5)):
                return
            first.done() or first.set_result(None)
            if mode == "handshake":
                ask_at = time.monotonic()
                while not stopped():
                    if time.monotonic() >= ask_at:
                        ws.send(session_request_frame())
                        ask_at += 0.5
                    reply = await ws.recv(0.05)
                    if reply is not None and reply[:1] == b"\x05":
                        ws.send(handshake_frame(first_text(reply[8:]), os.urandom(32)))
            elif mode == "half":
                sid = await session_from(ws)
                if sid:
                    ws.send(handshake_frame(sid, os.urandom(32)))
                await until_closed(ws)
            elif mode == "wrongkey":
                while not stopped():
                    sid = await session_from(ws)
                    if not sid:
                        continue
                    noise = NoiseXX()
                    ws.send(handshake_frame(sid, noise.first()))
                    second = await next_of(ws, (b"\x20",), 5)
                    got = handshake_message(second[8:]) if second else None
                    if not got or got[0] != sid:
                        continue
                    ws.send(handshake_frame(sid, noise.third(got[1])))
                    await next_of(ws, (b"\x06",), 5)  # refused: the key is not the pinned one
            else:
                await until_closed(ws)
        finally:
            ws.close()

    async def hold_one(first, src):
        nonlocal reopens
        while not stopped():
            try:
                await one(first, src)
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, Closed):
                await asyncio.sleep(0.005)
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
