import inspect
import struct

import numpy as np
import pytest

import velmor_kadit as vk
from helpers import siphash_expected

A = vk.Argument


def arg_bytes(regid: str, index: int) -> bytes:
    return regid.encode() + b"\xff" + struct.pack("<Q", index)


# ---- Argument ---------------------------------------------------------------


def test_argument_fields_and_text_forms():
    a = A("c", 2)
    assert (a.regid, a.index, str(a)) == ("c", 2, "c[2]")
    assert repr(A("q", 0)) == 'Argument { regid: "q", index: 0 }'
    assert repr(A('a"\\\n', 1)) == r'Argument { regid: "a\"\\\n", index: 1 }'
    big = A("q", 2**64 - 1)
    assert str(big) == "q[18446744073709551615]"
    assert A(regid="r", index=3) == A("r", 3)


def test_argument_setters_change_value_and_hash():
    a = A("q", 0)
    h = hash(a)
    a.regid, a.index = "r", 7
    assert str(a) == "r[7]" and a == A("r", 7)
    assert hash(a) != h and hash(a) == hash(A("r", 7))


def test_argument_equality_and_hash():
    assert A("q", 0) == A("q", 0)
    assert A("q", 0) != A("q", 1) and A("q", 0) != A("r", 0)
    assert (A("q", 0) == ("q", 0)) is False
    with pytest.raises(TypeError):
        A("q", 0) < A("q", 1)
    assert hash(A("q", 0)) == siphash_expected(arg_bytes("q", 0))
    assert hash(A("\u00e9", 2**64 - 1)) == siphash_expected(arg_bytes("\u00e9", 2**64 - 1))


@pytest.mark.parametrize(
    "make, exc, prefix",
    [
        (lambda: A("q", -1), OverflowError, "argument 'index': "),
        (lambda: A("q", 2**64), OverflowError, "argument 'index': "),
        (lambda: A(0, 0), TypeError, "argument 'regid': "),
        (lambda: A("q", "0"), TypeError, "argument 'index': "),
        (lambda: A("q"), TypeError, ""),
    ],
)
def test_argument_constructor_errors(make, exc, prefix):
    with pytest.raises(exc) as info:
        make()
    assert str(info.value).startswith(prefix)


def test_argument_setter_errors_leave_value():
    a = A("q", 1)
    with pytest.raises(OverflowError):
        a.index = -1
    with pytest.raises(TypeError):
        a.regid = 5
    assert a == A("q", 1)


# ---- Instruction ------------------------------------------------------------


def test_instruction_from_tuples_and_arguments(g):
    i = vk.Instruction(g.cx, [("q", 0), A("q", 1)])
    assert str(i) == "cx q[0], q[1];"
    assert i.gate == g.cx and i.qargs == [A("q", 0), A("q", 1)] and i.cargs == []
    assert i == g.cx(A("q", 0), A("q", 1))
    j = vk.Instruction(g.cx, [A("q", 0), A("q", 1)], [("c", 0)])
    assert str(j) == "cx q[0], q[1], c[0];"
    assert vk.Instruction(gate=g.h, qargs=(), cargs=[("c", 1)]).cargs == [A("c", 1)]


def test_instruction_text_without_arguments():
    assert str(vk.Instruction(vk.Gate.from_name("rz(pi/3)"), [])) == "rz(pi/3) ;"


def test_instruction_repr(g):
    i = vk.Instruction(g.cx, [("q", 0), ("q", 1)])
    assert repr(i) == (
        'Instruction { gate: Gate(9 -> cx), qargs: [Argument { regid: "q", index: 0 }, '
        'Argument { regid: "q", index: 1 }], cargs: [] }'
    )
    i.cargs = [A("c", 3)]
    assert repr(i).endswith('cargs: [Argument { regid: "c", index: 3 }] }')


def test_arguments_are_copied_in_and_out(g):
    a = A("q", 0)
    i = vk.Instruction(g.h, [a])
    a.index = 5
    assert i.qargs == [A("q", 0)]
    got = i.qargs
    got.append(A("q", 9))
    got[0].index = 4
    assert i.qargs == [A("q", 0)]
    i.qargs = [A("r", 3)]
    assert str(i) == "h r[3];"
    i.gate = g.x
    assert str(i) == "x r[3];"


def test_instruction_equality_and_hash(g):
    i = vk.Instruction(g.cx, [("q", 0), ("q", 1)], [("c", 0)])
    same = vk.Instruction(g.cx, [A("q", 0), A("q", 1)], [A("c", 0)])
    assert i == same and hash(i) == hash(same)
    assert i != vk.Instruction(g.cx, [("q", 1), ("q", 0)], [("c", 0)])
    assert i != vk.Instruction(g.cz, [("q", 0), ("q", 1)], [("c", 0)])
    assert i != vk.Instruction(g.cx, [("q", 0)], [("q", 1), ("c", 0)])
    assert (i == "cx q[0], q[1], c[0];") is False
    with pytest.raises(TypeError):
        i < same
    stream = (struct.pack("<HQ", 9, 2) + arg_bytes("q", 0) + arg_bytes("q", 1)
              + struct.pack("<Q", 1) + arg_bytes("c", 0))
    assert hash(i) == siphash_expected(stream)


