#!/usr/bin/python3
"""A relay stand-in for the host's relay connection tests (python3-websockets).

Usage: relay_standin.py MODE CERT KEY LOG COMMANDS

Serves wss on 127.0.0.1 (or the address in RELAY_STANDIN_HOST) at an ephemeral port
(CERT/KEY made by the test with its own CA) and prints the port. Every event goes to LOG as one JSON line:
  {"event": "connect", "n": 1, "headers": {...}}
  {"event": "message", "n": 1, "type": "binary", "hex": "..."}
  {"event": "closed", "n": 1, "code": 1005}
Modes:
  serve      accept, log, obey COMMANDS (also "silent": nothing is sent unasked)
  plain      as serve, over plain ws (no TLS)
  refuse     print a port on which nobody listens
  tls-stall  accept TCP connections and never answer the TLS handshake
  close-at-upgrade  accept one connection only (later ones are refused): answer its WebSocket
             upgrade with the close frame sent right behind the 101 response, then log the
             binary messages the host still sends as serve does
  api        the relay's HTTPS web API instead of its WebSocket endpoint: every request is
             logged as {"event": "http", "method", "path", "headers", "body", "body_hex",
             "gunzipped"} and answered with an empty JSON object, status 200 (or
             RELAY_STANDIN_API_STATUS); "gunzipped" is the body's text when it came as
             application/gzip and decompressed (else null)
With RELAY_STANDIN_HEX_MAX=N in the environment, a binary message longer than N bytes is
logged with the hex of its first 16 bytes only and its length: {..., "hex": "...", "len": N}.
In serve and plain modes the relay's own host:port also takes the web API's POSTs (the
evidence upload and the connection summary go there): each is logged and answered as in api
mode, and makes no connection of its own.
The test appends lines to COMMANDS, each run once against the newest connection:
  send HEX       a binary message
  send-len N     a binary message of N zero bytes (N > 262144: an oversize message)
  ping           a ping
  close          a close handshake from the relay's side
  drop           abort the TCP connection
  pause          stop reading from the connection (its receive window fills)
  resume         read from it again
  on-register HEX   from now on, answer every registration (opcode 9) with this message
Viewers (serve and plain modes): a WebSocket to the path /viewer?session=SID&client=CID is a
viewer's leg of a relayed session. The stand-in tells the newest host connection about it
with a session offer (opcode 5 [SID, CID]), then forwards every binary message of the viewer
to the host unchanged, and every binary message of that host connection (its keep-alives and
registrations excepted) to the viewer unchanged. When the viewer leaves, the host gets
opcode 6 [SID]; when the host connection ends, the viewer's connection is closed. Logged as
  {"event": "viewer-connect", "v": 1, "session": SID, "client": CID, "host": n}
  {"event": "viewer-message", "v": 1, "op": N, "len": N}
  {"event": "viewer-closed", "v": 1, "code": 1000, "told_host": true}
"""
import asyncio
import base64
import gzip
import hashlib
import http
import json
import os
import socket
import ssl
import sys
import urllib.parse

import msgpack
import websockets
from websockets.datastructures import Headers
from websockets.exceptions import AbortHandshake, InvalidMessage
from websockets.legacy.http import read_headers, read_line
from websockets.legacy.server import WebSocketServerProtocol

mode, cert, key, log_path, commands_path = sys.argv[1:6]
log_file = open(log_path, "a", buffering=1)
connections = []
on_register = []
counter = 0
viewers = {}  # host connection number -> (viewer number, websocket) of its relayed session
viewer_counter = 0


def log(**event):
    log_file.write(json.dumps(event) + "\n")


HEX_MAX = int(os.environ.get("RELAY_STANDIN_HEX_MAX", "0"))


def message_hex(message):
    """The message as logged: whole, or its head and its length when it is long."""
    if HEX_MAX and len(message) > HEX_MAX:
        return {"hex": message[:16].hex(), "len": len(message)}
    return {"hex": message.hex()}


def frame(op, payload):
    return bytes([op, 0, 0, 0]) + len(payload).to_bytes(4, "big") + payload


