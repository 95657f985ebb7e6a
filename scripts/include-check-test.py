#!/usr/bin/env python3
"""The include check on a small tree of four layers and platform's base: it passes the tree as laid out, and
names file, line and rule for each wrong include planted in it, one at a time, and for one wrong include
written in each form the compiler takes."""

import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "include-check.py")

TREE = {
    "CMakeLists.txt": "set(KV_LIBRARY_DIRS platform proto core host-runtime host-service)\n"
                      "configure_file(${CMAKE_SOURCE_DIR}/cmake/a.hpp.in ${CMAKE_BINARY_DIR}/generated/kv_top.hpp @ONLY)\n",
    "platform/CMakeLists.txt": "add_subdirectory(base)\nkv_library(kv_platform UNITY DEPS kv_platform_base Threads::Threads)\n",
    "platform/base/CMakeLists.txt": "kv_library(kv_platform_base UNITY DEPS Threads::Threads)\n",
    "platform/base/log.hpp": "#pragma once\n#include \"platform/base/error.hpp\"\n",
    "platform/base/log.cpp": "#include \"platform/base/log.hpp\"\n",
    "platform/base/clock.hpp": "#pragma once\n#include <chrono>\n",
    "platform/base/error.hpp": "#pragma once\n",
    "platform/sim/winsim.hpp": "#pragma once\n#include \"platform/base/log.hpp\"\n",
    "platform/sim/winsim_files.hpp": "#pragma once\n",
    "platform/sim/machine_file.hpp": "#pragma once\n#include \"platform/base/error.hpp\"\n",
    # The base's includes of the rest of platform/ that the check lists.
    "platform/base/os_message.cpp": "#include \"platform/win/types.hpp\"\n",
    "platform/base/thread.cpp": "#include \"platform/base/error.hpp\"\n#include \"platform/win/types.hpp\"\n",
    "platform/log_writer.hpp": "#pragma once\n#include \"platform/base/log.hpp\"\n#include \"platform/win/fileapi.hpp\"\n",
    # The interface's header, and the machine's own header beside it that holds what the machine
    # records about an open file.
    "platform/win/fileapi.hpp": "#pragma once\n",
    "platform/win/file_target.hpp": "#pragma once\n#include \"platform/win/fileapi.hpp\"\n"
                                    "#include \"platform/sim/winsim_files.hpp\"\n",
    "platform/win/types.hpp": "#pragma once\n",
    "platform/win/kernel32.hpp": "#pragma once\n#include \"platform/win/types.hpp\"\n",
    "platform/win/handleapi.hpp": "#pragma once\n#include \"platform/win/kernel32.hpp\"\n",
    # platform/'s own sources and headers that the product does not reach may use the machine.
    "platform/win/kernel32.cpp": "#include \"platform/win/kernel32.hpp\"\n#include \"platform/sim/winsim.hpp\"\n",
    "platform/tools/winsim_verbs.hpp": "#pragma once\n#include \"platform/sim/winsim.hpp\"\n",
    # A system header whose first folder is named like one of the project's, but not its top one.
    "platform/net/socket.hpp": "#pragma once\n#include <net/if.h>\n#include <sys/socket.h>\n",
    "proto/CMakeLists.txt": "kv_library(kv_proto UNITY DEPS kv_platform_base)\n",
    "proto/p.cpp": "#include \"platform/base/log.hpp\"\n",
    "proto/p.hpp": "#pragma once\n",
    "core/CMakeLists.txt": "kv_library(kv_core UNITY DEPS kv_platform kv_proto)\n",
    "core/a.hpp": "#pragma once\n#include \"platform/win/handleapi.hpp\"\n#include \"kv_top.hpp\"\n#include \"proto/p.hpp\"\n"
                  "#include \"platform/log_writer.hpp\"\n#include <boost/asio.hpp>\n",
    "core/a.cpp": "#include \"core/a.hpp\"\n",
    "core/async/async.hpp": "#pragma once\n",
    "core/storage/win_path.cpp": "#include \"core/a.hpp\"\n",
    "core/crypto/minisign.cpp": "#include \"core/a.hpp\"\n",
    # Includes that do not compile, which the check passes: in comments and a raw string, a
    # header's presence asked, and a string that holds a directive's text.
    "core/quiet.cpp": "// #include \"host-service/x.hpp\"\n/* a\n#include \"host-service/x.hpp\"\n*/\n"
                      "auto s = R\"x(\n#include \"host-service/x.hpp\"\n#include NAME\n)x\";\n"
                      "#if __has_include(<optional>)\n#endif\nauto t = \"#include NAME\";\n"
                      "#include \\\n  \"core/a.hpp\" /* joined\n */\n",
    # A file of a kind the check does not read.
    "core/table.def": "#include \"host-service/x.hpp\"\n",
    "host-runtime/CMakeLists.txt": "kv_library(kv_host_runtime UNITY DEPS kv_core)\n",
    "host-runtime/host_status.hpp": "#pragma once\n#include \"core/a.hpp\"\n",
    "host-runtime/action_executor.hpp": "#pragma once\n",
    "host-runtime/media_ctl.hpp": "#pragma once\n",
    "host-runtime/worker_pipes.hpp": "#pragma once\n",
    "host-runtime/media_threads.hpp": "#pragma once\n#include \"host-runtime/action_executor.hpp\"\n",
    # The helper's media loop, and the part of it that the capture worker uses too.
    "host-runtime/media_loop.hpp": "#pragma once\n#include \"host-runtime/media_ctl.hpp\"\n"
                                   "#include \"host-runtime/media_threads.hpp\"\n#include \"host-runtime/worker_pipes.hpp\"\n"
                                   "#include \"host-runtime/encoder_frame_view.hpp\"\n",
    "host-runtime/encoder_frame_view.hpp": "#pragma once\n#include \"core/a.hpp\"\n",
    "host-service/CMakeLists.txt":
        "configure_file(${CMAKE_CURRENT_SOURCE_DIR}/b.hpp.in ${CMAKE_BINARY_DIR}/generated/kv_svc.hpp @ONLY)\n"
        "kv_library(kv_host_service UNITY DEPS kv_host_runtime)\n",
    # The service reaches proto/ through core/, which it may include whole, and the supervisor's spawn.hpp.
    "host-service/service.cpp": "#include \"platform/base/log.hpp\"\n#include \"core/a.hpp\"\n"
                                "#include \"host-service/supervisor.hpp\"\n",
    "host-service/supervisor.hpp": "#pragma once\n#include \"host-service/spawn.hpp\"\n",
    "host-service/spawn.hpp": "#pragma once\n#include \"platform/base/error.hpp\"\n",
    "host-service/supervisor.cpp": "#include \"host-service/supervisor.hpp\"\n#include \"host-service/host_status_removal.hpp\"\n"
                                   "#include \"host-service/logging.hpp\"\n",
    # The status document, which holds the helper's status, and the supervisor's part of it.
    "host-service/host_status_file.hpp": "#pragma once\n#include \"host-runtime/host_status.hpp\"\n"
                                         "#include \"host-service/host_status_removal.hpp\"\n",
    "host-service/host_status_removal.hpp": "#pragma once\n#include \"platform/base/clock.hpp\"\n",
    "host-service/logging.hpp": "#pragma once\n#include \"platform/base/log.hpp\"\n",
    "host-service/cli.hpp": "#pragma once\n",
    "host-service/helper.hpp": "#pragma once\n",
    "host-service/worker/worker_loop.cpp": "#include \"host-runtime/encoder_frame_view.hpp\"\n"
                                           "#include \"host-service/frame_pipe/frame_pipe.hpp\"\n",
    "host-service/frame_pipe/frame_pipe.hpp": "#pragma once\n#include \"core/a.hpp\"\n",
    "host-service/x.cpp": "#include \"kv_svc.hpp\"\n",
    "host-service/update_public_key.cpp": "#include \"kv_top.hpp\"\n",
    # The templates of the generated headers, and a header generated for the tests alone, beside them.
    "cmake/a.hpp.in": "#pragma once\n#define KV_TOP \"@KV_TOP@\"\n",
    "host-service/b.hpp.in": "#pragma once\n#include <cstdint>\n",
    "tests/CMakeLists.txt": "configure_file(${CMAKE_CURRENT_SOURCE_DIR}/support/kv_test_update_key.hpp.in\n"
                            "               ${CMAKE_CURRENT_BINARY_DIR}/generated/kv_test_update_key.hpp @ONLY)\n",
    "tests/support/kv_test_update_key.hpp.in": "#pragma once\n",
    "host-service/x.hpp": "#pragma once\n",
    "tests/support/hex.hpp": "#pragma once\n",
}

