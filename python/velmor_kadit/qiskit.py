"""Qiskit circuits to and from `Circ` (needs Qiskit: ``pip install qiskit``).

Both directions go through OpenQASM 2.0 (`velmor_kadit.qasm`), so they accept
exactly the gates that module reads and writes. Qiskit numbers qubits the way
this package does (qubit k is bit k of a basis-state index), so qubit k of a
`Circ` is qubit k of the `QuantumCircuit`, and ``Operator(to_qiskit(c))`` is
the action of ``c`` including its trailing permutation.
"""

from __future__ import annotations

try:
    from qiskit import QuantumCircuit, qasm2
except ImportError as e:  # pragma: no cover - exercised in a subprocess without Qiskit
    raise ImportError(
        "velmor_kadit.qiskit needs Qiskit, which is not installed: pip install qiskit "
        "(or pip install 'velmor_kadit[qiskit]')"
    ) from e

from .qasm import from_qasm, to_qasm
from .velmor_kadit import Circ

__all__ = ["from_qiskit", "to_qiskit"]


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
