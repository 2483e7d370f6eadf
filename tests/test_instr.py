import struct

import pytest

import velmor_kadit as vk
from helpers import siphash_expected


def test_two_qubit_instruction(g):
    i = vk.Instr(g.cx, [0, 1])
    assert str(i) == repr(i) == "cx(0, 1)"
    assert i.qargs == bytes([0, 1]) and i.gate == g.cx
    assert (i.arg_mask(), i.largest_qubit()) == (3, 1)
    assert (i.position_of_qubit(1), i.position_of_qubit(5)) == (1, None)


def test_masks_use_low_three_bits(g):
    i = vk.Instr(g.h, [5])
    assert (i.arg_mask(), i.largest_qubit(), i.position_of_qubit(5)) == (32, 5, 0)
    assert vk.Instr(g.h, [9]).arg_mask() == 2


@pytest.mark.parametrize(
    "gate, qargs, mask, expect",
    [("cx", [0, 1], 0, 3), ("cx", [1, 0], 0, None), ("h", [0], 1, 1), ("cx", [2, 0], 3, 7), ("h", [3], 3, None)],
)
def test_pass_mask(gate, qargs, mask, expect):
    assert vk.Instr(vk.Gate.from_name(gate), qargs).pass_mask(mask) == expect


@pytest.mark.parametrize(
    "qargs, message",
    [([1, 1], "Qubit arguments must be unique"),
     ([1], "Number of qubit arguments does not match gate arity"),
     ([1, 1, 1], "Number of qubit arguments does not match gate arity")],
)
def test_constructor_aborts(abort_error, g, qargs, message):
    with pytest.raises(abort_error) as info:
        vk.Instr(g.cx, qargs)
    assert info.value.args == (message,)


def test_arity_zero_instruction():
    import numpy as np
    phase = vk.Gate("gphase", [], np.array([[np.exp(0.25j)]]))
    i = vk.Instr(phase, [])
    assert (i.qargs, i.arg_mask(), i.largest_qubit(), i.pass_mask(5)) == (b"", 0, 0, 5)
    assert i.disjoint(vk.Instr(vk.Gate.from_name("h"), [0]))
    assert str(i) == "gphase()"


def test_adjoint_and_relabel(abort_error, g):
    assert str(vk.Instr(g.s, [0]).adjoint()) == "sdg(0)"
    cx = vk.Instr(g.cx, [0, 2])
    assert str(cx.apply_permutation([2, 0, 1])) == "cx(2, 1)"
    assert str(cx.permut((1, 2, 0))) == "cx(1, 0)"
    with pytest.raises(abort_error, match="Permutation values must be unique"):
        cx.permut([0, 0])
    with pytest.raises(abort_error, match="idx < 8"):
        vk.Instr(g.h, [9]).permut([0])
    with pytest.raises(TypeError, match="^argument 'perm': "):
        cx.permut("012")


def test_identity_equality_but_equal_hash(g):
    a, b = vk.Instr(g.h, [0]), vk.Instr(g.h, [0])
    assert a != b and a == a
    assert hash(a) == hash(b)
    assert hash(vk.Instr(g.cx, [2, 0])) == siphash_expected(struct.pack("<HQBB", 9, 2, 2, 0))
    assert vk.Instr(g.h, [0]).disjoint(vk.Instr(g.cx, [1, 2]))
    assert not vk.Instr(g.h, [1]).disjoint(vk.Instr(g.cx, [1, 2]))