SUPERVISOR_MAY = "the supervisor's own files may include only"
WORKER_MAY = "the capture worker's own files may include only"

# (file, line to add or None for the file's replacement below, what the message must hold)
PLANTS = [
    ("core/a.cpp", '#include "host-service/x.hpp"', "core/a.cpp:2: includes \"host-service/x.hpp\": core/ may include only platform/base, platform, proto, core"),
    ("proto/p.cpp", '#include "platform/win/kernel32.hpp"', "proto/p.cpp:2: includes \"platform/win/kernel32.hpp\": proto/ may include only platform/base, proto"),
    ("proto/p.cpp", '#include "platform/log_writer.hpp"', "proto/p.cpp:2: includes \"platform/log_writer.hpp\": proto/ may include only platform/base, proto"),
    ("platform/base/thread.cpp", '#include "platform/sim/winsim.hpp"', "platform/base/thread.cpp:3: includes \"platform/sim/winsim.hpp\": platform's base"),
    # The base includes nothing above it either, nor through angle brackets.
    ("platform/base/log.cpp", '#include "core/async/async.hpp"', "platform/base/log.cpp:2: includes \"core/async/async.hpp\": platform's base"),
    ("platform/base/clock.hpp", '#include "host-service/cli.hpp"', "platform/base/clock.hpp:3: includes \"host-service/cli.hpp\": platform's base"),
    ("platform/base/log.cpp", '#include <proto/p.hpp>', "platform/base/log.cpp:2: includes <proto/p.hpp>: platform's base"),
    ("core/a.cpp", '#include "platform/sim/winsim.hpp"', "core/a.cpp:2: includes \"platform/sim/winsim.hpp\", a header of the simulated machine's own"),
    ("core/a.cpp", '#include "platform/sim/machine_file.hpp"', "core/a.cpp:2: includes \"platform/sim/machine_file.hpp\", a header of the simulated machine's own"),
    ("core/a.cpp", '#include "kv_svc.hpp"', "core/a.cpp:2: includes \"kv_svc.hpp\", which host-service/ generates"),
    ("core/a.cpp", '#include "tests/support/hex.hpp"', "core/a.cpp:2: includes \"tests/support/hex.hpp\", which is neither"),
    # Angle includes of the project's own files, which compile as well as quoted ones.
    ("core/storage/win_path.cpp", '#include <host-runtime/host_status.hpp>', "core/storage/win_path.cpp:2: includes <host-runtime/host_status.hpp>: core/ may include only platform/base, platform, proto, core"),
    ("core/a.cpp", '#  include <tests/support/hex.hpp>', "core/a.cpp:2: includes <tests/support/hex.hpp>, which is neither"),
    ("core/a.cpp", '#include <kv_svc.hpp>', "core/a.cpp:2: includes <kv_svc.hpp>, which host-service/ generates"),
    ("platform/base/log.hpp", '#include "platform/win/kernel32.hpp"', "platform/base/log.hpp:3: includes \"platform/win/kernel32.hpp\": platform's base"),
    ("platform/base/error.hpp", '#include "platform/base/log.hpp"', "include each other (a circle of headers)"),
    # A header of the interface that the product reaches, two headers deep, includes the machine's own.
    ("platform/win/kernel32.hpp", '#include "platform/sim/winsim.hpp"', "platform/win/kernel32.hpp:3: includes \"platform/sim/winsim.hpp\", a header of the simulated machine's own, and the product reaches platform/win/kernel32.hpp (from core/a.hpp:2 -> platform/win/handleapi.hpp:2)"),
    ("host-service/service.cpp", '#include "host-service/x.hpp"', "host-service/service.cpp:4: includes \"host-service/x.hpp\": the service's own files may include only"),
    # What a process's own files reach through the headers they may include.
    ("host-service/logging.hpp", '#include "host-runtime/host_status.hpp"', "host-service/supervisor.cpp:3: includes \"host-service/logging.hpp\", which reaches \"host-runtime/host_status.hpp\" (through host-service/logging.hpp:3): " + SUPERVISOR_MAY),
    ("host-service/host_status_removal.hpp", '#include "host-runtime/host_status.hpp"', "host-service/supervisor.cpp:2: includes \"host-service/host_status_removal.hpp\", which reaches \"host-runtime/host_status.hpp\" (through host-service/host_status_removal.hpp:3): " + SUPERVISOR_MAY),
    ("host-service/spawn.hpp", '#include "host-runtime/host_status.hpp"', "host-service/service.cpp:3: includes \"host-service/supervisor.hpp\", which reaches \"host-runtime/host_status.hpp\" (through host-service/supervisor.hpp:2 -> host-service/spawn.hpp:3): the service's own files may include only"),
    # The supervisor may not include the document itself.
    ("host-service/supervisor.cpp", '#include "host-service/host_status_file.hpp"', "host-service/supervisor.cpp:4: includes \"host-service/host_status_file.hpp\": " + SUPERVISOR_MAY),
    ("host-service/supervisor.hpp", '#include "host-runtime/host_status.hpp"', "host-service/service.cpp:3: includes \"host-service/supervisor.hpp\", which reaches \"host-runtime/host_status.hpp\" (through host-service/supervisor.hpp:3): the service's own files may include only"),
    ("host-runtime/encoder_frame_view.hpp", '#include "host-runtime/media_threads.hpp"', "host-service/worker/worker_loop.cpp:1: includes \"host-runtime/encoder_frame_view.hpp\", which reaches \"host-runtime/media_threads.hpp\" (through host-runtime/encoder_frame_view.hpp:3): " + WORKER_MAY),
    # The capture worker may not include the helper's media loop itself.
    ("host-service/worker/worker_loop.cpp", '#include "host-runtime/media_loop.hpp"', "host-service/worker/worker_loop.cpp:3: includes \"host-runtime/media_loop.hpp\": " + WORKER_MAY),
    ("host-service/frame_pipe/frame_pipe.hpp", '#include "host-service/helper.hpp"', "host-service/worker/worker_loop.cpp:2: includes \"host-service/frame_pipe/frame_pipe.hpp\", which reaches \"host-service/helper.hpp\" (through host-service/frame_pipe/frame_pipe.hpp:3): " + WORKER_MAY),
    ("core/CMakeLists.txt", None, "core/CMakeLists.txt: links host-service"),
    ("platform/base/CMakeLists.txt", None, "platform/base/CMakeLists.txt: links platform"),
    ("platform/base/os_message.cpp", None, "platform/base/os_message.cpp no longer includes platform/win/types.hpp"),
    ("platform/win/fileapi.hpp", '#include "platform/sim/winsim_files.hpp"', "platform/win/fileapi.hpp:2: includes \"platform/sim/winsim_files.hpp\", a header of the simulated machine's own, and the product reaches platform/win/fileapi.hpp (from core/a.hpp:5 -> platform/log_writer.hpp:3)"),
    ("platform/winsim_new.cpp", None, "platform/winsim_new.cpp: stands at platform/'s top"),
    # An include the check cannot read: a macro's name, quoted or angle.
    ("core/storage/win_path.cpp", '#define KV_STATUS "host-runtime/host_status.hpp"\n#include KV_STATUS',
     "core/storage/win_path.cpp:3: #include KV_STATUS: the check cannot read what this includes"),
    ("core/a.cpp", '#define KV_STATUS <host-runtime/host_status.hpp>\n  %:  include_next KV_STATUS',
     "core/a.cpp:3: #include_next KV_STATUS: the check cannot read what this includes"),
    ("core/a.cpp", '#include "host-runtime/host_status.hpp', "core/a.cpp:2: #include \"host-runtime/host_status.hpp: the check cannot read"),
    # The tests' own generated header, in a product file, quoted or angle; and written where every
    # product library would find it.
    ("host-service/update_public_key.cpp", '#include "kv_test_update_key.hpp"',
     "host-service/update_public_key.cpp:2: includes \"kv_test_update_key.hpp\", which tests/CMakeLists.txt writes "
     "outside the product's generated headers"),
    ("core/crypto/minisign.cpp", '#include <kv_test_update_key.hpp>',
     "core/crypto/minisign.cpp:2: includes <kv_test_update_key.hpp>, which tests/CMakeLists.txt writes outside"),
    ("tests/CMakeLists.txt", None, "tests/CMakeLists.txt: writes kv_test_update_key.hpp into the product's generated headers"),
    # An include of a file the check does not read, and one in a generated header's template.
    ("core/a.cpp", '#include "core/table.def"', "core/a.cpp:2: includes \"core/table.def\", a file the check does not read"),
    ("cmake/a.hpp.in", '#include "host-runtime/host_status.hpp"', "cmake/a.hpp.in:3: #include \"host-runtime/host_status.hpp\": the template of kv_top.hpp"),
    ("host-service/b.hpp.in", '#include "kv_top.hpp"', "host-service/b.hpp.in:3: #include \"kv_top.hpp\": the template of kv_svc.hpp"),
    ("CMakeLists.txt", None, "CMakeLists.txt: writes kv_top.hpp from a template the check cannot find"),
    # Angle includes that reach past the include folders.
    ("core/a.cpp", '#include <./host-runtime/host_status.hpp>', "core/a.cpp:2: includes <./host-runtime/host_status.hpp>: an angle include names"),
    ("core/a.cpp", '#include <../checkout/host-runtime/host_status.hpp>', "core/a.cpp:2: includes <../checkout/host-runtime/host_status.hpp>: an angle include names"),
    ("core/a.cpp", '#include </src/checkout/host-runtime/host_status.hpp>', "core/a.cpp:2: includes </src/checkout/host-runtime/host_status.hpp>: an angle include names"),
]
# The same wrong include (core/ may not include host-runtime/) written in each way the compiler
# takes it, and the line the check must name.
CORE_MAY = ": core/ may include only platform/base, platform, proto, core"
FORMS = [
    ("joined lines", '#include \\\n"host-runtime/host_status.hpp"', 2),
    ("joined within the word, spaces after the backslash", '#inc\\  \nlude <host-runtime/host_status.hpp>', 2),
    ("spaces, tabs and a form feed", ' \t# \f include\t"host-runtime/host_status.hpp"', 2),
    ("comments around and within", '/* a */ #/* b */include/* c\n */"host-runtime/host_status.hpp" // d', 2),
    ("a comment's end before it", '/* a\n */ #include "host-runtime/host_status.hpp"', 3),
    ("the digraph of #", '%:include "host-runtime/host_status.hpp"', 2),
    ("#import", '#import "host-runtime/host_status.hpp"', 2),
    ("#include_next", '#include_next <host-runtime/host_status.hpp>', 2),
    ("after literals that hold a comment's start and a quote",
     'auto s = R"x(/* ")x"; char c = \'"\'; int n = 1\'000; auto u = u8"/*";\n#include "host-runtime/host_status.hpp"', 3),
    ("after a raw string over lines", 'auto s = LR"(\n*/ " /*\n)";\n#include "host-runtime/host_status.hpp"', 5),
    ("carriage returns", '#include "core/a.hpp"\r\n#include "host-runtime/host_status.hpp"\r', 3),
]
REPLACEMENTS = {
    "platform/base/CMakeLists.txt": "kv_library(kv_platform_base UNITY DEPS kv_platform)\n",
    "core/CMakeLists.txt": "kv_library(kv_core UNITY DEPS kv_platform kv_host_service)\n",
    "platform/base/os_message.cpp": "#include \"platform/base/error.hpp\"\n",
    "platform/winsim_new.cpp": "#include \"platform/sim/winsim.hpp\"\n",
    "tests/CMakeLists.txt": "configure_file(${CMAKE_CURRENT_SOURCE_DIR}/support/kv_test_update_key.hpp.in\n"
                            "               ${CMAKE_BINARY_DIR}/generated/kv_test_update_key.hpp @ONLY)\n",
    "CMakeLists.txt": "set(KV_LIBRARY_DIRS platform proto core host-runtime host-service)\n"
                      "configure_file(${KV_TEMPLATES}/a.hpp.in ${CMAKE_BINARY_DIR}/generated/kv_top.hpp @ONLY)\n",
}

