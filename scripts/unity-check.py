#!/usr/bin/env python3
"""Finds the file-local names that two files of one library share.

The product libraries compile in batches of a few files a translation unit, and which files
share a batch moves as files are added. Two files that each define a file-local name of
their own (a constant in an anonymous namespace, a static helper) compile alone but not
together. This check puts every batched file of a library into one translation unit and
has the compiler check its syntax, so such a pair shows up now rather than in whichever
later change happens to batch the two together.

    scripts/unity-check.py [BUILD] [TARGET...]

BUILD is a configured build folder (default: build) with the unity build on; TARGET names
targets (default: every kv_* library with batched files; a test executable such as
core_tests can be named too). Exits 1 when any target fails, after the compiler's
messages, which name both files.
"""
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile


def compile_commands(build):
    with open(os.path.join(build, "compile_commands.json")) as f:
        return {os.path.realpath(e["file"]): e for e in json.load(f)}


def unity_sources(commands):
    """Maps each target to the unity sources the build compiles, in order."""
    found = {}
    for path in commands:
        m = re.search(r"/CMakeFiles/([^/]+)\.dir/Unity/unity_(\d+)_cxx\.cxx$", path)
        if m:
            found.setdefault(m.group(1), []).append((int(m.group(2)), path))
    return {target: [p for _, p in sorted(files)] for target, files in found.items()}


def syntax_check_args(args, source):
    """The unity file's own command, checking syntax of `source` instead of compiling."""
    out, skip = [], False
    for arg in args:
        if skip:
            skip = False
            continue
        if arg in ("-o", "-c", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if arg in ("-MD", "-MMD") or arg.startswith("-fsanitize"):
            continue
        out.append(arg)
    # A compiler launcher (ccache) in front of the compiler is dropped.
    while len(out) > 1 and os.path.basename(out[0]).startswith("ccache"):
        out = out[1:]
    return out + ["-fsyntax-only", source]


def main(argv):
    build = os.path.abspath(argv[1] if len(argv) > 1 else "build")
    wanted = argv[2:]
    if not os.path.isfile(os.path.join(build, "compile_commands.json")):
        print(f"unity-check: {build} is not a configured build", file=sys.stderr)
        return 2
    commands = compile_commands(build)
    sources = unity_sources(commands)
    targets = wanted or sorted(t for t in sources if t.startswith("kv_"))
    if not targets:
        print("unity-check: no unity sources; configure with -DKV_UNITY_LIBS=ON", file=sys.stderr)
        return 2
    failed = 0
    for target in targets:
        if target not in sources:
            print(f"unity-check: {target} has no batched files", file=sys.stderr)
            return 2
        entry = commands[sources[target][0]]
        directory = entry["directory"]
        args = entry.get("arguments") or shlex.split(entry["command"])
        with tempfile.TemporaryDirectory(prefix="unity-check.") as tmp:
            whole = os.path.join(tmp, f"{target}_all.cxx")
            with open(whole, "w") as f:
                for unity in sources[target]:
                    f.write(f'#include "{unity}"\n')
            run = subprocess.run(syntax_check_args(args, whole), cwd=directory)
        print(f"unity-check {target}: {len(sources[target])} batches, "
              f"{'ok' if run.returncode == 0 else 'FAILED'}", flush=True)
        failed += run.returncode != 0
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
