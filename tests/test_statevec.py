import inspect
import itertools
import math
import os
import struct

import numpy as np
import pytest

import velmor_kadit as vk
from helpers import siphash_expected

TINY = 2.0 ** -24


def amplitudes(s):
    return np.array([s[i] for i in range(s.len())])


def from_array(a):
    a = np.asarray(a, dtype=complex)
    return vk.StateVec(a.real.tolist(), a.imag.tolist())


def random_array(rng, n):
    a = rng.normal(size=2 ** n) + 1j * rng.normal(size=2 ** n)
    return a / np.linalg.norm(a)


def numpy_apply(psi, matrix, qubits):
    """Oracle: bit q of the index is qubit q, the first listed qubit is the
    most significant bit of the gate's local index."""
    n = int(math.log2(len(psi)))
    k = len(qubits)
    tensor = psi.reshape([2] * n)  # axis a holds qubit n - 1 - a
    axes = [n - 1 - q for q in qubits]
    gate = np.asarray(matrix).reshape([2] * (2 * k))
    out = np.tensordot(gate, tensor, axes=(list(range(k, 2 * k)), axes))
    return np.moveaxis(out, list(range(k)), axes).reshape(-1)


def test_class_and_method_docs():
    assert vk.StateVec.__text_signature__ == "(re, im)"
    assert vk.StateVec.__doc__ == "Complex state vector used for randomized circuit evaluation."
    assert str(inspect.signature(vk.StateVec.random)) == "(num_qubits)"
    assert str(inspect.signature(vk.StateVec.hash_value)) == "(self, /)"
    assert vk.StateVec.normalize.__doc__.startswith("Normalizes the state vector in place.\n\nNormalization ensures")
    assert vk.StateVec.normalize.__doc__.endswith("If the vector has zero length, this function does nothing.")
    assert vk.StateVec.__getitem__.__doc__ == "Returns one amplitude as Python `complex`."
    assert vk.StateVec.__setitem__.__doc__ == "Sets one amplitude from Python `complex`."
    assert vk.StateVec.__imul__.__doc__ == "In-place application of one instruction."


def test_basics():
    s = vk.StateVec([1, 0], [0, 0])
    assert (s.nqubits(), s.len(), s.check(), str(s)) == (1, 2, True, "[1.0000, 0.0000]")
    assert str(vk.StateVec([0.5], [-0.5])) == "[0.5000-0.5000j]"
    assert str(vk.StateVec([1e-9, -0.25], [0.75, 1e-9])) == "[0.7500j, -0.2500]"
    assert not vk.StateVec([1, 1], [0, 0]).check()
    t = s.clone()
    t[1] = 0.5 - 0.25j
    assert (t[1], s[1]) == (0.5 - 0.25j, 0j)
    assert isinstance(t[0], complex)


@pytest.mark.parametrize(
    "re, im, message",
    [([1, 0, 0], [0, 0, 0], "Length must be a power of 2"),
     ([], [], "Length must be a power of 2"),
     ([1, 0], [0], "Real and imaginary parts must have the same length")],
)
def test_constructor_aborts(abort_error, re, im, message):
    with pytest.raises(abort_error) as info:
        vk.StateVec(re, im)
    assert message in info.value.args[0]


def test_argument_errors(abort_error):
    with pytest.raises(TypeError, match="argument 're'"):
        vk.StateVec("10", [0, 0])
    with pytest.raises(TypeError, match="argument 'im'"):
        vk.StateVec([1, 0], [0, "x"])
    with pytest.raises(OverflowError, match="argument 'num_qubits'"):
        vk.StateVec.random(-1)
    with pytest.raises(abort_error, match="Number of qubits too large, resulting in overflow for state vector size."):
        vk.StateVec.random_symmetric(64)
    # Past 28 qubits a state would fill the machine: refused before allocating.
    for make in (vk.StateVec.random, vk.StateVec.random_symmetric, vk.Evaluator):
        for n in (29, 40, 63):
            with pytest.raises(MemoryError, match=f"^A state vector of {n} qubits needs 2\\^{n + 4} bytes; "
                                                  "states are limited to 28 qubits"):
                make(n)
    s = vk.StateVec([1, 0], [0, 0])
    with pytest.raises(abort_error, match="out of range"):
        s[2]
    with pytest.raises(abort_error, match="out of range"):
        s[2] = 1
    with pytest.raises(OverflowError, match="argument 'index'"):
        s[-1]
    with pytest.raises(TypeError, match="argument 'value'"):
        s[0] = "x"
    with pytest.raises(NotImplementedError, match="can't delete item"):
        del s[0]
    with pytest.raises(TypeError):
        s *= 3
    with pytest.raises(TypeError):
        hash(s)
    assert (s == 1) is False and (s != "x") is True
    with pytest.raises(TypeError):
        s < s


