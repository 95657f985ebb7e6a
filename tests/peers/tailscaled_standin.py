#!/usr/bin/python3
"""A stand-in for the Tailscale daemon's local API: HTTP/1.1 on the named pipe's socket,
which it gets already listening as file descriptor FD (the launcher made the pipe under the
simulated machine's rules). Usage:

    tailscaled_standin.py FD SCENARIO LOG [--no-accept]

For every connection it reads the request head, appends it to LOG as one JSON line
{"raw": "<request text>"}, answers from SCENARIO (read again for every request) and
closes. It prints "ready" once serving. With --no-accept it never accepts, so clients
queue up in the backlog.

SCENARIO is a JSON object: "routes" maps a path ("/localapi/v0/status") to an answer,
"whois" maps a peer IP address to the answer for /localapi/v0/whois?addr=<that address>
(any port), and "default" answers everything else (a 404 when absent). An answer is one of
    {"status": 200, "json": <value>}           a JSON body with Content-Length
    {"status": 200, "body": "<text>"}          a text body
    {"raw_b64": "<base64>"}                     exactly these bytes
    {"raw": "<text>", "pad_to": N}              the text, then "a" up to N bytes in all
    {"hang": true}                              never answers; waits for the client to go
Any answer may carry "delay_ms": N, a real-time wait before it is sent.
"""
import base64
import json
import os
import socket
import socketserver
import sys
import threading
import time
import urllib.parse

REASONS = {200: "OK", 401: "Unauthorized", 403: "Forbidden", 404: "Not Found", 500: "Internal Server Error"}

fd = int(sys.argv[1])
scenario_path, log_path = sys.argv[2], sys.argv[3]
accepting = "--no-accept" not in sys.argv[4:]
log_lock = threading.Lock()


def load_scenario():
    with open(scenario_path, "r", encoding="utf-8") as f:
        return json.load(f)


def pick_answer(scenario, target):
    path, _, query = target.partition("?")
    if path == "/localapi/v0/whois":
        addr = urllib.parse.unquote(urllib.parse.parse_qs(query).get("addr", [""])[0]) if query else ""
        host = addr.rsplit(":", 1)[0].strip("[]")
        answer = scenario.get("whois", {}).get(host)
        if answer is not None:
            return answer
    answer = scenario.get("routes", {}).get(path)
    if answer is not None:
        return answer
    return scenario.get("default", {"status": 404, "body": "not found"})


def answer_bytes(answer):
    if "raw_b64" in answer:
        return base64.b64decode(answer["raw_b64"])
    if "raw" in answer:
        raw = answer["raw"].encode("utf-8")
        return raw + b"a" * max(0, answer.get("pad_to", 0) - len(raw))
    status = answer.get("status", 200)
    if "json" in answer:
        body = json.dumps(answer["json"]).encode("utf-8")
        ctype = "application/json"
    else:
        body = answer.get("body", "").encode("utf-8")
        ctype = "text/plain; charset=utf-8"
    head = "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % (
        status, REASONS.get(status, "Status"), ctype, len(body))
    return head.encode("ascii") + body


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        conn = self.request
        data = b""
        while b"\r\n\r\n" not in data and len(data) < 65536:
            chunk = conn.recv(4096)
            if not chunk:
                break
            data += chunk
        with log_lock:
            with open(log_path, "a", encoding="utf-8") as log:
                log.write(json.dumps({"raw": data.decode("latin-1")}) + "\n")
        line = data.split(b"\r\n", 1)[0].decode("latin-1").split(" ")
        target = line[1] if len(line) > 1 else "/"
        answer = pick_answer(load_scenario(), target)
        if answer.get("hang"):
            conn.settimeout(60)
            try:
                while conn.recv(4096):
                    pass
            except OSError:
                pass
            return
        if answer.get("delay_ms"):
            time.sleep(answer["delay_ms"] / 1000.0)
        try:
            conn.sendall(answer_bytes(answer))
        except OSError:
            pass


class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


def main():
    listener = socket.socket(fileno=fd)
    if not accepting:
        print("ready", flush=True)
        while True:
            time.sleep(3600)
    server = Server("", Handler, bind_and_activate=False)
    server.socket.close()
    server.socket = listener
    print("ready", flush=True)
    server.serve_forever()


main()
