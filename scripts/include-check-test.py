#!/usr/bin/env python3
"""The include check on a small tree of four layers and platform's base: it passes the tree as laid out, and
names file, line and rule for each wrong include planted in it, one at a time."""

import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "include-check.py")

TREE = {
    "CMakeLists.txt": "set(KV_LIBRARY_DIRS platform proto core host-service)\n"
                      "configure_file(${CMAKE_SOURCE_DIR}/cmake/a.hpp.in ${CMAKE_BINARY_DIR}/generated/kv_top.hpp @ONLY)\n",
    "platform/CMakeLists.txt": "add_subdirectory(base)\nkv_library(kv_platform UNITY DEPS kv_platform_base Threads::Threads)\n",
    "platform/base/CMakeLists.txt": "kv_library(kv_platform_base UNITY DEPS Threads::Threads)\n",
    "platform/base/log.hpp": "#pragma once\n#include \"platform/base/error.hpp\"\n",
    "platform/base/error.hpp": "#pragma once\n",
    "platform/sim/winsim.hpp": "#pragma once\n#include \"platform/base/log.hpp\"\n",
    "platform/sim/machine_file.hpp": "#pragma once\n#include \"platform/base/error.hpp\"\n",
    # The base's includes of the rest of platform/ that the check lists.
    "platform/base/os_message.cpp": "#include \"platform/win/types.hpp\"\n",
    "platform/base/thread.cpp": "#include \"platform/base/error.hpp\"\n#include \"platform/win/types.hpp\"\n",
    "platform/log_writer.hpp": "#pragma once\n#include \"platform/base/log.hpp\"\n#include \"platform/win/fileapi.hpp\"\n",
    "platform/win/fileapi.hpp": "#pragma once\n",
    "platform/win/file_target.hpp": "#pragma once\n",
    "platform/win/types.hpp": "#pragma once\n",
    "platform/win/kernel32.hpp": "#pragma once\n#include \"platform/sim/winsim.hpp\"\n",
    "proto/CMakeLists.txt": "kv_library(kv_proto UNITY DEPS kv_platform_base)\n",
    "proto/p.cpp": "#include \"platform/base/log.hpp\"\n",
    "core/CMakeLists.txt": "kv_library(kv_core UNITY DEPS kv_platform kv_proto)\n",
    "core/a.hpp": "#pragma once\n#include \"platform/win/kernel32.hpp\"\n#include \"kv_top.hpp\"\n",
    "core/a.cpp": "#include \"core/a.hpp\"\n",
    "host-service/CMakeLists.txt":
        "configure_file(${CMAKE_CURRENT_SOURCE_DIR}/b.hpp.in ${CMAKE_BINARY_DIR}/generated/kv_svc.hpp @ONLY)\n"
        "kv_library(kv_host_service UNITY DEPS kv_core)\n",
    "host-service/service.cpp": "#include \"platform/base/log.hpp\"\n#include \"core/a.hpp\"\n",
    "host-service/x.cpp": "#include \"kv_svc.hpp\"\n",
}

# (file, line to add or None for the file's replacement below, what the message must hold)
PLANTS = [
    ("core/a.cpp", '#include "host-service/x.hpp"', "core/a.cpp:2: includes \"host-service/x.hpp\": core/ may include only platform/base, platform, proto, core"),
    ("proto/p.cpp", '#include "platform/win/kernel32.hpp"', "proto/p.cpp:2: includes \"platform/win/kernel32.hpp\": proto/ may include only platform/base, proto"),
    ("proto/p.cpp", '#include "platform/log_writer.hpp"', "proto/p.cpp:2: includes \"platform/log_writer.hpp\": proto/ may include only platform/base, proto"),
    ("platform/base/thread.cpp", '#include "platform/sim/winsim.hpp"', "platform/base/thread.cpp:3: includes \"platform/sim/winsim.hpp\": platform's base"),
    ("core/a.cpp", '#include "platform/sim/winsim.hpp"', "core/a.cpp:2: includes \"platform/sim/winsim.hpp\", a header of the simulated machine's own"),
    ("core/a.cpp", '#include "platform/sim/machine_file.hpp"', "core/a.cpp:2: includes \"platform/sim/machine_file.hpp\", a header of the simulated machine's own"),
    ("core/a.cpp", '#include "kv_svc.hpp"', "core/a.cpp:2: includes \"kv_svc.hpp\", which host-service/ generates"),
    ("core/a.cpp", '#include "tests/support/hex.hpp"', "core/a.cpp:2: includes \"tests/support/hex.hpp\", which is neither"),
    ("platform/base/log.hpp", '#include "platform/win/kernel32.hpp"', "platform/base/log.hpp:3: includes \"platform/win/kernel32.hpp\": platform's base"),
    ("platform/base/error.hpp", '#include "platform/base/log.hpp"', "include each other (a circle of headers)"),
    ("host-service/service.cpp", '#include "host-service/x.hpp"', "host-service/service.cpp:3: includes \"host-service/x.hpp\": the service's own files may include only"),
    ("core/CMakeLists.txt", None, "core/CMakeLists.txt: links host-service"),
    ("platform/base/CMakeLists.txt", None, "platform/base/CMakeLists.txt: links platform"),
    ("platform/base/os_message.cpp", None, "platform/base/os_message.cpp no longer includes platform/win/types.hpp"),
    ("platform/winsim_new.cpp", None, "platform/winsim_new.cpp: stands at platform/'s top"),
]
REPLACEMENTS = {
    "platform/base/CMakeLists.txt": "kv_library(kv_platform_base UNITY DEPS kv_platform)\n",
    "core/CMakeLists.txt": "kv_library(kv_core UNITY DEPS kv_platform kv_host_service)\n",
    "platform/base/os_message.cpp": "#include \"platform/base/error.hpp\"\n",
    "platform/winsim_new.cpp": "#include \"platform/sim/winsim.hpp\"\n",
}


def lay_out(root, plant=None):
    for path, text in TREE.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)
    with open(os.path.join(root, "host-service", "x.hpp"), "w") as f:
        f.write("#pragma once\n")
    if plant:
        path, line, _ = plant
        full = os.path.join(root, path)
        if line is None:
            with open(full, "w") as f:
                f.write(REPLACEMENTS[path])
        else:
            with open(full, "a") as f:
                f.write(line + "\n")


def run(root):
    r = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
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
    for f in failures:
        print(f)
    print(f"include-check-test: {len(PLANTS) + 1 - len(failures)} of {len(PLANTS) + 1} cases pass")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
