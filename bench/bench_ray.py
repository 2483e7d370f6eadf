"""The Ray executor against the one-process search, side by side.

Per case, each in a fresh interpreter:
  - threads: the whole job of `generate --quartz --postcard` in one process
    (RawECCs.generate_sharded on 1 and on 4 threads with 4 shards,
    simplify_and_clear, both files); wall and CPU seconds, peak RSS;
  - ray: velmor_kadit.ray.generate with 4 shards on a two-node
    ray.cluster_utils.Cluster (2 CPUs a node) started inside a private
    network namespace with only loopback (`unshare --net`, `ip link set lo
    up`), as `generate --ray` runs it; wall seconds (search, then the
    shards' simplification and the streamed merge into both files; the
    cluster's start not counted), every actor's peak RSS against the
    one-process peak, the driver's peak, and the bytes each layer moved.
Every line carries a digest of everything the run writes (progress lines,
counters, str, Quartz JSON, binary file), which must agree.

Then the bytes per class of a shard's map at several sizes, measured on
RemoteShard objects driven in one process (no Ray needed, the same maps).

    python bench/bench_ray.py [--big] [--ten]   # --big: size 9, and map bytes at 10 (prefix vkbig)
                                                # --ten: the whole job at size 10 too (about 6 GB
                                                # over all processes: prefix vkbig)
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys

CASES = [("h,cx,t", 3, 8)]
BIG_CASES = [("h,cx,t", 3, 9)]
TEN_CASES = [("h,cx,t", 3, 10)]
MAP_SIZES = [8, 9]
BIG_MAP_SIZES = [10]
SHARDS = 4

DIGEST = r"""
import hashlib, os, tempfile
def digest_of(lines, counters, text, files):
    d = hashlib.sha256(lines.encode() + repr(list(counters)).encode() + text.encode())
    for f in files:
        with open(f, "rb") as fh:
            d.update(fh.read())
    return d.hexdigest()[:16]
"""

# The whole job of `generate --quartz --postcard` in one process.
THREADS = DIGEST + r"""
import contextlib, io, json, resource, sys, time
import velmor_kadit as vk
names = sys.argv[1].split(",")
n, m, threads = (int(a) for a in sys.argv[2:5])
lines = io.StringIO()
with tempfile.TemporaryDirectory() as t:
    files = [os.path.join(t, "q.json"), os.path.join(t, "e.eccs")]
    start, cpu = time.perf_counter(), time.process_time()
    with contextlib.redirect_stdout(lines):
        raw, counters = vk.RawECCs.generate_sharded(vk.Evaluator(n), [vk.gate(x) for x in names], m, threads,
                                                    threads)
    search = time.perf_counter() - start
    eccs = raw.simplify_and_clear()
    eccs.dump_quartz(files[0])
    eccs.dump_postcard(files[1])
    seconds, cpu = time.perf_counter() - start, time.process_time() - cpu
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps(dict(seconds=seconds, search=search, cpu=cpu, peak=peak, classes=len(eccs),
                          digest=digest_of(lines.getvalue(), counters, str(eccs), files))))
"""

# The same job on the Ray executor, as generate --ray runs it (the driver keeps
# only the classes of two or more circuits).
RAY = DIGEST + r"""
import contextlib, io, json, resource, shutil, sys, time
temp = tempfile.mkdtemp(prefix="vkrb-", dir="/tmp")
os.environ["RAY_TMPDIR"] = temp
os.makedirs(os.path.join(temp, "ray"))
import ray
from ray.cluster_utils import Cluster
import velmor_kadit as vk
from velmor_kadit.ray import generate
names = sys.argv[1].split(",")
n, m, shards = (int(a) for a in sys.argv[2:5])
kill_after = float(sys.argv[5]) if len(sys.argv) > 5 else 0.0  # seconds into the run; 0: no kill
node = {"num_cpus": 2, "object_store_memory": 512 * 1024 * 1024}
cluster = None
try:
    cluster = Cluster(initialize_head=True, head_node_args={**node, "include_dashboard": False})
    cluster.add_node(**node)
    cluster.wait_for_nodes()
    ray.init(address=cluster.address, log_to_driver=False)
    lines = io.StringIO()
    files = [os.path.join(temp, "q.json"), os.path.join(temp, "e.eccs")]
    killed = []

    def kill_shard_1():
        # The process of shard 1 of the run, killed as a machine's fault would (the run starts it again).
        import signal
        for name in ray.util.list_named_actors():
            if name.startswith("velmor_kadit-") and name.endswith("-shard-1"):
                _, _, pid = ray.get(ray.get_actor(name).where.remote())
                os.kill(pid, signal.SIGKILL)
                killed.append(pid)

    if kill_after > 0:
        import threading
        timer = threading.Timer(kill_after, kill_shard_1)
        timer.start()
    start = time.perf_counter()
    with contextlib.redirect_stdout(lines):
        run = generate(names, n, m, shards=shards, quartz=files[0], postcard=files[1], collect=False)
    seconds = time.perf_counter() - start
    if kill_after > 0:
        timer.cancel()
    out = dict(seconds=seconds, search=run.search_seconds, simplify=run.simplify_seconds,
               peak=resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024, classes=run.classes,
               nodes=len({s.node for s in run.shards}), shard_peaks=[s.peak_rss for s in run.shards],
               shard_starts=[s.start_rss for s in run.shards], shard_searches=[s.search_rss for s in run.shards],
               shard_private=[s.private_rss for s in run.shards],
               shard_uss=[s.uss for s in run.shards], shard_pss=[s.pss for s in run.shards],
               shard_start_uss=[s.start_uss for s in run.shards], shard_start_pss=[s.start_pss for s in run.shards],
               shard_classes=[s.classes for s in run.shards], shard_bytes=[s.map_bytes for s in run.shards],
               layers=[[x.length, x.circuits, x.records, x.batches, x.positions] for x in run.layers],
               killed=len(killed), digest=digest_of(lines.getvalue(), run.counters, str(run.multi), files))
