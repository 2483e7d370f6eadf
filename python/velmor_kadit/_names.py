"""Closest-name suggestions for names a user typed ("cnot: did you mean cx?")."""

from __future__ import annotations

import difflib
from collections.abc import Iterable

__all__ = ["did_you_mean", "suggest"]

# Names people write for the gates of the catalogue, where spelling alone
# would not find them (difflib sees little in common between "cnot" and "cx").
_ALIASES = {
    "cnot": "cx", "toffoli": "ccx", "hadamard": "h", "not": "x", "id": "i", "identity": "i",
    "sdag": "sdg", "tdag": "tdg", "sinv": "sdg", "tinv": "tdg", "cphase": "cz", "fredkin": "cswap",
}


def suggest(name: str, known: Iterable[str]) -> str | None:
    """The known name closest to `name`, or None when none is close.

    Case is ignored, common other names of gates ("cnot", "toffoli") count,
    and otherwise `difflib.get_close_matches` decides.
    """
    choices = list(dict.fromkeys(known))
    if not choices:
        return None
    by_lower = {c.lower(): c for c in reversed(choices)}
    lower = name.strip().lower()
    if lower in by_lower and by_lower[lower] != name:
        return by_lower[lower]
    alias = _ALIASES.get(lower)
    if alias is not None and alias in by_lower:
        return by_lower[alias]
    close = difflib.get_close_matches(lower, list(by_lower), n=1, cutoff=0.6)
    return by_lower[close[0]] if close else None


def did_you_mean(name: str, known: Iterable[str]) -> str:
    """"; did you mean X?" for the closest known name, or "" when none is close."""
    best = suggest(name, known)
    return f"; did you mean {best}?" if best is not None else ""
