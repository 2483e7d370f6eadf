"""What the package adds for Python users: gate(name), find_circ, sequences, pickling."""

import copy
import pickle
import subprocess
import sys

import numpy as np
import pytest

import velmor_kadit as vk
from helpers import circ, instrs


@pytest.fixture(scope="module")
def two_qubits():
    """A raw map of h, cx, t on 2 qubits up to 3 gates, its evaluator and its classes."""
    ev = vk.Evaluator(2)
    raw, _ = vk.RawECCs.generate(ev, [vk.gate(n) for n in ("h", "cx", "t")], 3)
    return raw, ev, raw.simplify()


@pytest.fixture(scope="module")
def derived_proof(two_qubits):
    """A proof with a real derivation (more than one entry)."""
    eccs = two_qubits[2]
    prover = vk.IdentityProver.build_from_eccs(eccs)
    assumed = prover.get_assumed()
    for identity, _, _ in eccs.to_identity_circuits():
        if identity not in assumed:
            proof = prover.export_proof(identity, 3, 10000)
            assert proof is not None and len(proof) > 1
            return proof
    raise AssertionError("no derived identity")


# ---- gate(name) -----------------------------------------------------------------------------------


@pytest.mark.parametrize("name", ["h", "cx", "swap", "rz(pi/3)", "tdg1/2"])
def test_gate_finds_every_catalogue_name(name):
    assert vk.gate(name) == vk.Gate.from_name(name)
    assert str(vk.gate(name)) == name


def test_gate_finds_a_gate_defined_at_run_time():
    u = vk.Gate("ugate", [], np.diag([1, np.exp(1.37j)]).astype(complex))  # a phase no other test registers
    assert vk.gate("ugate") == u


@pytest.mark.parametrize("name, hint", [
    ("cnot", "did you mean 'cx'?"),     # another toolkit's name
    ("H", "did you mean 'h'?"),         # case
    ("sdag", "did you mean 'sdg'?"),
    ("rz(pi/4)", "did you mean 'rz(pi/"),  # another angle
    ("swp", "did you mean 'swap'?"),
    ("qqqq", None),                      # nothing close: no guess, only the list
    ("rz", "did you mean 'rz("),  # a parameterised gate needs its parameter
])
def test_gate_unknown_name_raises_key_error_with_the_closest_name(name, hint):
    with pytest.raises(KeyError) as e:
        vk.gate(name)
    message = e.value.args[0]
    assert message.startswith(f"unknown gate {name!r}; ")
    assert ("did you mean" in message) == (hint is not None)
    if hint:
        assert hint in message
    assert message.endswith("the built-in gates are: " + ", ".join(vk.gate_names()))


# ---- find_circ ------------------------------------------------------------------------------------


def _operator(c):
    pytest.importorskip("qiskit", reason="Qiskit is not installed (make test installs it into .venv)")
    from qiskit.quantum_info import Operator

    from velmor_kadit.qiskit import to_qiskit

    return Operator(to_qiskit(c))


@pytest.mark.parametrize("text, perm", [
    ("h0 cx01", [1, 0]),   # the permutation must not be dropped
    ("h0 cx01", None),
    ("cx01 cx10 cx01", [1, 0]),  # a swap spelled out and undone: the identity
    ("t1", [0, 1]),
    ("t0", None),          # a Circ on fewer qubits than the map
    ("", [1, 0]),          # only a permutation
])
def test_find_circ_returns_circuits_that_do_what_the_circ_does(g, two_qubits, text, perm):
    raw, ev, _ = two_qubits
    c = circ(g, text, perm)
    found = vk.find_circ(raw, ev, c)
    assert found, "every circuit of up to 3 gates is in the map"
    target = _operator(c + vk.Circ([], [0, 1]))  # on the map's two qubits
    for f in found:
        assert f.nqubits() == 2
        assert _operator(f).equiv(target), f
    plain = raw.find_equivalents(ev, c.instrs)  # the same circuits, up to their permutations
    assert [[str(i) for i in f.instrs] for f in found] == [[str(i) for i in p.instrs] for p in plain]


