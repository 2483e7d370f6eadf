"""Rule sets for circuit optimizers, written in the formats optimizers read.

A collection (`ECCs`) holds classes of circuits that act alike up to a wire
permutation at the output; an optimizer without trailing permutations needs
classes of circuits that are exactly equal. The steps, each optional:

- `ECCs.exact_classes()` splits every class by trailing permutation;
- `prune(eccs, prover, max_size)` keeps the pairs of up to `max_size` gates and,
  above that, only the pairs the prover had to assume (the others follow from
  them; `write_proofs` writes their derivations);
- `write_rules(eccs, path, format)` writes the rule set in one of `FORMATS`:

  ``quartz``          the Quartz ECC-set JSON document of `ECCs.dump_quartz`,
                      every circuit of a class declaring the same qubit count;
  ``quartz-legacy``   the older Quartz form that other rewriting tools read,
                      ``[[], {key: [[[qubits, 0, 0, gates, [key], [0.0, 0.0]],
                      gates], ...]}]``, with the same qubit counts;
  ``text``            one rule per line, ``left = right``, each side a sequence
                      of OpenQASM 2.0 gate statements on one register ``q``,
                      after two comment lines: a summary, and the program
                      prelude (``OPENQASM 2.0; include "qelib1.inc"; gate swap
                      ...; qreg q[n];``) both sides run in.

`write_rules` returns what the file holds (`RuleFileCounts`). In Quartz files a
class whose circuits carry different permutations is written once per
permutation, spelled with ``swap`` gates; exact classes carry none.
"""

from __future__ import annotations

import os
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from typing import TextIO

from .qasm import _written_form
from .velmor_kadit import ECCs, Gate, IdentityCirc, IdentityProver, Instr

__all__ = [
    "FORMATS", "DEFAULT_PRUNE", "ProofCounts", "Pruned", "RuleFileCounts", "prune", "write_proofs", "write_rules",
]

FORMATS = ("quartz", "quartz-legacy", "text")

# The pair size kept by default: every pair of up to 4 gates plus the assumed
# pairs above kept nearly all of an optimizer's power at a small fraction of
# the rules (see bench/bench_rules.py).
DEFAULT_PRUNE = 4

# Limits of the proofs of dropped pairs: those the prover is built with.
_ADDITIONAL_SIZE = 3
_COUNT_LIMIT = 50000000


@dataclass(frozen=True)
class RuleFileCounts:
    """What a rule file holds: its classes, their circuits, and the rules (pairs) they give.

    In a Quartz file a class is one group (a circuit appears in every group of its class); in a
    text file a class is the set of lines that share their left side, and every line is a rule.
    """

    classes: int
    circuits: int

    @property
    def rules(self) -> int:
        """Rules an optimizer reads: each circuit of a class but its first, paired with the first."""
        return self.circuits - self.classes


@dataclass(frozen=True)
class Pruned:
    """A pruned rule set: the kept classes and the pairs left out, as (class, circuit, identity)."""

    kept: ECCs
    dropped: list[tuple[int, int, IdentityCirc]]


def prune(eccs: ECCs, prover: IdentityProver, max_size: int = DEFAULT_PRUNE) -> Pruned:
    """Keeps every pair (first circuit, circuit j) of up to `max_size` gates on both sides, and above
    that the pairs whose identity `prover` had to assume (or does not know).

    `prover` should be built from `eccs` (`IdentityProver.build_from_eccs`); with any other prover
    the pairs it does not know are kept, so nothing is lost. The indices in `dropped` are those of
    `eccs`.
    """
    if max_size < 0:
        raise ValueError(f"max_size must be non-negative, got {max_size}")
    kept, dropped = prover.prune_rules(eccs, max_size)
    return Pruned(kept, dropped)


