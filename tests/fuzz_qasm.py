"""Fuzz target (atheris) for the OpenQASM reader: `make fuzz` runs it.

Any text either reads into a circuit that writes and reads back to the same
circuit, or fails with the reader's own QasmError; anything else is a
finding. python fuzz_qasm.py [libFuzzer options] CORPUS..."""

import sys

import atheris

with atheris.instrument_imports():
    from velmor_kadit.qasm import QasmError, from_qasm, to_qasm

# Large enough for real programs, small enough to keep each run short.
LIMIT = 20_000


def one_input(data: bytes) -> None:
    text = data.decode("utf-8", "replace")
    try:
        c = from_qasm(text, max_instructions=LIMIT)
    except QasmError:
        return
    back = from_qasm(to_qasm(c), max_instructions=3 * LIMIT)
    assert back.remove_swaps() == c.remove_swaps(), (text, str(c), str(back))


SEEDS = [
    'OPENQASM 2.0;\ninclude "qelib1.inc";\nqreg q[3];\nh q[0];\ncx q[0],q[1];\nccx q[0],q[1],q[2];\n',
    'OPENQASM 2.0;\ninclude "qelib1.inc";\ngate g(a) x, y { rz(a/2) x; cx x, y; u3(a, pi, -a) y; }\n'
    'qreg q[2];\ncreg c[2];\ng(pi/3) q[1], q[0];\nbarrier q;\nswap q[0],q[1];\n',
    'OPENQASM 2.0;\nqreg a[2];\nqreg b[2];\nU(0.1, 0.2, 0.3) a;\nCX a, b;\nu2(-pi, sqrt(2)) b[1];\n',
    'OPENQASM 2.0;\ninclude "qelib1.inc";\nqreg q[2];\ncu1(2^-3*pi) q[0],q[1];\ncp(ln(2)) q[1],q[0];\n'
    'rx(exp(1)) q[0];\nry(-(1+2)*3/4) q[1];\ncswap q[0],q[1],q[1];\nt q; sdg q[1]; cz q[0], q[1];\n',
]


def write_seeds(out: str) -> None:
    import os

    os.makedirs(out, exist_ok=True)
    for i, text in enumerate(SEEDS):
        with open(os.path.join(out, f"seed{i}"), "w") as fh:
            fh.write(text)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--seeds":
        write_seeds(sys.argv[2])
    else:
        atheris.Setup(sys.argv, one_input)
        atheris.Fuzz()
