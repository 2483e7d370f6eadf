"""The wheel of `make wheel` works on its own: a fresh venv, pip install, the README's quick start and example."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

from helpers import normalized_output, readme_quick_start

ROOT = pathlib.Path(__file__).resolve().parents[1]


def readme_example():
    """The first Python block of README.md, the example a newcomer runs first."""
    text = (ROOT / "README.md").read_text()
    return re.search(r"```python\n(.*?)```", text, re.S).group(1)


def test_wheel_installs_into_a_fresh_venv_and_runs_the_readme_example(tmp_path):
    folder = os.environ.get("VK_WHEEL_DIR")
    if not folder:
        pytest.skip("make test builds the wheel first and names its folder in VK_WHEEL_DIR")
    wheels = sorted((ROOT / folder).glob("velmor_kadit-*manylinux*.whl"))
    assert len(wheels) == 1, f"expected one repaired wheel in {folder}, found {wheels}"
    venv = tmp_path / "venv"
    base = getattr(sys, "_base_executable", sys.executable)
    subprocess.run([base, "-m", "venv", str(venv)], check=True)
    py = venv / "bin" / "python"
    subprocess.run([str(py), "-m", "pip", "install", "-q", str(wheels[0])], check=True)

    # The extension's libraries outside the C/C++ runtime come from the wheel itself.
    out = subprocess.run([str(py), "-c", "import velmor_kadit.velmor_kadit as m; print(m.__file__)"],
                         capture_output=True, text=True, check=True, cwd=tmp_path)
    so = out.stdout.strip()
    assert so.startswith(str(venv))
    ldd = subprocess.run(["ldd", so], capture_output=True, text=True, check=True).stdout
    assert "not found" not in ldd
    for line in ldd.splitlines():
        if "=>" in line and not re.search(r"lib(c|m|stdc\+\+|gcc_s|pthread|dl|rt)\.so", line):
            assert "velmor_kadit.libs" in line, line

    example = tmp_path / "example.py"
    example.write_text(readme_example())
    run = subprocess.run([str(py), str(example)], capture_output=True, text=True, cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr
    script = subprocess.run([str(venv / "bin" / "velmor-kadit"), "gates"], capture_output=True, text=True)
    assert script.returncode == 0 and "swap" in script.stdout
    # The quick start's commands, literally, with the installed command.
    for args, expected in readme_quick_start():
        run = subprocess.run([str(venv / "bin" / "velmor-kadit"), *args], capture_output=True, text=True, cwd=tmp_path)
        assert run.returncode == 0, run.stderr
        assert normalized_output(run.stdout) == normalized_output(expected), " ".join(args)


def test_readme_python_blocks_run_in_order(tmp_path):
    blocks = re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(), re.S)
    if "qiskit" in "".join(blocks):
        pytest.importorskip("qiskit", reason="Qiskit is not installed (make test installs it into .venv)")
    script = tmp_path / "readme.py"
    script.write_text("\n".join(blocks))
    run = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "rejected: Permutation values must be unique" in run.stdout
