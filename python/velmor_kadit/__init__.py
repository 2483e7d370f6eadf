"""velmor_kadit: equivalence classes of small quantum circuits.

The compiled extension provides the classes; this package re-exports them.
"""

from .velmor_kadit import ECC, ECCs, Argument, Circ, Gate, IdentityCirc, Instr, Instruction, RawECCs

__all__ = ["Argument", "Instruction", "Gate", "Instr", "ECC", "ECCs", "RawECCs", "Circ", "IdentityCirc"]
