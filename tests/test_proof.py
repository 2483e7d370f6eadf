import pytest

import velmor_kadit as vk
from helpers import circ


@pytest.fixture
def hh(g):
    return vk.IdentityCirc(circ(g, "h0 h0"))


def test_proof_class_signature_and_doc():
    assert vk.Proof.__text_signature__ == "(data)"
    assert vk.Proof.__doc__ == (
        "Exported proof DAG.\n\nEach entry stores:\n- an identity circuit,\n"
        "- either `None` (assumption) or `(lhs_idx, rhs_idx)` showing how it is derived.")
    assert vk.__all__[-1] == "Proof"


def test_empty_proof():
    p = vk.Proof([])
    assert (repr(p), str(p), p.raw) == ("0", "", [])


def test_entries_are_kept_without_checks(hh):
    # Indices that point nowhere are accepted as they stand.
    p = vk.Proof([(hh, (5, 7))])
    assert repr(p) == "1"
    assert str(p) == "0: " + str(hh) + " <- 5, 7\n"
    assert p.raw == [(hh, (5, 7))]


def test_text_lists_entries_in_index_order(g, hh):
    xx = vk.IdentityCirc(circ(g, "x0 x0"))
    p = vk.Proof([(hh, (1, 2)), (xx, None), (hh, None)])
    assert str(p).splitlines() == [
        "0: Identity { h(0) h(0) (0) } <- 1, 2",
        "1: Identity { x(0) x(0) (0) } <- ASSUME",
        "2: Identity { h(0) h(0) (0) } <- ASSUME",
    ]
    assert repr(p) == "3"


def test_raw_gives_new_objects(hh):
    p = vk.Proof([(hh, None)])
    a, b = p.raw, p.raw
    assert a == b == [(hh, None)]
    assert a[0][0] is not b[0][0] and a[0][0] is not hh


@pytest.mark.parametrize("data, exc", [
    ([(1, None)], TypeError),
    (["ab"], TypeError),
    ("ab", TypeError),
    ([("x", None)], TypeError),
])
def test_malformed_data_names_the_argument(data, exc):
    with pytest.raises(exc, match="^argument 'data': "):
        vk.Proof(data)


def test_negative_index_is_refused(hh):
    with pytest.raises(OverflowError, match="^argument 'data': "):
        vk.Proof([(hh, (0, -1))])
