"""IdentityProver.build through the Python API, as `python -m velmor_kadit
prove` runs it: the simplified classes of h, cx, t (adjoints added) per qubit
count and max size, each build in a fresh interpreter pinned to one CPU and
then to two CPUs (the pool sizes itself from the CPU affinity), side by side.
One line per case: classes, identities, assumptions, wall and CPU seconds of
the build on one and two CPUs, the ratio of the two wall times, whether both
gave the same assumptions, and the peak memory of each child (the class
search included). The C++ case `vk_perf prover_build` (run first by `make
bench`) has builds with canonicalisation rates.

The cases run up to 3 qubits at size 9 (its one-CPU build takes a few
minutes and about 4 GB: on a shared machine run it under vkbig); --big adds
4 qubits at size 6 and 5 qubits at size 5. The children take the first CPUs
of the affinity mask, or of VK_BENCH_CPUS ("2,3") on a shared machine where
those are busy.

    python bench/bench_prover.py [--big]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys

CASES = [(1, 7), (2, 5), (3, 4), (3, 5), (4, 5), (3, 6), (3, 7), (3, 8), (3, 9)]
BIG_CASES = [(4, 6), (5, 5)]

CHILD = r"""
import contextlib, io, json, os, resource, sys, time
cpus = [int(c) for c in os.environ["VK_BENCH_CPUS"].split(",")] if os.environ.get("VK_BENCH_CPUS") else []
os.sched_setaffinity(0, set((cpus or sorted(os.sched_getaffinity(0)))[: int(sys.argv[3])]))
import velmor_kadit as vk

n, m = int(sys.argv[1]), int(sys.argv[2])
gates = [vk.Gate.from_name(x) for x in ("h", "cx", "t")]
with contextlib.redirect_stdout(io.StringIO()):
    raw, _ = vk.RawECCs.generate(vk.Evaluator(n), gates, m)
eccs = raw.simplify()
del raw
cpu0, t0 = time.process_time(), time.perf_counter()
with contextlib.redirect_stderr(io.StringIO()):
    prover = vk.IdentityProver.build(eccs)
wall, cpu = time.perf_counter() - t0, time.process_time() - cpu0
print(json.dumps({
    "classes": len(eccs),
    "identities": len({r[0] for r in eccs.to_identity_circuits()}),
    "assumed": [str(a) for a in prover.get_assumed()],
    "wall": wall, "cpu": cpu, "cpus": len(os.sched_getaffinity(0)),
    "peak_mib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024,
}))
"""


def run(n: int, m: int, threads: str) -> dict:
    out = subprocess.run([sys.executable, "-c", CHILD, str(n), str(m), threads],
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def bench_prover(args: argparse.Namespace | None = None) -> None:
    big = bool(args and getattr(args, "big", False))
    print(f"prover builds, load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}", flush=True)
    for n, m in CASES + (BIG_CASES if big else []):
        one, two = run(n, m, "1"), run(n, m, "2")
        same = "same assumptions" if one["assumed"] == two["assumed"] else "ASSUMPTIONS DIFFER"
        print(f"prove h,cx,t q={n} size={m}: {one['classes']} classes, {one['identities']} identities, "
              f"{len(one['assumed'])} assumed; 1 CPU {one['wall']:.2f} s wall {one['cpu']:.2f} s CPU, "
              f"peak {one['peak_mib']:.0f} MiB; {two['cpus']} CPUs {two['wall']:.2f} s wall {two['cpu']:.2f} s CPU, "
              f"peak {two['peak_mib']:.0f} MiB; {one['wall'] / two['wall']:.2f}x; {same}", flush=True)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--big", action="store_true")
    bench_prover(parser.parse_args())