@pytest.mark.parametrize(
    "make, exc, match",
    [
        (lambda g: vk.Instruction(g.h, "q0"), TypeError, "^argument 'qargs': "),
        (lambda g: vk.Instruction(g.h, [], "c0"), TypeError, "^argument 'cargs': "),
        (lambda g: vk.Instruction(g.h, [5]), TypeError, r"^argument 'qargs': .*Argument or \(str, int\)"),
        (lambda g: vk.Instruction(g.h, [("q", 0, 1)]), TypeError, r"Argument or \(str, int\)"),
        (lambda g: vk.Instruction(g.h, [(0, "q")]), TypeError, r"Argument or \(str, int\)"),
        (lambda g: vk.Instruction(g.h, [("q", -1)]), TypeError, r"Argument or \(str, int\)"),
        (lambda g: vk.Instruction(g.h, [["q", 0]]), TypeError, r"Argument or \(str, int\)"),
        (lambda g: vk.Instruction("h", []), TypeError, "^argument 'gate': "),
        (lambda g: vk.Instruction(g.h), TypeError, None),
    ],
)
def test_instruction_constructor_errors(g, make, exc, match):
    with pytest.raises(exc, match=match):
        make(g)


@pytest.mark.parametrize("field", ["qargs", "cargs"])
def test_list_setters_accept_arguments_only(g, field):
    i = vk.Instruction(g.h, [("q", 0)], [("c", 0)])
    before = getattr(i, field)
    for bad in ([("q", 1)], "q1", [A("q", 1), 3]):
        with pytest.raises(TypeError):
            setattr(i, field, bad)
    assert getattr(i, field) == before
    setattr(i, field, (A("z", 2),))
    assert getattr(i, field) == [A("z", 2)]


def test_gate_setter_type_error(g):
    i = vk.Instruction(g.h, [])
    with pytest.raises(TypeError):
        i.gate = 1
    assert i.gate == g.h


@pytest.mark.parametrize(
    "obj, attr",
    [(A("q", 0), "regid"), (A("q", 0), "index"),
     (vk.Instruction(vk.Gate.from_name("h"), []), "gate"),
     (vk.Instruction(vk.Gate.from_name("h"), []), "qargs"),
     (vk.Instruction(vk.Gate.from_name("h"), []), "cargs")],
)
def test_properties_cannot_be_deleted(obj, attr):
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        delattr(obj, attr)


# ---- Gate call --------------------------------------------------------------


def test_call_with_indices_gives_instr(g):
    i = g.cx(0, 1)
    assert isinstance(i, vk.Instr) and str(i) == "cx(0, 1)"
    assert g.cx(0, 0).qargs == bytes([0, 0])  # no uniqueness check here
    assert g.h(np.int64(3).item()).qargs == bytes([3])


def test_call_with_arguments_splits_by_arity(g):
    i = g.cx(A("q", 0), A("q", 1), A("c", 0))
    assert isinstance(i, vk.Instruction)
    assert (i.qargs, i.cargs, i.gate) == ([A("q", 0), A("q", 1)], [A("c", 0)], g.cx)
    a = A("q", 2)
    j = g.h(a)
    a.index = 9
    assert j.qargs == [A("q", 2)]


def test_call_on_gate_without_qubits():
    phase = vk.Gate("callphase", [], np.array([[np.exp(0.41j)]]))
    assert str(phase()) == "callphase()"
    assert phase(A("c", 1)).cargs == [A("c", 1)]


@pytest.mark.parametrize(
    "gate, args, message",
    [
        ("cx", (0,), "Number of arguments not match for gate cx"),
        ("cx", (0, 1, 2), "Number of arguments not match for gate cx"),
        ("h", (), "Number of arguments not match for gate h"),
        ("rz(pi/3)", (0, 1), "Number of arguments not match for gate rz(pi/3)"),
    ],
)
def test_call_arity_aborts(abort_error, gate, args, message):
    with pytest.raises(abort_error) as info:
        vk.Gate.from_name(gate)(*args)
    assert info.value.args == (message,)


def test_call_with_too_few_arguments_aborts(abort_error, g):
    with pytest.raises(abort_error):
        g.cx(A("q", 0))


def test_call_of_three_qubit_gate_cannot_store_indices(abort_error):
    ccz = vk.Gate("ccz_call", [], np.diag([1, 1, 1, 1, 1, 1, 1, -1]).astype(complex))
    with pytest.raises(abort_error):
        ccz(0, 1, 2)
    assert len(ccz(A("q", 0), A("q", 1), A("q", 2)).qargs) == 3


@pytest.mark.parametrize(
    "args",
    [(0, A("q", 1)), (A("q", 0), 1), ("q",), (0, 256), (-1, 0), (0.0, 1), (("q", 0), ("q", 1))],
)
def test_call_with_neither_form_is_type_error(g, args):
    with pytest.raises(TypeError) as info:
        g.cx(*args)
    assert "int" in str(info.value) and "Argument" in str(info.value)


def test_call_refuses_keywords_and_has_docstring(g):
    with pytest.raises(TypeError):
        g.h(q=0)
    assert vk.Gate.__call__.__doc__ == (
        "Binds arguments and returns either compact `Instr` (integer qargs)\n"
        "or high-level `Instruction` (register-style args)."
    )
    assert str(inspect.signature(vk.Gate.__call__)) == "(self, /, *args)"
    assert str(g.cx.__call__(1, 0)) == "cx(1, 0)"
