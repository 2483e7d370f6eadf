"""velmor_kadit: equivalence classes of small quantum circuits.

The compiled extension provides the classes; this package re-exports them.
"""

from .velmor_kadit import ECC, ECCs, Gate, Instr

__all__ = ["Gate", "Instr", "ECC", "ECCs"]
