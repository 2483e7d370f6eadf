"""Ctrl-C latency: how long after SIGINT a long operation raises KeyboardInterrupt.

Each case runs in a child interpreter, which announces the operation; SIGINT
is sent once the child is inside it (asleep in a blocking call, or 0.1 s of
CPU into a computation), and the child notes when KeyboardInterrupt reached
it (both sides read CLOCK_MONOTONIC). One line per case: the median and the
largest of REPEATS latencies, in milliseconds, and the load average (wall
time, so a loaded machine inflates it).

    python bench/bench_interrupt.py
"""

from __future__ import annotations

import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time

REPEATS = 3

CHILD = r"""
import contextlib, io, os, random, sys, time
import velmor_kadit as vk
g = vk.Gate.from_name
gates = [g("h"), g("cx"), g("t")]
path = sys.argv[1]
with vk.progress(None):
{setup}
    try:
        print("started", flush=True)
        {action}
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
"""

LONG_CIRCUIT = """
    rng = random.Random(7)
    instrs = []
    for _ in range(30000):
        gate = g(rng.choice(["h", "t", "s", "x", "cx", "cz"]))
        instrs.append(gate(*rng.sample(range(8), gate.nqargs)))
    c = vk.Circ(instrs, list(range(8)))
"""

# name: (setup, action, blocks, prepare the path)
CASES = {
    "search h,cx,t q=3 size=10": ("    ev = vk.Evaluator(3)", "vk.RawECCs.generate(ev, gates, 10)", False, None),
    "simplify h,cx,t q=3 size=8": (
        "    raw, _ = vk.RawECCs.generate(vk.Evaluator(3), gates, 8)", "raw.simplify()", False, None),
    "check_identity_subset q=3 size=7": (
        "    ev = vk.Evaluator(3)\n    raw, _ = vk.RawECCs.generate(ev, gates, 7)",
        "raw.check_identity_subset(raw, ev)", False, None),
    "build_from_eccs h,cx,t q=3 size=6": (
        "    e = vk.RawECCs.generate(vk.Evaluator(3), gates, 6)[0].simplify()",
        "vk.IdentityProver.build_from_eccs(e)", False, None),
    "representative 8 qubits 30000 gates": (LONG_CIRCUIT, "c.representative()", False, None),
    "from_postcard of a FIFO nobody writes": ("    pass", "vk.ECCs.from_postcard(path)", True, os.mkfifo),
}


def under_way(pid: int, blocking: bool, cpu_seconds: float = 0.1) -> None:
    tick = os.sysconf("SC_CLK_TCK")

    def stat() -> tuple[str, int]:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return fields[0], int(fields[11]) + int(fields[12])

    _, start = stat()
    while True:
        state, used = stat()
        if state in "XZ" or ((state == "S") if blocking else used - start >= cpu_seconds * tick):
            return
        time.sleep(0.002)


def latency(setup: str, action: str, blocks: bool, prepare) -> float:
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "target")
        if prepare is not None:
            prepare(path)
        code = CHILD.replace("{setup}", setup).replace("{action}", action)
        child = subprocess.Popen([sys.executable, "-c", code, path], stdout=subprocess.PIPE, text=True,
                                 preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        try:
            assert child.stdout is not None
            if child.stdout.readline() != "started\n":
                raise RuntimeError("the child did not start")
            under_way(child.pid, blocks)
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            out, _ = child.communicate(timeout=600)
        finally:
            child.kill()
    word, *rest = out.split()
    if word != "interrupted":
        raise RuntimeError(f"the operation was not interrupted: {out!r}")
    return float(rest[0]) - sent


def bench_interrupt(args: argparse.Namespace | None = None) -> None:
    for name, case in CASES.items():
        times = sorted(latency(*case) for _ in range(REPEATS))
        load = os.getloadavg()[0]
        print(f"ctrl-c {name}: median {1000 * times[len(times) // 2]:.1f} ms, max {1000 * times[-1]:.1f} ms "
              f"over {REPEATS} runs (load average {load:.1f})")
        sys.stdout.flush()


if __name__ == "__main__":
    bench_interrupt()
