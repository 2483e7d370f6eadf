"""Rule sets for optimizers: exact classes, pruned sets, their file formats and the `rules` command."""

import inspect

import pytest

import velmor_kadit as vk
from eccs_files import cx, h, load, x

ID2 = [0, 1]
SWAP = [1, 0]


def test_exact_classes_is_documented():
    method = vk.ECCs.exact_classes
    assert str(inspect.signature(method)) == "(self, /)"
    assert method.__doc__.startswith("Splits every class by trailing permutation")


def test_exact_classes_split_by_permutation_drop_it_and_leave_out_single_circuits(tmp_path):
    e = load(vk, tmp_path, [
        [([x(0)], ID2)],
        [([cx(0, 1)], SWAP), ([h(0)], ID2), ([cx(1, 0)], SWAP), ([x(1)], ID2), ([h(1)], SWAP)],
        [([], SWAP), ([h(0), h(0)], ID2)],
        [([h(1), h(1)], SWAP), ([], SWAP)],
    ], 2, "in.bin")
    want = load(vk, tmp_path, [
        [([cx(0, 1)], ID2), ([cx(1, 0)], ID2), ([h(1)], ID2)],
        [([h(0)], ID2), ([x(1)], ID2)],
        [([h(1), h(1)], ID2), ([], ID2)],
    ], 2, "want.bin")
    exact = e.exact_classes()
    assert exact == want
    assert len(e) == 4  # the collection itself is unchanged
    assert all("swap" not in str(ecc) for ecc in exact.to_list())


def test_exact_classes_of_nothing(tmp_path):
    e = load(vk, tmp_path, [], 3)
    assert (len(e.exact_classes()), e.exact_classes().nqubits) == (0, 3)


@pytest.fixture(scope="module")
def htc5():
    """h, cx, t (+ tdg) on 3 qubits up to 5 gates."""
    raw, _ = vk.RawECCs.generate(vk.Evaluator(3), [vk.Gate.from_name(n) for n in ("h", "cx", "t")], 5)
    return raw.simplify()


def test_every_exact_class_is_one_operator_without_any_permutation(htc5):
    pytest.importorskip("qiskit", reason="Qiskit is not installed (make test installs it into .venv)")
    from qiskit.quantum_info import Operator

    from velmor_kadit.qiskit import to_qiskit

    exact = htc5.exact_classes()
    identity = tuple(range(3))
    assert len(exact) > 0
    for k, ecc in enumerate(exact.to_list()):
        circuits = [vk.Circ(instrs, list(identity)) for instrs in ecc.circuits()]
        assert len(circuits) >= 2
        first = Operator(to_qiskit(circuits[0]))
        for c in circuits[1:]:
            assert all(i.gate.name != "swap" for i in c.instrs), k
            assert Operator(to_qiskit(c)).equiv(first), (k, str(c), str(circuits[0]))
