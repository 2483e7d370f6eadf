"""Qiskit circuits to and from `Circ` (needs Qiskit: ``pip install qiskit``).

`to_qiskit` goes through OpenQASM 2.0 (`velmor_kadit.qasm`), so it accepts
exactly the gates that module writes; `from_qiskit` reads the circuit's
instructions themselves, the gates `from_qasm` reads by name and any other
gate through its Qiskit definition. Qiskit numbers qubits the way
this package does (qubit k is bit k of a basis-state index), so qubit k of a
`Circ` is qubit k of the `QuantumCircuit`, and ``Operator(to_qiskit(c))`` is
the action of ``c`` including its trailing permutation.

`draw` draws a circuit, an identity or a whole class with Qiskit's circuit
drawer (``output="mpl"`` needs matplotlib and pylatexenc:
``pip install 'velmor_kadit[qiskit,plot]'``; ``output="text"`` needs neither).
"""

from __future__ import annotations

try:
    from qiskit import QuantumCircuit, qasm2
except ImportError as e:  # pragma: no cover - exercised in a subprocess without Qiskit
    raise ImportError(
        "velmor_kadit.qiskit needs Qiskit, which is not installed: pip install qiskit "
        "(or pip install 'velmor_kadit[qiskit]')"
    ) from e

import math
from collections.abc import Sequence
from typing import Any, Literal

from qiskit.circuit import Gate

from . import qasm as _qasm
from .qasm import QasmError, to_qasm
from .velmor_kadit import ECC, Circ, IdentityCirc, Instr
from .velmor_kadit import Gate as VkGate

__all__ = ["draw", "from_qiskit", "to_qiskit"]


def to_qiskit(circ: Circ) -> QuantumCircuit:
    """The circuit as a Qiskit `QuantumCircuit` (the trailing permutation as swap gates).

    Raises `velmor_kadit.qasm.QasmError` for a gate without an OpenQASM 2.0 form.
    """
    return qasm2.loads(to_qasm(circ), custom_instructions=qasm2.LEGACY_CUSTOM_INSTRUCTIONS)


def from_qiskit(qc: QuantumCircuit, *, max_instructions: int = 10_000_000, decompose: bool = True) -> Circ:
    """A Qiskit circuit as a `Circ` with the identity permutation (swaps stay swap gates).

    The gates `velmor_kadit.qasm.from_qasm` reads are taken as they are (``ccx``
    and ``cswap`` as their Clifford+T circuits unless `decompose` is false);
    any other gate is read through its Qiskit definition. Global phases are
    dropped (equivalence here is up to global phase) and barriers ignored.
    Raises `velmor_kadit.qasm.QasmError` naming the instruction (its position
    in ``qc.data``, name and qubits) for measurements, resets, control flow,
    unbound parameters and gates without a definition, and for circuits of
    more than 8 qubits or more than `max_instructions` instructions.
    """
    return _QiskitReader(max_instructions, decompose).read(qc)


# Qiskit's own gates that the reader takes by name: the qelib1 names
# from_qasm reads (same matrices, rz up to global phase) and the catalogue's
# cs and csdg.
_BY_NAME = {
    "id", "x", "y", "z", "h", "s", "sdg", "t", "tdg", "cx", "cy", "cz", "swap", "ccx", "cswap",
    "u1", "u2", "u3", "u", "p", "rx", "ry", "rz", "cp", "cu1", "cs", "csdg",
}
_SKIPPED = {"barrier", "delay", "global_phase"}


def _standard_classes() -> dict[str, type]:
    from qiskit.circuit.library import get_standard_gate_name_mapping

    out = {}
    for name, op in get_standard_gate_name_mapping().items():
        cls = type(op)
        # Singleton gates are instances of a private subclass of the gate class.
        out[name] = cls.__mro__[1] if cls.__name__.startswith("_Singleton") else cls
    return out


