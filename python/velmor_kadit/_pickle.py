"""Pickling (and copy/deepcopy) of the value classes, registered with copyreg.

The extension's classes are immutable types, so their reduce functions live
here, in the copyreg table, and go through each value's public Python form:

- a gate by its name, parameters and matrix (registering a matrix that is
  already known gives that gate back, so built-in gates stay themselves and a
  gate defined at run time is defined again where the pickle is read);
- instructions, circuits and identities by their gates and qubits (an
  identity is rebuilt unchecked, as `IdentityCirc.from_python` does);
- a class by its circuits, a collection by its binary encoding
  (`ECCs.to_bytes`, the bytes of the binary ECC file);
- a proof by its entries, a state by its amplitudes, arguments and high-level
  instructions by their fields.

A collection's encoding names its gates by display name, so gates defined at
run time must be defined again in the reading process before it loads one (as
for `ECCs.from_postcard`). Evaluators, raw maps and provers are not pickled:
an evaluator's random states cannot be set from Python, and a prover has its
own file (`IdentityProver.dump_postcard`).
"""

from __future__ import annotations

import copyreg
from typing import Any

from .velmor_kadit import (
    ECC,
    Argument,
    Circ,
    ECCs,
    Gate,
    IdentityCirc,
    Instr,
    Instruction,
    Proof,
    StateVec,
)

_Reduced = tuple[Any, tuple[Any, ...]]


def _perm_word(perm: tuple[int, ...]) -> int:
    # Three bits per entry, the length in bits 24 to 27.
    word = len(perm) << 24
    for i, p in enumerate(perm):
        word |= p << (3 * i)
    return word


def _qubit_pair(instr: Instr) -> tuple[int, int]:
    qs = list(instr.qargs) + [255, 255]
    return qs[0], qs[1]


def _circ_python_form(c: Circ) -> dict[str, Any]:
    return {
        "instrs": [(str(i.gate), _qubit_pair(i)) for i in c.instrs],
        "perm": {"raw": _perm_word(c.perm)},
    }


def _identity_from_circ(inner: Circ) -> IdentityCirc:
    return IdentityCirc.from_python(_circ_python_form(inner))


def _varint(value: int, out: bytearray) -> None:
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)


def _ecc_from_circs(circs: list[Circ]) -> ECC:
    # A collection of this one class in the binary encoding: the class count,
    # the class, the qubit count (not kept by a class; 0).
    out = bytearray()
    _varint(1, out)
    _varint(len(circs), out)
    for c in circs:
        _varint(len(c), out)
        for i in c.instrs:
            name = str(i.gate).encode()
            _varint(len(name), out)
            out += name
            out += bytes(_qubit_pair(i))
        _varint(_perm_word(c.perm), out)
    _varint(0, out)
    return ECCs.from_bytes(out)[0]


# Pickle names a reconstructor by module and name; the extension's classes
# report the module "builtins", so every one is reached through a function here.
def _gate(name: str, params: list[str], matrix: Any) -> Gate:
    return Gate(name, params, matrix)


def _instr(gate: Gate, qargs: list[int]) -> Instr:
    return Instr(gate, qargs)


def _circ(instrs: list[Instr], perm: tuple[int, ...]) -> Circ:
    return Circ(instrs, perm)


def _eccs(data: bytes) -> ECCs:
    return ECCs.from_bytes(data)


def _proof(entries: list[tuple[IdentityCirc, tuple[int, int] | None]]) -> Proof:
    return Proof(entries)


def _state(re: list[float], im: list[float]) -> StateVec:
    return StateVec(re, im)


def _argument(regid: str, index: int) -> Argument:
    return Argument(regid, index)


def _instruction(gate: Gate, qargs: list[Argument], cargs: list[Argument]) -> Instruction:
    return Instruction(gate, qargs, cargs)


def _reduce_gate(g: Gate) -> _Reduced:
    return _gate, (g.name, g.params, g.matrix)


def _reduce_instr(i: Instr) -> _Reduced:
    return _instr, (i.gate, list(i.qargs))


def _reduce_circ(c: Circ) -> _Reduced:
    return _circ, (c.instrs, c.perm)


def _reduce_identity(x: IdentityCirc) -> _Reduced:
    return _identity_from_circ, (x.inner,)


def _reduce_ecc(e: ECC) -> _Reduced:
    return _ecc_from_circs, (list(e),)


def _reduce_eccs(e: ECCs) -> _Reduced:
    return _eccs, (e.to_bytes(),)


def _reduce_proof(p: Proof) -> _Reduced:
    return _proof, (p.raw,)


def _reduce_state(s: StateVec) -> _Reduced:
    amplitudes = [s[k] for k in range(s.len())]
    return _state, ([a.real for a in amplitudes], [a.imag for a in amplitudes])


def _reduce_argument(a: Argument) -> _Reduced:
    return _argument, (a.regid, a.index)


def _reduce_instruction(i: Instruction) -> _Reduced:
    return _instruction, (i.gate, i.qargs, i.cargs)


def register() -> None:
    copyreg.pickle(Gate, _reduce_gate)
    copyreg.pickle(Instr, _reduce_instr)
    copyreg.pickle(Circ, _reduce_circ)
    copyreg.pickle(IdentityCirc, _reduce_identity)
    copyreg.pickle(ECC, _reduce_ecc)
    copyreg.pickle(ECCs, _reduce_eccs)
    copyreg.pickle(Proof, _reduce_proof)
    copyreg.pickle(StateVec, _reduce_state)
    copyreg.pickle(Argument, _reduce_argument)
    copyreg.pickle(Instruction, _reduce_instruction)
