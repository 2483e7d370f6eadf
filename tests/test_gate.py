import numpy as np
import pytest

import velmor_kadit as vk
from helpers import siphash_expected

R = 0.7071067811865476


def test_catalogue_lookup_and_properties(g):
    h = vk.Gate.from_name("h")
    assert h == g.h and h != g.x
    assert (h.name, h.params, h.nqargs, str(h)) == ("h", [], 1, "h")
    assert np.array_equal(h.matrix, np.array([[R, R], [R, -R]], dtype=complex))
    rz = vk.Gate.from_name("rz(pi/3)")
    assert (rz.name, rz.params, str(rz)) == ("rz", ["pi/3"], "rz(pi/3)")
    assert vk.Gate.from_name("rz") is None
    assert vk.Gate.from_name("rz(pi/3) ") is None
    assert g.cx.nqargs == 2


def test_matrix_is_fortran_ordered_copy(g):
    y = g.y
    m = y.matrix
    assert m.dtype == np.complex128 and m.flags["F_CONTIGUOUS"]
    assert np.array_equal(m, np.array([[0, -1j], [1j, 0]]))
    m[0, 0] = 5
    assert y.matrix[0, 0] == 0


@pytest.mark.parametrize(
    "name, adj",
    [("s", "sdg"), ("sdg", "s"), ("t", "tdg"), ("h", "h"), ("cx", "cx"), ("cs", "csdg"),
     ("rz(pi/5)", "rz(-pi/5)"), ("rz(-pi/16)", "rz(pi/16)"), ("t1/2", "tdg1/2"), ("swap", "swap")],
)
def test_catalogue_adjoints(name, adj):
    assert vk.Gate.from_name(name).adjoint() == vk.Gate.from_name(adj)


def test_registration_deduplicates_by_fingerprint(g):
    x = np.array([[0, 1], [1, 0]], dtype=complex)
    assert vk.Gate("myx", [], x) == g.x
    assert vk.Gate("myx", [], x).name == "x"
    assert vk.Gate("fuzzy", [], x + 1e-9) == g.x
    assert vk.Gate.from_name("myx") is None


def test_matrix_memory_orders_and_strided_views():
    theta = 0.123
    m = np.array([[1, 0], [0, np.exp(1j * theta)]], dtype=complex)
    a = vk.Gate("p1", [], m)
    assert vk.Gate("p2", [], np.asfortranarray(m)) == a
    big = np.zeros((4, 4), dtype=complex)
    big[::2, ::2] = m
    assert vk.Gate("p3", [], big[::2, ::2]) == a
    non_diag = np.array([[0, 1j], [np.exp(0.4j), 0]])
    b = vk.Gate("nd", [], non_diag)
    assert np.array_equal(b.matrix, non_diag)
    assert vk.Gate("ndT", [], non_diag.T.copy().T) == b


def test_negative_stride_aborts(abort_error):
    m = np.array([[1, 0], [0, np.exp(0.77j)]], dtype=complex)
    with pytest.raises(abort_error):
        vk.Gate("neg", [], m[::-1])


def test_new_gate_adjoint_gets_dagger_name():
    # Gates are registered by matrix for the whole process: a phase that no other
    # test (nor a generated OpenQASM angle) registers keeps the dagger name.
    m = np.array([[1, 0], [0, np.exp(0.7316391j)]], dtype=complex)
    u = vk.Gate("u", ["a"], m)
    ud = u.adjoint()
    assert ud.name == "u\u2020" and ud.params == ["a"]
    assert np.allclose(ud.matrix, m.conj().T)
    assert ud.adjoint() == u


@pytest.mark.parametrize(
    "shape, message",
    [((3, 4), "Matrix must have a number of rows that is a power of two"),
     ((0, 0), "Matrix must have a number of rows that is a power of two"),
     ((2, 4), "Matrix must be squared")],
)
def test_bad_matrix_shapes(abort_error, shape, message):
    with pytest.raises(abort_error) as info:
        vk.Gate("bad", [], np.zeros(shape, dtype=complex))
    assert info.value.args == (message,)


def test_scalar_gate_has_no_qubits():
    assert vk.Gate("phase", [], np.array([[np.exp(0.5j)]])).nqargs == 0


@pytest.mark.parametrize("bad", [np.eye(2), np.eye(2, dtype=complex)[None], [[1, 0], [0, 1]], "m"])
def test_matrix_type_errors(bad):
    with pytest.raises(TypeError, match="^argument 'matrix': "):
        vk.Gate("bad", [], bad)


def test_params_refuse_str():
    with pytest.raises(TypeError, match="^argument 'params': "):
        vk.Gate("bad", "ab", np.eye(2, dtype=complex))


def test_equality_and_hash(g):
    assert (g.h == 1) is False and (g.h != 1) is True
    with pytest.raises(TypeError):
        g.h < g.x
    import struct
    assert hash(g.h) == siphash_expected(struct.pack("<H", 1))
