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
- `progress(None)` / `progress(callback)`: silences or redirects the progress
  output of the calls inside a ``with`` block (the event types beside it);
- `velmor_kadit.errors.AbortError`: the exception of rejected inputs;
- `velmor_kadit.qasm`: OpenQASM 2.0 text to and from `Circ`;
- `velmor_kadit.qiskit`: Qiskit circuits to and from `Circ` (needs Qiskit);
- `velmor_kadit.rules`: rule sets for circuit optimizers (exact, pruned, in the
  formats optimizers read);
- `optimize(circuit, rules, ...)` and `WideCirc` (`velmor_kadit.opt`): circuits of
  up to 254 qubits rewritten with the rules of a class collection;
- `python -m velmor_kadit` (or `velmor-kadit`): the command line.
"""

from typing import TYPE_CHECKING, Any

from . import _display, _pickle
from ._catalogue import gate, gate_names
from ._lookup import find_circ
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
    ClassMerge,
    ECCs,
    Evaluator,
    Gate,
    IdentityCirc,
    IdentityProver,
    Instr,
    Instruction,
    Optimizer,
    Proof,
    RawECCs,
    RemoteShard,
    SearchPlan,
    StateVec,
)

# The extension's classes come last, in their order.
__all__ = [
    "gate", "gate_names", "find_circ", "optimize", "__version__",
    "progress", "ProgressEvent", "SearchProgress", "SimplifyProgress", "SubsetCheckProgress",
    "ProverBuildProgress", "ProofSearchProgress", "ProofSearchLimit",
    "Argument", "Instruction", "Gate", "Instr", "StateVec", "ECC", "ECCs", "RawECCs",
    "Evaluator", "Circ", "IdentityCirc", "IdentityProver", "Optimizer", "RemoteShard", "SearchPlan", "ClassMerge",
    "Proof",
]

_pickle.register()
_display.register_if_running()

# `WideCirc` and `OptReport` (velmor_kadit.opt) are attributes too, left out
# of __all__, whose classes are the extension's.
if TYPE_CHECKING:
    from .opt import OptReport, WideCirc, optimize  # noqa: F401 (attributes, not in __all__)
else:

    def __getattr__(name: str) -> Any:
        # The optimizer's Python side reads OpenQASM with NumPy: imported on
        # first use, so that importing the package does not import NumPy.
        if name in ("optimize", "WideCirc", "OptReport"):
            from . import opt

            return getattr(opt, name)
        raise AttributeError(f"module 'velmor_kadit' has no attribute {name!r}")
