#!/usr/bin/env python3
"""Holds the product's include map (ARCHITECTURE.md): reads every #include "..." in the
product folders and fails, naming file:line and the rule, on an include that breaks it.

  - A folder includes only itself and the folders its CMake library links (kv_library DEPS,
    followed through), and the libraries link only folders listed before them in
    KV_LIBRARY_DIRS. A subfolder with a kv_library of its own (platform/base/) is a library
    of its own, below its folder's: a folder that links only it includes only it.
  - No folder but platform/ includes the simulated machine's own headers (platform/sim/ and
    the few beside the interface in platform/win/).
  - platform/'s base (log, error, clock, utf, threads, randomness, heap) includes only the
    base, apart from the header-only includes listed in BASE_EXCEPTIONS; platform/'s other
    files keep to their folders.
  - Each process's own files include only the folders it may use (PROCESSES).
  - No header includes itself through other headers.

Needs only python3 and the checkout: `scripts/include-check.py [CHECKOUT]`.
"""

import fnmatch
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".inc")

# The simulated machine's own headers: what platform/ uses to play the machine, as opposed
# to the Windows interface (platform/win/) and the base that the product calls. The machine
# lives in platform/sim/; a few of its headers sit beside the interface in platform/win/.
SIMULATED_MACHINE = [
    "platform/sim/*",
    "platform/win/*_sim.hpp",
    "platform/win/*_internal.hpp",
    "platform/win/file_target.hpp",
    "platform/win/mf_builtin.hpp",
]

# platform/'s base: what every layer uses and what would stand without the machine.
BASE = [
    "platform/base/*",
]
# What may stand at platform/'s top besides the base: the note on which machine a program
# acts on, and the log file writer, which writes through the Windows interface: the product
# includes them and the machine answers. Everything else of platform/ keeps to its folder
# (the base, sim/, win/, net/, tools/).
PLATFORM_TOP = {"platform/machine_note.hpp", "platform/log_writer.hpp", "platform/log_writer.cpp"}
# The base's includes of the rest of platform/: the Windows interface's header of types and
# error numbers, which defines no function (the base library links nothing of platform/).
# An exception no longer used is an error too, so the list only shrinks.
BASE_EXCEPTIONS = {
    ("platform/base/os_message.cpp", "platform/win/types.hpp"),
    ("platform/base/thread.cpp", "platform/win/types.hpp"),
}

# The four processes of the one executable: the files that are each one's own, and what
# those files may include (a folder "x/" or a header). The layer rule holds as well.
PROCESSES = [
    ("service", ["host-service/service.*"],
     ["platform/", "core/", "host-service/cli.hpp", "host-service/instance_guard.hpp",
      "host-service/logging.hpp", "host-service/service.hpp", "host-service/supervisor.hpp"]),
    ("supervisor", ["host-service/supervisor.*", "host-service/spawn.*"],
     ["platform/", "core/", "host-service/host_status_file.hpp", "host-service/instance_guard.hpp",
      "host-service/logging.hpp", "host-service/service.hpp", "host-service/spawn.hpp",
      "host-service/supervisor.hpp"]),
    ("capture worker", ["host-service/worker/*"],
     ["platform/", "proto/", "core/", "media-policy/", "host-core/", "host-windows/",
      "host-runtime/media_loop.hpp", "host-service/worker/", "host-service/frame_pipe/",
      "host-service/file_pipe/", "host-service/logging.hpp"]),
    ("helper", ["host-service/helper.*"],
     ["platform/", "proto/", "core/", "media-policy/", "host-core/", "host-windows/",
      "host-runtime/", "host-service/frame_pipe/", "host-service/file_pipe/", "host-service/identity/",
      "host-service/*.hpp"]),
]


def matches(path, patterns):
    return any(fnmatch.fnmatchcase(path, p) for p in patterns)


