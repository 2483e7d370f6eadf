import contextlib
import inspect
import io
import os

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
    assert [n for n in vk.__all__ if isinstance(getattr(vk, n), type)][-1] == "Proof"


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


# ---- export_proof --------------------------------------------------------------

LIMIT = 50000000


@pytest.fixture(scope="module")
def x_cx():
    """A prover over x and cx on three qubits up to four gates, with its identities."""
    eccs = vk.ECCs.from_postcard(os.path.join(os.path.dirname(__file__), "data", "x_cx_q3_s4.eccs"))
    with contextlib.redirect_stderr(io.StringIO()):
        prover = vk.IdentityProver.build_from_eccs(eccs)
    identities = sorted({r[0] for r in eccs.to_identity_circuits()})
    return prover, identities


def derived(prover, identities):
    assumed = set(prover.get_assumed())
    return [i for i in identities if i not in assumed and prover.prove_identity(i, 3, LIMIT) is None]


def export(prover, identity, k=3, c=LIMIT):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        proof = prover.export_proof(identity, k, c)
    return proof, out.getvalue().splitlines()


def test_export_proof_surface():
    m = vk.IdentityProver.export_proof
    assert str(inspect.signature(m)) == "(self, /, identity, additional_size, count_limit)"
    assert m.__doc__ == "Exports a proof DAG when `identity` is derivable under the given limits."


def test_export_proofs_gives_the_proofs_of_export_one_by_one(x_cx):
    prover, identities = x_cx
    batch = identities + identities[:3]
    with contextlib.redirect_stdout(io.StringIO()):
        got = prover.export_proofs(batch)
        want = [prover.export(i) for i in batch]

    def raw(proofs):
        return [None if p is None else p.raw for p in proofs]

    assert raw(got) == raw(want)
    assert None in raw(got) and any(p is not None for p in got)
    assert prover.export_proofs([]) == []
    with pytest.raises(TypeError, match="identities"):
        prover.export_proofs([1])


def test_assumptions_prove_in_one_entry_or_not_at_all(x_cx):
    prover, _ = x_cx
    kinds = set()
    for a in prover.get_assumed():
        proof, lines = export(prover, a)
        assert lines == []
        if prover.prove_identity(a, 3, LIMIT) is None:
            # Proved and itself an assumption: the single assumption entry.
            assert proof.raw == [(a, None)]
            assert str(proof) == "0: " + str(a) + " <- ASSUME\n"
            kinds.add("proved")
        else:
            assert proof is None
            kinds.add("unproved")
    assert kinds == {"proved", "unproved"}


def test_proofs_are_dags_down_to_assumptions(x_cx):
    prover, identities = x_cx
    assumed = set(prover.get_assumed())
    ids = derived(prover, identities)
    assert len(ids) > 20
    for root in ids:
        proof, lines = export(prover, root)
        entries = proof.raw
        assert entries[0][0] == root
        assert lines[0] == f"Exploring {root.hash_value():x} {len(root)} {root} (0 queued)"
        assert all(line.startswith("Exploring ") for line in lines)
        assert repr(proof) == str(len(entries))
        done, open_ = set(), set()

        def walk(i):
            assert i not in open_, "cycle"
            if i in done:
                return
            identity, dep = entries[i]
            if dep is None:
                assert identity in assumed
            else:
                assert i not in dep and all(0 <= d < len(entries) for d in dep)
                open_.add(i)
                walk(dep[0])
                walk(dep[1])
                open_.discard(i)
            done.add(i)

        walk(0)
        assert done == set(range(len(entries)))


def test_table_limit_fails_after_the_limit_line(x_cx, abort_error):
    prover, identities = x_cx
    for root in derived(prover, identities):
        for c in range(1, 30):
            if prover.prove_identity(root, 3, c) is not None:
                continue
            out = io.StringIO()
            try:
                with contextlib.redirect_stdout(out):
                    prover.export_proof(root, 3, c)
            except abort_error as e:
                assert str(e) == "Failed to export proof for proved identity"
                assert out.getvalue().splitlines()[-1] == f"Proof search exceeded limit of {c} states."
                return
    pytest.fail("no identity whose proof table outgrows its count limit")


def test_export_argument_errors(x_cx):
    prover, identities = x_cx
    with pytest.raises(TypeError, match="^argument 'identity': "):
        prover.export_proof("x", 3, 10)
    with pytest.raises(OverflowError):
        prover.export_proof(identities[0], -1, 10)
    with pytest.raises(OverflowError):
        prover.export_proof(identities[0], 3, -1)


# ---- export: the same proofs, identities of any length ---------------------------------------


def test_export_gives_the_proofs_of_export_proof(x_cx):
    prover, identities = x_cx
    ids = derived(prover, identities)
    with contextlib.redirect_stdout(io.StringIO()):
        assert [str(prover.export(i)) for i in ids] == [str(prover.export_proof(i, 3, LIMIT)) for i in ids]
        assert [str(prover.export(i, 2, LIMIT)) for i in ids] == [str(prover.export_proof(i, 2, LIMIT)) for i in ids]
    unproved = [a for a in prover.get_assumed() if prover.prove_identity(a, 3, LIMIT) is not None]
    assert unproved and all(prover.export(a) is None for a in unproved)


def test_export_takes_identities_of_twenty_and_more_instructions(x_cx, abort_error):
    prover, identities = x_cx
    root = derived(prover, identities)[-1]
    # A derived identity followed by pairs x x, which rewrite away one by one.
    pad = [vk.Instr(vk.Gate.from_name("x"), [0])] * (20 - len(root) + (len(root) % 2))
    long = vk.Circ(list(root.inner.instrs) + pad, root.inner.perm).rotate_representative()
    assert len(long) >= 20
    with contextlib.redirect_stdout(io.StringIO()):
        with pytest.raises(
            abort_error, match="^candidate subset table out of range: the length is 20 but the index is 20"
        ):
            prover.export_proof(long, 3, LIMIT)
        proof = prover.export(long)
    assert proof is not None and proof.raw[0][0] == long
    assumed = set(prover.get_assumed())
    assert all(identity in assumed for identity, dep in proof.raw if dep is None)


def test_exports_after_a_change_of_the_prover_are_those_of_a_fresh_one(tmp_path):
    # The passes one export meets are kept with the prover for the next ones;
    # a change of the prover must not let an export see them.
    eccs = vk.ECCs.from_postcard(os.path.join(os.path.dirname(__file__), "data", "x_cx_q3_s4.eccs"))
    with contextlib.redirect_stderr(io.StringIO()):
        prover = vk.IdentityProver.build_from_eccs(eccs)
    identities = derived(prover, sorted({r[0] for r in eccs.to_identity_circuits()}))

    def raws(p):
        with contextlib.redirect_stdout(io.StringIO()):
            return [p.export(i).raw for i in identities], [q.raw for q in p.export_proofs(identities)]

    before = raws(prover)
    assert raws(prover) == before
    # A derived inner entry of some proof that the recording search, given no
    # room, appends to the assumptions.
    inner = [e for proof in before[0] for e, dep in proof[1:] if dep is not None]
    changed = next(e for e in inner if prover.add_identity_search(e, 0, 0)[1])
    assert changed in prover.get_assumed()
    after = raws(prover)
    assert after != before
    path = str(tmp_path / "prover.bin")
    prover.dump_postcard(path)
    assert raws(vk.IdentityProver.from_postcard(path)) == after