def test_find_circ_differs_from_find_equivalents_only_by_the_permutation(g, two_qubits):
    raw, ev, _ = two_qubits
    c = circ(g, "h0 cx01", [1, 0])
    found, plain = vk.find_circ(raw, ev, c), raw.find_equivalents(ev, c.instrs)
    assert [str(f) for f in found] != [str(p) for p in plain]
    assert [str(f) for f in found] == [str(p + vk.Circ([], [1, 0])) for p in plain]


def test_find_circ_refusals_and_absent_circuits(g, two_qubits):
    raw, ev, _ = two_qubits
    assert vk.find_circ(raw, ev, circ(g, "h0 t0 h0 t0")) is None  # longer than the map's circuits
    with pytest.raises(TypeError, match="argument 'circ': expected a Circ, got list"):
        vk.find_circ(raw, ev, instrs(g, "h0"))
    with pytest.raises(ValueError, match="the circuit has 3 qubits, the evaluator 2"):
        vk.find_circ(raw, ev, circ(g, "h2"))


# ---- sequences ------------------------------------------------------------------------------------


def test_collection_iterates_and_indexes_its_classes(two_qubits):
    eccs = two_qubits[2]
    classes = eccs.to_list()
    assert list(eccs) == classes
    assert eccs[0] == classes[0] and eccs[-1] == classes[-1] and eccs[-len(eccs)] == classes[0]
    assert eccs.class_sizes() == [len(c.circuits()) for c in classes]
    assert [len(c) for c in eccs] == eccs.class_sizes()
    for bad in (len(eccs), -len(eccs) - 1):
        with pytest.raises(IndexError, match=f"class index {bad} out of range for length {len(eccs)}"):
            eccs[bad]
    with pytest.raises(TypeError, match="argument 'index'"):
        eccs["0"]


def test_class_items_are_its_stored_circuits_with_their_permutations(g):
    # Two circuits of one operator whose permutations differ: the stored
    # circuit keeps its permutation, circuits() spells it out as a swap.
    ev = vk.Evaluator(2)
    raw, _ = vk.RawECCs.search(ev, instrs(g, "cx01 cx10 swap01"), 3)
    eccs = raw.simplify()
    ecc = next(e for e in eccs if len(e) > 1 and len({c.perm for c in e}) > 1)
    assert list(ecc) == [ecc[k] for k in range(len(ecc))]
    p0 = ecc[0].perm
    for c, materialized in zip(ecc, ecc.circuits()):
        assert [str(i) for i in materialized[: len(c)]] == [str(i) for i in c.instrs]
        assert (len(materialized) > len(c)) == (c.perm != p0)
    with pytest.raises(IndexError, match=f"circuit index {len(ecc)} out of range"):
        ecc[len(ecc)]


def test_proof_iterates_its_entries(derived_proof, hh):
    assert list(derived_proof) == derived_proof.raw
    assert len(derived_proof) == len(derived_proof.raw) and derived_proof[-1] == derived_proof.raw[-1]
    empty = vk.Proof([])
    assert (len(empty), list(empty), repr(empty)) == (0, [], "0")
    with pytest.raises(IndexError, match="entry index 0 out of range for length 0"):
        empty[0]
    unchecked = vk.Proof([(hh, (5, 7))])  # indices are not validated, and reading them back works
    assert unchecked[0] == (hh, (5, 7))


@pytest.fixture
def hh(g):
    return vk.IdentityCirc(circ(g, "h0 h0"))


def test_collection_bytes_are_the_file_bytes(two_qubits, tmp_path):
    eccs = two_qubits[2]
    eccs.dump_postcard(tmp_path / "c.eccs")
    data = eccs.to_bytes()
    assert data == (tmp_path / "c.eccs").read_bytes()
    for form in (data, bytearray(data), memoryview(data)):
        assert vk.ECCs.from_bytes(form) == eccs
    empty = vk.ECCs.from_bytes(b"\x00\x00")
    assert (len(empty), empty.nqubits, empty.to_bytes()) == (0, 0, b"\x00\x00")
    with pytest.raises(ValueError, match="^Failed to read postcard data: "):
        vk.ECCs.from_bytes(data[:7])
    with pytest.raises(TypeError, match="argument 'data'"):
        vk.ECCs.from_bytes("00")


