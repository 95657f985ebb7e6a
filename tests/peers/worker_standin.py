#!/usr/bin/python3
"""A stand-in for the capture worker, started by the helper's frame pump in its place
(`<image> --capture-worker --session N`, as the session's user).

Its behaviour comes from <WINSIM_ROOT>/worker-standin-plan.txt, one line a spawn in order
(the last line serves every later spawn); each start appends "<pid> <line>" to
<WINSIM_ROOT>/worker-standin-spawns.txt. A line is one of:

  exit                 end at once with status 3, before connecting
  stream [DEVICE]      connect the frame pipe, then the control pipe (the session's Unix
                       sockets), send a frame record every 50 ms (keyframe first, a few
                       bytes of payload with a frame counter, DEVICE as the device name,
                       the capture time in the timestamp: the machine's monotonic clock in
                       microseconds, the clock of its performance counter), and log every
                       control record it reads as a JSON line to
                       <WINSIM_ROOT>/worker-standin-<pid>.jsonl; end when the control pipe
                       closes or a write fails. As an encoder does, the frame after a
                       record that asks for a keyframe is one, with the parameter sets in
                       front when the record asks for them too.
  stale [DEVICE]       the same, each frame stamped as captured 10 s earlier.
  stale-first [DEVICE] the same as stream, only its first frame (the opening keyframe)
                       stamped as captured 10 s earlier, and the second one (predicted from
                       it) sent right after it.
  slow SECONDS         the same as stream, but after each frame it computes for SECONDS (a
                       busy loop) before the next: a worker that a loaded machine delays by
                       seconds without stopping it.
  forged               connect both pipes, send one keyframe record, then a header that
                       announces 32 MiB of configuration and 32 MiB of data and nothing
                       after it; stay connected, silent, until the control pipe closes.
  mute                 connect both pipes and send nothing until the control pipe closes.

Records are encoded and decoded with struct from their documented layouts.
"""
import json
import os
import socket
import struct
import sys
import threading
import time

FRAME = struct.Struct("<IIIIQIIIIQBIiiBQ64s")
CONTROL = struct.Struct("<IIIII64sBQ")
FRAME_MAGIC = int.from_bytes(b"KLF6", "big")
CONTROL_MAGIC = int.from_bytes(b"KLC5", "big")


def root():
    return os.environ["WINSIM_ROOT"]


def plan_line():
    with open(os.path.join(root(), "worker-standin-plan.txt")) as f:
        lines = [l.strip() for l in f if l.strip()]
    spawns = os.path.join(root(), "worker-standin-spawns.txt")
    try:
        with open(spawns) as f:
            n = sum(1 for _ in f)
    except FileNotFoundError:
        n = 0
    line = lines[min(n, len(lines) - 1)]
    with open(spawns, "a") as f:
        f.write("%d %s\n" % (os.getpid(), line))
    return line


def connect(name):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(os.path.join(root(), "pipe", name))
    return s


def decode_control(raw):
    magic, flags, fps, bitrate, gop, pick, codec, gen = CONTROL.unpack(raw)
    assert magic == CONTROL_MAGIC, "bad control magic %08x" % magic
    return {
        "reset": bool(flags & 1), "key": bool(flags & 2),
        "capture": bool(flags & 8) if flags & 4 else None,
        "pick": pick.split(b"\0", 1)[0].decode("utf-8", "replace") if flags & 0x10 else None,
        "hide": bool(flags & 0x40) if flags & 0x20 else None,
        "codec": codec if flags & 0x80 and codec else None,
        "fps": fps, "bitrate": bitrate, "gop": gop, "gen": gen,
    }


class Asked:
    """The keyframe requests read and not yet served."""

    def __init__(self):
        self.lock = threading.Lock()
        self.key = False
        self.config = False

    def note(self, record):
        with self.lock:
            self.key = self.key or record["key"] or record["reset"]
            self.config = self.config or record["reset"]

    def take(self):
        with self.lock:
            got = (self.key, self.config)
            self.key = self.config = False
            return got


