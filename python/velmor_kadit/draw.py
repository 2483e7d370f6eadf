"""Pictures of proofs: Graphviz DOT text, and SVG or PNG when Graphviz is installed.

`proof_dot(proof)` needs nothing beyond this package: it returns the DOT text
of the proof DAG, one node per entry (the identity as a short circuit text,
assumptions shaded and marked "assumed") and one edge from each premise to
the entry derived from it. `render` turns DOT text into SVG or PNG bytes with
the Graphviz `dot` program, through the `graphviz` Python package
(``pip install graphviz`` and, on Debian, ``apt-get install graphviz``)::

    from velmor_kadit.draw import proof_dot, render

    dot = proof_dot(proof)
    pathlib.Path("proof.svg").write_bytes(render(dot, "svg"))

Circuit diagrams come from Qiskit's drawer: `velmor_kadit.qiskit.draw`.
"""

from __future__ import annotations

import shutil
from typing import Literal

from .velmor_kadit import IdentityCirc, Proof

__all__ = ["circuit_text", "proof_dot", "render", "graphviz_available"]

_Format = Literal["svg", "png"]


def circuit_text(identity: IdentityCirc) -> str:
    """An identity as its instructions and trailing permutation: ``h(0) h(0) (0)``."""
    text = str(identity)
    head, tail = "Identity { ", " }"
    return text[len(head):-len(tail)] if text.startswith(head) and text.endswith(tail) else text


def _quoted(text: str) -> str:
    escaped = text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")
    return '"' + escaped + '"'


def proof_dot(proof: Proof, *, title: str | None = None) -> str:
    """The proof DAG as Graphviz DOT text.

    Node k is entry k of the proof (entry 0, the proved identity, is drawn
    bold at the top); its label is "k: " and the identity's circuit text. An
    entry with premises (i, j) gets an edge from i and one from j: it follows
    from those two by one licensed rewrite. Assumptions are shaded and marked
    "assumed". Raises ValueError when an entry names an index the proof does
    not have (a `Proof` built by hand is not checked).
    """
    entries = list(proof)
    lines = [
        "digraph proof {",
        "  rankdir=BT;",
        '  node [shape=box, fontname="monospace", fontsize=11];',
        "  edge [arrowsize=0.7];",
    ]
    if title is not None:
        lines.append(f"  labelloc=t; label={_quoted(title)};")
    for k, (identity, premises) in enumerate(entries):
        label = f"{k}: {circuit_text(identity)}"
        attrs = [f"label={_quoted(label + (chr(10) + 'assumed' if premises is None else ''))}"]
        if premises is None:
            attrs.append('style="rounded,filled", fillcolor="#e4e4e4"')
        if k == 0:
            attrs.append("penwidth=2")
        lines.append(f"  n{k} [{', '.join(attrs)}];")
    for k, (_, premises) in enumerate(entries):
        if premises is None:
            continue
        for p in premises:
            if not 0 <= p < len(entries):
                raise ValueError(f"entry {k} follows from entry {p}, but the proof has {len(entries)} entries")
            lines.append(f"  n{p} -> n{k};")
    lines.append("}")
    return "\n".join(lines) + "\n"


def graphviz_available() -> bool:
    """Whether `render` can run: the `graphviz` package and the `dot` program are both installed."""
    try:
        import graphviz  # noqa: F401
    except ImportError:
        return False
    return shutil.which("dot") is not None


def render(dot: str, format: _Format = "svg") -> bytes:
    """DOT text drawn by Graphviz's `dot` program as SVG or PNG bytes.

    Raises ImportError naming what to install when the `graphviz` package or
    the `dot` program is missing.
    """
    if format not in ("svg", "png"):
        raise ValueError(f"format must be 'svg' or 'png', not {format!r}")
    try:
        import graphviz
    except ImportError as e:
        raise ImportError("drawing a proof needs the graphviz package: pip install graphviz "
                          "(or pip install 'velmor_kadit[plot]')") from e
    if shutil.which("dot") is None:
        raise ImportError("drawing a proof needs the Graphviz dot program on PATH "
                          "(Debian: apt-get install graphviz)")
    data: bytes = graphviz.Source(dot).pipe(format=format)
    return data
