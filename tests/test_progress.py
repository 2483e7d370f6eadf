"""The progress channel: velmor_kadit.progress(None) silences the long operations,
progress(callback) hands their typed events to a callback, and by default the
lines are the ones the operations always printed."""

import os
import subprocess
import sys
import threading

import pytest

import velmor_kadit as vk

DATA = os.path.join(os.path.dirname(__file__), "data", "x_cx_q3_s4.eccs")
LIMIT = 50000000


def search_line(e):
    return f"#{e.explored} Exploring {e.circuit} ({e.queued} queued, {e.classes} ECCs, {e.circs} circs, " \
           f"{e.circs_perm} circs perm)"


def proof_line(e):
    return f"Exploring {e.key:x} {e.length} {e.identity} ({e.queued} queued)"


@pytest.fixture(scope="module")
def gates():
    return [vk.Gate.from_name(n) for n in ("h", "cx", "t")]


@pytest.fixture(scope="module")
def x_cx():
    eccs = vk.ECCs.from_postcard(DATA)
    with vk.progress(None):
        prover = vk.IdentityProver.build_from_eccs(eccs)
    identities = sorted({r[0] for r in eccs.to_identity_circuits()})
    assumed = set(prover.get_assumed())
    derived = [i for i in identities if i not in assumed]
    return eccs, prover, derived


def record():
    events = []
    return events, events.append


def test_search_events_are_the_default_lines(gates, capfd):
    for run in (vk.RawECCs.generate, vk.RawECCs.generate_naive):
        run(vk.Evaluator(3), gates, 5)
        default = capfd.readouterr()
        events, callback = record()
        with vk.progress(callback):
            _, counters = run(vk.Evaluator(3), gates, 5)
        assert capfd.readouterr() == ("", "")
        assert all(type(e) is vk.SearchProgress for e in events)
        assert [search_line(e) for e in events] == default.out.splitlines() and default.err == ""
        assert [e.explored for e in events] == list(range(0, counters[0], 400))
        assert events[0] == vk.SearchProgress(0, 0, 1, 0, 0, "")
        assert events[1].circuit and isinstance(events[1].circuit, str)


def test_progress_none_silences_every_operation(gates, x_cx, capfd):
    eccs, prover, derived = x_cx
    ev = vk.Evaluator(3)
    with vk.progress(None):
        raw, _ = vk.RawECCs.generate(ev, gates, 5)
        raw.simplify()
        raw.check_identity_subset(raw, ev)
        vk.IdentityProver.build_from_eccs(eccs)
        assert prover.export_proof(derived[0], 3, LIMIT) is not None
    assert capfd.readouterr() == ("", "")


def test_prover_build_phases(x_cx, capfd):
    eccs, prover, _ = x_cx
    events, callback = record()
    with vk.progress(callback):
        built = vk.IdentityProver.build_from_eccs(eccs)
    assert capfd.readouterr() == ("", "")
    assert built.get_assumed() == prover.get_assumed()
    classes = [e for e in events if e.phase == "classes"]
    identities = [e for e in events if e.phase == "identities"]
    assert events == classes + identities
    assert [e.done for e in classes] == list(range(len(eccs) + 1))
    assert {e.total for e in classes} == {len(eccs)}
    n = len({r[0] for r in eccs.to_identity_circuits()})
    assert [e.done for e in identities] == list(range(n + 1)) and {e.total for e in identities} == {n}


def test_prover_build_default_writes_its_phase_lines_to_stderr(capsys):
    eccs = vk.ECCs.from_postcard(DATA)
    vk.IdentityProver.build_from_eccs(eccs)
    out, err = capsys.readouterr()
    assert out == ""
    # Each line is followed by its tqdm bar, drawn even where standard error
    # is not a terminal (as here).
    assert err.startswith(f"Building identity prover from {len(eccs)} ECCs\n")
    bar = err.index(f"{len(eccs)}/{len(eccs)}")
    assert bar < err.index("Proving Identities\n")


def test_proof_search_events_are_the_default_lines(x_cx, capfd):
    _, prover, derived = x_cx
    for identity in derived[:5]:
        proof = prover.export_proof(identity, 3, LIMIT)
        default = capfd.readouterr()
        events, callback = record()
        with vk.progress(callback):
            assert prover.export_proof(identity, 3, LIMIT).raw == proof.raw
        assert capfd.readouterr() == ("", "")
        assert all(type(e) is vk.ProofSearchProgress for e in events)
        assert [proof_line(e) for e in events] == default.out.splitlines()
        assert events[0].key == identity.hash_value() and events[0].identity == str(identity)


