"""Our circuits checked by Qiskit: its own OpenQASM 2.0 loader reads what to_qasm writes,
and its Operator compares the actions exactly."""

import itertools
import re

import numpy as np
import pytest

import velmor_kadit as vk
from velmor_kadit.qasm import to_qasm

qiskit = pytest.importorskip("qiskit", reason="Qiskit is not installed (make test installs it into .venv)")
from qiskit import QuantumCircuit, qasm2  # noqa: E402
from qiskit.quantum_info import Operator  # noqa: E402

from helpers import circ  # noqa: E402
from velmor_kadit.qiskit import from_qiskit, to_qiskit  # noqa: E402


def qiskit_operator(c):
    """The action of c as Qiskit reads our OpenQASM (Qiskit's loader and simulator only)."""
    return Operator(qasm2.loads(to_qasm(c)))


def our_operator(c):
    """The action of c by our StateVec kernels, then the trailing permutation as documented:
    the content of wire x moves to wire perm[x]."""
    n = c.nqubits()
    dim = 2**n
    perm = c.perm
    out = np.zeros((dim, dim), dtype=complex)
    for j in range(dim):
        re = [0.0] * dim
        re[j] = 1.0
        s = vk.StateVec(re, [0.0] * dim)
        for ins in c.instrs:
            s *= ins
        for i in range(dim):
            d = sum(1 << perm[b] for b in range(n) if i >> b & 1)
            out[d, j] = s[i]
    return out


@pytest.fixture(scope="module")
def collection():
    raw, _ = vk.RawECCs.generate(vk.Evaluator(3), [vk.Gate.from_name(n) for n in ("h", "cx", "t")], 5)
    return raw.simplify()


def test_every_class_of_a_real_collection_is_one_operator_up_to_global_phase(collection):
    identity = list(range(collection.nqubits))
    checked = 0
    for k, ecc in enumerate(collection.to_list()):
        circuits = ecc.circuits()
        first = qiskit_operator(vk.Circ(circuits[0], identity))
        for instrs in circuits[1:]:
            other = qiskit_operator(vk.Circ(instrs, identity))
            assert other.equiv(first), (k, [str(i) for i in instrs], [str(i) for i in circuits[0]])
            checked += 1
    assert checked == 464  # 9108 circuits in 8644 classes: a smaller count would mean a skipped class


def test_classes_of_different_circuits_really_differ(collection):
    # Equal first circuits' operators in two classes would mean a class was split.
    multi = collection.filter_single().to_list()
    identity = list(range(collection.nqubits))
    ops = [qiskit_operator(vk.Circ(e.circuits()[0], identity)) for e in multi]
    for a, b in itertools.combinations(range(len(ops)), 2):
        assert not ops[a].equiv(ops[b]), (a, b)


PERM_CASES = [
    ("h0 cx01 t2", perm) for perm in itertools.permutations(range(3))
] + [
    ("h0 t0 cx01 h1 tdg1 cx12 t2", [2, 0, 1]),
    ("", [1, 2, 0]),
    ("h3 cx30", [1, 3, 0, 2]),
]


@pytest.mark.parametrize("text,perm", PERM_CASES)
def test_trailing_permutation_means_the_same_to_qiskit_and_to_our_simulation(g, text, perm):
    c = circ(g, text, perm)
    ours = our_operator(c)
    assert np.allclose(qiskit_operator(c).data, ours, atol=1e-12)
    assert np.allclose(Operator(to_qiskit(c)).data, ours, atol=1e-12)


def test_find_equivalents_returns_circuits_with_the_queried_action(g):
    ev = vk.Evaluator(3)
    raw, _ = vk.RawECCs.generate(ev, [g.h, g.cx, g.t], 4)
    # Two swaps' worth of cx: the stored equivalent carries a 3-cycle, whose direction matters.
    query = circ(g, "h0 t1 cx01 cx10 cx12 cx21", [0, 1, 2])
    found = raw.find_equivalents(ev, query.instrs)
    assert found and any(c.perm in ((1, 2, 0), (2, 0, 1)) for c in found)
    target = Operator(to_qiskit(query))
    for c in found:
        assert Operator(to_qiskit(c)).equiv(target), str(c)


