"""Pictures: proofs as DOT text and Graphviz images, circuits and classes by Qiskit's drawer,
notebook display, and the log-scale histogram of `show`."""

import os
import re
import subprocess
import sys
import types

import numpy as np
import pytest

import velmor_kadit as vk
from helpers import circ
from velmor_kadit import _display
from velmor_kadit.__main__ import log_bars
from velmor_kadit.draw import circuit_text, graphviz_available, proof_dot, render

PNG = b"\x89PNG\r\n\x1a\n"
needs_graphviz = pytest.mark.skipif(
    not graphviz_available(),
    reason="Graphviz is not installed (the graphviz package and the dot program; make test installs both)")


@pytest.fixture(scope="module")
def classes():
    raw, _ = vk.RawECCs.generate(vk.Evaluator(2), [vk.gate(n) for n in ("h", "cx", "t")], 3)
    return raw.simplify()


@pytest.fixture(scope="module")
def proof(classes):
    """A proof with a real derivation: an identity derived from two assumptions."""
    prover = vk.IdentityProver.build_from_eccs(classes)
    assumed = prover.get_assumed()
    identity = next(i for i, _, _ in classes.to_identity_circuits() if i not in assumed)
    p = prover.export_proof(identity, 3, 10000)
    assert p is not None and len(p) > 1
    return p


def dot_nodes_and_edges(dot):
    nodes = dict(re.findall(r'^  n(\d+) \[label="((?:[^"\\]|\\.)*)"', dot, re.M))
    edges = re.findall(r"^  n(\d+) -> n(\d+);$", dot, re.M)
    return {int(k): v for k, v in nodes.items()}, [(int(a), int(b)) for a, b in edges]


# ---- proofs ---------------------------------------------------------------------------------------


def test_proof_dot_has_a_node_per_entry_and_an_edge_per_premise(proof):
    dot = proof_dot(proof)
    assert dot.startswith("digraph proof {\n") and dot.endswith("}\n")
    nodes, edges = dot_nodes_and_edges(dot)
    assert sorted(nodes) == list(range(len(proof)))
    expected_edges = []
    for k, (identity, premises) in enumerate(proof):
        label = nodes[k]
        assert label.startswith(f"{k}: {circuit_text(identity)}")
        assert label.endswith("\\nassumed") == (premises is None)
        if premises is not None:
            expected_edges += [(premises[0], k), (premises[1], k)]
    assert sorted(edges) == sorted(expected_edges)
    assert any(p is not None for _, p in proof), "the picture shows a derivation, not a lone assumption"
    assert re.search(r"^  n0 \[.*penwidth=2", dot, re.M)  # the proved identity stands out


def test_circuit_text_is_the_identity_without_its_frame(g):
    identity = vk.IdentityCirc(circ(g, "cx01 cx10 cx01", [1, 0]))
    assert circuit_text(identity) == "cx(0, 1) cx(1, 0) cx(0, 1) (1 0)"
    assert circuit_text(vk.IdentityCirc(vk.Circ([]))) == "()"


@pytest.mark.parametrize("name, escaped", [
    ('q"uote', 'q\\"uote'),
    ("back\\slash", "back\\\\slash"),
])
def test_proof_dot_escapes_gate_names(name, escaped):
    odd = vk.Gate(name, [], np.diag([1, np.exp(0.123j * len(name))]).astype(complex))
    identity = vk.IdentityCirc(vk.Circ([odd(0), odd.adjoint()(0)]))
    nodes, _ = dot_nodes_and_edges(proof_dot(vk.Proof([(identity, None)])))
    assert escaped + "(0)" in nodes[0]


@pytest.mark.parametrize("premises", [(1, 2), (0, 5)])
def test_proof_dot_refuses_indices_the_proof_lacks(hh, premises):
    with pytest.raises(ValueError, match="follows from entry [0-9]+, but the proof has"):
        proof_dot(vk.Proof([(hh, premises), (hh, None)]))


@pytest.fixture
def hh(g):
    return vk.IdentityCirc(circ(g, "h0 h0"))


