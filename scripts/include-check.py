#!/usr/bin/env python3
"""Holds the product's include map (ARCHITECTURE.md): reads every include of the project's files in
the product folders (#include "..." and #include <folder/...> where folder is one of the checkout's)
and fails, naming file:line and the rule, on an include that breaks it.

  - A folder includes only itself and the folders its CMake library links (kv_library DEPS,
    followed through), and the libraries link only folders listed before them in
    KV_LIBRARY_DIRS. A subfolder with a kv_library of its own (platform/base/) is a library
    of its own, below its folder's: a folder that links only it includes only it, and it
    includes only itself, apart from the header-only includes listed in BASE_EXCEPTIONS.
  - No folder but platform/ includes the simulated machine's own headers (platform/sim/ and
    the few beside the interface in platform/win/), nor reaches them through other headers:
    a header of platform/ that the product reaches includes none of them, apart from the
    includes listed in MACHINE_CROSSINGS.
  - platform/'s files keep to the base and its folders, apart from those listed in PLATFORM_TOP.
  - Each process's own files include only the folders and headers it may use (PROCESSES),
    followed through the headers they include: what a header allowed by name, or a header of
    an allowed folder that is no library of its own (host-service/frame_pipe/), includes is
    held to the same list; a library allowed whole answers for its own includes (the layer rule).
    What lies behind the includes listed in PROCESS_CROSSINGS is not followed.
  - No header includes itself through other headers.

Needs only python3 and the checkout: `scripts/include-check.py [CHECKOUT]`.
"""

import collections
import fnmatch
import os
import re
import sys

# A quoted include, or an angle one (which compiles for the project's own headers too: every
# library has the checkout's top on its include path).
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')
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
# Headers of platform/ that the product reaches and that still include a header of the
# machine's own (file, the machine's header): the product compiles against the machine through
# them. The list only shrinks, like the base's.
MACHINE_CROSSINGS = set()

# The four processes of the one executable: the files that are each one's own, and what
# those files may include (a folder "x/" or a header). The layer rule holds as well.
PROCESSES = [
    ("service", ["host-service/service.*"],
     ["platform/", "core/", "host-service/cli.hpp", "host-service/instance_guard.hpp",
      "host-service/logging.hpp", "host-service/service.hpp", "host-service/supervisor.hpp",
      "host-service/spawn.hpp"]),
    ("supervisor", ["host-service/supervisor.*", "host-service/spawn.*"],
     ["platform/", "core/", "host-service/host_status_removal.hpp", "host-service/instance_guard.hpp",
      "host-service/logging.hpp", "host-service/service.hpp", "host-service/spawn.hpp",
      "host-service/supervisor.hpp"]),
    ("capture worker", ["host-service/worker/*"],
     ["platform/", "proto/", "core/", "media-policy/", "host-core/", "host-windows/",
      "host-runtime/encoder_frame_view.hpp", "host-service/worker/", "host-service/frame_pipe/",
      "host-service/file_pipe/", "host-service/logging.hpp"]),
    ("helper", ["host-service/helper.*"],
     ["platform/", "proto/", "core/", "media-policy/", "host-core/", "host-windows/",
      "host-runtime/", "host-service/frame_pipe/", "host-service/file_pipe/", "host-service/identity/",
      "host-service/*.hpp"]),
]
# Headers a process may include that still bring what it may not (process, header, the header
# it includes): what lies behind such an include is not followed. The list only shrinks.
PROCESS_CROSSINGS = set()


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


def project_folders(top):
    """The checkout's own top-level folders: an angle include that starts with one of them names
    a file of the project, not a header of the system or of a library."""
    return {n for n in os.listdir(top) if not n.startswith(".") and os.path.isdir(os.path.join(top, n))}