# Entries added to a list of the check for one run, on the tree with the plant (file, line or
# None as above, or no plant), and what the check must say (None: that it passes). A listed
# include is no error and what lies behind it is not followed; an entry no longer used is an
# error, so a list only shrinks.
LISTED = [
    ("MACHINE_CROSSINGS", ("platform/win/fileapi.hpp", "platform/sim/winsim_files.hpp"),
     ("platform/win/fileapi.hpp", '#include "platform/sim/winsim_files.hpp"', None), None),
    ("MACHINE_CROSSINGS", ("platform/win/fileapi.hpp", "platform/sim/winsim_files.hpp"),
     None, "the product no longer reaches platform/sim/winsim_files.hpp through platform/win/fileapi.hpp: take it off MACHINE_CROSSINGS"),
    ("PROCESS_CROSSINGS", ("supervisor", "host-service/host_status_removal.hpp", "host-runtime/host_status.hpp"),
     ("host-service/host_status_removal.hpp", '#include "host-runtime/host_status.hpp"', None), None),
    ("PROCESS_CROSSINGS", ("supervisor", "host-service/host_status_file.hpp", "host-runtime/host_status.hpp"),
     None, "host-service/host_status_file.hpp no longer brings host-runtime/host_status.hpp to the supervisor: take it off PROCESS_CROSSINGS"),
]