def read_controls(control, log_path, done, asked):
    with open(log_path, "a") as log:
        buf = b""
        while True:
            chunk = control.recv(4096)
            if not chunk:
                break
            buf += chunk
            while len(buf) >= CONTROL.size:
                record = decode_control(buf[:CONTROL.size])
                asked.note(record)
                log.write(json.dumps(record) + "\n")
                log.flush()
                buf = buf[CONTROL.size:]
    done.set()


def attach(session, asked):
    """Connects the frame pipe, then the control pipe, and logs the control records read
    until the control pipe closes (the event returned is set then)."""
    frame = connect("kelvara-host-frames-s%d" % session)
    control = connect("kelvara-host-control-s%d" % session)
    done = threading.Event()
    log_path = os.path.join(root(), "worker-standin-%d.jsonl" % os.getpid())
    threading.Thread(target=read_controls, args=(control, log_path, done, asked), daemon=True).start()
    return frame, done


def stream(session, device, age_us=0, first_age_us=0, busy_s=0.0):
    asked = Asked()
    frame, done = attach(session, asked)
    n = 0
    while not done.is_set():
        key, with_config = asked.take()
        key = key or n == 0
        config = b"\x00\x00\x00\x01\x67\x42" if n == 0 or with_config else b""
        data = b"\x00\x00\x00\x01" + (b"\x65" if key else b"\x41") + struct.pack("<I", n)
        captured = time.monotonic_ns() // 1000 - age_us - (first_age_us if n == 0 else 0)
        head = FRAME.pack(FRAME_MAGIC, 1 if key else 0, 64, 48, captured, len(config), len(data), 64, 48,
                          62208000, 2, 1000, 10, 20, 1, 0, device.encode("utf-8"))
        try:
            frame.sendall(head + config + data)
        except OSError:
            return 0
        n += 1
        if first_age_us and n == 1:
            continue  # the picture after it goes at once, before any control record is read
        if busy_s:
            until = time.monotonic() + busy_s
            while time.monotonic() < until and not done.is_set():
                pass
            continue
        done.wait(0.05)
    return 0


def forged(session):
    frame, done = attach(session, Asked())
    config = b"\x00\x00\x00\x01\x67\x42"
    data = b"\x00\x00\x00\x01\x65" + struct.pack("<I", 0)
    captured = time.monotonic_ns() // 1000
    head = FRAME.pack(FRAME_MAGIC, 1, 64, 48, captured, len(config), len(data), 64, 48, 62208000, 2, 1000, 10, 20, 1,
                      0, b"\\\\.\\DISPLAY1")
    big = 32 * 1024 * 1024
    lying = FRAME.pack(FRAME_MAGIC, 1, 64, 48, captured + 1, big, big, 64, 48, 62208000, 2, 1000, 10, 20, 1, 0,
                       b"\\\\.\\DISPLAY1")
    try:
        frame.sendall(head + config + data + lying)
    except OSError:
        return 0
    done.wait()
    return 0


def mute(session):
    frame, done = attach(session, Asked())
    done.wait()
    frame.close()
    return 0


def main():
    session = int(sys.argv[sys.argv.index("--session") + 1])
    words = plan_line().split()
    if words[0] == "exit":
        sys.exit(3)
    if words[0] == "stream":
        sys.exit(stream(session, words[1] if len(words) > 1 else "\\\\.\\DISPLAY1"))
    if words[0] == "slow":
        sys.exit(stream(session, "\\\\.\\DISPLAY1", busy_s=float(words[1])))
    if words[0] == "forged":
        sys.exit(forged(session))
    if words[0] == "mute":
        sys.exit(mute(session))
    if words[0] == "stale":
        sys.exit(stream(session, words[1] if len(words) > 1 else "\\\\.\\DISPLAY1", 10_000_000))
    if words[0] == "stale-first":
        sys.exit(stream(session, words[1] if len(words) > 1 else "\\\\.\\DISPLAY1", 0, 10_000_000))
    sys.exit("unknown plan " + " ".join(words))


if __name__ == "__main__":
    main()
