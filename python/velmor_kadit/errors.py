"""Exceptions of velmor_kadit that a caller may want to catch.

`AbortError` is raised when an operation stops on an invariant violation or a
rejected input (a permutation value of 8 or more, a non-square gate matrix, a
circuit that is not an identity, ...); its single argument is the message.
It derives from `BaseException`, not `Exception`, so a bare
`except Exception:` lets it through; catch it by name::

    from velmor_kadit.errors import AbortError

    try:
        vk.Circ([], [8])
    except AbortError as e:
        print("rejected:", e)

The extension creates the class once per process, on the first abort, and
does not make it an attribute of the module; importing this module runs one
harmless rejected call to obtain it.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

__all__ = ["AbortError", "WorkerDiedError"]


def _abort_error_class() -> type[BaseException]:
    from .velmor_kadit import Circ

    try:
        Circ([], [8])  # a permutation value of 8 is always rejected
    except BaseException as e:  # noqa: BLE001 - the class is what we are after
        if type(e).__name__ == "AbortError" and not isinstance(e, Exception):
            return type(e)
        raise
    raise ImportError("velmor_kadit: the rejected call that reveals AbortError was accepted")


if TYPE_CHECKING:

    class AbortError(BaseException):
        """An operation stopped on an invariant violation or a rejected input."""

else:
    AbortError = _abort_error_class()


class WorkerDiedError(RuntimeError):
    """A worker of a distributed search (a Ray actor holding a shard, or its machine) died, and
    the run had no retry left to start it again.

    The message names the shard and what Ray reported; the run wrote no output file.
    """
