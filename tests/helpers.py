"""Plain helpers shared by the test modules; fixtures live in conftest.py."""

import contextlib
import os
import pathlib
import re
import subprocess
import sys

import velmor_kadit as vk


def siphash_expected(data: bytes) -> int:
    """SipHash-1-3 with zero keys, taken from CPython's bytes hash."""
    code = f"print(hash({data!r}))"
    out = subprocess.run([sys.executable, "-c", code], env={"PYTHONHASHSEED": "0"},
                         capture_output=True, text=True, check=True)
    return int(out.stdout)


def instrs(g, text):
    """instrs(g, "h0 cx01 t2") -> [Instr]: each token is a gate name followed by its qubit digits."""
    out = []
    for tok in text.split():
        name = tok.rstrip("0123456789")
        out.append(vk.Instr(getattr(g, name), [int(q) for q in tok[len(name):]]))
    return out


def circ(g, text, perm=None):
    """circ(g, "h0 cx01 t2") builds a Circ from the tokens of instrs."""
    return vk.Circ(instrs(g, text), perm)


def texts(items):
    return [str(i) for i in items]


def default_sigint():
    """Popen preexec_fn: give a child the default SIGINT disposition.

    A shell without job control starts background commands with SIGINT
    ignored, and children inherit that; Python then installs no handler and a
    Ctrl-C test's signal would be lost.
    """
    import signal

    signal.signal(signal.SIGINT, signal.SIG_DFL)


def wait_until_under_way(pid, blocking, cpu_seconds=0.2):
    """Returns once child `pid` is inside the operation it announced: asleep in
    a blocking call (blocking=True), or, for a computation, having spent
    cpu_seconds of CPU since this call. A child that has exited returns at once
    (its output then tells what happened). Reads /proc, so no timing is guessed."""
    import time

    tick = os.sysconf("SC_CLK_TCK")

    def stat():
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            return "X", 0
        return fields[0], int(fields[11]) + int(fields[12])  # state, utime + stime in ticks

    _, start = stat()
    while True:
        state, used = stat()
        if state in "XZ":
            return
        if (state == "S") if blocking else used - start >= cpu_seconds * tick:
            return
        time.sleep(0.005)


@contextlib.contextmanager
def ctrl_c_at(when):
    """Inside the block, the first progress event for which when(event) is true
    sends this process SIGINT, as Ctrl-C would, at that point of the operation
    (Python's own handler installed for the block). Yields the events seen."""
    import signal

    events = []

    def consume(event):
        events.append(event)
        if when(event) and len([e for e in events if when(e)]) == 1:
            os.kill(os.getpid(), signal.SIGINT)

    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with vk.progress(consume):
            yield events
    finally:
        signal.signal(signal.SIGINT, previous)


def readme_quick_start():
    """(arguments, expected output) of every console block of the README's Quick start section."""
    readme = (pathlib.Path(__file__).resolve().parents[1] / "README.md").read_text()
    section = readme.split("\n## Quick start\n", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"```console\n(.*?)```", section, re.S)
    assert blocks, "the quick start shows its commands in console blocks"
    out = []
    for block in blocks:
        first, _, rest = block.partition("\n")
        assert first.startswith("$ velmor-kadit "), first
        out.append((first[len("$ velmor-kadit "):].split(), rest))
    return out


# Lines whose numbers are measurements, not results.
_TIMED = re.compile(r"^(time|simplify): ")


def normalized_output(text):
    """Output lines with the numbers of timing lines replaced by N."""
    return [re.sub(r"[0-9][0-9,.]*", "N", line) if _TIMED.match(line) else line for line in text.splitlines()]