def test_empty_proof_is_an_empty_graph():
    assert proof_dot(vk.Proof([])) == (
        'digraph proof {\n  rankdir=BT;\n  node [shape=box, fontname="monospace", fontsize=11];\n'
        "  edge [arrowsize=0.7];\n}\n")


@needs_graphviz
def test_proof_renders_as_svg_and_png(proof, tmp_path):
    dot = proof_dot(proof, title="a derived identity")
    svg = render(dot, "svg").decode()
    assert "<svg" in svg and svg.count('class="node"') == len(proof) and "assumed" in svg
    png = render(dot, "png")
    assert png[:8] == PNG
    (tmp_path / "proof.png").write_bytes(png)  # kept for a look: pytest --basetemp=DIR
    plt = pytest.importorskip("matplotlib.pyplot")
    image = plt.imread(tmp_path / "proof.png")
    assert image.shape[0] > 50 and image.shape[1] > 200


def test_render_refuses_other_formats():
    with pytest.raises(ValueError, match="format must be 'svg' or 'png', not 'pdf'"):
        render("digraph {}", "pdf")  # type: ignore[arg-type]


def test_render_without_graphviz_says_what_to_install(tmp_path):
    fake = tmp_path / "fake" / "graphviz"
    fake.mkdir(parents=True)
    (fake / "__init__.py").write_text("raise ImportError('no graphviz here')\n")
    code = ("from velmor_kadit.draw import render, graphviz_available\n"
            "print(graphviz_available())\n"
            "try:\n    render('digraph {}')\nexcept ImportError as e:\n    print(e)\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(fake.parent), os.environ.get("PYTHONPATH", "")]))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True)
    assert out.stdout == ("False\ndrawing a proof needs the graphviz package: pip install graphviz "
                          "(or pip install 'velmor_kadit[plot]')\n")


# ---- circuits and classes through Qiskit ----------------------------------------------------------


@pytest.fixture(scope="module")
def qiskit_draw():
    pytest.importorskip("qiskit", reason="Qiskit is not installed (make test installs it into .venv)")
    from velmor_kadit.qiskit import draw

    return draw


def test_text_drawing_of_a_circuit_shows_its_permutation_as_a_swap(g, qiskit_draw):
    text = qiskit_draw(circ(g, "h0 cx01", [1, 0]), output="text")
    lines = text.splitlines()
    assert any(line.startswith("q_0:") and "H" in line and "X" in line for line in lines)  # H, then the swap's X
    assert sum(line.startswith("q_") for line in lines) == 2


def test_a_class_is_drawn_as_its_circuits_separated_by_labelled_barriers(classes, qiskit_draw):
    ecc = next(e for e in classes if len(e) == 4)
    text = qiskit_draw(ecc, output="text", fold=-1)
    assert text.splitlines()[0].count("=") == len(ecc) - 1
    assert text == qiskit_draw(ecc, output="text", fold=-1)


@pytest.mark.parametrize("kind", ["Circ", "IdentityCirc", "ECC", "list of Instr"])
def test_mpl_drawings_are_figures(g, classes, qiskit_draw, tmp_path, kind):
    pytest.importorskip("matplotlib", reason="matplotlib is not installed (make test installs it into .venv)")
    pytest.importorskip("pylatexenc", reason="Qiskit's mpl drawer needs pylatexenc (make test installs it)")
    obj = {
        "Circ": circ(g, "h0 cx01 t1", [1, 0]),
        "IdentityCirc": vk.IdentityCirc(circ(g, "cx01 cx10 cx01", [1, 0])),
        "ECC": next(e for e in classes if len(e) == 4),
        "list of Instr": [g.h(0), g.cx(0, 1)],
    }[kind]
    fig = qiskit_draw(obj)
    path = tmp_path / f"{kind.replace(' ', '_')}.png"
    fig.savefig(path)
    assert path.read_bytes()[:8] == PNG


@pytest.mark.parametrize("obj, exc, message", [
    ("h0", TypeError, "cannot draw a str"),
    ([1, 2], TypeError, "draw takes a Circ, an IdentityCirc, an ECC or a sequence of Instr"),
])
def test_draw_refuses_what_is_not_a_circuit(qiskit_draw, obj, exc, message):
    with pytest.raises(exc, match=message):
        qiskit_draw(obj)


def test_draw_refuses_a_class_without_circuits(qiskit_draw):
    # Only a file can hold one: a collection of one empty class, qubit count 0.
    with pytest.raises(ValueError, match="the class has no circuits to draw"):
        qiskit_draw(vk.ECCs.from_bytes(b"\x01\x00\x00")[0])


def test_empty_circuit_draws_as_nothing(qiskit_draw):
    assert qiskit_draw(vk.Circ([]), output="text") == ""


def test_draw_refuses_unknown_outputs(g, qiskit_draw):
    with pytest.raises(ValueError, match="output must be 'mpl' or 'text', not 'latex'"):
        qiskit_draw(circ(g, "h0"), output="latex")


# ---- notebook display -----------------------------------------------------------------------------


class _Formatter:
    def __init__(self):
        self.functions = {}

    def for_type(self, cls, function):
        self.functions[cls] = function


def _shell():
    formatters = {"image/svg+xml": _Formatter(), "text/html": _Formatter(), "text/plain": _Formatter()}
    return types.SimpleNamespace(display_formatter=types.SimpleNamespace(formatters=formatters))


def test_display_registers_pictures_for_the_value_classes(proof, classes, g):
    shell = _shell()
    _display.register(shell)
    svg = shell.display_formatter.formatters["image/svg+xml"].functions
    text_html = shell.display_formatter.formatters["text/html"].functions
    assert set(svg) == set(text_html) == {vk.Proof, vk.Circ, vk.IdentityCirc, vk.ECC}
    if graphviz_available():
        assert "<svg" in svg[vk.Proof](proof) and text_html[vk.Proof](proof) is None
    else:
        assert svg[vk.Proof](proof) is None and text_html[vk.Proof](proof).startswith("<pre>0: ")
    assert text_html[vk.Proof](vk.Proof([])) == "<pre></pre>"
    pytest.importorskip("qiskit", reason="Qiskit is not installed (make test installs it into .venv)")
    ecc = next(e for e in classes if len(e) == 4)
    picture = svg[vk.ECC](ecc)
    if picture is not None:  # Qiskit's mpl drawer is there
        assert "<svg" in picture and text_html[vk.ECC](ecc) is None
    else:
        assert text_html[vk.ECC](ecc).startswith("<pre>")


def test_display_falls_back_to_text_for_circuits_qiskit_cannot_draw():
    pytest.importorskip("qiskit", reason="Qiskit is not installed (make test installs it into .venv)")
    two_qubit, _ = np.linalg.qr(np.arange(16).reshape(4, 4) + 1j * np.eye(4))  # no OpenQASM 2.0 form
    odd = vk.Gate("no_qasm_form", [], two_qubit.astype(complex))
    c = vk.Circ([odd(0, 1)])
    assert _display.circuit_svg(c) is None and _display.circuit_html(c) is None  # IPython then shows str(c)


def test_display_registers_itself_when_ipython_runs(monkeypatch):
    shell = _shell()
    monkeypatch.setitem(sys.modules, "IPython", types.SimpleNamespace(get_ipython=lambda: shell))
    _display.register_if_running()
    assert vk.Proof in shell.display_formatter.formatters["image/svg+xml"].functions
    idle = types.SimpleNamespace(get_ipython=lambda: None)  # IPython imported, no shell running
    monkeypatch.setitem(sys.modules, "IPython", idle)
    _display.register_if_running()


# ---- show's histogram -----------------------------------------------------------------------------


@pytest.mark.parametrize("histogram, lengths", [
    ({1: 47159, 2: 1623, 3: 161, 16: 1}, [40, 27, 19, 3]),  # counts orders of magnitude apart stay apart
    ({1: 1}, [40]),
    ({1: 5, 2: 5}, [40, 40]),
    ({2: 1_000_000, 7: 1}, [40, 2]),  # the smallest count keeps at least one mark
])
def test_log_bars(histogram, lengths):
    bars = log_bars(histogram)
    assert [b[:2] for b in bars] == sorted(histogram.items())
    assert [len(b[2]) for b in bars] == lengths and all(set(b[2]) == {"#"} for b in bars)
