"""velmor_kadit: equivalence classes of small quantum circuits.

The compiled extension provides the classes; this package re-exports them in
the extension's class order.
"""

from . import velmor_kadit as _ext

_CLASS_ORDER = (
    "Argument", "Instruction", "Gate", "Instr", "StateVec", "ECC", "ECCs", "RawECCs",
    "Evaluator", "Circ", "IdentityCirc", "IdentityProver", "Proof",
)

__all__ = [name for name in _CLASS_ORDER if hasattr(_ext, name)]
globals().update({name: getattr(_ext, name) for name in __all__})
