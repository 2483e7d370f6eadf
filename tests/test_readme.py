"""The README's quick start, run literally: each command's output is the one the README shows."""

import os
import pathlib
import subprocess
import sys

import pytest

from helpers import normalized_output, readme_quick_start

ROOT = pathlib.Path(__file__).resolve().parents[1]
README = (ROOT / "README.md").read_text()


def test_quick_start_commands_print_what_the_readme_shows(tmp_path):
    # One after the other in one folder: later commands read the files earlier ones write.
    for args, expected in readme_quick_start():
        run = subprocess.run([sys.executable, "-m", "velmor_kadit", *args], cwd=tmp_path,
                             capture_output=True, text=True, env=dict(os.environ, COLUMNS="100"))
        assert run.returncode == 0, run.stderr
        assert normalized_output(run.stdout) == normalized_output(expected), " ".join(args)


def test_normalizing_keeps_results_and_drops_only_measurements():
    assert normalized_output("time:       0.002 s (102,553 evaluations/s)\nclasses:    118") == [
        "time:       N s (N evaluations/s)", "classes:    118"]


def test_the_proof_picture_is_the_readme_proof(tmp_path):
    # docs/proof.png is drawn from docs/proof.dot; both must show the README's example.
    import velmor_kadit as vk
    from velmor_kadit.draw import graphviz_available, proof_dot, render

    h, cx, t, tdg = (vk.gate(n) for n in ("h", "cx", "t", "tdg"))
    raw, _ = vk.RawECCs.generate(vk.Evaluator(2), [h, cx, t], 4)
    prover = vk.IdentityProver.build_from_eccs(raw.simplify())
    c = vk.Circ([cx(0, 1), t(0), cx(0, 1), tdg(1), cx(0, 1), tdg(0), cx(0, 1), t(1)])
    proof = prover.export_proof(c.rotate_representative(), 3, 10000)
    assert proof is not None
    dot = proof_dot(proof)
    assert dot == (ROOT / "docs" / "proof.dot").read_text()
    assert str(proof) in README.replace("\n    ", "\n")
    if not graphviz_available():
        pytest.skip("Graphviz is not installed: the picture itself is not redrawn")
    assert render(dot, "png")[:8] == (ROOT / "docs" / "proof.png").read_bytes()[:8]
