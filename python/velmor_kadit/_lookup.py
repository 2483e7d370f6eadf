"""Looking up a circuit, trailing permutation included, among a raw map's classes."""

from __future__ import annotations

from .velmor_kadit import Circ, Evaluator, RawECCs


def find_circ(raw: RawECCs, evaluator: Evaluator, circ: Circ) -> list[Circ] | None:
    """Every stored circuit equivalent to `circ`, in `circ`'s qubit labels, or None.

    `RawECCs.find_equivalents` takes an instruction list: given a `Circ`, it
    reads only the instructions. Here the trailing permutation counts too:
    each returned circuit, run on its own, does what `circ` does (up to a
    global phase), its permutation being the stored circuit's followed by
    `circ`'s. None when the map has no class for the circuit. `evaluator` is
    the one the map was built with.
    """
    if not isinstance(circ, Circ):
        raise TypeError(f"argument 'circ': expected a Circ, got {type(circ).__name__}")
    if circ.nqubits() > evaluator.nqubits():
        raise ValueError(f"the circuit has {circ.nqubits()} qubits, the evaluator {evaluator.nqubits()}")
    found = raw.find_equivalents(evaluator, circ.instrs)
    if found is None:
        return None
    after = Circ([], circ.perm)
    return [c + after for c in found]
