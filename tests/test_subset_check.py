"""RawECCs.check_identity_subset: every class of one map justified, prefix by
prefix, through the classes of another built with the same evaluator."""

import contextlib
import io

import pytest

import velmor_kadit as vk
from helpers import ctrl_c_at


def generate(ev, gates, size):
    with contextlib.redirect_stdout(io.StringIO()):
        return vk.RawECCs.generate(ev, gates, size)[0]


@pytest.fixture(scope="module")
def maps():
    """{h, cx, t} maps of sizes 2..4 on two qubits and 2..5 on three, one evaluator per qubit count."""
    gates = [vk.Gate.from_name(x) for x in ("h", "cx", "t")]
    out = {}
    for n, top in ((2, 4), (3, 5)):
        ev = vk.Evaluator(n)
        out[n] = (ev, {s: generate(ev, gates, s) for s in range(2, top + 1)})
    return out


def test_signature_and_docstring():
    f = vk.RawECCs.check_identity_subset
    assert f.__text_signature__ == "($self, ecc1, evaluator)"
    assert f.__doc__ == "Checks that every identity in `self` is representable in `ecc1`."


@pytest.mark.parametrize("n", [2, 3])
def test_maps_pass_against_themselves_and_the_next_size(maps, n):
    ev, by_size = maps[n]
    for s, raw in by_size.items():
        assert raw.check_identity_subset(raw, ev) is None
        if s + 1 in by_size:
            assert raw.check_identity_subset(by_size[s + 1], ev) is None
    # Keywords work as well.
    assert by_size[2].check_identity_subset(ecc1=by_size[3], evaluator=ev) is None


def test_missing_key_fails(maps, abort_error):
    ev, by_size = maps[3]
    # Under another evaluator no circuit finds its class.
    with pytest.raises(abort_error, match="ecc1"):
        by_size[3].check_identity_subset(by_size[3], vk.Evaluator(3))
    # The larger map's longest circuits have no class in the smaller one (or a
    # prefix of one has no justifying circuit there).
    with pytest.raises(abort_error):
        by_size[5].check_identity_subset(by_size[4], ev)


def test_bad_arguments(maps, abort_error):
    ev, by_size = maps[2]
    with pytest.raises(TypeError, match="ecc1"):
        by_size[2].check_identity_subset(ev, ev)
    with pytest.raises(TypeError, match="evaluator"):
        by_size[2].check_identity_subset(by_size[2], by_size[2])
    with pytest.raises(abort_error, match="one qubit count"):
        by_size[2].check_identity_subset(maps[3][1][2], ev)


def test_ctrl_c_stops_between_chunks(maps):
    ev, by_size = maps[3]
    raw = by_size[5]  # a few chunks of classes
    # Ctrl-C comes at the end of the first chunk: the poll before the second
    # one stops the check.
    with pytest.raises(KeyboardInterrupt), ctrl_c_at(lambda e: e.done > 0) as events:
        raw.check_identity_subset(raw, ev)
    assert [e.done for e in events] == [0, 4096] and events[0].total > 2 * 4096
    # Nothing was left half-done: the same check runs through afterwards.
    assert raw.check_identity_subset(raw, ev) is None
