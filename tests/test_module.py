import importlib
import inspect
import subprocess
import sys

import pytest

import velmor_kadit as vk
from velmor_kadit import velmor_kadit as ext


def test_import_twice_gives_same_module():
    assert importlib.import_module("velmor_kadit.velmor_kadit") is ext


def test_module_has_classes_only():
    public = [n for n in dir(ext) if not n.startswith("__")]
    assert all(isinstance(getattr(ext, n), type) for n in public)
    assert {"Gate", "Instr"} <= set(public)
    assert ext.__doc__ and "re-exports" in ext.__doc__


def test_import_does_not_import_numpy():
    code = "import sys, velmor_kadit; print('numpy' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


@pytest.mark.parametrize(
    "cls, sig, doc",
    [
        ("Argument", "(regid, index)",
         "A named register argument (e.g., `q[0]`, `c[2]`) used by high-level instructions."),
        ("Instruction", "(gate, qargs, cargs=...)",
         "A high-level instruction with gate + explicit quantum/classical register arguments."),
        ("Gate", "(name, params, matrix)",
         "Parameterized quantum gate definition used by both search and Python APIs."),
        ("Instr", "(gate, qargs)", "A compact, index-only quantum instruction used internally by the search/prover."),
    ],
)
def test_class_signature_and_doc(cls, sig, doc):
    c = getattr(vk, cls)
    assert c.__text_signature__ == sig
    assert c.__doc__ == doc
    # inspect shows a "..." default as Ellipsis
    assert str(inspect.signature(c)) == sig.replace("=...", "=Ellipsis")
    assert c.__module__ == "builtins"


def test_method_signatures():
    assert str(inspect.signature(vk.Instr.pass_mask)) == "(self, /, mask)"
    assert vk.Instr.pass_mask.__doc__ == "Updates a frontier mask for left-to-right scheduling checks."
    assert str(inspect.signature(vk.Gate.from_name)) == "(name)"
    assert vk.Gate.name.__doc__ == "Gate name."


def test_abort_is_base_exception_and_module_keeps_working(abort_error, g):
    assert issubclass(abort_error, BaseException)
    assert not issubclass(abort_error, Exception)
    assert abort_error.__name__ == "AbortError"
    assert not hasattr(ext, "AbortError")
    with pytest.raises(BaseException) as info:
        try:
            vk.Instr(g.cx, [1, 1])
        except Exception:  # must not catch an abort
            pytest.fail("AbortError caught by except Exception")
    assert info.value.args == ("Qubit arguments must be unique",)
    assert str(vk.Instr(g.cx, [0, 1])) == "cx(0, 1)"


@pytest.mark.parametrize(
    "call, exc, prefix",
    [
        (lambda g: vk.Instr(g.h, "01"), TypeError, "argument 'qargs': "),
        (lambda g: vk.Instr(5, [0]), TypeError, "argument 'gate': 'int' object cannot be converted to 'Gate'"),
        (lambda g: vk.Instr(g.h, [256]), OverflowError, "argument 'qargs': "),
        (lambda g: vk.Instr(g.h, [-1]), OverflowError, "argument 'qargs': "),
        (lambda g: vk.Instr(g.h, ["a"]), TypeError, "argument 'qargs': "),
        (lambda g: vk.Instr(g.h, [0]).pass_mask(1, 2), TypeError, ""),
        (lambda g: vk.Instr(g.h, [0]).pass_mask(bogus=1), TypeError, ""),
        (lambda g: vk.Instr(g.h, [0]).pass_mask(), TypeError, ""),
        (lambda g: vk.Instr(g.h, qargs=[0], gate=g.h), TypeError, ""),
    ],
)
def test_argument_errors(g, call, exc, prefix):
    with pytest.raises(exc) as info:
        call(g)
    assert str(info.value).startswith(prefix)


def test_keyword_arguments(g):
    assert str(vk.Instr(qargs=[0], gate=g.h)) == "h(0)"
    assert vk.Instr(g.h, [0]).pass_mask(mask=1) == 1


def test_classes_are_immutable(g):
    with pytest.raises(AttributeError):
        g.h.name = "x"
    with pytest.raises(TypeError):
        vk.Gate.extra = 1


def test_numpy_scalars_convert_like_python_numbers(g):
    import numpy as np
    assert str(vk.Instr(g.cx, [np.int64(2), np.uint8(0)])) == "cx(2, 0)"
    with pytest.raises(OverflowError):
        vk.Instr(g.h, [np.int64(300)])
    with pytest.raises(TypeError):
        vk.Instr(g.h, [np.float64(1.0)])


@pytest.mark.parametrize("value, negative", [(-1, True), (-(2**70), True), (256, False), (2**70, False)])
def test_overflow_message_says_negative_only_for_negative_values(g, value, negative):
    with pytest.raises(OverflowError) as info:
        vk.Instr(g.h, [value])
    assert ("negative" in str(info.value)) == negative
