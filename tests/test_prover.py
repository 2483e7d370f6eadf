import contextlib
import inspect
import io
import subprocess
import sys

import pytest

import velmor_kadit as vk
from eccs_files import load
from helpers import circ
from velmor_kadit import velmor_kadit as ext


def classes(gates, nqubits, max_size):
    with contextlib.redirect_stdout(io.StringIO()):
        raw, _ = vk.RawECCs.generate(vk.Evaluator(nqubits), [vk.Gate.from_name(n) for n in gates], max_size)
    return raw.simplify()


def build(eccs):
    with contextlib.redirect_stderr(io.StringIO()):
        return vk.IdentityProver.build_from_eccs(eccs)


@pytest.fixture
def empty_prover(tmp_path):
    return build(load(vk, tmp_path, [], 1))


@pytest.fixture(scope="module")
def h_cx():
    """A prover over h and cx on two qubits up to three gates."""
    return build(classes(("h", "cx"), 2, 3))


def ident(g, text, perm=None):
    return vk.IdentityCirc(circ(g, text, perm))


# ---- the class ---------------------------------------------------------------

def test_class_surface():
    cls = vk.IdentityProver
    names = [n for n in vars(ext) if not n.startswith("__")]
    assert names.index("IdentityProver") == names.index("IdentityCirc") + 1
    assert cls.__doc__ == (
        "Rule-based prover for circuit identities.\n\nThe prover is built from ECCs, extracts assumed rules, "
        "and can then:\n- check whether a target identity is derivable,\n- produce visited states for "
        "diagnostics,\n- export explicit proof traces.")
    assert cls.__module__ == "builtins"
    with pytest.raises(TypeError):
        cls()
    for name, sig in [
        ("add_identity", "(self, /, identity, additional_size, count_limit)"),
        ("add_identity_search", "(self, /, identity, additional_size, count_limit)"),
        ("prove_identity", "(self, /, identity, additional_size, count_limit)"),
        ("prove_identity_with_visited", "(self, /, identity, additional_size, count_limit)"),
        ("get_assumed", "(self, /)"),
        ("par_apply_rules", "(self, /, identity, additional_size)"),
        ("build_from_eccs", "(eccs)"),
    ]:
        assert str(inspect.signature(getattr(cls, name))) == sig, name
    assert cls.build_from_eccs.__doc__ == "Python entrypoint: builds a prover from generated ECCs."
    assert cls.add_identity.__doc__ == ("Inserts one identity into the prover, deriving it when possible.\n\n"
                                        "Returns `true` when this identity must be kept as an assumption.")
    assert cls.get_assumed.__doc__ == "Returns current assumptions as a cloned list (Python helper)."
    assert cls.par_apply_rules.__doc__ == "Applies one round of parallel rule rewriting bounded by `additional_size`."
    assert cls.prove_identity.__doc__.startswith("Attempts to prove one identity.\n\n")
    assert len(cls.add_identity_search.__doc__.splitlines()) == 3


@pytest.mark.parametrize("method, args, exc, text", [
    ("add_identity", ("x", 3, 1), TypeError, "argument 'identity': 'str' object cannot be converted to 'IdentityCirc'"),
    ("add_identity", (None, -1, 1), OverflowError, None),
    ("prove_identity", (None, 3, -1), OverflowError, None),
    ("prove_identity_with_visited", (None, 1.5, 1), TypeError, "argument 'additional_size': "),
    ("par_apply_rules", (None, -1), OverflowError, None),
])
def test_argument_errors(empty_prover, g, method, args, exc, text):
    args = tuple(ident(g, "h0 h0") if a is None else a for a in args)
    with pytest.raises(exc) as info:
        getattr(empty_prover, method)(*args)
    if text:
        assert str(info.value).startswith(text)
    else:
        assert "argument '" in str(info.value)
    with pytest.raises(TypeError, match="argument 'eccs'"):
        vk.IdentityProver.build_from_eccs([])


# ---- construction --------------------------------------------------------------