class _QiskitReader:
    def __init__(self, max_instructions: int, decompose: bool) -> None:
        self.parser = _qasm._Parser([], "", max_instructions=max_instructions, decompose=decompose)
        self.standard = _standard_classes()

    def read(self, qc: QuantumCircuit) -> Circ:
        if qc.num_qubits > 8:
            raise QasmError(f"the circuit has {qc.num_qubits} qubits; circuits have at most 8 qubits")
        self.parser.nqubits = qc.num_qubits
        ops: list[Any] = []
        for k, ci in enumerate(qc.data):
            qs = tuple(qc.find_bit(q).index for q in ci.qubits)
            where = f"qubit{'s' if len(qs) != 1 else ''} {', '.join(map(str, qs))}"
            at = f"instruction {k} ({ci.operation.name} on {where})"
            self.instruction(ci, qs, ops, at, 0)
        return self.parser.circuit(ops)

    def instruction(self, ci: Any, qs: tuple[int, ...], ops: list[Any], at: str, depth: int) -> None:
        op = ci.operation
        name = op.name
        if name in _SKIPPED:
            return
        if ci.clbits or not isinstance(op, Gate):
            raise QasmError(f"{at}: {name} is not supported: only unitary circuits are read")
        values = []
        for p in op.params:
            try:
                v = float(p)
            except (TypeError, ValueError):
                raise QasmError(f"{at}: parameter {p} of {name} is not a real number") from None
            if not math.isfinite(v):
                raise QasmError(f"{at}: parameter {p} of {name} is not a finite number")
            values.append(v)
        cls = self.standard.get(name)
        if name in _BY_NAME and cls is not None and isinstance(op, cls):
            before = len(ops)
            if name in ("cs", "csdg"):
                gate = VkGate.from_name(name)
                assert gate is not None
                _qasm._Parser.arity(name, 0, values, 2, qs, at)
                ops.append((self.parser.table.known(gate), qs))
            else:
                self.parser.apply(name, values, qs, ops, at, 0)
            self.parser.expanded += len(ops) - before
        else:
            definition = op.definition
            if definition is None:
                raise QasmError(f"{at}: gate {name} has no definition to read it by")
            if depth > 64:
                raise QasmError(f"{at}: gate definitions nested too deeply")
            for inner in definition.data:
                inner_qs = tuple(qs[definition.find_bit(q).index] for q in inner.qubits)
                self.instruction(inner, inner_qs, ops, at, depth + 1)
        if self.parser.expanded > self.parser.max_instructions:
            raise QasmError(f"{at}: the circuit expands to more than {self.parser.max_instructions} instructions "
                            f"(from_qiskit(..., max_instructions=N) sets the limit)")


Drawable = Circ | IdentityCirc | ECC | Sequence[Instr]


def _circuits(obj: Drawable) -> list[Circ]:
    """What `draw` puts side by side: one circuit, or every circuit of a class."""
    if isinstance(obj, Circ):
        return [obj]
    if isinstance(obj, IdentityCirc):
        return [obj.inner]
    if isinstance(obj, ECC):
        if len(obj) == 0:
            raise ValueError("the class has no circuits to draw")
        # As the class prints: each circuit in its relative form (its
        # permutation read against the first circuit's, as swap gates), all on
        # the class's qubits.
        n = obj[0].nqubits()
        return [Circ(instrs, list(range(n))) for instrs in obj.circuits()]
    if isinstance(obj, (str, bytes)):
        raise TypeError(f"cannot draw a {type(obj).__name__}")
    instrs = list(obj)
    if not all(isinstance(i, Instr) for i in instrs):
        raise TypeError("draw takes a Circ, an IdentityCirc, an ECC or a sequence of Instr")
    return [Circ(instrs)]


def draw(obj: Drawable, output: Literal["mpl", "text"] = "mpl", **kwargs: Any) -> Any:
    """A circuit diagram by Qiskit's drawer.

    `obj` is a `Circ` (its trailing permutation drawn as swap gates), an
    `IdentityCirc`, an `ECC` or a list of `Instr`. A class is drawn as its
    circuits side by side, in the form the class prints (each permutation
    read against the first circuit's, as swap gates), separated by barriers
    labelled "=". With ``output="mpl"`` the result is a matplotlib Figure
    (``fig.savefig("c.png")``); with ``output="text"`` Qiskit's text drawing
    as a str. Further keyword arguments go to `QuantumCircuit.draw`
    (``fold=-1``, ``style="bw"``, ...).
    """
    if output not in ("mpl", "text"):
        raise ValueError(f"output must be 'mpl' or 'text', not {output!r}")
    circuits = [to_qiskit(c) for c in _circuits(obj)]
    qc = circuits[0]
    if len(circuits) > 1:
        qc = QuantumCircuit(max(c.num_qubits for c in circuits))
        for k, c in enumerate(circuits):
            if k:
                qc.barrier(label="=")
            qc.compose(c, qubits=range(c.num_qubits), inplace=True)
    if output == "text":
        return str(qc.draw(output="text", **kwargs))
    try:
        import matplotlib.pyplot as plt
    except ImportError as e:
        raise ImportError("drawing with output='mpl' needs matplotlib: pip install matplotlib "
                          "(or pip install 'velmor_kadit[plot]')") from e
    fig = qc.draw(output="mpl", **kwargs)
    plt.close(fig)  # handed to the caller, not kept open by pyplot
    return fig
