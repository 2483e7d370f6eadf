"""Ctrl-C stops long or blocked work: each case runs in a child interpreter,
which sends itself SIGINT once the operation is under way and reports how long
the operation took to raise KeyboardInterrupt, then shows it is still usable."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from eccs_files import EMPTY, eccs_bytes
from helpers import default_sigint

CHILD = """
import os, random, sys, time
import velmor_kadit as vk
g = vk.Gate.from_name
path = sys.argv[1]
rng = random.Random(7)
{setup}
print("started", flush=True)
try:
    {action}
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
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


CASES = {
    # Canonical forms of long circuits: n! relabellings, each costing the length.
    "rotate_representative of a long identity": (
        None, random_circuit_setup(8, 400) + "    ident = c + c.inverse()\n",
        "ident.rotate_representative()"),
    "representative of a long circuit": (
        None, random_circuit_setup(8, 30000), "c.representative()"),
    "to_identity_circuits of two long equal circuits": (
        long_cx_file, "    e = vk.ECCs.from_postcard(path)\n", "e.to_identity_circuits()"),
    # Blocking file operations on a FIFO.
    "from_postcard, nobody writes": (fifo, "", "vk.ECCs.from_postcard(path)"),
    "from_postcard, writer stops mid-file": (
        fifo, "    keep = os.open(path, os.O_RDWR)\n    os.write(keep, bytes([1, 1, 1]))\n",
        "vk.ECCs.from_postcard(path)"),
    "dump_postcard, nobody reads": (
        fifo, "    e = vk.ECCs.from_postcard(path + '.src')\n", "e.dump_postcard(path)"),
    "dump_postcard, reader stops": (
        fifo, "    e = vk.ECCs.from_postcard(path + '.src')\n    keep = os.open(path, os.O_RDWR)\n",
        "e.dump_postcard(path)"),
    "dump_quartz, nobody reads": (
        fifo, "    e = vk.ECCs.from_postcard(path + '.src')\n", "e.dump_quartz(path)"),
    "dump_quartz, reader stops": (
        fifo, "    e = vk.ECCs.from_postcard(path + '.src')\n    keep = os.open(path, os.O_RDWR)\n",
        "e.dump_quartz(path)"),
    # The prover's build: tens of seconds on these classes, so it is under way
    # when the signal comes.
    "build_from_eccs": (
        None, """
    import contextlib, io
    with contextlib.redirect_stdout(io.StringIO()):
        raw, _ = vk.RawECCs.generate(vk.Evaluator(3), [g("h"), g("t"), g("cx")], 6)
    e = raw.simplify()
    sys.stderr = io.StringIO()
""", "vk.IdentityProver.build_from_eccs(e)"),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_ctrl_c_stops_the_operation(tmp_path, case):
    prepare, setup, action = case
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
        time.sleep(0.5)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=20)
    finally:
        child.kill()
    assert child.returncode == 0, err
    lines = out.split("\n")
    assert lines[0].startswith("interrupted"), out
    assert float(lines[0].split()[1]) - sent < 1.0
    assert lines[1] == "usable"
