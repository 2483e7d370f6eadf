"""velmor_kadit: equivalence classes of small quantum circuits.

The compiled extension module `velmor_kadit.velmor_kadit` provides the
classes; this package re-exports them and adds:

- `gate_names()`: display names of the built-in gates; `gate(name)`: a gate
  by display name (KeyError, with the closest name, when there is none);
- `find_circ(raw, evaluator, circ)`: the stored circuits equivalent to a
  `Circ`, its trailing permutation included;
- pickling and copying of the value classes (`velmor_kadit._pickle`);
- `velmor_kadit.draw`: proofs as Graphviz DOT text, SVG and PNG;
- notebook display: in IPython, proofs, circuits, identities and classes show
  as pictures (`velmor_kadit._display`);
- `velmor_kadit.errors.AbortError`: the exception of rejected inputs;
- `velmor_kadit.qasm`: OpenQASM 2.0 text to and from `Circ`;
- `velmor_kadit.qiskit`: Qiskit circuits to and from `Circ` (needs Qiskit);
- `velmor_kadit.rules`: rule sets for circuit optimizers (exact, pruned, in the
  formats optimizers read);
- `python -m velmor_kadit` (or `velmor-kadit`): the command line.
"""

from . import _display, _pickle
from ._catalogue import gate, gate_names
from ._lookup import find_circ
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
    "gate", "gate_names", "find_circ", "__version__",
]

_pickle.register()
_display.register_if_running()
