"""velmor_kadit: equivalence classes of small quantum circuits.

The compiled extension provides the classes; this package re-exports them.
"""

from .velmor_kadit import Circ, Gate, IdentityCirc, Instr, RawECCs

__all__ = ["Gate", "Instr", "RawECCs", "Circ", "IdentityCirc"]