async def viewer_handler(websocket, path):
    global viewer_counter
    viewer_counter += 1
    v = viewer_counter
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(path).query)
    session = query.get("session", [""])[0]
    client = query.get("client", [""])[0]
    if not connections or not session or not client:
        log(event="viewer-refused", v=v, why="no host connection" if not connections else "no session or client")
        await websocket.close(1011)
        return
    n, host = connections[-1]
    viewers[n] = (v, websocket)
    log(event="viewer-connect", v=v, session=session, client=client, host=n)
    told_host = False
    try:
        await host.send(frame(5, msgpack.packb([session, client])))
        async for message in websocket:
            if isinstance(message, bytes):
                log(event="viewer-message", v=v, op=message[0] if message else -1, len=len(message))
                await host.send(message)
    except websockets.ConnectionClosed:
        pass
    finally:
        if viewers.get(n, (None,))[0] == v:
            del viewers[n]
        try:
            await host.send(frame(6, msgpack.packb([session])))
            told_host = True
        except websockets.ConnectionClosed:
            pass
        await websocket.close()
        log(event="viewer-closed", v=v, code=websocket.close_code, told_host=told_host)


async def forward_to_viewer(n, message):
    if n not in viewers or len(message) < 8 or message[0] in (7, 9):
        return
    try:
        await viewers[n][1].send(message)
    except websockets.ConnectionClosed:
        pass


async def handler(websocket, path=None):
    global counter
    path = path or getattr(websocket, "path", "") or ""
    if path.startswith("/viewer"):
        await viewer_handler(websocket, path)
        return
    counter += 1
    n = counter
    connections.append((n, websocket))
    log(event="connect", n=n, path=path or "", headers={k.lower(): v for k, v in websocket.request_headers.raw_items()})
    try:
        async for message in websocket:
            if isinstance(message, bytes):
                log(event="message", n=n, type="binary", **message_hex(message))
                if len(message) >= 8 and message[0] == 9:
                    for reply in on_register:
                        await websocket.send(reply)
                await forward_to_viewer(n, message)
            else:
                log(event="message", n=n, type="text", text=message)
    except websockets.ConnectionClosed:
        pass
    finally:
        await websocket.wait_closed()
        log(event="closed", n=n, code=websocket.close_code)
        if n in viewers:
            await viewers.pop(n)[1].close(1001)


async def run_command(line):
    parts = line.split()
    if not parts:
        return
    if parts[0] == "on-register":
        on_register.append(bytes.fromhex(parts[1]))
        log(event="command", line=line)
        return
    if not connections:
        log(event="command-failed", line=line, why="no connection")
        return
    n, ws = connections[-1]
    try:
        if parts[0] == "send":
            await ws.send(bytes.fromhex(parts[1]))
        elif parts[0] == "send-len":
            await ws.send(bytes(int(parts[1])))
        elif parts[0] == "ping":
            await ws.ping()
        elif parts[0] == "close":
            await ws.close()
        elif parts[0] == "drop":
            ws.transport.abort()
        elif parts[0] == "pause":
            ws.transport.pause_reading()
        elif parts[0] == "resume":
            ws.transport.resume_reading()
        log(event="command", n=n, line=line)
    except Exception as e:  # the connection may be gone already
        log(event="command-failed", n=n, line=line, why=str(e))


async def follow_commands():
    offset = 0
    while True:
        try:
            with open(commands_path) as f:
                f.seek(offset)
                text = f.read()
        except FileNotFoundError:
            text = ""
        if text and text.endswith("\n"):
            offset += len(text.encode())
            for line in text.splitlines():
                await run_command(line)
        await asyncio.sleep(0.02)


async def stall(reader, writer):
    log(event="tcp-connect")
    await asyncio.sleep(3600)


def api_status():
    return int(os.environ.get("RELAY_STANDIN_API_STATUS", "200"))


def log_http(method, path, headers, body):
    gunzipped = None
    if headers.get("content-type", "").split(";")[0].strip() == "application/gzip":
        try:
            gunzipped = gzip.decompress(body).decode("utf-8")
        except (OSError, EOFError, UnicodeDecodeError, ValueError):
            pass
    log(event="http", method=method, path=path, headers=headers, body=body.decode("utf-8", "replace"),
        body_hex=body.hex(), gunzipped=gunzipped)


