"""A user's typed script: `mypy --strict` must accept it against the package's stub."""

from __future__ import annotations

import pathlib

import numpy as np

import velmor_kadit as vk
from velmor_kadit.errors import AbortError
from velmor_kadit.qasm import from_qasm, to_qasm


def classes(max_size: int, out: pathlib.Path) -> list[list[str]]:
    gates = [g for g in (vk.Gate.from_name(n) for n in ("h", "cx", "t")) if g is not None]
    ev = vk.Evaluator(2)
    raw, (explored, circs, circs_perm) = vk.RawECCs.generate(ev, gates, max_size)
    eccs: vk.ECCs = raw.simplify()
    eccs.dump_postcard(out)
    assert vk.ECCs.from_postcard(str(out)) == eccs
    found: list[vk.Circ] | None = raw.find_equivalents(ev, [gates[1](0, 1)])
    assert found is None or all(isinstance(c.perm, tuple) for c in found)
    return [[str(i) for i in circuit] for ecc in eccs.to_list() for circuit in ecc.circuits()]


def matrix_of(name: str) -> np.ndarray:
    gate = vk.Gate.from_name(name)
    if gate is None:
        raise KeyError(f"{name} is not one of {vk.gate_names()}")
    m = gate.matrix
    return m


def careful() -> str:
    try:
        c = vk.Circ([], [8])
    except AbortError as e:
        return str(e)
    return to_qasm(from_qasm(to_qasm(c)))


cx = vk.Gate.from_name("cx")
assert cx is not None
ins: vk.Instr = cx(0, 1)
identities: list[tuple[vk.IdentityCirc, vk.Circ, vk.Circ]] = []
version: str = vk.__version__