def lay_out(root, plant=None):
    for path, text in TREE.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)
    if plant:
        path, line, _ = plant
        full = os.path.join(root, path)
        if line is None:
            with open(full, "w") as f:
                f.write(REPLACEMENTS[path])
        else:
            with open(full, "a") as f:
                f.write(line + "\n")


def run(root, listed=None):
    check = CHECK
    if listed:
        # A copy of the check with the entry added to the list.
        name, entry = listed
        with open(CHECK) as f:
            text = f.read()
        main_guard = 'if __name__ == "__main__":'
        text = text.replace(main_guard, f"{name} = {name} | {{{entry!r}}}\n\n\n{main_guard}")
        check = os.path.join(root, "include-check-listed.py")
        with open(check, "w") as f:
            f.write(text)
    r = subprocess.run([sys.executable, check, root], capture_output=True, text=True)
    return r.returncode, r.stdout + r.stderr


def main():
    failures = []
    with tempfile.TemporaryDirectory() as root:
        lay_out(root)
        code, out = run(root)
        if code != 0 or out.strip():
            failures.append(f"the clean tree: exit {code}\n{out}")
    for plant in PLANTS:
        with tempfile.TemporaryDirectory() as root:
            lay_out(root, plant)
            code, out = run(root)
            if code != 1 or plant[2] not in out:
                failures.append(f"{plant[0]} + {plant[1]}: exit {code}, wanted a line with {plant[2]!r}\n{out}")
    for name, entry, plant, wanted in LISTED:
        with tempfile.TemporaryDirectory() as root:
            lay_out(root, plant)
            code, out = run(root, (name, entry))
            passed = code == 0 and not out.strip() if wanted is None else code == 1 and wanted in out
            if not passed:
                failures.append(f"{name} + {entry} with {plant}: exit {code}, wanted "
                                f"{'a clean pass' if wanted is None else 'a line with ' + repr(wanted)}\n{out}")
    for form, line, number in FORMS:
        with tempfile.TemporaryDirectory() as root:
            lay_out(root, ("core/storage/win_path.cpp", line, None))
            code, out = run(root)
            wanted = f"core/storage/win_path.cpp:{number}: includes "
            if code != 1 or not any(l.startswith(wanted) and CORE_MAY in l for l in out.splitlines()):
                failures.append(f"{form}: exit {code}, wanted a line that starts {wanted!r} and holds {CORE_MAY!r}\n{out}")
    cases = len(PLANTS) + len(LISTED) + len(FORMS) + 1
    for f in failures:
        print(f)
    print(f"include-check-test: {cases - len(failures)} of {cases} cases pass")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