class RelayProtocol(WebSocketServerProtocol):
    """The WebSocket endpoint that also answers the web API's POSTs on the same host:port:
    the library reads only GET requests, so the request head is read here and a POST is
    logged and answered through the library's own refusal of the upgrade."""

    async def read_http_request(self):
        try:
            method, raw_path, version = (await read_line(self.reader)).split(b" ", 2)
            headers = await read_headers(self.reader)
        except asyncio.CancelledError:
            raise
        except Exception as exc:
            raise InvalidMessage("did not receive a valid HTTP request") from exc
        path = raw_path.decode("ascii", "surrogateescape")
        if method == b"POST":
            length = int(headers.get("Content-Length", "0"))
            if length > 8 << 20:
                log(event="http-failed", why="body of %d bytes" % length)
                raise AbortHandshake(http.HTTPStatus.REQUEST_ENTITY_TOO_LARGE, Headers(), b"")
            body = await self.reader.readexactly(length) if length else b""
            log_http("POST", path, {k.lower(): v for k, v in headers.raw_items()}, body)
            raise AbortHandshake(http.HTTPStatus(api_status()), Headers([("Content-Type", "application/json")]), b"{}")
        if method != b"GET" or version != b"HTTP/1.1":
            raise InvalidMessage("not a GET request over HTTP/1.1")
        self.path = path
        self.request_headers = headers
        return path, headers


async def api(reader, writer):
    try:
        head = await reader.readuntil(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        method, path = lines[0].split(" ")[:2]
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers[k.strip().lower()] = v.strip()
        length = min(int(headers.get("content-length", "0")), 1 << 20)
        body = await reader.readexactly(length) if length else b""
        log_http(method, path, headers, body)
        status = str(api_status())
        writer.write(b"HTTP/1.1 " + status.encode() + b" Answer\r\nContent-Type: application/json\r\n"
                     b"Content-Length: 2\r\nConnection: close\r\n\r\n{}")
        await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError, ValueError, ssl.SSLError) as e:
        log(event="http-failed", why=str(e))
    finally:
        writer.close()


def close_at_upgrade():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)
    raw, _ = listener.accept()
    listener.close()  # every later connection is refused
    conn = context.wrap_socket(raw, server_side=True)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return
        data += chunk
    head, data = data.split(b"\r\n\r\n", 1)
    headers = {}
    for line in head.decode("latin-1").split("\r\n")[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            headers[k.strip().lower()] = v.strip()
    log(event="connect", n=1, path="", headers=headers)
    accept = base64.b64encode(hashlib.sha1((headers.get("sec-websocket-key", "") +
                                            "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
    conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n" + b"\x88\x02\x03\xe8")
    while True:
        while True:  # one whole client frame (always masked) in `data`
            if len(data) >= 2:
                length, at = data[1] & 0x7F, 2
                if length == 126 and len(data) >= 4:
                    length, at = int.from_bytes(data[2:4], "big"), 4
                elif length == 127 and len(data) >= 10:
                    length, at = int.from_bytes(data[2:10], "big"), 10
                if length < 126 or at > 2:
                    if len(data) >= at + 4 + length:
                        break
            try:
                chunk = conn.recv(65536)
            except (OSError, ssl.SSLError):
                chunk = b""
            if not chunk:
                log(event="closed", n=1, code=None)
                return
            data += chunk
        opcode, mask = data[0] & 0x0F, data[at:at + 4]
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(data[at + 4:at + 4 + length]))
        data = data[at + 4 + length:]
        if opcode == 2:
            log(event="message", n=1, type="binary", hex=payload.hex())
        elif opcode == 8:
            log(event="close-frame", n=1, hex=payload.hex())


async def main():
    if mode == "close-at-upgrade":
        close_at_upgrade()
        await asyncio.Future()
    if mode == "api":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server = await asyncio.start_server(api, "127.0.0.1", 0, ssl=context)
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()
    if mode == "refuse":
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        print(port, flush=True)
        await asyncio.Future()
    if mode == "tls-stall":
        server = await asyncio.start_server(stall, "127.0.0.1", 0)
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()
    context = None
    if mode != "plain":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
    bind = os.environ.get("RELAY_STANDIN_HOST", "127.0.0.1")
    async with websockets.serve(handler, bind, 0, ssl=context, ping_interval=None, max_size=None,
                                compression=None, create_protocol=RelayProtocol) as server:
        print(next(iter(server.sockets)).getsockname()[1], flush=True)
        await follow_commands()


asyncio.run(main())
