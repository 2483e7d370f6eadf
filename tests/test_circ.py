import inspect
import itertools
import random
import struct

import pytest

import velmor_kadit as vk
from helpers import circ, siphash_expected, texts


def circ_bytes(instrs, raw):
    """The circuit hash stream: count, then gate/2/q0/q1 per instruction, then the word."""
    data = struct.pack("<Q", len(instrs))
    for gate, q0, q1 in instrs:
        data += struct.pack("<HQBB", gate, 2, q0, q1)
    return data + struct.pack("<I", raw)


def test_empty_circuit(abort_error):
    c = vk.Circ([])
    assert (c.nqubits(), c.len(), len(c), c.is_empty()) == (0, 0, 0, True)
    assert str(c) == "Circuit { () }" and repr(c) == "Circ { instrs: [], perm: () }"
    assert c.perm == () and c.instrs == []
    with pytest.raises(abort_error, match="remainder by zero"):
        c[0]


def test_text_forms_and_stable_hash(g):
    c = circ(g, "h0 cx01")
    assert str(c) == "Circuit { h(0) cx(0, 1) (0 1) }"
    assert repr(c) == "Circ { instrs: [h(0), cx(0, 1)], perm: (0 1) }"
    assert hash(c) == siphash_expected(circ_bytes([(1, 0, 255), (9, 0, 1)], 8 + (2 << 24)))
    assert hash(vk.Circ([])) == siphash_expected(circ_bytes([], 0))


def test_constructor_permutation(abort_error, g):
    assert circ(g, "h0 h2").perm == (0, 1, 2)
    assert circ(g, "h0", [1, 0, 2]).perm == (1, 0, 2)
    assert vk.Circ([], (1, 0)).nqubits() == 2
    cases = [
        (lambda: circ(g, "h0 h2", [1, 0]), "Permutation length must be greater than the max qubit index."),
        (lambda: vk.Circ([vk.Instr(g.h, [8])]), "Permutation length must be less than or equal to 8"),
        (lambda: vk.Circ([], [0, 8]), "Permutation values must be less than 8"),
        (lambda: vk.Circ([], [1, 1]), "Permutation values must be unique"),
    ]
    for make, message in cases:
        with pytest.raises(abort_error) as info:
            make()
        assert info.value.args == (message,)


@pytest.mark.parametrize(
    "args, name",
    [(("h0",), "instrs"), (([1],), "instrs"), (([], "01"), "perm"), (([], [256]), "perm")],
)
def test_constructor_argument_errors(args, name):
    error = OverflowError if args == ([], [256]) else TypeError
    with pytest.raises(error, match=f"^argument '{name}': "):
        vk.Circ(*args)


def test_properties_are_fresh_copies(g):
    c = circ(g, "h0 cx01", [1, 0])
    instrs = c.instrs
    assert texts(instrs) == ["h(0)", "cx(0, 1)"] and c.perm == (1, 0)
    instrs.clear()
    assert c.len() == 2
    with pytest.raises(AttributeError):
        c.perm = (0, 1)


def test_indexing_wraps(g):
    c = circ(g, "h0 x1 t2")
    assert [str(c[i]) for i in (-1, 0, 3, -4, 7)] == ["t(2)", "h(0)", "h(0)", "t(2)", "x(1)"]
    with pytest.raises(TypeError):
        c["0"]


def test_rotate(abort_error, g):
    c = circ(g, "h0 cx01 t2", [1, 2, 0])
    # A full turn relabels every instruction through the inverse permutation (2 0 1).
    assert texts(c.rotate(3).instrs) == ["h(2)", "cx(2, 0)", "t(1)"]
    assert texts(c.rotate(1).instrs) == ["cx(0, 1)", "t(2)", "h(2)"]
    assert texts(c.rotate(-1).instrs) == ["t(0)", "h(0)", "cx(0, 1)"]
    assert c.rotate(1).rotate(-1) == c and c.rotate(0) == c
    for n in (4, -4):
        with pytest.raises(abort_error):
            c.rotate(n)
    with pytest.raises(OverflowError):
        c.rotate(2**63)


