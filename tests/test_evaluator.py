import inspect
import itertools
import random

import numpy as np
import pytest

import velmor_kadit as vk


def key(ev, instrs):
    return ev.evaluate(instrs)[0].hash_value()


def relabel(instrs, perm):
    return [i.apply_permutation(perm) for i in instrs]


def random_circuit(g, rnd, n, length):
    out = []
    for _ in range(length):
        if n >= 2 and rnd.random() < 0.35:
            a, b = rnd.sample(range(n), 2)
            out.append(vk.Instr(rnd.choice([g.cx, g.cy]), [a, b]))
        else:
            out.append(vk.Instr(rnd.choice([g.h, g.t, g.tdg, g.y]), [rnd.randrange(n)]))
    return out


def test_class_and_method_docs():
    assert vk.Evaluator.__text_signature__ == "(nqubits)"
    assert vk.Evaluator.__doc__ == "Randomized evaluator used to hash circuits and recover permutation metadata."
    assert str(inspect.signature(vk.Evaluator.evaluate)) == "(self, /, instrs)"
    assert vk.Evaluator.evaluate.__doc__ == "Python wrapper for circuit evaluation."
    assert vk.Evaluator.nqubits.__doc__ == "Returns evaluator qubit count."
    assert vk.Evaluator.initial_key.__doc__ == "Hash key for the empty circuit under this evaluator."


@pytest.mark.parametrize("n", [0, 1, 3, 5])
def test_empty_circuit(n):
    ev = vk.Evaluator(n)
    assert ev.nqubits() == n
    canonical, front, back, forward = ev.evaluate([])
    assert front == back == tuple(range(n))
    assert canonical.hash_value() == ev.initial_key()
    assert canonical.check() and forward.check()
    # The forward state of the empty circuit is the symmetric state: its
    # amplitudes depend only on the number of set bits.
    amps = [forward[i] for i in range(forward.len())]
    for i, a in enumerate(amps):
        assert a == amps[2 ** bin(i).count("1") - 1]


def test_relabelling_keeps_the_key(g):
    rnd = random.Random(5)
    ev = vk.Evaluator(4)
    for _ in range(4):
        circ = random_circuit(g, rnd, 4, 6)
        k = key(ev, circ)
        for perm in itertools.permutations(range(4)):
            assert key(ev, relabel(circ, perm)) == k


def test_relabelling_moves_front_and_back(g):
    # No two qubits play the same role, so the pair is unique.
    ev = vk.Evaluator(3)
    circ = [vk.Instr(g.h, [0]), vk.Instr(g.t, [1]), vk.Instr(g.cx, [0, 1]), vk.Instr(g.h, [2]),
            vk.Instr(g.cx, [2, 0]), vk.Instr(g.tdg, [2]), vk.Instr(g.h, [1])]
    _, front, back, _ = ev.evaluate(circ)
    for p in itertools.permutations(range(3)):
        _, f2, b2, _ = ev.evaluate(relabel(circ, p))
        # circuit qubit p[q] now plays the role qubit q played
        assert f2 == tuple(p[front[i]] for i in range(3))
        assert all(b2[p[q]] == back[q] for q in range(3))


@pytest.mark.parametrize("n", [1, 2, 3, 5])
def test_circuit_then_inverse_has_the_empty_key(g, n):
    rnd = random.Random(n)
    ev = vk.Evaluator(n)
    circ = random_circuit(g, rnd, n, 6)
    assert key(ev, circ + [i.adjoint() for i in reversed(circ)]) == ev.initial_key()
    assert key(ev, circ) != ev.initial_key()


def test_global_phase_and_placement(g):
    ev = vk.Evaluator(3)
    # z x z x = -1
    assert key(ev, [vk.Instr(g.z, [1]), vk.Instr(g.x, [1]), vk.Instr(g.z, [1]), vk.Instr(g.x, [1])]) == ev.initial_key()
    assert key(ev, [vk.Instr(g.h, [0])]) == key(ev, [vk.Instr(g.h, [2])])
    assert key(ev, [vk.Instr(g.h, [0])]) != key(ev, [vk.Instr(g.t, [0])])


def test_gates_without_dedicated_kernel(g):
    rng = np.random.default_rng(1)
    q, _ = np.linalg.qr(rng.normal(size=(4, 4)) + 1j * rng.normal(size=(4, 4)))
    u = vk.Gate("u_eval_test", [], q)
    ev = vk.Evaluator(3)
    circ = [vk.Instr(u, [0, 2]), vk.Instr(g.h, [1])]
    assert key(ev, circ + [i.adjoint() for i in reversed(circ)]) == ev.initial_key()
    assert key(ev, relabel(circ, [2, 0, 1])) == key(ev, circ)


def test_equality():
    a = vk.Evaluator(3)
    assert a == a and not (a != a)
    assert a != vk.Evaluator(3)
    assert (a == 3) is False
    with pytest.raises(TypeError):
        a < a


def test_six_qubits_abort_on_the_all_tied_forward_state(abort_error):
    ev = vk.Evaluator(6)
    with pytest.raises(abort_error, match="out of range"):
        ev.initial_key()
    with pytest.raises(abort_error, match="out of range"):
        ev.evaluate([])


def test_argument_and_input_errors(abort_error, g):
    with pytest.raises(OverflowError, match="argument 'nqubits'"):
        vk.Evaluator(-1)
    with pytest.raises(TypeError, match="argument 'nqubits'"):
        vk.Evaluator("3")
    with pytest.raises(abort_error, match="Number of qubits too large, resulting in overflow for state vector size."):
        vk.Evaluator(64)
    assert vk.Evaluator(np.int64(2)).nqubits() == 2
    ev = vk.Evaluator(2)
    with pytest.raises(TypeError, match="argument 'instrs'"):
        ev.evaluate("h")
    with pytest.raises(TypeError, match="argument 'instrs'"):
        ev.evaluate([g.h])
    with pytest.raises(abort_error, match="out of range"):
        ev.evaluate([vk.Instr(g.h, [0]), vk.Instr(g.cx, [0, 2])])
    # the evaluator keeps working after an abort
    assert key(ev, []) == ev.initial_key()
