"""velmor_kadit: equivalence classes of small quantum circuits.

The compiled extension module `velmor_kadit.velmor_kadit` provides the
classes; this package re-exports them and adds:

- `gate_names()`: display names of the built-in gates;
- `velmor_kadit.errors.AbortError`: the exception of rejected inputs;
- `velmor_kadit.qasm`: OpenQASM 2.0 text to and from `Circ`;
- `velmor_kadit.qiskit`: Qiskit circuits to and from `Circ` (needs Qiskit);
- `velmor_kadit.rules`: rule sets for circuit optimizers (exact, pruned, in the
  formats optimizers read);
- `python -m velmor_kadit` (or `velmor-kadit`): the command line.
"""

from ._catalogue import gate_names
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

__all__ = [
    "Argument", "Instruction", "Gate", "Instr", "StateVec", "ECC", "ECCs", "RawECCs",
    "Evaluator", "Circ", "IdentityCirc", "IdentityProver", "Proof",
    "gate_names", "__version__",
]