@pytest.mark.parametrize("n", [0, 1, 3, 5])
def test_random_states(n):
    for make in (vk.StateVec.random, vk.StateVec.random_symmetric):
        s = make(n)
        assert s.len() == 2 ** n and s.check()
        assert s[0].imag == 0.0 and s[0].real > 0
    sym = amplitudes(vk.StateVec.random_symmetric(n))
    by_weight = {}
    for i, a in enumerate(sym):
        by_weight.setdefault(bin(i).count("1"), set()).add(a)
    assert all(len(v) == 1 for v in by_weight.values())
    if n:
        assert vk.StateVec.random(n) != vk.StateVec.random(n)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_forked_child_draws_its_own_states():
    # Seeds come in per-thread blocks of OS randomness: a child must not hand
    # out the rest of the block its parent inherited to it.
    vk.StateVec.random(3)
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.write(write, str(vk.StateVec.random(3)).encode())
        finally:
            os._exit(0)
    os.close(write)
    with os.fdopen(read) as f:
        child = f.read()
    os.waitpid(pid, 0)
    assert child and child != str(vk.StateVec.random(3))


def test_in_place_application(g):
    s = vk.StateVec([0, 1, 0, 0], [0, 0, 0, 0])
    t = s
    t *= vk.Instr(g.cx, [0, 1])
    assert t is s and s == vk.StateVec([0, 0, 0, 1], [0, 0, 0, 0])
    r = vk.StateVec.random(3)
    before = amplitudes(r)
    r *= vk.Instr(g.h, [2])
    r *= vk.Instr(g.h, [2])
    assert np.allclose(amplitudes(r), before, atol=1e-15)


def test_qubit_out_of_range_aborts(abort_error, g):
    s = vk.StateVec.random(2)
    with pytest.raises(abort_error, match="out of range"):
        s *= vk.Instr(g.cx, [0, 2])
    with pytest.raises(abort_error, match="out of range"):
        z = vk.StateVec([1], [0])
        z *= vk.Instr(g.x, [0])


TWO_QUBIT_GATES = ["cx", "swap", "cz", "cy", "cs", "csdg"]
ONE_QUBIT_GATES = ["i", "h", "x", "z", "y", "s", "sdg", "t", "tdg", "t1/2", "tdg1/2", "rz(pi/3)", "rz(-pi/16)"]


@pytest.mark.parametrize("name", ONE_QUBIT_GATES + TWO_QUBIT_GATES)
def test_kernels_against_numpy(name):
    gate = vk.Gate.from_name(name)
    n = 3
    rng = np.random.default_rng(7)
    psi = random_array(rng, n)
    for qubits in itertools.permutations(range(n), gate.nqargs):
        s = from_array(psi)
        s *= vk.Instr(gate, list(qubits))
        assert np.allclose(amplitudes(s), numpy_apply(psi, gate.matrix, qubits), atol=1e-14), qubits


def test_registered_gate_uses_first_qubit_as_most_significant():
    rng = np.random.default_rng(3)
    m = rng.normal(size=(4, 4)) + 1j * rng.normal(size=(4, 4))
    gate = vk.Gate("dense_test", [], m)
    psi = random_array(rng, 3)
    for qubits in [(1, 0), (0, 2), (2, 1)]:
        s = from_array(psi)
        s *= vk.Instr(gate, list(qubits))
        assert np.allclose(amplitudes(s), numpy_apply(psi, m, qubits), atol=1e-13)


def test_normalize_arg_reference_amplitude():
    s = vk.StateVec([0, 0], [0, 1])
    s.normalize_arg()
    assert (s[0], s[1]) == (0j, 1 + 0j)
    assert math.copysign(1.0, s[0].imag) == 1.0

    # First and last amplitudes below 2^-24: the phase of the sum is removed.
    u = vk.StateVec([0, 0, 0.6, 0], [0, -0.8, 0, 0])
    u.normalize_arg()
    rot = np.conj(0.6 - 0.8j)
    assert np.allclose(amplitudes(u), np.array([0, -0.8j, 0.6, 0]) * rot, atol=1e-15)
    assert u[0].imag == 0.0


def test_global_phase_is_removed():
    rng = np.random.default_rng(11)
    psi = random_array(rng, 3)
    a, b = from_array(psi), from_array(psi * np.exp(2.1j))
    assert a != b
    a.normalize_arg()
    b.normalize_arg()
    assert a == b and a.hash_value() == b.hash_value()


def test_normalize():
    s = vk.StateVec([0, 3], [-4, 0])
    assert s.normalize() is None
    assert s.check() and s[0].imag == 0.0
    assert np.allclose(amplitudes(s), [0.8, 0.6j], atol=1e-15)


def test_equality_and_hash_go_through_quantisation():
    a = vk.StateVec([0.25, 0], [0, 0.25])
    b = vk.StateVec([math.nextafter(0.25, 1), 0], [0, math.nextafter(0.25, 1)])
    assert a == b and a.hash_value() == b.hash_value()
    half = 0.5 * TINY
    c, d = vk.StateVec([half, 0], [0, 0]), vk.StateVec([math.nextafter(half, 0), 0], [0, 0])
    assert c != d and c.hash_value() != d.hash_value()


def test_hash_value_byte_stream():
    s = vk.StateVec([1, -0.5], [0, 0.25])
    data = struct.pack("<Q2qQ2q", 2, 2 ** 24, -(2 ** 23), 2, 0, 2 ** 22)
    expected = siphash_expected(data) % 2 ** 64
    assert s.hash_value() == expected