# ---- pickling -------------------------------------------------------------------------------------


def _values(g, two_qubits, derived_proof):
    eccs = two_qubits[2]
    multi = next(e for e in eccs if len(e) > 2)
    return {
        "Gate": g.cx,
        "Gate (parameterised)": vk.gate("rz(pi/5)"),
        "Instr": g.cx(1, 0),
        "Circ": circ(g, "h0 cx01 t1", [1, 0]),
        "Circ (empty)": vk.Circ([]),
        "IdentityCirc": vk.IdentityCirc(circ(g, "cx01 cx10 cx01", [1, 0])),
        "ECC": multi,
        "ECCs": eccs,
        "Proof": derived_proof,
        "StateVec": vk.StateVec.random(2),
        "Argument": vk.Argument("q", 3),
        "Instruction": vk.Instruction(g.cx, [("q", 0), ("q", 1)], [("c", 0)]),
    }


def _same(a, b):
    if isinstance(a, vk.Instr):
        return str(a) == str(b) and hash(a) == hash(b)
    if isinstance(a, vk.Proof):
        return a.raw == b.raw
    return a == b


@pytest.mark.parametrize("kind", ["Gate", "Gate (parameterised)", "Instr", "Circ", "Circ (empty)", "IdentityCirc",
                                  "ECC", "ECCs", "Proof", "StateVec", "Argument", "Instruction"])
def test_value_classes_pickle_and_copy(g, two_qubits, derived_proof, kind):
    value = _values(g, two_qubits, derived_proof)[kind]
    for protocol in (2, pickle.HIGHEST_PROTOCOL):
        back = pickle.loads(pickle.dumps(value, protocol))
        assert type(back) is type(value) and _same(back, value)
    assert _same(copy.copy(value), value) and _same(copy.deepcopy(value), value)


def test_identity_unpickles_unchecked(g):
    # Like from_python, unpickling stores the circuit as it is: no randomized test.
    not_identity = vk.IdentityCirc.from_python({"instrs": [("h", (0, 255)), ("x", (0, 255))], "perm": {"raw": 1 << 24}})
    assert pickle.loads(pickle.dumps(not_identity)) == not_identity


def test_run_time_gates_travel_with_their_circuits(tmp_path):
    # A fresh process has never seen the gate: the pickle defines it again.
    u = vk.Gate("pickled_u", ["a"], np.diag([1, np.exp(1.91j)]).astype(complex))
    c = vk.Circ([u(0), u(1)], [1, 0])
    identity = vk.IdentityCirc(vk.Circ([u(0), u.adjoint()(0)]))
    (tmp_path / "v.pickle").write_bytes(pickle.dumps([c, identity]))
    code = ("import pickle, sys, velmor_kadit as vk\n"
            "c, i = pickle.loads(open(sys.argv[1], 'rb').read())\n"
            "print(c, i, vk.Gate.from_name('pickled_u(a)').params)\n")
    out = subprocess.run([sys.executable, "-c", code, str(tmp_path / "v.pickle")],
                         capture_output=True, text=True, check=True)
    assert out.stdout == f"{c} {identity} ['a']\n"


@pytest.mark.parametrize("kind", ["Evaluator", "RawECCs", "IdentityProver"])
def test_stateful_classes_refuse_pickling(g, two_qubits, kind):
    raw, ev, eccs = two_qubits
    value = {"Evaluator": ev, "RawECCs": raw, "IdentityProver": vk.IdentityProver.build_from_eccs(eccs)}[kind]
    with pytest.raises(TypeError, match=kind):
        pickle.dumps(value)
