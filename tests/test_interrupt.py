"""Ctrl-C stops long or blocked work: each case runs in a child interpreter
that announces the operation; the test sends SIGINT once the child is inside
it (blocked, or computing for a while: far shorter than the operation, so it
cannot finish first), and the child shows it stopped with KeyboardInterrupt
and is still usable. How fast it stops is measured by bench/bench_interrupt.py."""

import os
import signal
import subprocess
import sys
import textwrap

import pytest

from eccs_files import EMPTY, eccs_bytes
from helpers import default_sigint, wait_until_under_way

CHILD = """
import os, random, sys, time
import velmor_kadit as vk
g = vk.Gate.from_name
path = sys.argv[1]
rng = random.Random(7)
{setup}
try:
    print("started", flush=True)
    {action}
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
# Still usable afterwards.
assert str(vk.Circ([g("h")(0)])) == "Circuit { h(0) (0) }"
print("usable", flush=True)
"""


def random_circuit_setup(nqubits, length):
    return f"""
    names = ["h", "t", "s", "x", "cx", "cz"]
    instrs = []
    for _ in range({length}):
        gate = g(rng.choice(names))
        qs = rng.sample(range({nqubits}), gate.nqargs)
        instrs.append(gate(*qs))
    c = vk.Circ(instrs, list(range({nqubits})))
"""


def long_cx_file(path):
    import random
    rng = random.Random(3)
    instrs = [("cx", *rng.sample(range(8), 2)) for _ in range(600)]
    circuit = (instrs, list(range(8)))
    path.write_bytes(eccs_bytes([[circuit, circuit]], 8))


def big_file(path):
    # Far more than a pipe holds, in either output format.
    classes = [[([("h", q % 2, EMPTY)] * 3, [0, 1])] * 2 for q in range(6000)]
    path.write_bytes(eccs_bytes(classes, 2))


def fifo(path):
    os.mkfifo(path)


# name: (prepare the target path, setup, action, blocks). Computing actions
# take seconds of CPU (canonical forms of long circuits: n! relabellings, each
# costing the length; the prover's build: tens of seconds).
CASES = {
    "rotate_representative of a long identity": (
        None, random_circuit_setup(8, 400) + "    ident = c + c.inverse()\n",
        "ident.rotate_representative()", False),
    "representative of a long circuit": (
        None, random_circuit_setup(8, 30000), "c.representative()", False),
    "to_identity_circuits of two long equal circuits": (
        long_cx_file, "    e = vk.ECCs.from_postcard(path)\n", "e.to_identity_circuits()", False),
    # Blocking file operations on a FIFO.
    "from_postcard, nobody writes": (fifo, "", "vk.ECCs.from_postcard(path)", True),
    "from_postcard, writer stops mid-file": (
        fifo, "    keep = os.open(path, os.O_RDWR)\n    os.write(keep, bytes([1, 1, 1]))\n",
        "vk.ECCs.from_postcard(path)", True),
    "dump_postcard, nobody reads": (
        fifo, "    e = vk.ECCs.from_postcard(path + '.src')\n", "e.dump_postcard(path)", True),
    "dump_postcard, reader stops": (
        fifo, "    e = vk.ECCs.from_postcard(path + '.src')\n    keep = os.open(path, os.O_RDWR)\n",
        "e.dump_postcard(path)", True),
    "dump_quartz, nobody reads": (
        fifo, "    e = vk.ECCs.from_postcard(path + '.src')\n", "e.dump_quartz(path)", True),
    "dump_quartz, reader stops": (
        fifo, "    e = vk.ECCs.from_postcard(path + '.src')\n    keep = os.open(path, os.O_RDWR)\n",
        "e.dump_quartz(path)", True),
    "build_from_eccs": (
        None, """
    import contextlib, io
    with contextlib.redirect_stdout(io.StringIO()):
        raw, _ = vk.RawECCs.generate(vk.Evaluator(3), [g("h"), g("t"), g("cx")], 6)
    e = raw.simplify()
    sys.stderr = io.StringIO()
""", "vk.IdentityProver.build_from_eccs(e)", False),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_ctrl_c_stops_the_operation(tmp_path, case):
    prepare, setup, action, blocks = case
    path = tmp_path / "target"
    big_file(tmp_path / "target.src")
    if prepare is not None:
        prepare(path)
    code = CHILD.replace("{setup}", textwrap.dedent(setup)).replace("{action}", action)
    # The signal comes from outside, as a terminal's would: the operation holds
    # the interpreter lock, so no thread of the child could send it.
    child = subprocess.Popen([sys.executable, "-c", code, str(path)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, preexec_fn=default_sigint)
    try:
        assert child.stdout.readline() == "started\n"
        wait_until_under_way(child.pid, blocks)
        child.send_signal(signal.SIGINT)
        # Generous: only a child that ignores the signal comes near it.
        out, err = child.communicate(timeout=600)
    finally:
        child.kill()
    assert child.returncode == 0, err
    assert out.split("\n")[:2] == ["interrupted", "usable"], out
