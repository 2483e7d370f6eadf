"""The search on one thread against several, side by side: one line per
(case, threads, shards) with wall and CPU seconds, peak memory, and a digest
of everything the run writes (progress lines, counters, str, Quartz JSON,
binary file), which must be the same on every line of a case.

Runs alternate between the layouts, three rounds each, best wall time kept,
each in a fresh interpreter (so peaks are its own). The size 9 case is for
--big (about 10 s a run on one thread). --cpus 0,1 pins every run to those
cores (pick idle ones on a shared machine).

--job adds the whole command-line job at size 10 (generate --quiet --quartz
--postcard, on the pinned cores, all threads): wall seconds, CPU, peak memory,
the search and simplify times it reports and simplify's share of the search.
It needs about 4 GB.

    python bench/bench_shards.py [--big] [--rounds N] [--cpus LIST] [--job]
"""

from __future__ import annotations

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time

CASES = [("h,cx,t", 3, 8)]
BIG_CASES = [("h,cx,t", 3, 9)]
# (threads, shards)
LAYOUTS = [(1, 1), (2, 2)]

CHILD = r"""
import contextlib, hashlib, io, json, os, resource, sys, tempfile, time
import velmor_kadit as vk

names = sys.argv[1].split(",")
n, m, threads, shards = (int(a) for a in sys.argv[2:6])
gates = [vk.Gate.from_name(x) for x in names]
ev = vk.Evaluator(n)
lines = io.StringIO()
with contextlib.redirect_stdout(lines):
    start, cpu = time.perf_counter(), time.process_time()
    raw, counters = vk.RawECCs.generate_sharded(ev, gates, m, threads, shards)
    seconds, cpu = time.perf_counter() - start, time.process_time() - cpu
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
eccs = raw.simplify()
del raw
digest = hashlib.sha256(lines.getvalue().encode() + repr(counters).encode() + str(eccs).encode())
with tempfile.TemporaryDirectory() as d:
    eccs.dump_quartz(os.path.join(d, "q.json"))
    eccs.dump_postcard(os.path.join(d, "e.eccs"))
    for f in ("q.json", "e.eccs"):
        with open(os.path.join(d, f), "rb") as fh:
            digest.update(fh.read())
print(json.dumps(dict(seconds=seconds, cpu=cpu, peak_kb=peak, classes=len(eccs), digest=digest.hexdigest()[:16])))
"""


CPUS: set[int] | None = None


def pin() -> None:
    if CPUS:
        os.sched_setaffinity(0, CPUS)


def run(gates: str, n: int, m: int, threads: int, shards: int) -> dict | str:
    out = subprocess.run([sys.executable, "-c", CHILD, gates, str(n), str(m), str(threads), str(shards)],
                         capture_output=True, text=True, timeout=1200, preexec_fn=pin)
    if out.returncode != 0:
        return (out.stderr.strip().splitlines() or ["?"])[-1]
    return json.loads(out.stdout.strip().splitlines()[-1])


def job(m: int = 10) -> str:
    """The command-line job: its wall time and the child's own CPU and peak."""
    label = f"job generate h,cx,t n=3 max_size={m} --quartz --postcard"
    with tempfile.TemporaryDirectory() as d:
        cmd = [sys.executable, "-m", "velmor_kadit", "generate", "--gates", "h,cx,t", "--qubits", "3", "--max-size",
               str(m), "--quiet", "--quartz", os.path.join(d, "a.json"), "--postcard", os.path.join(d, "a.eccs")]
        with open(os.path.join(d, "out"), "w+") as out, open(os.path.join(d, "err"), "w+") as err:
            start = time.perf_counter()
            proc = subprocess.Popen(cmd, stdout=out, stderr=err, preexec_fn=pin)
            _, status, usage = os.wait4(proc.pid, 0)
            wall = time.perf_counter() - start
            proc.returncode = os.waitstatus_to_exitcode(status)
            out.seek(0)
            err.seek(0)
            text, problem = out.read(), err.read()
    if proc.returncode != 0:
        return f"{label}: failed ({(problem.strip().splitlines() or ['?'])[-1]})"
    found = {k: float(v.replace(",", "")) for k, v in re.findall(r"^(time|simplify):\s+([\d.,]+) s", text, re.M)}
    search, simplify = found.get("time", float("nan")), found.get("simplify", float("nan"))
    return (f"{label}: {wall:.2f} s wall, {usage.ru_utime:.1f} s user + {usage.ru_stime:.1f} s system CPU, "
            f"peak {usage.ru_maxrss / (1 << 20):.2f} GB; search {search:.2f} s, simplify {simplify:.2f} s "
            f"= {100 * simplify / search:.1f}% of the search")


def bench_shards(args=None) -> None:
    global CPUS
    big = bool(getattr(args, "big", False))
    rounds = int(getattr(args, "rounds", 3) or 3)
    cpus = getattr(args, "cpus", None)
    CPUS = {int(c) for c in cpus.split(",")} if cpus else None
    where = f" on cpus {cpus}" if cpus else ""
    print(f"# sharded search, best wall of {rounds} alternating runs{where}; load average "
          f"{os.getloadavg()[0]:.2f}")
    for gates, n, m in CASES + (BIG_CASES if big else []):
        best: dict[tuple[int, int], dict] = {}
        for _ in range(rounds):
            for layout in LAYOUTS:
                r = run(gates, n, m, *layout)
                if isinstance(r, str):
                    print(f"shards {gates} n={n} max_size={m} threads={layout[0]} shards={layout[1]}: failed ({r})")
                    return
                if layout not in best or r["seconds"] < best[layout]["seconds"]:
                    best[layout] = r
        base = best[LAYOUTS[0]]
        digests = {r["digest"] for r in best.values()}
        for (threads, shards), r in best.items():
            print(f"shards {gates} n={n} max_size={m} threads={threads} shards={shards}: {r['classes']} classes  "
                  f"{r['seconds']:7.2f} s wall  {r['cpu']:7.2f} s CPU  speedup {base['seconds'] / r['seconds']:.2f}x  "
                  f"peak {r['peak_kb'] / 1024:6.0f} MB  digest {r['digest']}"
                  + ("" if len(digests) == 1 else "  (OUTPUTS DIFFER)"), flush=True)
    if getattr(args, "job", False):
        # Alone in this process's children, so that the peak is the job's.
        print(job(), flush=True)
    print(f"# load average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--big", action="store_true", help="also run size 9")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--cpus", help="pin the runs to these cores, e.g. 0,1")
    parser.add_argument("--job", action="store_true", help="also the whole command-line job at size 10")
    bench_shards(parser.parse_args())
