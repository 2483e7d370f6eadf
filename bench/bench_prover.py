"""IdentityProver.build_from_eccs through the Python API, as `python -m
velmor_kadit prove` runs it: the simplified classes of h, cx, t (adjoints
added) per qubit count and max size, each build in a fresh interpreter pinned
to one CPU and then free to use every CPU (the pool sizes itself from the
CPU affinity). One line per case: identities, assumptions, wall and CPU
seconds of the build, the ratio of the two wall times and peak memory.
The C++ case `vk_perf prover_build` (run first by `make bench`) has the same
builds with canonicalisation rates. --big adds 3 qubits at size 6 (minutes).

    python bench/bench_prover.py [--big]
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys

CASES = [(1, 7), (2, 5), (3, 4), (3, 5)]
BIG_CASES = [(3, 6)]

CHILD = r"""
import contextlib, io, json, os, resource, sys, time
if sys.argv[3] == "1":
    os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
import velmor_kadit as vk

n, m = int(sys.argv[1]), int(sys.argv[2])
gates = [vk.Gate.from_name(x) for x in ("h", "cx", "t")]
with contextlib.redirect_stdout(io.StringIO()):
    raw, _ = vk.RawECCs.generate(vk.Evaluator(n), gates, m)
eccs = raw.simplify()
cpu0, t0 = time.process_time(), time.perf_counter()
with contextlib.redirect_stderr(io.StringIO()):
    prover = vk.IdentityProver.build_from_eccs(eccs)
wall, cpu = time.perf_counter() - t0, time.process_time() - cpu0
print(json.dumps({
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
    for n, m in CASES + (BIG_CASES if big else []):
        one, every = run(n, m, "1"), run(n, m, "all")
        same = "" if one["assumed"] == every["assumed"] else " ASSUMPTIONS DIFFER"
        print(f"prove h,cx,t q={n} size={m}: {one['identities']} identities, {len(one['assumed'])} assumed; "
              f"1 CPU {one['wall']:.3f} s wall {one['cpu']:.3f} s CPU; {every['cpus']} CPUs {every['wall']:.3f} s wall "
              f"{every['cpu']:.3f} s CPU ({one['wall'] / every['wall']:.2f}x){same}; "
              f"peak {max(one['peak_mib'], every['peak_mib']):.0f} MiB", flush=True)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--big", action="store_true")
    bench_prover(parser.parse_args())
