"""velmor_kadit: equivalence classes of small quantum circuits.

The compiled extension module `velmor_kadit.velmor_kadit` provides the
classes; this package re-exports them and adds:

- `gate_names()`: display names of the built-in gates;
- `progress(None)` / `progress(callback)`: silences or redirects the progress
  output of the calls inside a ``with`` block (the event types beside it);
- `velmor_kadit.errors.AbortError`: the exception of rejected inputs;
- `velmor_kadit.qasm`: OpenQASM 2.0 text to and from `Circ`;
- `velmor_kadit.qiskit`: Qiskit circuits to and from `Circ` (needs Qiskit);
- `python -m velmor_kadit` (or `velmor-kadit`): the command line.
"""

from ._catalogue import gate_names
from ._progress import (
    ProgressEvent,
    ProofSearchLimit,
    ProofSearchProgress,
    ProverBuildProgress,
    SearchProgress,
    SimplifyProgress,
    SubsetCheckProgress,
    progress,
)
from ._version import __version__
from .velmor_kadit import (
    ECC,
    Argument,
    Circ,
    ECCs,
    Evaluator,
    Gate,
    IdentityCirc,
    IdentityProver,
    Instr,
    Instruction,
    Proof,
    RawECCs,
    StateVec,
)

# The package's own names first, then the extension's classes in their order.
__all__ = [
    "gate_names", "__version__",
    "progress", "ProgressEvent", "SearchProgress", "SimplifyProgress", "SubsetCheckProgress",
    "ProverBuildProgress", "ProofSearchProgress", "ProofSearchLimit",
    "Argument", "Instruction", "Gate", "Instr", "StateVec", "ECC", "ECCs", "RawECCs",
    "Evaluator", "Circ", "IdentityCirc", "IdentityProver", "Proof",
]