def test_build_from_empty_collection(tmp_path, capsys):
    p = vk.IdentityProver.build_from_eccs(load(vk, tmp_path, [], 2))
    err = capsys.readouterr().err
    assert "Building identity prover from 0 ECCs\n" in err
    assert "Proving Identities\n" in err
    assert err.index("Building identity prover") < err.index("Proving Identities")
    assert p.get_assumed() == []


def test_two_circuit_class(tmp_path, g):
    # h(0) x(0) h(0) equals z(0): one identity, assumed, and known afterwards.
    from eccs_files import h, x
    eccs = load(vk, tmp_path, [[([h(0), x(0), h(0)], [0]), ([("z", 0, 255)], [0])]], 1)
    p = build(eccs)
    (identity, _, _), = eccs.to_identity_circuits()
    assert p.get_assumed() == [identity]
    assert p.add_identity(identity, 3, 10) is False
    # The rules hold both directions: inside a longer identity, z becomes h x h.
    longer = ident(g, "z0 z0")
    rewritten = p.par_apply_rules(longer, 2)
    assert ident(g, "h0 x0 h0 z0").inner.rotate_representative() in rewritten


def test_build_knows_every_identity_and_lists_assumptions_in_order():
    eccs = classes(("h", "t", "cx"), 2, 4)
    p = build(eccs)
    identities = sorted({rec[0] for rec in eccs.to_identity_circuits()})
    assumed = p.get_assumed()
    assert assumed and len(assumed) < len(identities)
    assert len(set(assumed)) == len(assumed)
    for identity in identities:
        assert p.add_identity(identity, 3, 10) is False
    assert p.get_assumed() == assumed
    # Assumptions follow the insertion order, which is sorted here.
    assert assumed == sorted(assumed)


def test_build_is_the_same_on_every_run():
    eccs = classes(("h", "t", "cx"), 2, 4)
    first = [str(a) for a in build(eccs).get_assumed()]
    for _ in range(2):
        assert [str(a) for a in build(eccs).get_assumed()] == first


def test_build_without_a_standard_error_drops_its_progress(monkeypatch):
    # sys.stderr is None under pythonw and some daemons.
    eccs = classes(("h", "t", "cx"), 2, 3)
    expected = [str(a) for a in build(eccs).get_assumed()]
    monkeypatch.setattr(sys, "stderr", None)
    assert [str(a) for a in vk.IdentityProver.build_from_eccs(eccs).get_assumed()] == expected


def build_with(eccs, *args, **kwargs):
    with contextlib.redirect_stderr(io.StringIO()):
        return vk.IdentityProver.build(eccs, *args, **kwargs)


def test_build_with_limits_signature_and_errors():
    cls = vk.IdentityProver
    assert str(inspect.signature(cls.build)) == "(eccs, additional_size=3, count_limit=50000000)"
    assert cls.build.__doc__.startswith("Builds a prover from generated ECCs with the given search limits.\n\n")
    with pytest.raises(TypeError, match="argument 'eccs'"):
        cls.build([])
    eccs = classes(("h", "t"), 1, 3)
    with pytest.raises(OverflowError, match="argument 'additional_size'"):
        cls.build(eccs, -1)
    with pytest.raises(TypeError, match="argument 'count_limit'"):
        cls.build(eccs, 3, "many")


@pytest.mark.parametrize("gates, nqubits, max_size", [
    (("h", "t"), 1, 7),
    (("h", "t", "cx"), 2, 4),
    (("h", "t", "cx"), 3, 4),
])
def test_build_with_default_limits_is_build_from_eccs(tmp_path, gates, nqubits, max_size):
    eccs = classes(gates, nqubits, max_size)
    want, got = build(eccs), build_with(eccs)
    assert [str(a) for a in got.get_assumed()] == [str(a) for a in want.get_assumed()]
    # The same file, since the file writes known and rules in circuit order.
    want.dump_postcard(str(tmp_path / "want.prover"))
    got.dump_postcard(str(tmp_path / "got.prover"))
    assert (tmp_path / "want.prover").read_bytes() == (tmp_path / "got.prover").read_bytes()
    # Other limits are used: with count limit 0 nothing can be searched for.
    tight = build_with(eccs, additional_size=0, count_limit=0)
    assert len(tight.get_assumed()) >= len(want.get_assumed())


