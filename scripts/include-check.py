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
  - The check reads every include the compiler would: a directive is found as the preprocessor
    finds it (lines joined by a backslash, comments taken out, `%:` for `#`, `#include_next` and
    `#import` as well), and one whose name it cannot read (a macro, a name with `.` or `..` or
    an absolute path in angle brackets), or that names a file of a kind it does not read, is an
    error. So are includes of the project's files in the templates of the generated headers.
  - Headers generated for the tests are written beside the tests (tests/CMakeLists.txt), off
    every product library's include path: a product file that includes one, and a CMake file
    outside the product's that writes into the product's generated headers, are errors.

Needs only python3 and the checkout: `scripts/include-check.py [CHECKOUT]`.
"""

import bisect
import collections
import fnmatch
import os
import re
import sys

# A directive that brings in another file, on a line as the preprocessor sees it (see
# logical_lines): `#` or its digraph `%:`, and GCC's `#include_next` and `#import` beside
# `#include`. Its operand is a quoted name or an angle one (which compiles for the project's
# own headers too: every library has the checkout's top on its include path); anything else
# is a macro or worse, which the check cannot read.
DIRECTIVE = re.compile(r'^[ \t\f\v]*(?:#|%:)[ \t\f\v]*(include_next|include|import)(?![\w$])[ \t\f\v]*(.*)$')
OPERAND = re.compile(r'"([^"\n]+)"|<([^>\n]+)>')
SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".inc")
# Where the configure step writes the headers of the product's libraries (kv_library puts it on
# their include path); the tests' generated headers go elsewhere.
GENERATED = "${CMAKE_BINARY_DIR}/generated/"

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


# A backslash that ends a line joins it to the next, spaces after it too (GCC warns and joins).
SPLICE = re.compile(r"\\[ \t\f\v]*\n")
# What decides where a directive can stand: comments, and the literals in which a comment's
# start or a line's end is no such thing (with their prefixes; a raw string runs to its own
# delimiter, over lines), and the pp-numbers whose digit separators start no character literal.
SPECIAL = re.compile(r"""(?=[/"'.0-9RuUL])(?:
    (?P<block>/\*.*?(?:\*/|\Z))
  | (?P<line>//[^\n]*)
  | (?P<raw>(?:(?<![\w$])(?:u8|[uUL])|(?<![\w$]))R"(?P<delim>[^()\\\s"]{0,16})\(.*?(?:\)(?P=delim)"|\Z))
  | (?P<text>(?:(?<![\w$])(?:u8|[uUL]))?(?P<quote>["'])(?:[^"'\\\n]|\\[^\n]|(?!(?P=quote))["'])*(?P=quote)?)
  | (?P<number>(?<![\w$.])\.?[0-9](?:[eEpP][+-]|'[0-9A-Za-z_]|[0-9A-Za-z_.])*)
)""", re.VERBOSE | re.DOTALL)


def logical_lines(text):
    """The lines of a source as the preprocessor finds its directives on them: lines joined where
    a backslash ends one, each comment one space (a block comment over several lines joins them),
    and literals kept whole, so that nothing inside one starts a comment, and no line of a raw
    string over several lines a directive. Yields, for each line, where it starts (an offset
    into the lines read), the line, and `physical`, which gives the file's line of an offset."""
    text = text.replace("\r\n", "\n").replace("\r", "\n")
    # Where the joins were, as offsets into the joined text, to name the file's lines.
    joins, parts, at, removed = [], [], 0, 0
    for m in SPLICE.finditer(text):
        parts.append(text[at:m.start()])
        joins.append(m.start() - removed)
        removed += m.end() - m.start()
        at = m.end()
    parts.append(text[at:])
    joined = "".join(parts)
    # The joined text with comments and raw strings replaced; `starts` maps each piece of it
    # back to where it begins in the joined text.
    out, starts, at, length = [], [], 0, 0
    for m in SPECIAL.finditer(joined):
        kind = m.lastgroup if m.lastgroup in ("block", "line", "raw") else None
        if kind is None:
            continue  # a literal or a number: kept as it is, only passed over
        out.append(joined[at:m.start()])
        starts.append((length, at))
        length += m.start() - at
        token = {"block": " ", "line": "", "raw": '""'}[kind]
        out.append(token)
        starts.append((length, m.start()))
        length += len(token)
        at = m.end()
    out.append(joined[at:])
    starts.append((length, at))
    cleaned = "".join(out)
    keys = [k for k, _ in starts]

    def physical(offset):
        piece = bisect.bisect_right(keys, offset) - 1
        where = starts[piece][1] + offset - starts[piece][0]
        return 1 + joined.count("\n", 0, where) + bisect.bisect_right(joins, where)

    offset = 0
    for line in cleaned.split("\n"):
        yield offset, line, physical
        offset += len(line) + 1


def directives(text):
    """Each include of a source: (line, the directive, the operand as written, the quoted name or
    None, the angle name or None); both None when the operand is not a name the check can read."""
    for offset, line, physical in logical_lines(text):
        if "include" not in line and "import" not in line:
            continue
        m = DIRECTIVE.match(line)
        if not m:
            continue
        operand = m.group(2).strip()
        name = OPERAND.match(operand)
        number = physical(offset + len(line) - len(line.lstrip()))
        yield number, m.group(1), operand, name.group(1) if name else None, name.group(2) if name else None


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


# A configure step's write of a file: configure_file(<template> <output>), or a file() form that
# writes its content inline.
CONFIGURE_FILE = re.compile(r"configure_file\(\s*(\S+)\s+(\S+)")
FILE_WRITE = re.compile(r"file\(\s*(?:CONFIGURE\s+OUTPUT|GENERATE\s+OUTPUT|WRITE|APPEND)\s+(\S+)")


def cmake_files(top):
    """Every CMake file of the checkout (not of a build folder in it), as paths relative to it."""
    for dirpath, dirnames, filenames in os.walk(top):
        dirnames[:] = sorted(d for d in dirnames if not d.startswith(".")
                             and not os.path.exists(os.path.join(dirpath, d, "CMakeCache.txt")))
        for name in sorted(filenames):
            if name == "CMakeLists.txt" or name.endswith(".cmake"):
                yield os.path.relpath(os.path.join(dirpath, name), top).replace(os.sep, "/")


def generated_headers(top, folders, units):
    """What the configure step writes: the headers of the product's generated/ folder, with the
    folder that writes each (None: the top level, for every folder) and the template each comes
    from; the headers written anywhere else, with the CMake file that writes each (the tests');
    and the errors of where they are written."""
    generated, templates, elsewhere, errors = {}, [], {}, []
    for cmake in cmake_files(top):
        first = cmake.split("/")[0]
        product = "/" not in cmake or first == "cmake" or first in folders
        owner = None if "/" not in cmake or first == "cmake" else unit_of(os.path.dirname(cmake), units)
        # A file of cmake/ is included by the top level, whose folder it then runs in.
        current = "" if owner is None else os.path.dirname(cmake)
        text = read(os.path.join(top, cmake))
        writes = [(m.group(2).strip('"'), m.group(1).strip('"')) for m in CONFIGURE_FILE.finditer(text)]
        writes += [(m.group(1).strip('"'), None) for m in FILE_WRITE.finditer(text)]
        for output, template in writes:
            name = output.rsplit("/", 1)[-1]
            if not output.startswith(GENERATED):
                if name.endswith(SOURCE_SUFFIXES):
                    elsewhere[name] = cmake
                continue
            if not product:
                errors.append(f"{cmake}: writes {name} into the product's generated headers ({GENERATED}), which "
                              f"every product library has on its include path: a header for the tests goes into "
                              f"a folder of theirs")
                continue
            generated[name] = owner
            if template is None:
                errors.append(f"{cmake}: writes {name} into {GENERATED} without a template: the check reads a "
                              f"generated header's includes from its template, so write it with configure_file")
                continue
            for variable, base in (("${CMAKE_SOURCE_DIR}/", ""), ("${CMAKE_CURRENT_SOURCE_DIR}/", current),
                                   ("${CMAKE_CURRENT_LIST_DIR}/", os.path.dirname(cmake))):
                if template.startswith(variable):
                    template = os.path.join(base, template[len(variable):])
                    break
            else:
                if "$" in template or template.startswith("/"):
                    template = None
                else:
                    template = os.path.join(current, template)
            if template is None or not os.path.isfile(os.path.join(top, template)):
                errors.append(f"{cmake}: writes {name} from a template the check cannot find: name it from "
                              f"${{CMAKE_SOURCE_DIR}} or ${{CMAKE_CURRENT_SOURCE_DIR}}")
                continue
            templates.append((os.path.normpath(template).replace(os.sep, "/"), name))
    return generated, templates, elsewhere, errors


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
    generated, templates, elsewhere, errors = generated_headers(top, folders, units)
    # A generated header is included by name from every folder that may see it: its template
    # includes nothing of the project's, nor anything the check cannot read, nor anything quoted
    # (which would be looked for beside the generated header first).
    for template, name in templates:
        for number, directive, operand, quoted_name, angle_name in directives(read(os.path.join(top, template))):
            what = quoted_name if quoted_name is not None else angle_name
            if what is None or quoted_name is not None or what in generated or what.split("/")[0] in project \
                    or what.startswith("/") or ".." in what.split("/"):
                errors.append(f"{template}:{number}: #{directive} {operand}: the template of {name}, a header the "
                              f"build generates, includes nothing of the project's (only a system or library header, "
                              f"in angle brackets): it is included by name from every folder that may see it")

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
        for number, directive, operand, quoted_name, angle_name in directives(read(os.path.join(top, path))):
            at = f"{path}:{number}"
            if quoted_name is None and angle_name is None:
                errors.append(f"{at}: #{directive} {operand}: the check cannot read what this includes (a macro, "
                              f"or no name): write the header's name in quotes or angle brackets")
                continue
            quoted = quoted_name is not None
            name = quoted_name if quoted else angle_name.strip()
            shown = f"\"{name}\"" if quoted else f"<{name}>"
            if not quoted and (name.startswith("/") or any(part in (".", "..") for part in name.split("/"))):
                errors.append(f"{at}: includes {shown}: an angle include names a header by its path below an "
                              f"include folder, without \".\", \"..\" or a leading \"/\" (through them it could "
                              f"reach any file, of the project too)")
                continue
            if name in elsewhere and name not in generated:
                errors.append(f"{at}: includes {shown}, which {elsewhere[name]} writes outside the product's "
                              f"generated headers ({GENERATED}): no product library has it on its include path")
                continue
            if not quoted and name not in generated and ("/" not in name or name.split("/")[0] not in project):
                continue  # a header of the system or of a library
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
            if not target.endswith(SOURCE_SUFFIXES):
                errors.append(f"{at}: includes {shown}, a file the check does not read (it reads "
                              f"{', '.join(SOURCE_SUFFIXES)}), so what that file includes would go unchecked")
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
