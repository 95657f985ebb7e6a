#!/usr/bin/python3
"""A stand-in for the helper's side of the capture worker's session pipes.

  worker_helper_standin.py --frame-pipe PATH --control-pipe PATH --stream OUT
                           --worker-env NAME=VALUE ... -- WORKER COMMAND ...  STEPS

Run it as LocalSystem in the console session (WINSIM_PROCESS_USER=SYSTEM,
WINSIM_PROCESS_SESSION=N in its environment): it listens on both pipes (Unix sockets at
the given paths), starts the worker command with the --worker-env variables added, and
accepts the worker on the frame pipe and then the control pipe. Then it carries out the
steps given with --step, in order:

  frames:N        read records until N frame records (not cursor-only) have come
  cursor:N        read records until N cursor-only records have come
  tag:T           read records until a frame record carries the display-pick tag T (the
                  worker's capture has applied that pick); that record is read too. Fails
                  when none has come within 60 s
  control:SPEC    write one control record; SPEC is comma-separated items: reset, key,
                  fps=N, bitrate=N, gop=N, capture=0|1, hide=0|1, pick=TEXT, codec=N,
                  gen=N (e.g. "key,fps=60")
  raw:HEX         write these bytes on the control pipe as they are
  flood:N         write N control records (fps=1..N, in turn) as fast as the pipe takes
                  them, stopping quietly where the worker's end has gone
  sleep:MS        wait MS milliseconds, reading nothing (what the worker writes meanwhile
                  waits in the pipe)
  close-control   close the control pipe
  close-frame     close the frame pipe
  wait-exit       wait (at most 60 s) for the worker to end

Each record read prints a JSON line {"record": {...}} with its header fields, the
arrival time in ms (monotonic), and the NAL unit types found in its configuration and
frame bytes; the configuration and frame bytes of frame records are appended to OUT.
wait-exit prints {"exit": STATUS, "after_close_ms": ms since the last close or raw step,
"closed_wall": that step's Unix time, "frame_end_ms": ms from that step until the worker's
end of the frame pipe closed (its exit, when the frame pipe was still open then)}. With
--expect-no-connect, the stand-in only starts the worker, waits for it to end, and prints
{"exit": STATUS, "connections": number of clients that reached either pipe}. Records are
decoded with struct from their documented layout, sharing no code with the host.
"""
import argparse
import json
import os
import select
import socket
import struct
import subprocess
import sys
import time

FRAME = struct.Struct("<IIIIQIIIIQBIiiBQ64s")
CONTROL_MAGIC = int.from_bytes(b"KLC5", "big")
FRAME_MAGIC = int.from_bytes(b"KLF6", "big")
assert FRAME.size == 134


def now_ms():
    return time.monotonic() * 1000.0