def write_rules(eccs: ECCs, path: str | os.PathLike[str], format: str = "quartz") -> RuleFileCounts:
    """Writes the classes of `eccs` with two or more circuits as a rule file in `format` (one of
    `FORMATS`) and returns what the file holds.

    Raises `ValueError` for an unknown format, `velmor_kadit.qasm.QasmError` (a `ValueError`) for a
    gate without an OpenQASM 2.0 form in the text format, and `OSError` when the file cannot be
    written.
    """
    if format not in FORMATS:
        raise ValueError(f"unknown rule format {format!r}; the formats are {', '.join(FORMATS)}")
    if format == "text":
        return _write_text(eccs, os.fspath(path))
    classes, circuits = eccs.dump_quartz_rules(os.fspath(path), format == "quartz-legacy")
    return RuleFileCounts(classes, circuits)


# ---- the text format ----------------------------------------------------------------------------

_SWAP_DEFINITION = "gate swap a,b { cx a,b; cx b,a; cx a,b; }"


class _Statements:
    """OpenQASM 2.0 statements of instructions, with each gate's written form looked up once."""

    def __init__(self) -> None:
        self._forms: dict[Gate, str] = {}

    def __call__(self, instrs: Sequence[Instr]) -> str:
        parts = []
        for ins in instrs:
            gate = ins.gate
            form = self._forms.get(gate)
            if form is None:
                form = self._forms[gate] = _written_form(gate)[0]
            parts.append(f"{form} {','.join(f'q[{q}]' for q in ins.qargs)};")
        return " ".join(parts)


def _write_text(eccs: ECCs, path: str) -> RuleFileCounts:
    # Only the classes of two or more circuits are taken out as Python objects.
    classes = [ecc.circuits() for ecc in eccs.filter_single().to_list()]
    statements = _Statements()
    lines: list[str] = []
    for circuits in classes:
        left = statements(circuits[0])
        lines.extend(f"{left} = {statements(c)}".strip() for c in circuits[1:])
    counts = RuleFileCounts(len(classes), sum(len(c) for c in classes))
    # The second line is the program every side runs in, after "// ".
    head = [
        f"// velmor_kadit rule list: {counts.rules} rules from {counts.classes} classes "
        f"of {counts.circuits} circuits on {eccs.nqubits} qubits; each line: left = right",
        f'// OPENQASM 2.0; include "qelib1.inc"; {_SWAP_DEFINITION} qreg q[{eccs.nqubits}];',
    ]
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(head + lines) + "\n")
    return counts


# ---- proofs of dropped pairs ----------------------------------------------------------------------


class _Discard:
    def write(self, text: str) -> int:
        return len(text)

    def flush(self) -> None:
        pass


@dataclass(frozen=True)
class ProofCounts:
    """Proofs written, and dropped pairs whose proof search gave up (none is expected)."""

    proved: int
    unproved: int


# Dropped pairs whose proofs are exported together.
_PROOF_BATCH = 512


def write_proofs(prover: IdentityProver, dropped: Iterable[tuple[int, int, IdentityCirc]],
                 out: TextIO) -> ProofCounts:
    """Writes the derivation of every dropped pair's identity to `out`: a line
    ``pair K.J: <identity>`` (class K, circuit J of the collection pruned), then its proof DAG
    (`IdentityProver.export_proofs`, the limits the prover is built with); an identity proved
    before refers back to it. The proof search's progress lines are not written.
    """
    import contextlib
    import itertools

    seen: dict[IdentityCirc, str] = {}
    proved = unproved = 0
    pairs = iter(dropped)
    # Proofs are exported a batch at a time, so that a progress bar around
    # `dropped` still moves; the prover keeps the passes its exports meet
    # from one batch to the next.
    while chunk := list(itertools.islice(pairs, _PROOF_BATCH)):
        new = list(dict.fromkeys(identity for _, _, identity in chunk if identity not in seen))
        with contextlib.redirect_stdout(_Discard()):
            proofs = dict(zip(new, prover.export_proofs(new, _ADDITIONAL_SIZE, _COUNT_LIMIT)))
        for k, j, identity in chunk:
            name = f"{k}.{j}"
            out.write(f"pair {name}: {identity}\n")
            if identity in seen:
                out.write(f"same identity as pair {seen[identity]}\n")
                continue
            seen[identity] = name
            proof = proofs[identity]
            if proof is None:
                unproved += 1
                out.write("not proved within the limits\n")
            else:
                proved += 1
                out.write(str(proof))
    return ProofCounts(proved, unproved)
