"""The stub of the extension stays true (mypy's stubtest), and typed user code checks against it."""

import ast
import os
import pathlib
import re
import subprocess
import sys

import pytest

pytest.importorskip("mypy", reason="mypy is not installed (make test installs it into .venv)")

from velmor_kadit import velmor_kadit as ext  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]
STUB = "python/velmor_kadit/velmor_kadit.pyi"


def run_mypy(args, tmp_path):
    env = dict(os.environ, MYPY_CACHE_DIR=str(tmp_path / "mypy_cache"))
    return subprocess.run([sys.executable, "-m", *args], cwd=tmp_path, env=env, capture_output=True, text=True)


# ---- skeletons for what the stub lacks (types left as Any for the developer to fill in) ----------


def _params(obj, skip_self):
    sig = getattr(obj, "__text_signature__", None)
    if not sig:
        return "self" if skip_self else ""
    inner = sig.strip()[1:-1].replace("$self", "self").replace(", /", "").replace("/, ", "")
    names = [p.strip() for p in inner.split(",") if p.strip()]
    typed = [p if p in ("self", "*args") else f"{p.split('=')[0]}: Any" + (" = ..." if "=" in p else "")
             for p in names]
    return ", ".join(typed)


def _body(obj, indent):
    doc = (obj.__doc__ or "").split("\n--\n\n")[-1].strip().replace('"', "'").replace("\n", "\n" + indent)
    return f'\n{indent}"""{doc}"""' if doc else " ..."


def _member(cls, name):
    raw = cls.__dict__[name]
    if type(raw).__name__ == "getset_descriptor":
        return f"    @property\n    def {name}(self) -> Any:{_body(raw, '        ')}"
    static = isinstance(raw, staticmethod)
    obj = getattr(cls, name)
    head = "    @staticmethod\n" if static else ""
    return f"{head}    def {name}({_params(obj, not static)}) -> Any:{_body(obj, '        ')}"


def _class(cls):
    lines = [f"@final\nclass {cls.__name__}:{_body(cls, '    ')}"]
    if cls.__text_signature__:
        lines.append(f"    def __new__(cls, {_params(cls, False)}) -> {cls.__name__}: ...")
    lines += [_member(cls, n) for n in cls.__dict__ if not n.startswith("_")]
    return "\n".join(lines)


def stub_classes():
    """Top-level classes of the stub installed beside the imported extension."""
    stub = pathlib.Path(ext.__file__).with_name("velmor_kadit.pyi")
    tree = ast.parse(stub.read_text())
    return {node.name for node in tree.body if isinstance(node, ast.ClassDef) and not node.name.startswith("_")}


def test_stub_matches_the_built_extension(tmp_path):
    out = run_mypy(["mypy.stubtest", "velmor_kadit.velmor_kadit"], tmp_path)
    # stubtest skips runtime classes the stub lacks here (ours report __module__ "builtins"),
    # so the class lists are compared directly.
    runtime = {n for n in dir(ext) if isinstance(getattr(ext, n), type)}
    missing = sorted(runtime - stub_classes())
    if out.returncode == 0 and not missing:
        return
    report = out.stdout + out.stderr
    hints = [f"# add to {STUB}:\n{_class(getattr(ext, name))}" for name in missing]
    for dotted in re.findall(r"^error: (\S+) is not present in stub$", report, re.M):
        owner, name = dotted.split(".")[-2:]
        if isinstance(getattr(ext, owner, None), type):
            hints.append(f"# add to class {owner} in {STUB}:\n{_member(getattr(ext, owner), name)}")
    for dotted in re.findall(r"^error: (\S+) is not present at runtime$", report, re.M):
        hints.append(f"# remove {dotted} from {STUB} (the built module has no such name)")
    pytest.fail(
        f"{STUB} no longer matches the built extension. Edit it until this test passes "
        f"(or: make build, then .venv/bin/python -m mypy.stubtest velmor_kadit.velmor_kadit from a folder "
        f"outside the repository), giving real types where the skeletons below say Any.\n\n"
        + "\n\n".join(hints) + "\n\nstubtest said:\n" + report,
        pytrace=False,
    )


def test_package_passes_mypy_strict(tmp_path):
    out = run_mypy(["mypy", "--config-file", str(ROOT / "pyproject.toml"), "-p", "velmor_kadit"], tmp_path)
    assert out.returncode == 0, out.stdout + out.stderr


def test_typed_user_code_checks_and_type_errors_are_caught(tmp_path):
    config = ["--config-file", str(ROOT / "pyproject.toml")]
    good = run_mypy(["mypy", *config, str(ROOT / "tests" / "typed_usage.py")], tmp_path)
    assert good.returncode == 0, good.stdout + good.stderr
    bad = tmp_path / "bad.py"
    bad.write_text(
        "import velmor_kadit as vk\n"
        "n: str = vk.Evaluator(2).nqubits()\n"
        "vk.Circ([], perm='01')\n"
        "vk.ECCs.from_postcard(b'file')\n"
    )
    out = run_mypy(["mypy", *config, str(bad)], tmp_path)
    assert out.returncode == 1
    assert 'bad.py:2: error: Incompatible types in assignment (expression has type "int"' in out.stdout
    assert "bad.py:3: error:" in out.stdout and "bad.py:4: error:" in out.stdout