def allowed_by(target, rules):
    for rule in rules:
        if rule.endswith("/"):
            if target.startswith(rule):
                return True
        elif fnmatch.fnmatchcase(target, rule) and (rule.count("/") == target.count("/")):
            return True
    return False


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def cmake_layers(top):
    """The library folders in order, and the folders each may include (itself and what its
    library links, followed through)."""
    text = read(os.path.join(top, "CMakeLists.txt"))
    m = re.search(r"set\(KV_LIBRARY_DIRS\s+([^)]*)\)", text)
    if not m:
        sys.exit("include-check: KV_LIBRARY_DIRS not found in CMakeLists.txt")
    folders = m.group(1).split()
    # Each folder's library, and before it the libraries of its subfolders that have one.
    libraries = []
    for d in folders:
        base = os.path.join(top, d)
        subs = []
        if os.path.isdir(base):
            for dirpath, dirnames, filenames in os.walk(base):
                dirnames.sort()
                if dirpath != base and "CMakeLists.txt" in filenames:
                    subs.append(os.path.relpath(dirpath, top).replace(os.sep, "/"))
        for unit in subs + [d]:
            lib = re.search(r"kv_library\(\s*(\S+)([^)]*)\)", read(os.path.join(top, unit, "CMakeLists.txt"))) \
                if os.path.exists(os.path.join(top, unit, "CMakeLists.txt")) else None
            libraries.append((unit, lib))
    order = [unit for unit, _ in libraries]
    target_dir = {}
    for unit, lib in libraries:
        target_dir[lib.group(1) if lib else "kv_" + unit.replace("-", "_")] = unit
    deps = {}
    for unit, lib in libraries:
        if not lib:
            continue
        words = lib.group(2).split()
        after = words[words.index("DEPS") + 1:] if "DEPS" in words else []
        deps[unit] = [target_dir[w] for w in after if w in target_dir]
    reach = {}

    def visit(d, stack=()):
        if d in reach:
            return reach[d]
        out = {d}
        for e in deps.get(d, []):
            if e not in stack:
                out |= visit(e, stack + (d,))
        reach[d] = out
        return out

    for d in deps:
        visit(d)
    return order, deps, reach


def generated_headers(top, folders):
    """Headers the configure step writes into the build's generated/ folder, and the folder
    that writes each (None: the top level, for every folder)."""
    out = {}
    files = [("", os.path.join(top, "CMakeLists.txt"))]
    cmake_dir = os.path.join(top, "cmake")
    if os.path.isdir(cmake_dir):
        files += [("", os.path.join(cmake_dir, f)) for f in sorted(os.listdir(cmake_dir)) if f.endswith(".cmake")]
    files += [(d, os.path.join(top, d, "CMakeLists.txt")) for d in folders]
    for owner, path in files:
        if not os.path.exists(path):
            continue
        for m in re.finditer(r"configure_file\(\s*\S+\s+\$\{CMAKE_BINARY_DIR\}/generated/([\w.\-]+)", read(path)):
            out[m.group(1)] = owner or None
    return out


def unit_of(path, units):
    """The library a file belongs to: its folder's, or a subfolder's that has one of its own."""
    best = path.split("/")[0]
    for u in units:
        if path.startswith(u + "/") and len(u) > len(best):
            best = u
    return best


def product_files(top, folders):
    for d in folders:
        base = os.path.join(top, d)
        if not os.path.isdir(base):
            continue
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames.sort()
            for name in sorted(filenames):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(dirpath, name), top).replace(os.sep, "/")


def cycles(edges):
    """Strongly connected groups of more than one header (Tarjan, iterative)."""
    index, low, on, stack, out = {}, {}, set(), [], []
    counter = [0]
    for start in sorted(edges):
        if start in index:
            continue
        work = [(start, iter(sorted(edges.get(start, ()))))]
        index[start] = low[start] = counter[0]
        counter[0] += 1
        stack.append(start)
        on.add(start)
        while work:
            node, it = work[-1]
            pushed = False
            for nxt in it:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter[0]
                    counter[0] += 1
                    stack.append(nxt)
                    on.add(nxt)
                    work.append((nxt, iter(sorted(edges.get(nxt, ())))))
                    pushed = True
                    break
                if nxt in on:
                    low[node] = min(low[node], index[nxt])
            if pushed:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                group = []
                while True:
                    w = stack.pop()
                    on.discard(w)
                    group.append(w)
                    if w == node:
                        break
                if len(group) > 1:
                    out.append(sorted(group))
    return out