def test_from_qiskit_reads_qiskit_built_circuits(g):
    qc = QuantumCircuit(3)
    qc.h(0)
    qc.cx(0, 2)
    qc.t(1)
    qc.cs(1, 2)  # written by Qiskit as a gate definition, read back as our cs
    qc.p(np.pi / 3, 2)
    qc.swap(0, 1)
    c = from_qiskit(qc)
    assert str(c) == "Circuit { h(0) cx(0, 2) t(1) cs(1, 2) rz(pi/3)(2) swap(0, 1) (0 1 2) }"
    assert Operator(to_qiskit(c)).equiv(Operator(qc))


def test_from_qiskit_refuses_measurements():
    qc = QuantumCircuit(1, 1)
    qc.measure(0, 0)
    with pytest.raises(ValueError, match="measure"):
        from_qiskit(qc)


# ---- random programs: our reader against Qiskit's ------------------------------------------

from hypothesis import HealthCheck, assume, given, settings  # noqa: E402
from qasm_strategies import programs  # noqa: E402

from velmor_kadit.qasm import QasmError, from_qasm  # noqa: E402


@settings(max_examples=120, deadline=None, suppress_health_check=[HealthCheck.too_slow], derandomize=True)
@given(program=programs())
def test_random_programs_read_as_qiskit_reads_them(program):
    text, _ = program
    try:
        # Qiskit's qelib1 lacks u, p, cp and cswap; its legacy set has them.
        theirs = qasm2.loads(text, custom_instructions=qasm2.LEGACY_CUSTOM_INSTRUCTIONS)
    except qasm2.QASM2ParseError:  # u0 of a length that is not an integer, say
        assume(False)
    ours = from_qasm(text)
    # Up to global phase: qelib1's rz differs from u1 by one.
    assert Operator(to_qiskit(ours)).equiv(Operator(theirs)), text


FROM_QISKIT = {
    "sx and sxdg": lambda qc: (qc.sx(0), qc.sxdg(1)),
    "rxx and rzz": lambda qc: (qc.rxx(0.3, 0, 1), qc.rzz(-1.1, 1, 2)),
    "ch, crz, cu": lambda qc: (qc.ch(0, 2), qc.crz(0.7, 1, 2), qc.cu(0.1, 0.2, 0.3, 0.4, 2, 0)),
    "ccx and cswap on any qubits": lambda qc: (qc.ccx(2, 0, 1), qc.cswap(1, 2, 0)),
    "cs, csdg, rz, u": lambda qc: (qc.cs(0, 1), qc.csdg(2, 1), qc.rz(0.2, 1), qc.u(0.1, 0.2, 0.3, 2)),
    "a multi-controlled x": lambda qc: qc.mcx([0, 1], 2),
    "a gate made from a circuit": lambda qc: qc.append(_pair().to_gate(), [2, 0]),
}


def _pair():
    qc = QuantumCircuit(2)
    qc.h(0)
    qc.cx(0, 1)
    qc.t(1)
    return qc


@pytest.mark.parametrize("build", FROM_QISKIT.values(), ids=FROM_QISKIT.keys())
def test_from_qiskit_reads_gates_through_their_definitions(build):
    qc = QuantumCircuit(3)
    qc.h(0)
    build(qc)
    assert Operator(to_qiskit(from_qiskit(qc))).equiv(Operator(qc))


def _unbound():
    from qiskit.circuit import Parameter
    qc = QuantumCircuit(2)
    qc.rx(Parameter("theta"), 1)
    return qc


def _measured():
    qc = QuantumCircuit(2, 1)
    qc.h(0)
    qc.measure(1, 0)
    return qc


def _wide():
    return QuantumCircuit(9)


@pytest.mark.parametrize("make,message", [
    (_measured, "instruction 1 (measure on qubit 1): measure is not supported: only unitary circuits are read"),
    (_unbound, "instruction 0 (rx on qubit 1): parameter theta of rx is not a real number"),
    (_wide, "the circuit has 9 qubits; circuits have at most 8 qubits"),
])
def test_from_qiskit_errors_name_the_instruction(make, message):
    with pytest.raises(QasmError, match="^" + re.escape(message) + "$"):
        from_qiskit(make())


def test_from_qiskit_keeps_the_three_qubit_gates_whole_only_on_request():
    qc = QuantumCircuit(3)
    qc.ccx(0, 1, 2)
    assert len(from_qiskit(qc)) == 15
    with pytest.raises(QasmError, match=r"^instruction 0 \(ccx on qubits 0, 1, 2\): gate ccx is not supported"):
        from_qiskit(qc, decompose=False)
