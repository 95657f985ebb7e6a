#!/usr/bin/env python3
"""Development tool: talks to the host's pairing command pipe as the desktop app does.

One verb per connection, one JSON reply. On the simulated machine the pipe
\\\\.\\pipe\\Kelvara.HostService.Pairing is a Unix-domain socket under $WINSIM_ROOT/pipe/.

  pairing-pipe.py arm_pairing [--qr FILE]   arm a round: print the code, write the QR SVG
  pairing-pipe.py pairing_approve           approve the pairing confirm held for the operator
  pairing-pipe.py pairing_decline           decline it
  pairing-pipe.py status                    print host-status.json (pending pairing, session)
  pairing-pipe.py VERB                      any other verb: clipboard_sync_on|off,
                                            allow_file_transfer_on|off,
                                            allow_controller_delete_on|off,
                                            toggle_virtual_display, ack_update_push,
                                            refresh_service_binary

Only the host's helper may answer: a server that is not LocalSystem in the console session
(another process that took the pipe's name) is refused before anything is sent to it.

Exit status: 0 when the host answered ok, 1 when it answered with an error, 2 when the pipe
could not be reached, was served by another process, or answered nothing.
"""
import argparse
import json
import os
import socket
import struct
import sys
import time

PIPE_NAME = "Kelvara.HostService.Pairing"


def machine_root(arg):
    root = arg or os.environ.get("WINSIM_ROOT")
    if not root:
        sys.exit("pairing-pipe: set WINSIM_ROOT or pass --root (the simulated machine's folder)")
    return root


def linux_start_time(pid):
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    if fields[0] == "Z":
        return None
    return int(fields[19])


def process_identity(root, pid):
    """(user, session) of a process of the simulated machine, as the machine sees it."""
    try:
        with open(os.path.join(root, "machine", "sessions.json"), encoding="utf-8") as f:
            for p in json.load(f).get("processes") or []:
                if p.get("pid") == pid:
                    return p.get("user") or "SYSTEM", int(p.get("session", 0))
    except (OSError, ValueError):
        pass
    try:
        with open(os.path.join(root, "proc", f"{pid}.json"), encoding="utf-8") as f:
            row = json.load(f)
        if row.get("start_time") == linux_start_time(pid):
            return row.get("user", ""), int(row.get("session", 0))
    except (OSError, ValueError):
        pass
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            env = dict(e.split(b"=", 1) for e in f.read().split(b"\0") if b"=" in e)
    except OSError:
        return None
    user = "SYSTEM"
    for var in (b"WINSIM_PROCESS_USER", b"USERNAME"):
        if env.get(var):
            user = env[var].decode("utf-8", "replace")
            break
    if user.upper() == "SYSTEM":
        user = "SYSTEM"
    session = env.get(b"WINSIM_PROCESS_SESSION")
    try:
        return user, int(session) if session is not None else (0 if user == "SYSTEM" else 1)
    except ValueError:
        return user, 0 if user == "SYSTEM" else 1


def console_session(root):
    try:
        with open(os.path.join(root, "machine", "sessions.json"), encoding="utf-8") as f:
            active = json.load(f).get("active_console")
    except (OSError, ValueError):
        return None
    return active if isinstance(active, int) else None


def check_server(root, s):
    """Refuses a pipe served by anything but LocalSystem in the console session."""
    pid = struct.unpack("3i", s.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i")))[0]
    who = process_identity(root, pid)
    console = console_session(root)
    if who is None or who[0].upper() != "SYSTEM" or console is None or who[1] != console:
        described = "unknown" if who is None else f"user {who[0]}, session {who[1]}"
        raise OSError(f"the pipe is served by process {pid} ({described}), not by the host service in the "
                      f"console session; refusing to talk to it")


def exchange(root, verb, timeout):
    path = os.path.join(root, "pipe", PIPE_NAME)
    deadline = time.monotonic() + timeout
    while True:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            s.connect(path)
            break
        except (FileNotFoundError, ConnectionRefusedError, BlockingIOError) as e:
            s.close()
            if time.monotonic() >= deadline:
                raise OSError(f"the pairing pipe at {path} is not there ({e.strerror}); is the host running?")
            time.sleep(0.2)
    with s:
        check_server(root, s)
        s.sendall(verb.encode("utf-8"))
        chunks = []
        while True:
            b = s.recv(65536)
            if not b:
                break
            chunks.append(b)
    data = b"".join(chunks)
    if not data:
        raise OSError("the host closed the pipe without a reply")
    return json.loads(data)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("verb")
    ap.add_argument("--root", help="the simulated machine's folder (default: $WINSIM_ROOT)")
    ap.add_argument("--qr", default="pairing-qr.svg", help="where arm_pairing writes the QR SVG")
    ap.add_argument("--timeout", type=float, default=40.0, help="seconds to wait for the pipe and the reply")
    ap.add_argument("--json", action="store_true", help="print the raw reply and nothing else")
    a = ap.parse_args()
    root = machine_root(a.root)

    if a.verb == "status":
        path = os.path.join(root, "drive_c", "ProgramData", "Kelvara", "host-status.json")
        try:
            with open(path, encoding="utf-8") as f:
                print(json.dumps(json.load(f), indent=2))
        except OSError as e:
            print(f"pairing-pipe: no host status at {path}: {e.strerror}", file=sys.stderr)
            return 2
        return 0

    try:
        reply = exchange(root, a.verb, a.timeout)
    except (OSError, ValueError) as e:
        print(f"pairing-pipe: {e}", file=sys.stderr)
        return 2
    if a.json:
        print(json.dumps(reply, separators=(",", ":")))
    if not reply.get("ok"):
        print(f"pairing-pipe: {a.verb}: {reply.get('error')}", file=sys.stderr)
        return 1
    panel = reply.get("panel")
    if panel:
        with open(a.qr, "w", encoding="utf-8") as f:
            f.write(panel["qr_svg"])
        if a.json:
            return 0  # the raw reply alone, for a program reading it
        left = int(panel["expires_at_unix"]) - int(time.time())
        print(f"pairing code: {panel['code']}  (expires in {max(0, left)} s)")
        print(f"LAN address:  {panel['lan_url'] or '(none)'}")
        print(f"QR code:      {os.path.abspath(a.qr)}")
    elif not a.json:
        print(f"{a.verb}: ok")
    return 0


if __name__ == "__main__":
    try:
        status = main()
        sys.stdout.flush()
    except BrokenPipeError:
        # The reader went away (`| head -1`): leave quietly, and keep the interpreter's
        # own last flush from failing on the closed pipe too.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        status = 0
    sys.exit(status)
