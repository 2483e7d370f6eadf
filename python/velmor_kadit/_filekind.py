"""What kind of file a path holds, for the command line's messages.

The binary files have no header, so the kind is found by reading the start
of the file (at most `_BUDGET` bytes) against each layout: the ECC file
(classes, each a sequence of circuits, then the qubit count) and the prover
file (assumptions, known identities, rules). A layout that reads to exactly
the end of the file is a match; one that fails on the way is not.
"""

from __future__ import annotations

from collections.abc import Callable

__all__ = ["ECC_FILE", "PROVER_FILE", "QUARTZ_FILE", "kind_of"]

ECC_FILE = "a binary ECC file"
PROVER_FILE = "a prover file"
QUARTZ_FILE = "a Quartz ECC-set JSON file"
TEXT_FILE = "a text file"

_BUDGET = 1 << 20


class _Bad(Exception):
    pass


class _Short(Exception):
    pass


class _Reader:
    def __init__(self, data: bytes, complete: bool) -> None:
        self.data, self.pos, self.complete = data, 0, complete

    def byte(self) -> int:
        if self.pos >= len(self.data):
            raise _Short
        b = self.data[self.pos]
        self.pos += 1
        return b

    def varint(self, bits: int) -> int:
        value = shift = 0
        for _ in range((bits + 6) // 7):
            b = self.byte()
            value |= (b & 0x7F) << shift
            if not b & 0x80:
                if value >> bits:
                    raise _Bad
                return value
            shift += 7
        raise _Bad

    def count(self, least_bytes: int) -> int:
        n = self.varint(64)
        if self.complete and n * least_bytes > len(self.data) - self.pos:
            raise _Bad
        return n

    def circ(self) -> None:
        for _ in range(self.count(4)):
            size = self.varint(64)
            if not 0 < size <= 256:
                raise _Bad
            if self.pos + size > len(self.data):
                raise _Short
            try:
                self.data[self.pos:self.pos + size].decode("utf-8")
            except UnicodeDecodeError:
                raise _Bad from None
            self.pos += size
            for _ in range(2):
                q = self.byte()
                if q >= 8 and q != 255:
                    raise _Bad
        word = self.varint(32)
        if word >> 28 or (word >> 24) > 8:
            raise _Bad

    def circs(self) -> None:
        for _ in range(self.count(2)):
            self.circ()


def _ecc_layout(r: _Reader) -> None:
    for _ in range(r.count(1)):
        r.circs()
    if r.varint(64) > 8:
        raise _Bad


def _prover_layout(r: _Reader) -> None:
    r.circs()
    r.circs()
    for _ in range(r.count(3)):
        r.circ()
        r.circs()


def _matches(layout: Callable[[_Reader], None], data: bytes, complete: bool) -> bool:
    r = _Reader(data, complete)
    try:
        layout(r)
    except _Bad:
        return False
    except _Short:
        return not complete  # consistent as far as it was read
    return r.pos == len(data) or not complete


def kind_of(path: str) -> str | None:
    """The kind of file at path (one of the constants above), or None when unclear or unreadable."""
    try:
        with open(path, "rb") as fh:
            data = fh.read(_BUDGET + 1)
    except OSError:
        return None
    complete = len(data) <= _BUDGET
    data = data[:_BUDGET]
    head = data.lstrip()
    if head[:1] in (b"[", b"{"):
        try:
            data.decode("utf-8")
        except UnicodeDecodeError:
            pass
        else:
            return QUARTZ_FILE
    ecc = _matches(_ecc_layout, data, complete)
    prover = _matches(_prover_layout, data, complete)
    if ecc and not prover:
        return ECC_FILE
    if prover and not ecc:
        return PROVER_FILE
    if not ecc and not prover and data:
        try:
            data.decode("utf-8")
        except UnicodeDecodeError:
            return None
        return TEXT_FILE
    return None
