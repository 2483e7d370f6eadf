"""velmor_kadit: equivalence classes of small quantum circuits.

The compiled extension provides the classes; this package re-exports them.
"""

from .velmor_kadit import Argument, Gate, Instr, Instruction

__all__ = ["Argument", "Instruction", "Gate", "Instr"]
