#!/usr/bin/env python3
"""The fuzz compiler's check on a small build of three fuzz sources and one product source:
sources with file-local names of their own and an entry point each pass in one batch; an
error only the fuzz compiler refuses is named by its file; two sources that each pass alone
but clash together fail as their batch; a source with flags of its own gets a batch of its
own. The batch and the product source share their flags, so they read a precompiled header
(a small one here), and an error in the product source is still named by its file; a header
that does not precompile leaves the runs without it. Needs the fuzz compiler
(clang++-14)."""

import json
import os
import shutil
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fuzz-syntax-check.py")
CXX = os.environ.get("KV_FUZZ_CXX", "clang++-14")


def fuzz_source(extra=""):
    # Local names every fuzz source has (a `check`, a `World`), so they meet in one batch.
    return ("#include <cstddef>\n#include <cstdint>\n"
            "namespace {\nvoid check(bool c) { if (!c) __builtin_trap(); }\nstruct World { size_t size; };\n"
            + extra + "}  // namespace\n"
            'extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {\n'
            "  World w{n};\n  check(w.size == n && (n == 0 || d != nullptr));\n  return 0;\n}\n")


CLEAN = {
    "fuzz/a_fuzz.cpp": fuzz_source(),
    "fuzz/b_fuzz.cpp": fuzz_source(),
    # Needs its own definition: it must not share a batch with sources built without it.
    "fuzz/c_fuzz.cpp": "#ifndef KV_OWN_FLAG\n#error built without its own flag\n#endif\n" + fuzz_source(),
    "lib/product.cpp": "int product_value() { return 1; }\n",
}
FLAGS = {"fuzz/c_fuzz.cpp": ["-DKV_OWN_FLAG"]}

# Parenthesised initialisation of an aggregate: GCC takes it, clang 14 refuses it.
CLANG_ONLY = "struct Pair { int a; int b; };\n[[maybe_unused]] const Pair kPair(1, 2);\n"
CLASH = 'extern "C" int kv_shared_helper() { return 0; }\n'
PCH = "#include <cstddef>\n#include <cstdint>\n"

CASES = [
    # (name, changed files, exit code, files the messages name, files they must not name)
    ("clean", {}, 0, [], ["fuzz/a_fuzz.cpp", "fuzz/b_fuzz.cpp", "fuzz/c_fuzz.cpp"]),
    ("clang-only error", {"fuzz/b_fuzz.cpp": fuzz_source(CLANG_ONLY)}, 1,
     ["refuses {root}/fuzz/b_fuzz.cpp:", "no matching constructor"], ["refuses {root}/fuzz/a_fuzz.cpp"]),
    ("error in the source with its own flags", {"fuzz/c_fuzz.cpp": CLEAN["fuzz/c_fuzz.cpp"] + "int broken = ;\n"}, 1,
     ["refuses {root}/fuzz/c_fuzz.cpp:"], ["refuses {root}/fuzz/a_fuzz.cpp", "refuses {root}/fuzz/b_fuzz.cpp"]),
    ("clash only together", {"fuzz/a_fuzz.cpp": CLASH + fuzz_source(), "fuzz/b_fuzz.cpp": CLASH + fuzz_source()}, 1,
     ["its sources pass alone", "kv_shared_helper"], ["refuses {root}/fuzz/a_fuzz.cpp:"]),
    ("clang-only error in the product source", {"lib/product.cpp": CLEAN["lib/product.cpp"] + CLANG_ONLY}, 1,
     ["refuses {root}/lib/product.cpp:", "no matching constructor"], ["refuses {root}/fuzz/a_fuzz.cpp"]),
    ("a header that does not precompile", {"check_pch.hpp": PCH + "int broken = ;\n"}, 0,
     ["does not precompile with the flags of 2 runs"], []),
]


def run_case(changed):
    root = tempfile.mkdtemp()
    try:
        build = os.path.join(root, "build")
        os.makedirs(build)
        entries = []
        for rel, text in {**CLEAN, "check_pch.hpp": PCH, **changed}.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
            if not rel.endswith(".cpp"):
                continue
            cmd = [CXX, "-std=c++20", "-Wall", f"-I{root}"] + FLAGS.get(rel, []) + \
                  ["-o", f"{rel}.o", "-c", path]
            entries.append({"directory": build, "command": " ".join(cmd), "file": path, "output": f"{rel}.o"})
        with open(os.path.join(build, "compile_commands.json"), "w") as f:
            json.dump(entries, f)
        # The small header, and from two runs on: the batch and the product source share one.
        env = dict(os.environ, KV_FUZZ_CHECK_PCH=os.path.join(root, "check_pch.hpp"), KV_FUZZ_CHECK_PCH_RUNS="2")
        r = subprocess.run([sys.executable, CHECK, build, "2"], capture_output=True, text=True, env=env)
        return root, r
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    if shutil.which(CXX) is None:
        print(f"fuzz check test: {CXX} not found", file=sys.stderr)
        return 1
    failures = 0
    for name, changed, code, named, not_named in CASES:
        root, r = run_case(changed)
        out = r.stdout + r.stderr
        problems = []
        if r.returncode != code:
            problems.append(f"exit {r.returncode}, wanted {code}")
        problems += [f"does not say {s!r}" for s in (n.format(root=root) for n in named) if s not in out]
        problems += [f"says {s!r}" for s in (n.format(root=root) for n in not_named) if s in out]
        if code == 0 and "4 translation units pass" not in out:
            problems.append("does not report the four units passing")
        if name == "clean" and "2 of them on 1 precompiled headers" not in out:
            problems.append("does not report the batch and the product source on a precompiled header")
        if problems:
            failures += 1
            print(f"fuzz check test: {name}: " + "; ".join(problems) + f"\n{out}", file=sys.stderr)
        else:
            print(f"fuzz check test: {name}: ok")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