def test_proof_search_limit_event(x_cx, abort_error):
    _, prover, derived = x_cx
    for root in derived:
        for c in range(1, 30):
            if prover.prove_identity(root, 3, c) is not None:
                continue
            events, callback = record()
            try:
                with vk.progress(callback):
                    prover.export_proof(root, 3, c)
            except abort_error:
                assert events[-1] == vk.ProofSearchLimit(c)
                return
    pytest.fail("no identity whose proof table outgrows its count limit")


def test_simplify_and_subset_check_events(gates, capfd):
    ev = vk.Evaluator(3)
    with vk.progress(None):
        raw, _ = vk.RawECCs.generate(ev, gates, 5)
    events, callback = record()
    with vk.progress(callback):
        eccs = raw.simplify()
        raw.check_identity_subset(raw, ev)
    assert capfd.readouterr() == ("", "")
    assert eccs == raw.simplify()
    classes = len(eccs)  # simplify keeps every class of the map
    # Simplify: the start and the end (a map this small has fewer than 65536 classes).
    assert events[:2] == [vk.SimplifyProgress(0, classes), vk.SimplifyProgress(classes, classes)]
    # The subset check: between its chunks of 4096 classes, then the end.
    assert events[2:] == [vk.SubsetCheckProgress(d, classes) for d in [*range(0, classes, 4096), classes]]
    assert len(events) > 4


def test_the_callback_can_stop_an_operation(gates):
    class Stop(Exception):
        pass

    def stop(event):
        if event.explored >= 400:
            raise Stop

    with pytest.raises(Stop), vk.progress(stop):
        vk.RawECCs.generate(vk.Evaluator(3), gates, 9)
    # Nothing was left half-done, and the default is back after the block.
    events, callback = record()
    with vk.progress(callback):
        vk.RawECCs.generate(vk.Evaluator(2), gates, 2)
    assert len(events) == 1


def test_blocks_nest_and_restore(gates, capfd):
    outer, inner = record(), record()
    with vk.progress(outer[1]):
        with vk.progress(None):
            vk.RawECCs.generate(vk.Evaluator(2), gates, 2)
        with vk.progress(inner[1]):
            vk.RawECCs.generate(vk.Evaluator(2), gates, 2)
        vk.RawECCs.generate(vk.Evaluator(2), gates, 2)
    assert len(outer[0]) == 1 and len(inner[0]) == 1
    assert capfd.readouterr() == ("", "")
    vk.RawECCs.generate(vk.Evaluator(2), gates, 2)
    assert capfd.readouterr().out.startswith("#0 Exploring ")


def test_another_thread_keeps_the_default(gates, capfd):
    seen = []
    with vk.progress(None):
        t = threading.Thread(target=lambda: seen.append(vk.RawECCs.generate(vk.Evaluator(2), gates, 2)))
        t.start()
        t.join()
    assert seen and capfd.readouterr().out.startswith("#0 Exploring ")


@pytest.mark.parametrize("bad", [1, "quiet"])
def test_progress_refuses_what_it_cannot_call(bad):
    with pytest.raises(TypeError, match="progress"):
        with vk.progress(bad):
            pass


def test_events_are_frozen_values():
    e = vk.SimplifyProgress(1, 2)
    assert e == vk.SimplifyProgress(done=1, total=2) and hash(e) == hash(vk.SimplifyProgress(1, 2))
    with pytest.raises(AttributeError):
        e.done = 3


# ---- the command line ----------------------------------------------------------


def test_prove_quiet_writes_nothing_to_stderr(tmp_path):
    prover = tmp_path / "p.bin"
    cmd = [sys.executable, "-m", "velmor_kadit", "prove", "--eccs", DATA, "--quiet", "--proofs", "2"]
    out = subprocess.run([*cmd, "--save", str(prover)], capture_output=True, text=True)
    assert out.returncode == 0 and out.stderr == ""
    assert "Exploring" not in out.stdout and out.stdout.count("proof of ") == 2
    loaded = subprocess.run([*cmd, "--prover", str(prover)], capture_output=True, text=True)
    assert loaded.returncode == 0 and loaded.stderr == ""
    assert loaded.stdout.split("proof of ", 1)[1] == out.stdout.split("proof of ", 1)[1]
    # Without --quiet and without a terminal: the two phase lines, no bars;
    # the proofs' search lines on standard output.
    loud = subprocess.run(cmd[:-3] + ["--proofs", "1"], capture_output=True, text=True)
    assert loud.returncode == 0
    assert loud.stderr == f"Building identity prover from {len(vk.ECCs.from_postcard(DATA))} ECCs\n" \
                          "Proving Identities\n"
    assert "\nExploring " in loud.stdout