def test_build_with_limits_takes_identities_of_20_and_more(abort_error):
    # On one qubit up to size 10 a search reaches 20 instructions.
    eccs = classes(("h", "t"), 1, 10)
    with pytest.raises(abort_error, match="^candidate subset table out of range: the length is 20 but the index is 20"):
        build(eccs)
    p = build_with(eccs)
    identities = {r[0] for r in eccs.to_identity_circuits()}
    assert max(len(i) for i in identities) >= 18
    assumed = p.get_assumed()
    assert assumed and len(assumed) < len(identities)
    for identity in identities:
        assert p.add_identity(identity, 3, 10) is False


def test_build_with_limits_refuses_too_long_reach_at_once(abort_error, capfd):
    eccs = classes(("h", "t"), 1, 3)
    with pytest.raises(abort_error, match="^IdentityProver: the longest identity of these classes has "):
        vk.IdentityProver.build(eccs, 100)
    err = capfd.readouterr().err
    assert "Building identity prover from " in err and "Proving Identities" not in err


def test_false_class_aborts_the_build(tmp_path, abort_error):
    from eccs_files import h, x
    eccs = load(vk, tmp_path, [[([h(0)], [0]), ([x(0)], [0])]], 1)
    with pytest.raises(abort_error, match="^IdentityCirc: circuit is not identity "):
        build(eccs)


def test_class_without_circuits_aborts(tmp_path, abort_error):
    with pytest.raises(abort_error, match="0"):
        build(load(vk, tmp_path, [[]], 1))


# ---- insertion and searches -------------------------------------------------------

def test_add_identity_empty_and_known(empty_prover, g):
    assert empty_prover.add_identity(vk.IdentityCirc(vk.Circ([])), 3, 10) is False
    assert empty_prover.get_assumed() == []
    hh = ident(g, "h0 h0")
    # No rules: the identity cannot be derived and is assumed, then known.
    assert empty_prover.add_identity(hh, 3, 10) is True
    assert empty_prover.get_assumed() == [hh]
    assert empty_prover.add_identity(hh, 3, 10) is False
    assert empty_prover.get_assumed() == [hh]
    # Known but with no licensed rewrite: the answering search does not
    # test the start identity, so it is returned unproved.
    assert empty_prover.prove_identity(hh, 3, 10) == hh
    unproved, visited = empty_prover.prove_identity_with_visited(hh, 3, 10)
    assert unproved == hh and visited == {hh}


def test_add_identity_search_alone_does_not_make_known(empty_prover, g):
    hh = ident(g, "h0 h0")
    visited, assumed = empty_prover.add_identity_search(hh, 3, 10)
    assert assumed is True and hh in visited and isinstance(visited, set)
    assert empty_prover.get_assumed() == [hh]
    # Not known yet: add_identity searches (and assumes) again.
    assert empty_prover.add_identity(hh, 3, 10) is True
    assert empty_prover.get_assumed() == [hh, hh]


def test_count_limit_zero(h_cx, g):
    swap3 = ident(g, "cx01 cx10 cx01", [1, 0])
    assert h_cx.prove_identity(swap3, 2, 1000) is None
    # Limit 0: both searches stop at the first state they queue.
    unproved, visited = h_cx.prove_identity_with_visited(swap3, 2, 0)
    assert unproved == swap3 and len(visited) == 2
    before = h_cx.get_assumed()
    visited, assumed = h_cx.add_identity_search(swap3, 2, 0)
    assert assumed is True and len(visited) == 2
    assert h_cx.get_assumed() == before + [swap3]


