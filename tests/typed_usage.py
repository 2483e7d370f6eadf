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


def conveniences(out: pathlib.Path) -> list[str]:
    """The package's conveniences, as typed code uses them (no None checks needed)."""
    import pickle

    from velmor_kadit.draw import proof_dot, render

    h, cx, t = vk.gate("h"), vk.gate("cx"), vk.gate("t")
    ev = vk.Evaluator(2)
    raw, _ = vk.RawECCs.generate(ev, [h, cx, t], 3)
    eccs = raw.simplify()
    sizes: list[int] = eccs.class_sizes()
    first: vk.ECC = eccs[0]
    stored: vk.Circ = first[-1]
    texts = [str(c) for ecc in eccs for c in ecc] + [str(stored), str(sum(sizes))]
    again: vk.ECCs = vk.ECCs.from_bytes(eccs.to_bytes())
    assert pickle.loads(pickle.dumps(again)) == eccs
    found: list[vk.Circ] | None = vk.find_circ(raw, ev, vk.Circ([h(0), cx(0, 1)], [1, 0]))
    texts += [str(c.perm) for c in found or []]
    prover = vk.IdentityProver.build_from_eccs(eccs)
    identity = eccs.to_identity_circuits()[0][0]
    proof = prover.export_proof(identity, 3, 10000)
    if proof is not None:
        for entry, premises in proof:
            texts.append(f"{entry} {premises}")
        last: tuple[vk.IdentityCirc, tuple[int, int] | None] = proof[len(proof) - 1]
        texts.append(str(last[0]))
        dot: str = proof_dot(proof)
        out.write_bytes(render(dot, "svg"))
    return texts


def drawings(c: vk.Circ) -> str:
    from velmor_kadit.qiskit import draw

    text: str = draw(c, output="text")
    return text
