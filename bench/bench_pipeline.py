"""The whole job of `python -m velmor_kadit generate --quartz ... --postcard ...`:
one line per max size (h,cx,t on 3 qubits, adjoints added), each in a fresh
interpreter, with the wall seconds of the search, simplify (simplify_and_clear,
as the command line runs it), dump_quartz, dump_postcard and from_postcard, the
peak memory after each step, and the ratios the pipeline aims for (export and
simplify against the search, binary file rates). Sizes 7, 8, 9; --big adds 10
(about 40 s on two idle cores, a peak near 3.5 GB).

    python bench/bench_pipeline.py [--big]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys

SIZES = [7, 8, 9]
BIG_SIZES = [10]
TIME_LIMIT = 3600

CHILD = r"""
import contextlib, io, json, os, resource, sys, tempfile, time
import velmor_kadit as vk

n, m = int(sys.argv[1]), int(sys.argv[2])
gates = [vk.Gate.from_name(x) for x in ("h", "cx", "t")]
page = os.sysconf("SC_PAGE_SIZE")

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * page

def peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

out = {}
def step(name, fn):
    before, peak_before = rss(), peak()
    start, cpu = time.perf_counter(), time.process_time()
    value = fn()
    out[name] = time.perf_counter() - start
    out[name + "_cpu"] = time.process_time() - cpu
    out[name + "_peak"] = peak()
    # What the step needed beyond what was held before it, as far as the
    # process's peak shows it (0: it never went past an earlier peak).
    out[name + "_extra"] = max(0, peak() - max(before, peak_before))
    return value

ev = vk.Evaluator(n)
with contextlib.redirect_stdout(io.StringIO()):
    raw, counters = step("search", lambda: vk.RawECCs.generate(ev, gates, m))
# As the command line does: the map's memory goes back as it is simplified.
eccs = step("simplify", raw.simplify_and_clear)
del raw
with tempfile.TemporaryDirectory() as d:
    q, p = os.path.join(d, "a.json"), os.path.join(d, "a.eccs")
    step("quartz", lambda: eccs.dump_quartz(q))
    step("write", lambda: eccs.dump_postcard(p))
    out["quartz_bytes"], out["postcard_bytes"] = os.path.getsize(q), os.path.getsize(p)
    loaded = step("read", lambda: vk.ECCs.from_postcard(p))
    out["same"] = loaded == eccs
out["classes"] = len(eccs)
print(json.dumps(out))
"""


def run_case(n: int, m: int) -> str:
    label = f"pipeline h,cx,t n={n} max_size={m:<2}"
    try:
        proc = subprocess.run([sys.executable, "-c", CHILD, str(n), str(m)], capture_output=True, text=True,
                              timeout=TIME_LIMIT)
    except subprocess.TimeoutExpired:
        return f"{label}: stopped after {TIME_LIMIT} s"
    if proc.returncode != 0:
        last = (proc.stderr.strip().splitlines() or ["?"])[-1]
        return f"{label}: failed ({last})"
    r = json.loads(proc.stdout.strip().splitlines()[-1])
    gb = 1 << 30
    mb = 1e6
    s = r["search"]
    return (
        f"{label}: {r['classes']} classes; search {s:.2f} s ({r['search_cpu']:.1f} s CPU, "
        f"peak {r['search_peak'] / gb:.2f} GB); "
        f"simplify {r['simplify']:.2f} s ({r['simplify_cpu']:.1f} s CPU) = {100 * r['simplify'] / s:.1f}% of search "
        f"(peak {r['simplify_peak'] / gb:.2f} GB); "
        f"dump_quartz {r['quartz_bytes'] / mb:.0f} MB in {r['quartz']:.2f} s = {100 * r['quartz'] / s:.0f}% of search, "
        f"{r['quartz_extra'] / mb:.0f} MB above the previous peak; "
        f"dump_postcard {r['postcard_bytes'] / mb:.0f} MB in {r['write']:.2f} s "
        f"({r['postcard_bytes'] / mb / r['write']:.0f} MB/s); "
        f"from_postcard {r['read']:.2f} s ({r['postcard_bytes'] / mb / r['read']:.0f} MB/s, "
        f"peak {r['read_peak'] / gb:.2f} GB)"
        + ("" if r["same"] else "; LOADED VALUE DIFFERS")
    )


def bench_pipeline(args=None) -> None:
    big = bool(getattr(args, "big", False))
    print("# generate + simplify + dump_quartz + dump_postcard + from_postcard, wall seconds, one process per size; "
          f"load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    for m in SIZES + (BIG_SIZES if big else []):
        print(run_case(3, m), flush=True)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--big", action="store_true", help="also run size 10")
    bench_pipeline(parser.parse_args())