def test_inverse_permut_and_concat(g):
    c = circ(g, "h0 cx01 t2", [1, 2, 0])
    inv = c.inverse()
    assert texts(inv.instrs) == ["tdg(0)", "cx(1, 2)", "h(1)"] and inv.perm == (2, 0, 1)
    assert inv.inverse() == c

    swap = circ(g, "cx01", [1, 0])
    r = swap.permut([2, 0, 1])
    assert texts(r.instrs) == ["cx(2, 0)"] and r.perm == (2, 1, 0)

    # The second circuit runs after the exchange, so its gate on wire 0 lands on wire 1.
    cd = swap + circ(g, "h0", [0, 1, 2])
    assert texts(cd.instrs) == ["cx(0, 1)", "h(1)"] and cd.perm == (1, 0, 2)
    with pytest.raises(TypeError):
        swap + 1


def test_swaps(g):
    c = circ(g, "swap01 h0")
    r = c.remove_swaps()
    assert texts(r.instrs) == ["h(1)"] and r.perm == (1, 0)
    bare = vk.Circ([], [1, 0])
    assert texts(bare.instrs_with_swaps()) == ["swap(0, 1)"]
    assert bare.representative() == bare
    # Swaps generated for a permutation are absorbed back into it.
    for p in itertools.permutations(range(4)):
        with_swaps = vk.Circ(vk.Circ([], p).instrs_with_swaps(), list(range(4)))
        back = with_swaps.remove_swaps()
        assert back.is_empty() and back.perm == p


def test_order_and_equality(g):
    ascending = [
        vk.Circ([], [0, 1, 2]),
        circ(g, "cx01"),
        circ(g, "x0", [1, 0]),
        circ(g, "x0", [0, 1]),
        circ(g, "h1"),
        circ(g, "h0 h0"),
    ]
    shuffled = ascending[:]
    random.Random(3).shuffle(shuffled)
    assert sorted(shuffled) == ascending
    assert circ(g, "h0 cx01") == circ(g, "h0 cx01") and circ(g, "h0") != circ(g, "h0", [0, 1])
    assert (vk.Circ([]) == 5) is False
    with pytest.raises(TypeError):
        vk.Circ([]) < 5


def test_representative(g):
    a = circ(g, "h0 x1 cx02 t1")
    # Relabelled (0->1, 1->2, 2->0) and with neighbouring commuting gates exchanged.
    b = circ(g, "x2 h1 t2 cx10")
    rep = a.representative()
    assert b.representative() == rep
    rep2, p = b.representative_with_perm()
    assert rep2 == rep and isinstance(p, tuple) and sorted(p) == [0, 1, 2]
    assert b.permut(p).representative() == rep
    assert vk.Circ([], [1, 0]).representative_with_perm() == (vk.Circ([], [1, 0]), ())


def test_eight_qubits(g):
    chain = circ(g, "cx73 cx35 cx50 cx06 cx62 cx24 cx41")
    assert chain.nqubits() == 8
    assert str(chain.representative()) == (
        "Circuit { cx(0, 1) cx(1, 2) cx(2, 3) cx(3, 4) cx(4, 5) cx(5, 6) cx(6, 7) (0 1 2 3 4 5 6 7) }")


@pytest.mark.parametrize(
    "name, sig, doc",
    [
        ("nqubits", "($self)", "Number of qubits tracked by the permutation."),
        ("len", "($self)", "Number of instructions."),
        ("is_empty", "($self)", "Returns whether the circuit is empty."),
        ("permut", "($self, perm)", "Applies a qubit permutation to this circuit."),
        ("rotate", "($self, n)", "Circularly rotates instruction order by `n`."),
        ("inverse", "($self)", "Returns inverse circuit."),
        ("remove_swaps", "($self)", "Removes explicit swap gates into the stored trailing permutation."),
        ("instrs_with_swaps", "($self)", "Returns instructions plus swaps needed for stored permutation."),
        ("representative", "($self)", "Returns canonical circuit representative."),
        ("representative_with_perm", "($self)", "Returns `(representative, applied_perm)` used in canonicalization."),
        ("rotate_representative", "($self)",
         "Returns canonical identity representative across rotations/permutations."),
    ],
)
def test_method_docs(name, sig, doc):
    method = getattr(vk.Circ, name)
    assert method.__text_signature__ == sig and method.__doc__ == doc


def test_class_doc():
    assert vk.Circ.__text_signature__ == "(instrs, perm=None)"
    assert vk.Circ.__doc__ == "Circuit with an explicit trailing qubit permutation."
    assert str(inspect.signature(vk.Circ)) == "(instrs, perm=None)"
