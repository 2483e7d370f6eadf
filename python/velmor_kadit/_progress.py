"""Where the progress of long operations goes: `progress(None)` or `progress(callback)`.

The search, simplify, the subset check, the prover's build and the proof
search report how far they are as typed events (the classes below). By
default they go where they always went: the search's and the proof search's
lines to standard output, the prover build's two lines and tqdm bars to
standard error; simplify and the subset check print nothing. Inside
``with velmor_kadit.progress(None):`` nothing is printed; inside
``with velmor_kadit.progress(callback):`` nothing is printed and
``callback(event)`` is called with each event instead, on the calling thread
and while the operation waits (an exception it raises stops the operation).
The choice holds for the calls made in the ``with`` block's thread and
context (a `contextvars.ContextVar`); other threads keep their own.
"""

from __future__ import annotations

import contextlib
from collections.abc import Callable, Iterator
from contextvars import ContextVar
from dataclasses import dataclass
from typing import Literal, Union

__all__ = [
    "progress", "ProgressEvent", "SearchProgress", "SimplifyProgress", "SubsetCheckProgress",
    "ProverBuildProgress", "ProofSearchProgress", "ProofSearchLimit",
]


@dataclass(frozen=True, slots=True)
class SearchProgress:
    """The breadth-first search (`RawECCs.generate`, `generate_naive`), every 400 explored circuits."""

    explored: int  # circuits extended so far
    queued: int  # circuits waiting to be extended
    classes: int  # classes in the map so far
    circs: int  # circuits evaluated so far
    circs_perm: int  # (circuit, relabelling) pairs offered to the classes so far
    circuit: str  # the circuit about to be extended, e.g. "h(0) cx(0, 1)" ("" for the empty one)


@dataclass(frozen=True, slots=True)
class SimplifyProgress:
    """`RawECCs.simplify`: classes labelled, every 65536 classes, from 0 to total."""

    done: int
    total: int


@dataclass(frozen=True, slots=True)
class SubsetCheckProgress:
    """`RawECCs.check_identity_subset`: classes checked, between chunks, from 0 to total."""

    done: int
    total: int


@dataclass(frozen=True, slots=True)
class ProverBuildProgress:
    """`IdentityProver.build_from_eccs`: one event per step of each phase, done from 0 to total.

    Phase "classes" reads the classes into the rule table, phase
    "identities" then inserts the identities shortest first.
    """

    phase: Literal["classes", "identities"]
    done: int
    total: int


@dataclass(frozen=True, slots=True)
class ProofSearchProgress:
    """`IdentityProver.export_proof`, every 50 expansions: the identity being expanded."""

    key: int  # its hash value
    length: int
    identity: str  # its text, as str(IdentityCirc)
    queued: int  # identities waiting in the frontier


@dataclass(frozen=True, slots=True)
class ProofSearchLimit:
    """`IdentityProver.export_proof` stopped: its table outgrew `count_limit` states."""

    count_limit: int


ProgressEvent = Union[
    SearchProgress, SimplifyProgress, SubsetCheckProgress, ProverBuildProgress, ProofSearchProgress, ProofSearchLimit
]

# Read by the extension at each event: unset means the default output.
_consumer: ContextVar[Callable[[ProgressEvent], object] | None] = ContextVar("velmor_kadit.progress")


@contextlib.contextmanager
def progress(consumer: Callable[[ProgressEvent], object] | None) -> Iterator[None]:
    """Routes the progress of the calls inside the block: None silences it, a callable receives the events."""
    if consumer is not None and not callable(consumer):
        raise TypeError(f"progress() takes None or a callable, not {type(consumer).__name__}")
    token = _consumer.set(consumer)
    try:
        yield
    finally:
        _consumer.reset(token)
