"""The built-in gate catalogue, by display name."""

from __future__ import annotations

# In registry order: the position of a name is its gate id.
_CATALOGUE = (
    "i", "h", "x", "z", "y", "s", "sdg", "t", "tdg",
    "cx", "cz", "cy", "cs", "csdg", "swap",
    "t1/2", "tdg1/2",
    "rz(pi/3)", "rz(-pi/3)", "rz(pi/5)", "rz(-pi/5)", "rz(pi/16)", "rz(-pi/16)",
)


def gate_names() -> list[str]:
    """Display names of the built-in gates, in id order.

    Each name is accepted by `Gate.from_name` (which returns `None` for a name
    no gate has). Gates defined at run time with `Gate(...)` are not listed.
    """
    return list(_CATALOGUE)