def test_shorter_identity_is_settled_first(tmp_path, g):
    p = build(classes(("h", "t"), 1, 2))
    t8 = ident(g, " ".join(["t0"] * 8))
    start = ident(g, " ".join(["t0"] * 8) + " h0 h0")
    assumed_before = p.get_assumed()
    # The answering search answers for t^8, reached by removing h h.
    assert p.prove_identity(start, 1, 100) == t8
    # The recording search settles t^8 first: it is assumed, the start is not.
    assert p.add_identity(start, 1, 100) is True
    assert p.get_assumed() == assumed_before + [t8]
    assert p.add_identity(t8, 1, 100) is False


# ---- the parallel pass ---------------------------------------------------------------

def test_par_apply_rules_edges(empty_prover, h_cx, g, abort_error):
    swap3 = ident(g, "cx01 cx10 cx01", [1, 0])
    assert empty_prover.par_apply_rules(swap3, 3) == []
    long_id = ident(g, " ".join(["h0"] * 18))
    assert empty_prover.par_apply_rules(long_id, 3) == []
    # Allowance 0: no replacement longer than the block's representative.
    for k in (0, 2):
        out = h_cx.par_apply_rules(swap3, k)
        assert all(isinstance(x, vk.IdentityCirc) for x in out)
        assert all(len(x) <= len(swap3) + k for x in out)
    assert max(len(x) for x in h_cx.par_apply_rules(swap3, 2)) > len(swap3)
    assert all(len(x) <= len(swap3) for x in h_cx.par_apply_rules(swap3, 0))
    with pytest.raises(abort_error, match="20"):
        h_cx.par_apply_rules(ident(g, " ".join(["h0"] * 20)), 0)


def test_pass_and_build_agree_across_thread_counts():
    # The pool sizes itself from the process's CPU affinity when first used:
    # one run pinned to a single CPU, one with every CPU.
    code = (
        "import contextlib, io, os, sys\n"
        "if sys.argv[1] == '1':\n"
        "    os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})\n"
        "import velmor_kadit as vk\n"
        "gs = [vk.Gate.from_name(n) for n in ('h', 't', 'cx')]\n"
        "with contextlib.redirect_stdout(io.StringIO()):\n"
        "    raw, _ = vk.RawECCs.generate(vk.Evaluator(2), gs, 4)\n"
        "e = raw.simplify()\n"
        "with contextlib.redirect_stderr(io.StringIO()):\n"
        "    p = vk.IdentityProver.build_from_eccs(e)\n"
        "print([str(a) for a in p.get_assumed()])\n"
        "ids = sorted({r[0] for r in e.to_identity_circuits()}, key=len)[-3:]\n"
        "print([[str(x) for x in p.par_apply_rules(i, 3)] for i in ids])\n"
    )
    outs = [subprocess.run([sys.executable, "-c", code, threads], capture_output=True, text=True, check=True).stdout
            for threads in ("all", "1")]
    assert outs[0] == outs[1]
    assert len(outs[0].splitlines()) == 2


def test_prove_command(tmp_path, capsys):
    from velmor_kadit.__main__ import main

    eccs = classes(("h", "cx", "t"), 2, 3)
    path = tmp_path / "c.eccs"
    eccs.dump_postcard(str(path))
    assumed = [str(a) for a in build(eccs).get_assumed()]
    identities = {r[0] for r in eccs.to_identity_circuits()}
    for argv in (["prove", "--eccs", str(path), "--show", "2"],
                 ["prove", "--qubits", "2", "--max-size", "3", "--quiet", "--show", "2"]):
        assert main(argv) == 0
        captured = capsys.readouterr()
        out = captured.out
        assert f"identities: {len(identities)}\n" in out
        assert f"derived:    {len(identities) - len(assumed)}\n" in out
        assert f"assumed:    {len(assumed)}\n" in out
        assert "time:       " in out
        assert out.endswith("\n".join(assumed[:2]) + "\n") and assumed[2] not in out
        if "--quiet" in argv:
            assert captured.err == ""
        else:
            # Standard error is no terminal here: the phase lines without bars.
            assert captured.err == f"Building identity prover from {len(eccs)} ECCs\nProving Identities\n"
    assert main(["prove", "--eccs", str(tmp_path / "missing.eccs")]) == 1
    assert "Failed to open file: " in capsys.readouterr().err
