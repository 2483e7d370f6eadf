"""Simplification beside the search that feeds it: for each generate case,
the search's wall time, RawECCs.simplify's wall time and its share of the
search, and the peak memory of the process so far."""

import contextlib
import io
import resource
import time

import velmor_kadit as vk

CASES = [("h,cx,t", 2, 6), ("h,cx,t", 3, 5), ("h,cx,t", 3, 6), ("h,cx,t", 4, 4), ("h,cx,t", 5, 3)]
# The largest generate cases of the search benchmark come last.
BIG_CASES = [("h,cx,t", 3, 7), ("h,cx,t", 4, 5), ("h,cx,t", 3, 8), ("h,cx,t,s,x", 3, 7)]


def _case(names, n, max_size):
    gates = [vk.Gate.from_name(name) for name in names.split(",")]
    evaluator = vk.Evaluator(n)
    start = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        raw, (_, circs, _) = vk.RawECCs.generate(evaluator, gates, max_size)
    search_s = time.perf_counter() - start
    start = time.perf_counter()
    eccs = raw.simplify()
    simplify_s = time.perf_counter() - start
    peak_mib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(
        f"generate+simplify {names} n={n} max_size={max_size}: {len(eccs)} classes, {circs} evals; "
        f"search {search_s:.3f} s, simplify {simplify_s:.3f} s ({100 * simplify_s / search_s:.1f}% of the search); "
        f"peak {peak_mib:.0f} MiB",
        flush=True,
    )


def bench_simplify(args):
    for names, n, max_size in CASES + (BIG_CASES if args.big else []):
        _case(names, n, max_size)
