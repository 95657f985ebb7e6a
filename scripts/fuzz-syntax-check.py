#!/usr/bin/env python3
"""Checks every translation unit of a build with its own compiler and flags, making no code
(-fsyntax-only): fuzz-syntax-check.py BUILD JOBS [SKIP_REGEX]. Prints each unit the compiler
refuses, with its messages, and exits 1 when there is one."""
import concurrent.futures
import json
import re
import shlex
import subprocess
import sys

build, jobs = sys.argv[1], int(sys.argv[2])
skip = re.compile(sys.argv[3]) if len(sys.argv) > 3 and sys.argv[3] else None
units = json.load(open(f"{build}/compile_commands.json"))


def checking_command(entry):
    args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    if args and args[0].endswith("ccache"):
        args = args[1:]
    out = []
    it = iter(args)
    for a in it:
        if a in ("-o", "-MT", "-MF", "-MQ"):
            next(it, None)
        elif a in ("-c", "-MD", "-MMD"):
            continue
        else:
            out.append(a)
    return out + ["-fsyntax-only"]


def check(entry):
    r = subprocess.run(checking_command(entry), cwd=entry["directory"], capture_output=True, text=True)
    return entry["file"], r.returncode, r.stderr


chosen = [u for u in units if not (skip and skip.search(u.get("output", "") + " " + u.get("command", "")))]
failed = 0
with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
    for name, rc, err in pool.map(check, chosen):
        if rc != 0:
            failed += 1
            print(f"fuzz check: the fuzz compiler refuses {name}:\n{err}", file=sys.stderr)
if failed:
    print(f"fuzz check: {failed} of {len(chosen)} translation units fail under the fuzz compiler", file=sys.stderr)
    sys.exit(1)
print(f"fuzz check: {len(chosen)} translation units pass the fuzz compiler's check")