def main():
    top = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    order, deps, reach = cmake_layers(top)
    units = [d for d in order if d in deps]
    folders = [d for d in units if "/" not in d]
    generated = generated_headers(top, folders)
    errors = []

    for d in units:
        for e in deps[d]:
            if order.index(e) >= order.index(d):
                errors.append(f"{d}/CMakeLists.txt: links {e}: a library links only folders listed before it "
                              f"in KV_LIBRARY_DIRS ({' -> '.join(order)})")

    used_exceptions = set()
    graph = {}
    where = {}
    for path in product_files(top, folders):
        folder = unit_of(path, units)
        if folder == "platform" and path.count("/") == 1 and not matches(path, BASE) and path not in PLATFORM_TOP:
            errors.append(f"{path}: stands at platform/'s top: a file of platform/ is one of the base "
                          f"({', '.join(BASE)}) or of its folders (sim/ for the machine, win/, net/, tools/), "
                          f"apart from {', '.join(sorted(PLATFORM_TOP))}")
        for number, line in enumerate(read(os.path.join(top, path)).splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            name = m.group(1)
            at = f"{path}:{number}"
            target = None
            first = name.split("/")[0]
            if first in folders and os.path.exists(os.path.join(top, name)):
                target = name
            elif name in generated:
                owner = generated[name]
                if owner is not None and owner not in reach[folder]:
                    errors.append(f"{at}: includes \"{name}\", which {owner}/ generates: {folder}/ may include "
                                  f"only {', '.join(sorted(reach[folder]))}")
                continue
            else:
                beside = os.path.normpath(os.path.join(os.path.dirname(path), name)).replace(os.sep, "/")
                if os.path.exists(os.path.join(top, beside)) and beside.split("/")[0] in folders:
                    target = beside
            if target is None:
                errors.append(f"{at}: includes \"{name}\", which is neither a file of a product folder "
                              f"({', '.join(folders)}) nor a header the build generates")
                continue
            to_folder = unit_of(target, units)
            if to_folder not in reach[folder] and not matches(path, BASE):
                errors.append(f"{at}: includes \"{name}\": {folder}/ may include only "
                              f"{', '.join(d for d in order if d in reach[folder])} (its library's links)")
            if path.split("/")[0] != "platform" and matches(target, SIMULATED_MACHINE):
                errors.append(f"{at}: includes \"{name}\", a header of the simulated machine's own: "
                              f"outside platform/, use the Windows interface (platform/win/) or the base")
            if matches(path, BASE) and target.startswith("platform/") and not matches(target, BASE):
                if (path, target) in BASE_EXCEPTIONS:
                    used_exceptions.add((path, target))
                else:
                    errors.append(f"{at}: includes \"{name}\": platform's base ({', '.join(BASE)}) includes only "
                                  f"the base")
            for process, own, may in PROCESSES:
                if matches(path, own) and target != path and not allowed_by(target, may):
                    errors.append(f"{at}: includes \"{name}\": the {process}'s own files may include only "
                                  f"{', '.join(may)}")
            if path.endswith((".hpp", ".h")) and target != path:
                graph.setdefault(path, set()).add(target)
                where.setdefault((path, target), at)

    for path, target in sorted(BASE_EXCEPTIONS - used_exceptions):
        errors.append(f"scripts/include-check.py: {path} no longer includes {target}: take it off BASE_EXCEPTIONS")

    for group in cycles(graph):
        members = set(group)
        links = [f"{where[(a, b)]} ({a} -> {b})" for a in group for b in sorted(graph.get(a, ())) if b in members]
        errors.append(f"{', '.join(group)}: include each other (a circle of headers): " + "; ".join(links))

    for e in errors:
        print(e)
    if errors:
        print(f"include-check: {len(errors)} include(s) break the map (ARCHITECTURE.md)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
