"""The built-in gate catalogue, by display name."""

from __future__ import annotations

import difflib
from collections.abc import Sequence

from .velmor_kadit import Gate

# In registry order: the position of a name is its gate id.
_CATALOGUE = (
    "i", "h", "x", "z", "y", "s", "sdg", "t", "tdg",
    "cx", "cz", "cy", "cs", "csdg", "swap",
    "t1/2", "tdg1/2",
    "rz(pi/3)", "rz(-pi/3)", "rz(pi/5)", "rz(-pi/5)", "rz(pi/16)", "rz(-pi/16)",
)

# Names other toolkits use for catalogue gates, which no spelling distance finds.
_ALIASES = {"cnot": "cx", "id": "i", "sdag": "sdg", "tdag": "tdg", "csdag": "csdg", "cphase": "cz"}


def gate_names() -> list[str]:
    """Display names of the built-in gates, in id order.

    Each name is accepted by `Gate.from_name` (which returns `None` for a name
    no gate has). Gates defined at run time with `Gate(...)` are not listed.
    """
    return list(_CATALOGUE)


def closest_name(name: str, known: Sequence[str]) -> str | None:
    """The known name a mistyped `name` most likely meant, or None."""
    folded = name.strip().lower()
    for k in known:
        if k.lower() == folded:
            return k
    for k in known:  # a parameterised gate named without its parameters
        if k.lower().startswith(folded + "("):
            return k
    alias = _ALIASES.get(folded)
    if alias is not None and alias in known:
        return alias
    close = difflib.get_close_matches(folded, list(known), n=1, cutoff=0.6)
    return close[0] if close else None


def gate(name: str) -> Gate:
    """The registered gate whose display name is `name` (``"h"``, ``"rz(pi/3)"``, ...).

    Unlike `Gate.from_name`, which returns None for an unknown name, this
    raises `KeyError` naming the closest built-in name, so typed code needs
    no None check::

        cx = velmor_kadit.gate("cx")
    """
    found = Gate.from_name(name)
    if found is None:
        guess = closest_name(name, _CATALOGUE)
        hint = f"did you mean {guess!r}? " if guess is not None else ""
        raise KeyError(f"unknown gate {name!r}; {hint}the built-in gates are: {', '.join(_CATALOGUE)}")
    return found
