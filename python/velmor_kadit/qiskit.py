"""Qiskit circuits to and from `Circ` (needs Qiskit: ``pip install qiskit``).

Both directions go through OpenQASM 2.0 (`velmor_kadit.qasm`), so they accept
exactly the gates that module reads and writes. Qiskit numbers qubits the way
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

from collections.abc import Sequence
from typing import Any, Literal

from .qasm import from_qasm, to_qasm
from .velmor_kadit import ECC, Circ, IdentityCirc, Instr

__all__ = ["draw", "from_qiskit", "to_qiskit"]


def to_qiskit(circ: Circ) -> QuantumCircuit:
    """The circuit as a Qiskit `QuantumCircuit` (the trailing permutation as swap gates).

    Raises `velmor_kadit.qasm.QasmError` for a gate without an OpenQASM 2.0 form.
    """
    return qasm2.loads(to_qasm(circ), custom_instructions=qasm2.LEGACY_CUSTOM_INSTRUCTIONS)


def from_qiskit(qc: QuantumCircuit) -> Circ:
    """A Qiskit circuit as a `Circ` with the identity permutation (swaps stay swap gates).

    The circuit's global phase is dropped (equivalence here is up to global
    phase). Raises `velmor_kadit.qasm.QasmError` for measurements, resets,
    conditions and gates outside the supported set.
    """
    return from_qasm(qasm2.dumps(qc))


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
