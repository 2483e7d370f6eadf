import inspect

import pytest

import velmor_kadit as vk
from helpers import circ


@pytest.fixture
def hh(g):
    return vk.IdentityCirc(circ(g, "h0 h0"))


@pytest.fixture
def swap3(g):
    """Three cx gates exchange the two wires; the trailing permutation undoes it."""
    return vk.IdentityCirc(circ(g, "cx01 cx10 cx01", [1, 0]))


def test_empty_identity(abort_error):
    e = vk.IdentityCirc(vk.Circ([]))
    assert (len(e), e.nqubits(), str(e)) == (0, 0, "Identity { () }")
    assert e.check() is True
    with pytest.raises(abort_error, match="remainder by zero"):
        e[0]


def test_value_forms(hh, g):
    assert str(hh) == "Identity { h(0) h(0) (0) }"
    assert repr(hh) == "IdentityCirc(Circ { instrs: [h(0), h(0)], perm: (0) })"
    assert [str(hh[i]) for i in (-1, 1, 3)] == ["h(0)"] * 3
    assert hh.nqubits() == 1 and len(hh) == 2 and hh.check() is True
    # Hashes are those of the inner circuit (the stable circuit hash).
    assert hash(hh) == hash(hh.inner) and hh.hash_value() % 2**64 == hh.hash_value()
    assert hh.hash_value() == 16664874950652317953
    # inner is a copy on every access.
    assert hh.inner == circ(g, "h0 h0") and hh.inner is not hh.inner


def test_identity_test(abort_error, g, swap3):
    with pytest.raises(abort_error) as info:
        vk.IdentityCirc(circ(g, "h0 x0"))
    (message,) = info.value.args
    assert message.startswith("IdentityCirc: circuit is not identity [")
    assert message.endswith(" Identity { h(0) x(0) (0) }")
    assert swap3.check() is True
    with pytest.raises(abort_error, match="^IdentityCirc: circuit is not identity "):
        vk.IdentityCirc(vk.Circ([], [1, 0]))
    with pytest.raises(TypeError, match="^argument 'circuit': "):
        vk.IdentityCirc([vk.Instr(g.h, [0])])


def test_python_object_form(hh, g):
    form = hh.pythonize()
    assert form == {"instrs": [("h", (0, 255)), ("h", (0, 255))], "perm": {"raw": 16777216}}
    assert list(form) == ["instrs", "perm"]
    assert vk.IdentityCirc.from_python(form) == hh
    # Lists where tuples were written, and no identity test on the way in.
    loose = {"instrs": [["h", [0, 255]], ("x", (0, 255))], "perm": {"raw": 16777216}}
    assert str(vk.IdentityCirc.from_python(loose)) == "Identity { h(0) x(0) (0) }"


@pytest.mark.parametrize(
    "obj, error",
    [
        ({"perm": {"raw": 0}}, TypeError),
        ({"instrs": [], "perm": {}}, TypeError),
        ({"instrs": [("h", (0,))], "perm": {"raw": 0}}, TypeError),
        ({"instrs": [("h", (0, 255), 1)], "perm": {"raw": 0}}, TypeError),
        ({"instrs": [(1, (0, 255))], "perm": {"raw": 0}}, TypeError),
        ({"instrs": [("h", (0, 256))], "perm": {"raw": 0}}, OverflowError),
        ({"instrs": "h", "perm": {"raw": 0}}, TypeError),
        ([], TypeError),
    ],
)
def test_from_python_rejects_other_shapes(obj, error):
    with pytest.raises(error, match="^argument 'obj': "):
        vk.IdentityCirc.from_python(obj)


def test_from_python_unknown_gate(abort_error):
    with pytest.raises(abort_error) as info:
        vk.IdentityCirc.from_python({"instrs": [("nope", (0, 255))], "perm": {"raw": 16777216}})
    assert info.value.args == ("Failed to deserialize Gate16 from nope",)


def test_wire_neighbours(abort_error, g, swap3):
    # The wires leaving the last gate cross the exchange and meet the first gate.
    assert swap3.qargs_forward(2) == [0, 0]
    assert swap3.qargs_backward(0) == [2, 2]
    assert swap3.qargs_forward(0) == [1, 1]
    alone = vk.IdentityCirc(circ(g, "i0"))
    assert alone.qargs_forward(0) == [0] and alone.qargs_backward(0) == [0]
    with pytest.raises(abort_error):
        swap3.qargs_forward(3)
    with pytest.raises(OverflowError, match="^argument 'gate_id': "):
        swap3.qargs_backward(-1)


def test_order_and_equality(g, hh):
    xx = vk.IdentityCirc(circ(g, "x0 x0"))
    empty = vk.IdentityCirc(vk.Circ([]))
    assert sorted([hh, xx, empty]) == [empty, hh, xx]  # h is gate 1, x gate 2
    assert hh == vk.IdentityCirc(circ(g, "h0 h0")) and hh != xx
    assert (hh == hh.inner) is False
    with pytest.raises(TypeError):
        hh < hh.inner


def test_rotate_representative(abort_error, g):
    c = circ(g, "cx12 t2 x0 tdg2 cx12 x0 swap01 swap01", [0, 1, 2])
    canon = c.rotate_representative()
    assert isinstance(canon, vk.IdentityCirc) and canon.check()
    # Every rotation and relabelling of the identity has the same canonical form.
    for k in range(-len(c), len(c) + 1):
        assert c.rotate(k).rotate_representative() == canon
    assert c.permut([2, 0, 1]).rotate_representative() == canon
    # Unused wires are dropped and the wire in use becomes qubit 0.
    assert str(circ(g, "x2 x2").rotate_representative()) == "Identity { x(0) x(0) (0) }"
    assert vk.Circ([]).rotate_representative() == vk.IdentityCirc(vk.Circ([]))
    with pytest.raises(abort_error, match="^IdentityCirc: circuit is not identity "):
        circ(g, "h0 x0").rotate_representative()


@pytest.mark.parametrize(
    "name, sig, doc",
    [
        ("nqubits", "($self)", "Returns number of qubits."),
        ("qargs_forward", "($self, gate_id)",
         "For each argument of gate `gate_id`, returns next gate index using that qubit."),
        ("qargs_backward", "($self, gate_id)",
         "For each argument of gate `gate_id`, returns previous gate index using that qubit."),
        ("check", "($self)", "Randomized semantic check that this circuit is identity."),
        ("hash_value", "($self)", "Stable hash of the canonical identity representation."),
        ("pythonize", "($self)", "Converts this identity to a Python-serializable form."),
        ("from_python", "(obj)", "Parses a Python-serialized identity object."),
    ],
)
def test_method_docs(name, sig, doc):
    method = getattr(vk.IdentityCirc, name)
    assert method.__text_signature__ == sig and method.__doc__ == doc


def test_class_doc():
    assert vk.IdentityCirc.__text_signature__ == "(circuit)"
    assert vk.IdentityCirc.__doc__ == "Canonical identity circuit (a circuit proven equivalent to identity)."
    assert str(inspect.signature(vk.IdentityCirc)) == "(circuit)"
    assert vk.IdentityCirc.inner.__doc__ == "Underlying circuit representation."
