"""Notebook display: in IPython, proofs, circuits, identities and classes show as pictures.

The extension's classes are immutable types, so instead of `_repr_svg_`
methods on them the same functions are registered with IPython's display
formatters (``formatter.for_type``), which is what IPython consults for a
`_repr_svg_`. Each function returns None when what it needs is missing, and
IPython then shows the plain text form. The HTML forms stand in only where
no picture can be made (notebooks prefer HTML to SVG):

- a `Proof` as its DAG drawn by Graphviz (needs the `graphviz` package and
  the `dot` program), else as HTML holding its text;
- a `Circ`, an `IdentityCirc` or an `ECC` as Qiskit's circuit diagram (needs
  Qiskit, matplotlib and pylatexenc), else as HTML holding Qiskit's text
  drawing (needs Qiskit).

Registration happens at import when IPython is running; `register(shell)`
does it for a given shell (``register(get_ipython())``).
"""

from __future__ import annotations

import html
import io
import sys
from typing import Any

from .velmor_kadit import ECC, Circ, IdentityCirc, Proof


def proof_svg(proof: Proof) -> str | None:
    """The proof drawn by Graphviz as SVG text, or None without Graphviz."""
    from .draw import graphviz_available, proof_dot, render

    if not graphviz_available() or len(proof) == 0:
        return None
    return render(proof_dot(proof), "svg").decode()


def proof_html(proof: Proof) -> str | None:
    """The proof's text form as HTML, when there is no picture to show."""
    from .draw import graphviz_available

    if graphviz_available() and len(proof) > 0:
        return None  # notebooks prefer HTML to SVG: leave the picture alone
    return f"<pre>{html.escape(str(proof))}</pre>"


def _qiskit_ready(*modules: str) -> bool:
    import importlib.util

    return all(importlib.util.find_spec(m) is not None for m in ("qiskit", *modules))


def circuit_svg(obj: Circ | IdentityCirc | ECC) -> str | None:
    """Qiskit's circuit diagram as SVG text, or None without Qiskit, matplotlib or pylatexenc."""
    if not _qiskit_ready("matplotlib", "pylatexenc"):
        return None
    from .qiskit import draw

    try:
        fig = draw(obj, output="mpl")
    except ValueError:  # a gate without an OpenQASM form, a class without circuits: shown as text
        return None
    out = io.StringIO()
    fig.savefig(out, format="svg", bbox_inches="tight")
    return out.getvalue()


def circuit_html(obj: Circ | IdentityCirc | ECC) -> str | None:
    """Qiskit's text drawing as HTML, when there is no picture (None without Qiskit)."""
    if not _qiskit_ready() or _qiskit_ready("matplotlib", "pylatexenc"):
        return None
    from .qiskit import draw

    try:
        return f"<pre>{html.escape(draw(obj, output='text'))}</pre>"
    except ValueError:
        return None


def register(shell: Any) -> None:
    """Registers the pictures with an IPython shell's display formatters."""
    formatters = shell.display_formatter.formatters
    svg, text_html = formatters["image/svg+xml"], formatters["text/html"]
    svg.for_type(Proof, proof_svg)
    text_html.for_type(Proof, proof_html)
    for cls in (Circ, IdentityCirc, ECC):
        svg.for_type(cls, circuit_svg)
        text_html.for_type(cls, circuit_html)


def register_if_running() -> None:
    """`register` with the running IPython shell, if there is one."""
    ipython = sys.modules.get("IPython")
    if ipython is None:
        return
    shell = ipython.get_ipython()
    if shell is not None and hasattr(shell, "display_formatter"):
        register(shell)
