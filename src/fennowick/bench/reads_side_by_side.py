"""Lookups of this tree beside those of an older build, in one run.

Native (Google Benchmark programs of both builds, run in turn, best of
--rounds): get of a present key on 2^20 keys and on 1,024 hot keys
(bench_map), two processes reading the same 16 keys against one, and a
reader of 16 hot keys beside a writer that keeps replacing them
(bench_reads). Python: get of a present int key on 1,000 and 200,000 keys
against the pickle floor (bench_ops.py's loops), each build in
a fresh interpreter.

Preparing the older build (example: the commit before lock-free reads):
    git worktree add ../base 7fc765c
    cp src/fennowick/bench/native/bench_reads.cpp src/fennowick/bench/native/bench_common.hpp \\
        ../base/bench/native/
    cmake -S ../base -B ../base/build/bench -G Ninja -DFENNOWICK_PYTHON=OFF \\
        -DFENNOWICK_BENCHMARKS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build ../base/build/bench --target bench_map bench_reads
    pip install --no-build-isolation --no-deps --target ../base/pkg ../base
Then:
    python -m fennowick.bench.reads_side_by_side --base-build ../base/build/bench \\
        --base-pkg ../base/pkg --new-build build/native
(the new build's Python package is the one installed in this interpreter).
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

MAP_FILTER = r"BM_GetPresentBigTable$|BM_GetPresent/keys:1024$"


def run_json(binary: str, filt: str | None = None) -> dict:
    cmd = [binary, "--benchmark_format=json"]
    if filt:
        cmd.append("--benchmark_filter=" + filt)
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    return {b["name"]: b for b in json.loads(out)["benchmarks"]}


def ns_per_item(b: dict) -> float:
    return 1e9 / b["items_per_second"] if "items_per_second" in b else b["real_time"]


PY_GET = r"""
import sys, json
sys.path.insert(0, %(bench)r)
import fennowick, bench_ops
n, repeat = %(n)d, %(repeat)d
keys, absent = list(range(n)), list(range(n, 2 * n))
q = bench_ops.bench_quillmap(keys, absent, repeat)
floor = bench_ops.bench_floor(keys, repeat)
print(json.dumps({"get": q["get present"], "floor": floor, "where": fennowick.__file__}))
"""


def python_get(n: int, repeat: int, pkg: str | None) -> dict:
    env = dict(os.environ)
    if pkg:
        env["PYTHONPATH"] = os.path.abspath(pkg)
    else:
        env.pop("PYTHONPATH", None)
    code = PY_GET % {"bench": HERE, "n": n, "repeat": repeat}
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, env=env,
                         cwd="/").stdout
    return json.loads(out.strip().splitlines()[-1])


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--base-build", required=True)
    ap.add_argument("--new-build", required=True)
    ap.add_argument("--base-pkg", help="PYTHONPATH of the older build's package (Python part skipped without)")
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--no-python", action="store_true")
    args = ap.parse_args(argv)
    builds = {"base": args.base_build, "new": args.new_build}

    best: dict = {k: {} for k in builds}

    def keep(tree, name, value, lower_is_better=True):
        old = best[tree].get(name)
        if old is None or (value < old if lower_is_better else value > old):
            best[tree][name] = value

    for _ in range(args.rounds):
        for tree, d in builds.items():
            m = run_json(os.path.join(d, "bench_map"), MAP_FILTER)
            for name, b in m.items():
                keep(tree, name + " ns", ns_per_item(b))
            r = run_json(os.path.join(d, "bench_reads"))
            for name, b in r.items():
                for c in ("gets_per_s_1proc", "gets_per_s_2proc", "ratio_2_over_1", "reader_gets_per_s",
                          "writer_replaces_per_s"):
                    if c in b:
                        keep(tree, f"{name.split('/iter')[0]} {c}", b[c], lower_is_better=False)
                for c in ("retries_per_get", "locked_per_get", "ns_per_transfer"):
                    if c in b:
                        keep(tree, f"{name.split('/iter')[0]} {c}", b[c])
        if args.base_pkg and not args.no_python:
            for tree, pkg in (("base", args.base_pkg), ("new", None)):
                for n in (1000, 200_000):
                    p = python_get(n, 5 if n == 1000 else 3, pkg)
                    keep(tree, f"python get ns, {n} keys", p["get"])
                    keep(tree, f"python get x pickle floor, {n} keys", p["get"] / p["floor"])

    print(f"{'measure':<72}{'base':>14}{'new':>14}{'new/base':>10}")
    print("-" * 110)
    for name in best["new"]:
        b, n = best["base"].get(name), best["new"][name]
        ratio = f"{n / b:>10.3f}" if b else f"{'':>10}"
        fb = f"{b:>14.4g}" if b is not None else f"{'-':>14}"
        print(f"{name:<72}{fb}{n:>14.4g}{ratio}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