def main():
    top = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    order, deps, reach = cmake_layers(top)
    units = [d for d in order if d in deps]
    folders = [d for d in units if "/" not in d]
    project = project_folders(top)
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
    # Each product file's includes of the project's files: (line, the include as written, the file).
    includes = {}
    files = list(product_files(top, folders))
    for path in files:
        folder = unit_of(path, units)
        if folder == "platform" and path.count("/") == 1 and not matches(path, BASE) and path not in PLATFORM_TOP:
            errors.append(f"{path}: stands at platform/'s top: a file of platform/ is one of the base "
                          f"({', '.join(BASE)}) or of its folders (sim/ for the machine, win/, net/, tools/), "
                          f"apart from {', '.join(sorted(PLATFORM_TOP))}")
        found = includes.setdefault(path, [])
        for number, line in enumerate(read(os.path.join(top, path)).splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            quoted = m.group(1) is not None
            name = m.group(1) if quoted else m.group(2).strip()
            if not quoted and name not in generated and ("/" not in name or name.split("/")[0] not in project):
                continue  # a header of the system or of a library
            shown = f"\"{name}\"" if quoted else f"<{name}>"
            at = f"{path}:{number}"
            target = None
            rooted = os.path.normpath(name).replace(os.sep, "/")
            if "/" in name and rooted.split("/")[0] in folders and os.path.isfile(os.path.join(top, rooted)):
                target = rooted
            elif name in generated:
                owner = generated[name]
                if owner is not None and owner not in reach[folder]:
                    errors.append(f"{at}: includes {shown}, which {owner}/ generates: {folder}/ may include "
                                  f"only {', '.join(sorted(reach[folder]))}")
                continue
            elif quoted:
                beside = os.path.normpath(os.path.join(os.path.dirname(path), name)).replace(os.sep, "/")
                if os.path.isfile(os.path.join(top, beside)) and beside.split("/")[0] in folders:
                    target = beside
            if target is None:
                errors.append(f"{at}: includes {shown}, which is neither a file of a product folder "
                              f"({', '.join(folders)}) nor a header the build generates")
                continue
            found.append((number, shown, target))
            if (path, target) in BASE_EXCEPTIONS:
                used_exceptions.add((path, target))
            elif unit_of(target, units) not in reach[folder]:
                if matches(path, BASE):
                    errors.append(f"{at}: includes {shown}: platform's base ({', '.join(BASE)}) includes only "
                                  f"the base (its library links nothing else)")
                else:
                    errors.append(f"{at}: includes {shown}: {folder}/ may include only "
                                  f"{', '.join(d for d in order if d in reach[folder])} (its library's links)")
            if path.split("/")[0] != "platform" and matches(target, SIMULATED_MACHINE):
                errors.append(f"{at}: includes {shown}, a header of the simulated machine's own: "
                              f"outside platform/, use the Windows interface (platform/win/) or the base")
            for process, own, may in PROCESSES:
                if matches(path, own) and target != path and not allowed_by(target, may):
                    errors.append(f"{at}: includes {shown}: the {process}'s own files may include only "
                                  f"{', '.join(may)}")
            if path.endswith((".hpp", ".h")) and target != path:
                graph.setdefault(path, set()).add(target)
                where.setdefault((path, target), at)

    for path, target in sorted(BASE_EXCEPTIONS - used_exceptions):
        errors.append(f"scripts/include-check.py: {path} no longer includes {target}: take it off BASE_EXCEPTIONS")

    errors += machine_reached(files, includes)
    errors += processes_reach(files, includes, units)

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


def machine_reached(files, includes):
    """The simulated machine's headers that the product reaches through platform/'s headers: every
    file outside platform/ starts a walk through the headers of platform/ it includes, and each
    include of the machine's own met on the way is named once, with one route to it."""
    errors = []
    came_from = {}  # a header of platform/ reached from outside -> (the file that includes it, line)
    queue = collections.deque()
    for path in files:
        if path.split("/")[0] == "platform":
            continue
        for number, _, target in includes[path]:
            if target.startswith("platform/") and not matches(target, SIMULATED_MACHINE) and target not in came_from:
                came_from[target] = (path, number)
                queue.append(target)
    used = set()
    while queue:
        header = queue.popleft()
        for number, shown, target in includes.get(header, ()):
            if matches(target, SIMULATED_MACHINE):
                if (header, target) in MACHINE_CROSSINGS:
                    used.add((header, target))
                    continue
                steps, at = [], header
                while at in came_from:
                    at, line = came_from[at]
                    steps.append(f"{at}:{line}")
                errors.append(f"{header}:{number}: includes {shown}, a header of the simulated machine's own, "
                              f"and the product reaches {header} (from {' -> '.join(reversed(steps))}): a header "
                              f"of platform/ that the product includes includes none of the machine's")
            elif target not in came_from:
                came_from[target] = (header, number)
                queue.append(target)
    for header, target in sorted(MACHINE_CROSSINGS - used):
        errors.append(f"scripts/include-check.py: the product no longer reaches {target} through {header}: "
                      f"take it off MACHINE_CROSSINGS")
    return errors


def processes_reach(files, includes, units):
    """Each process's own files, followed through the headers they include: what they reach
    through a header allowed by name or a folder of host-service/ keeps to the same list. A
    library allowed whole is not followed: its includes are its layer's."""
    errors = []
    used = set()
    for process, own, may in PROCESSES:
        whole = tuple(r for r in may if r.endswith("/") and r[:-1] in units)
        for path in files:
            if not matches(path, own):
                continue
            seen = {path}
            for number, shown, target in includes[path]:
                if target in seen or not allowed_by(target, may) or target.startswith(whole):
                    continue
                seen.add(target)
                queue = collections.deque([(target, [])])
                while queue:
                    header, steps = queue.popleft()
                    for line, _, reached in includes.get(header, ()):
                        if (process, header, reached) in PROCESS_CROSSINGS:
                            used.add((process, header, reached))
                            continue
                        if reached in seen:
                            continue
                        seen.add(reached)
                        route = steps + [f"{header}:{line}"]
                        if not allowed_by(reached, may):
                            errors.append(f"{path}:{number}: includes {shown}, which reaches \"{reached}\" "
                                          f"(through {' -> '.join(route)}): the {process}'s own files may include "
                                          f"only {', '.join(may)}, followed through")
                        elif not reached.startswith(whole):
                            queue.append((reached, route))
    for process, header, reached in sorted(PROCESS_CROSSINGS - used):
        errors.append(f"scripts/include-check.py: {header} no longer brings {reached} to the {process}: "
                      f"take it off PROCESS_CROSSINGS")
    return errors


if __name__ == "__main__":
    sys.exit(main())
