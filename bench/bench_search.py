"""RawECCs.generate: one line per (gate set, qubits, max_size).

Each case runs in a fresh interpreter so that its peak memory (getrusage) is
its own; the line gives the classes and stored circuits (read through
simplify), the three counters, wall seconds, evaluations (circs) per second,
and the peak resident memory with its growth per stored circuit.

    python bench/bench_search.py [--big]
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys

# (gates, qubits, max sizes); --big adds the second table.
CASES = [
    ("h,cx,t", 2, [4, 6, 8]),
    ("h,cx,t", 3, [4, 5, 6, 7, 8]),
    ("h,cx,t,s,x", 2, [4, 6, 8]),
    ("h,cx,t,s,x", 3, [4, 5, 6, 7]),
]
BIG_CASES = [
    ("h,cx,t", 2, [10, 12]),
    ("h,cx,t", 3, [9, 10]),
    ("h,cx,t,s,x", 2, [10]),
    ("h,cx,t,s,x", 3, [8, 9]),
]
# Per case: the child is refused memory beyond this, and stopped after this.
MEMORY_LIMIT = 16 << 30
TIME_LIMIT = 600
# Reading classes back through simplify costs memory and time of its own:
# beyond these many evaluations the classes (len of the simplified map) and the
# stored circuits (which need every class as a Python object) are left out.
COUNT_LIMIT = 200_000_000
ENTRY_LIMIT = 10_000_000

CHILD = r"""
import contextlib, io, json, resource, sys, time
import velmor_kadit as vk

names, n, m = sys.argv[1].split(","), int(sys.argv[2]), int(sys.argv[3])
count_limit, entry_limit = int(sys.argv[4]), int(sys.argv[5])
gates = [vk.Gate.from_name(x) for x in names]
ev = vk.Evaluator(n)
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
with contextlib.redirect_stdout(io.StringIO()):
    start = time.perf_counter()
    raw, (explored, circs, circs_perm) = vk.RawECCs.generate(ev, gates, m)
    seconds = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
classes = entries = None
if hasattr(raw, "simplify") and circs <= count_limit:
    eccs = raw.simplify()
    classes = len(eccs)
    if circs <= entry_limit:
        entries = sum(len(e.circuits()) for e in eccs.to_list())
print(json.dumps(dict(explored=explored, circs=circs, circs_perm=circs_perm, seconds=seconds,
                      peak_kb=peak, base_kb=base, classes=classes, entries=entries)))
"""


def _limit_memory():
    import resource

    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))


def run_case(gates: str, n: int, m: int) -> str:
    label = f"generate {gates:<10} n={n} max_size={m:<2}"
    try:
        out = subprocess.run(
            [sys.executable, "-c", CHILD, gates, str(n), str(m), str(COUNT_LIMIT), str(ENTRY_LIMIT)],
            capture_output=True, text=True, timeout=TIME_LIMIT, preexec_fn=_limit_memory,
        )
    except subprocess.TimeoutExpired:
        return f"{label}: stopped after {TIME_LIMIT} s"
    if out.returncode != 0:
        last = (out.stderr.strip().splitlines() or ["?"])[-1]
        return f"{label}: failed ({last})"
    r = json.loads(out.stdout.strip().splitlines()[-1])
    rate = r["circs"] / r["seconds"] if r["seconds"] > 0 else float("inf")
    peak_mb = r["peak_kb"] / 1024
    grown = (r["peak_kb"] - r["base_kb"]) * 1024
    classes = "-" if r["classes"] is None else f"{r['classes']}"
    entries = "-" if r["entries"] is None else f"{r['entries']}"
    # Without the stored circuits, per class: almost every class holds one.
    per = r["entries"] or r["classes"]
    per_entry = "-" if not per else f"{grown / per:.0f}" + ("" if r["entries"] else "*")
    return (
        f"{label}: classes {classes:>9}  entries {entries:>9}  circs {r['circs']:>10}  "
        f"circs_perm {r['circs_perm']:>10}  {r['seconds']:8.2f} s  {rate / 1e6:5.2f} M evals/s  "
        f"peak {peak_mb:7.0f} MB  {per_entry:>4} B/entry"
    )


def bench_search(args=None) -> None:
    big = bool(getattr(args, "big", False))
    print("# RawECCs.generate (adjoints added); B/entry = peak memory growth / stored circuits"
          " (* per class where the circuits were not counted)")
    for gates, n, sizes in CASES + (BIG_CASES if big else []):
        for m in sizes:
            print(run_case(gates, n, m), flush=True)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--big", action="store_true", help="also run the long, memory-hungry cases")
    bench_search(parser.parse_args())