finally:
    if ray.is_initialized():
        ray.shutdown()
    if cluster is not None:
        cluster.shutdown()
    shutil.rmtree(temp, ignore_errors=True)
print(json.dumps(out))
"""

MAP = r"""
import json, os, resource, sys
import velmor_kadit as vk
from velmor_kadit import RemoteShard, SearchPlan
names, n, m, shards = sys.argv[1].split(","), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
seed = os.urandom(32)

def maps(shards):
    plan = SearchPlan(names, n, m)
    parts = [RemoteShard(names, n, seed, s, shards) for s in range(shards)]
    with vk.progress(None):
        while (taken := plan.take(1 << 15)) is not None:
            circuits, length, first, count = taken
            cuts = [count * i // shards for i in range(shards + 1)]
            outs = [parts[s].evaluate(circuits, length, cuts[s], cuts[s + 1] - cuts[s], shards)
                    for s in range(shards)]
            created = [p.admit(circuits, length, first, [o[0][s] for o in outs]) for s, p in enumerate(parts)]
            announced = plan.settle(created, [o[1] for o in outs])
            for p in parts:
                p.extend_queue(announced)
    return plan.num_classes(), [p.num_classes() for p in parts], [p.memory_bytes() for p in parts]

classes, shard_classes, shard_bytes = maps(shards)
# The same map whole in one shard (about the one-process search's map).
_, _, [one_bytes] = maps(1)
print(json.dumps(dict(classes=classes, shard_classes=shard_classes, shard_bytes=shard_bytes, one_bytes=one_bytes)))
"""


def child(code: str, args: list[str], namespace: bool = False) -> dict | str:
    cmd = [sys.executable, "-c", code, *args]
    if namespace:
        cmd = ["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$0" "$@"', *cmd]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=3600)
    if out.returncode != 0:
        return (out.stderr.strip().splitlines() or ["?"])[-1]
    return json.loads(out.stdout.strip().splitlines()[-1])


def _namespace_ok() -> bool:
    if shutil.which("unshare") is None:
        return False
    return subprocess.run(["unshare", "--net", "true"], capture_output=True).returncode == 0


def mb(b: float) -> str:
    return f"{b / 2**20:.0f} MB"


def bench_ray(args=None) -> None:
    big = bool(getattr(args, "big", False))
    ten = bool(getattr(args, "ten", False))
    try:
        import ray  # noqa: F401
    except ImportError:
        print("ray: skipped (Ray is not installed: pip install 'velmor_kadit[ray]')")
        return
    if not _namespace_ok():
        print("ray: skipped (unshare --net is not permitted here; the cluster runs in a private network namespace)")
        return
    print(f"# Ray executor vs one process; load average {os.getloadavg()[0]:.2f}")
    for gates, n, m in CASES + (BIG_CASES if big else []) + (TEN_CASES if ten else []):
        head = f"ray {gates} n={n} max_size={m}"
        one1 = child(THREADS, [gates, str(n), str(m), "1"])
        one = child(THREADS, [gates, str(n), str(m), str(SHARDS)])
        got = child(RAY, [gates, str(n), str(m), str(SHARDS)], namespace=True)
        for r in (one1, one, got):
            if isinstance(r, str):
                print(f"{head}: failed ({r})")
                return
        assert isinstance(one1, dict) and isinstance(one, dict) and isinstance(got, dict)
        same = len({one1["digest"], one["digest"], got["digest"]}) == 1
        for label, r in (("threads=1", one1), (f"threads={SHARDS} shards={SHARDS}", one)):
            print(f"{head} {label}: {r['classes']} classes {r['seconds']:7.2f} s wall ({r['search']:.2f} search) "
                  f"{r['cpu']:7.2f} s CPU  peak {mb(r['peak'])}  digest {r['digest']}")
        worst = max(got["shard_peaks"])
        print(f"{head} ray shards={SHARDS} nodes={got['nodes']}: {got['classes']} classes {got['seconds']:7.2f} s wall "
              f"({got['search']:.2f} search, {got['simplify']:.2f} simplify+merge)  wall vs threads={SHARDS} "
              f"{got['seconds'] / one['seconds']:.2f}x, vs threads=1 {got['seconds'] / one1['seconds']:.2f}x  "
              f"digest {got['digest']}" + ("" if same else "  (OUTPUTS DIFFER)"))
        # Against the one-process peak (the larger of one thread's and four threads').
        base = max(one["peak"], one1["peak"])

        def share(b: float, base: float = base) -> str:
            return f"{mb(b)} = {100 * b / base:.1f} %"

        print(f"{head} ray actors against the one-process peak {mb(base)} (threads=1 {mb(one1['peak'])}, "
              f"threads={SHARDS} {mb(one['peak'])}); driver peak {mb(got['peak'])}")
        for s, (peak, search, uss, pss) in enumerate(zip(got["shard_peaks"], got["shard_searches"], got["shard_uss"],
                                                         got["shard_pss"])):
            print(f"{head} ray actor {s}: peak RSS {share(peak)} (at the search's end {mb(search)}), "
                  f"largest USS {share(uss)}, largest PSS {share(pss)}")
        start_rss, start_uss, start_pss = (max(got[k]) for k in ("shard_starts", "shard_start_uss", "shard_start_pss"))
        print(f"{head} ray actor baseline (Ray's worker with velmor_kadit imported, before any work): "
              f"RSS {share(start_rss)}, USS {share(start_uss)}, PSS {share(start_pss)}; the shard's own "
              f"(largest peak less the baseline): RSS {share(worst - start_rss)}, "
              f"USS {share(max(got['shard_uss']) - start_uss)}; largest shard map {mb(max(got['shard_bytes']))}")
        # The same run with shard 1's process killed half way through the search: the run starts
        # the actor again, which rebuilds the shard and goes on.
        half = got["search"] / 2
        again = child(RAY, [gates, str(n), str(m), str(SHARDS), f"{half:.3f}"], namespace=True)
        if isinstance(again, str):
            print(f"{head} ray with shard 1 killed after {half:.2f} s: failed ({again})")
        else:
            assert isinstance(again, dict)
            print(f"{head} ray with shard 1 killed after {half:.2f} s ({again['killed']} killed): "
                  f"{again['seconds']:7.2f} s wall ({again['search']:.2f} search), "
                  f"{again['seconds'] - got['seconds']:+.2f} s against the run without  digest {again['digest']}"
                  + ("" if again["digest"] == got["digest"] else "  (OUTPUTS DIFFER)"))
        for length, circuits, records, batches, positions in got["layers"]:
            print(f"{head} ray layer {length}: {circuits} circuits extended, records {mb(records)}, "
                  f"circuits to the actors {mb(batches)}, positions and queue nodes {mb(positions)}")
    for size in MAP_SIZES + (BIG_MAP_SIZES if big else []):
        r = child(MAP, ["h,cx,t", "3", str(size), str(SHARDS)])
        if isinstance(r, str):
            print(f"ray map bytes h,cx,t n=3 max_size={size}: failed ({r})")
            continue
        assert isinstance(r, dict)
        per = [b / c for b, c in zip(r["shard_bytes"], r["shard_classes"])]
        print(f"ray map bytes h,cx,t n=3 max_size={size} shards={SHARDS}: {r['classes']} classes; a shard's map "
              f"{min(per):.1f} to {max(per):.1f} bytes per class it holds, "
              f"{sum(r['shard_bytes']) / r['classes'] / SHARDS:.1f} bytes/class/shard; largest shard "
              f"{mb(max(r['shard_bytes']))}, {100 * max(r['shard_bytes']) / r['one_bytes']:.1f} % of the "
              f"map whole in one shard ({mb(r['one_bytes'])})")
    print(f"# load average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--big", action="store_true", help="also size 9, and the map bytes at size 10")
    parser.add_argument("--ten", action="store_true", help="also the whole job at size 10")
    bench_ray(parser.parse_args())