def listen(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.listen(4)
    return s


def read_exact(conn, n):
    out = b""
    while len(out) < n:
        chunk = conn.recv(n - len(out))
        if not chunk:
            raise EOFError("the frame pipe ended after %d of %d bytes" % (len(out), n))
        out += chunk
    return out


def nal_types(data):
    """The NAL unit types of an Annex B byte string."""
    types = []
    i = 0
    while True:
        j = data.find(b"\x00\x00\x01", i)
        if j < 0 or j + 3 >= len(data):
            return types
        types.append(data[j + 3] & 0x1F)
        i = j + 3


def read_record(conn, out):
    raw = read_exact(conn, FRAME.size)
    (magic, flags, width, height, ts, config_len, data_len, ext_w, ext_h, limit, backend, age, cx, cy,
     present, tag, name) = FRAME.unpack(raw)
    assert magic == FRAME_MAGIC, "bad magic %08x" % magic
    payload = read_exact(conn, config_len + data_len)
    rec = {
        "at_ms": now_ms(), "flags": flags, "width": width, "height": height, "timestamp_us": ts,
        "config_len": config_len, "data_len": data_len, "extent": [ext_w, ext_h], "pixel_rate_limit": limit,
        "backend": backend, "age_us": age, "cursor": [cx, cy], "cursor_present": present, "tag": tag,
        "device_name": name.split(b"\0", 1)[0].decode("utf-8"),
        "config_nals": nal_types(payload[:config_len]), "data_nals": nal_types(payload[config_len:]),
    }
    if not flags & 2:
        out.write(payload)
        out.flush()
    print(json.dumps({"record": rec}), flush=True)
    return rec


def wait_draining(worker, frame):
    """Waits for the worker to end, reading and dropping what it still writes meanwhile; wakes
    the moment the worker ends (its pidfd becomes readable), so the time taken is the
    worker's. Returns its status and when (now_ms) its end of the frame pipe closed, if it
    closed before the exit."""
    deadline = time.monotonic() + 60
    frame_end = None
    pidfd = os.pidfd_open(worker.pid)
    try:
        while time.monotonic() < deadline:
            watched = [pidfd] + ([frame] if frame.fileno() >= 0 else [])
            ready, _, _ = select.select(watched, [], [], max(deadline - time.monotonic(), 0))
            if pidfd in ready:
                break
            if frame in ready and not frame.recv(65536):
                frame_end = now_ms()
                frame.close()
    finally:
        os.close(pidfd)
    return worker.wait(timeout=max(deadline - time.monotonic(), 0.1)), frame_end


def control_record(spec):
    flags = fps = bitrate = gop = codec = gen = 0
    pick = b""
    for item in filter(None, spec.split(",")):
        key, _, value = item.partition("=")
        if key == "reset":
            flags |= 0x01
        elif key == "key":
            flags |= 0x02
        elif key == "capture":
            flags |= 0x04 | (0x08 if value == "1" else 0)
        elif key == "hide":
            flags |= 0x20 | (0x40 if value == "1" else 0)
        elif key == "pick":
            flags |= 0x10
            pick = value.encode("utf-8")
        elif key == "codec":
            flags |= 0x80
            codec = int(value)
        elif key == "fps":
            fps = int(value)
        elif key == "bitrate":
            bitrate = int(value)
        elif key == "gop":
            gop = int(value)
        elif key == "gen":
            gen = int(value)
        else:
            raise ValueError("unknown control item " + item)
    return struct.pack("<IIIII64sBQ", CONTROL_MAGIC, flags, fps, bitrate, gop, pick, codec, gen)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frame-pipe", required=True)
    ap.add_argument("--control-pipe", required=True)
    ap.add_argument("--stream", default=os.devnull)
    ap.add_argument("--worker-env", action="append", default=[])
    ap.add_argument("--step", action="append", default=[])
    ap.add_argument("--expect-no-connect", action="store_true")
    ap.add_argument("worker", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    worker_cmd = args.worker[1:] if args.worker[:1] == ["--"] else args.worker

    frame_srv = listen(args.frame_pipe)
    control_srv = listen(args.control_pipe)
    env = dict(os.environ)
    for item in args.worker_env:
        name, _, value = item.partition("=")
        env[name] = value
    worker = subprocess.Popen(worker_cmd, env=env, stdin=subprocess.DEVNULL)
    print(json.dumps({"worker_pid": worker.pid}), flush=True)

    if args.expect_no_connect:
        status = worker.wait(timeout=60)
        connections = 0
        for srv in (frame_srv, control_srv):
            srv.setblocking(False)
            while True:
                try:
                    srv.accept()[0].close()
                    connections += 1
                except BlockingIOError:
                    break
        print(json.dumps({"exit": status, "connections": connections}), flush=True)
        return

    frame_srv.settimeout(60)
    control_srv.settimeout(60)
    frame, _ = frame_srv.accept()
    control, _ = control_srv.accept()
    print(json.dumps({"connected": True}), flush=True)
    closed_at, closed_wall = now_ms(), time.time()
    with open(args.stream, "ab") as out:
        for step in args.step:
            verb, _, arg = step.partition(":")
            if verb == "frames" or verb == "cursor":
                want_cursor = verb == "cursor"
                seen = 0
                while seen < int(arg):
                    rec = read_record(frame, out)
                    if bool(rec["flags"] & 2) == want_cursor:
                        seen += 1
            elif verb == "tag":
                give_up = time.monotonic() + 60
                while True:
                    rec = read_record(frame, out)
                    if not rec["flags"] & 2 and rec["tag"] == int(arg):
                        break
                    if time.monotonic() > give_up:
                        raise TimeoutError("no frame record with the display-pick tag %s within 60 s" % arg)
            elif verb == "control":
                control.sendall(control_record(arg))
            elif verb == "flood":
                try:
                    for i in range(int(arg)):
                        control.sendall(control_record("fps=%d" % (i % 60 + 1)))
                except (BrokenPipeError, ConnectionResetError):
                    pass
            elif verb == "raw":
                control.sendall(bytes.fromhex(arg))
                closed_at, closed_wall = now_ms(), time.time()
            elif verb == "sleep":
                time.sleep(int(arg) / 1000.0)
            elif verb == "close-control":
                control.close()
                closed_at, closed_wall = now_ms(), time.time()
            elif verb == "close-frame":
                frame.close()
                closed_at, closed_wall = now_ms(), time.time()
            elif verb == "wait-exit":
                status, frame_end = wait_draining(worker, frame)
                ended = now_ms()
                print(json.dumps({"exit": status, "after_close_ms": ended - closed_at, "closed_wall": closed_wall,
                                  "frame_end_ms": (frame_end or ended) - closed_at}), flush=True)
            else:
                raise ValueError("unknown step " + step)
    if worker.poll() is None:
        worker.kill()
        worker.wait()


if __name__ == "__main__":
    main()
