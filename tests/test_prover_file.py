import contextlib
import inspect
import io
import os
import random
import subprocess
import sys

import pytest

import velmor_kadit as vk
from eccs_files import EMPTY, h, load

DATA = os.path.join(os.path.dirname(__file__), "data")


def build(eccs):
    with contextlib.redirect_stderr(io.StringIO()):
        return vk.IdentityProver.build_from_eccs(eccs)


@pytest.fixture(scope="module")
def x_cx():
    """A prover over x and cx on three qubits up to four gates."""
    return build(vk.ECCs.from_postcard(os.path.join(DATA, "x_cx_q3_s4.eccs")))


@pytest.fixture(scope="module")
def small():
    """A prover whose file is under 2 KB, for tests that try every byte."""
    return build(vk.ECCs.from_postcard(os.path.join(DATA, "h_cx_q2_s4.eccs")))


def saved(prover, tmp_path, name="p.bin"):
    path = tmp_path / name
    prover.dump_postcard(str(path))
    return path.read_bytes()


def test_methods_surface():
    cls = vk.IdentityProver
    assert str(inspect.signature(cls.dump_postcard)) == "(self, /, filepath)"
    assert str(inspect.signature(cls.from_postcard)) == "(filepath)"
    assert cls.dump_postcard.__doc__ == "Stores a prover as postcard serialization."
    assert cls.from_postcard.__doc__ == "Loads a prover from postcard serialization."


def test_empty_prover_is_three_zero_bytes(tmp_path):
    p = build(load(vk, tmp_path, [], 1))
    assert saved(p, tmp_path) == b"\x00\x00\x00"
    q = vk.IdentityProver.from_postcard(str(tmp_path / "p.bin"))
    assert q.get_assumed() == []


def test_single_assumption_bytes(tmp_path):
    # One class {h(0) h(0), the empty circuit}: h(0) h(0) cannot be derived.
    p = build(load(vk, tmp_path, [[([h(0), h(0)], [0]), ([], [0])]], 1))
    assert [str(a) for a in p.get_assumed()] == ["Identity { h(0) h(0) (0) }"]
    data = saved(p, tmp_path)
    assert data.startswith(bytes.fromhex("01 02 01 68 00 FF 01 68 00 FF 80 80 80 08"))


def test_round_trip_gives_the_same_prover_and_bytes(x_cx, tmp_path):
    first = saved(x_cx, tmp_path, "a.bin")
    assert saved(x_cx, tmp_path, "b.bin") == first
    back = vk.IdentityProver.from_postcard(str(tmp_path / "a.bin"))
    assert back.get_assumed() == x_cx.get_assumed()
    # known and the rules are written in circuit order, so equal bytes mean
    # equal sets and tables.
    assert saved(back, tmp_path, "c.bin") == first
    probe = sorted({r[0] for r in vk.ECCs.from_postcard(os.path.join(DATA, "x_cx_q3_s4.eccs")).to_identity_circuits()})
    assert [back.prove_identity(i, 3, 1000) for i in probe] == [x_cx.prove_identity(i, 3, 1000) for i in probe]


def test_trailing_bytes_are_ignored(x_cx, tmp_path):
    path = tmp_path / "p.bin"
    path.write_bytes(saved(x_cx, tmp_path) + b"\xff\x00junk")
    assert vk.IdentityProver.from_postcard(str(path)).get_assumed() == x_cx.get_assumed()


def test_builds_in_two_processes_give_identical_files_and_proofs(tmp_path):
    # One process on a single CPU, one on every CPU: the same file and proofs.
    code = (
        "import contextlib, io, os, sys\n"
        "if sys.argv[1] == '1':\n"
        "    os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})\n"
        "import velmor_kadit as vk\n"
        "e = vk.ECCs.from_postcard(sys.argv[2])\n"
        "with contextlib.redirect_stderr(io.StringIO()):\n"
        "    p = vk.IdentityProver.build_from_eccs(e)\n"
        "p.dump_postcard(sys.argv[3])\n"
        "ids = sorted({r[0] for r in e.to_identity_circuits()})\n"
        "with contextlib.redirect_stdout(io.StringIO()):\n"
        "    proofs = [str(p.export_proof(i, 3, 100000)) for i in ids]\n"
        "print(proofs)\n"
    )
    eccs = os.path.join(DATA, "x_cx_q3_s4.eccs")
    outs, files = [], []
    for threads in ("1", "all"):
        path = tmp_path / f"{threads}.bin"
        run = subprocess.run([sys.executable, "-c", code, threads, eccs, str(path)],
                             capture_output=True, text=True, check=True)
        outs.append(run.stdout)
        files.append(path.read_bytes())
    assert files[0] == files[1]
    assert outs[0] == outs[1]
    assert outs[0].count("<-") > 40


def test_every_truncation_fails_cleanly(small, tmp_path):
    data = saved(small, tmp_path)
    path = tmp_path / "cut.bin"
    path.write_bytes(data)
    # Shortened in place from the end: rewriting the file for every cut costs
    # far more than loading it.
    for n in reversed(range(len(data))):
        os.truncate(path, n)
        with pytest.raises(ValueError, match="^Failed to read postcard data: "):
            vk.IdentityProver.from_postcard(str(path))


def test_damaged_files_fail_cleanly(small, tmp_path, abort_error):
    data = saved(small, tmp_path)
    path = tmp_path / "bad.bin"
    path.write_bytes(data)
    rng = random.Random(13)
    with open(path, "r+b", buffering=0) as f:
        for _ in range(300):
            spots = [rng.randrange(len(data)) for _ in range(rng.randint(1, 4))]
            # Patched in place and restored afterwards (truncating and
            # rewriting a file is slow on some file systems).
            for i in spots:
                f.seek(i)
                f.write(bytes([rng.randrange(256)]))
            try:
                vk.IdentityProver.from_postcard(str(path))
            except ValueError as e:
                assert str(e).startswith("Failed to read postcard data: ")
            except abort_error as e:
                assert str(e).startswith("Failed to deserialize Gate16 from ")
            for i in spots:
                f.seek(i)
                f.write(data[i:i + 1])


def test_huge_count_is_refused(tmp_path):
    path = tmp_path / "huge.bin"
    path.write_bytes(bytes.fromhex("ff ff ff ff ff ff ff ff 7f"))
    with pytest.raises(ValueError, match="^Failed to read postcard data: "):
        vk.IdentityProver.from_postcard(str(path))


def test_unknown_gate_name_aborts(tmp_path, abort_error):
    path = tmp_path / "gate.bin"
    path.write_bytes(bytes([1, 1, 3]) + b"zzz" + bytes([0, EMPTY]) + bytes.fromhex("80 80 80 08"))
    with pytest.raises(abort_error, match="^Failed to deserialize Gate16 from zzz$"):
        vk.IdentityProver.from_postcard(str(path))


def test_file_errors(x_cx, tmp_path):
    empty = tmp_path / "empty.bin"
    empty.write_bytes(b"")
    with pytest.raises(ValueError, match="^Failed to read postcard data: "):
        vk.IdentityProver.from_postcard(str(empty))
    with pytest.raises(OSError, match="^Failed to open file: "):
        vk.IdentityProver.from_postcard(str(tmp_path / "missing.bin"))
    with pytest.raises(OSError, match="^Failed to create file: "):
        x_cx.dump_postcard(str(tmp_path / "no" / "such" / "dir.bin"))
    with pytest.raises(TypeError, match="^argument 'filepath': "):
        x_cx.dump_postcard(b"p.bin")
    with pytest.raises(TypeError, match="^argument 'filepath': "):
        vk.IdentityProver.from_postcard(3)


def test_prove_command_saves_loads_and_prints_proofs(tmp_path, capsys):
    from velmor_kadit.__main__ import main

    eccs_path = os.path.join(DATA, "x_cx_q3_s4.eccs")
    eccs = vk.ECCs.from_postcard(eccs_path)
    prover = build(eccs)
    assumed = set(prover.get_assumed())
    first = sorted({r[0] for r in eccs.to_identity_circuits()}.difference(assumed))[:2]
    with contextlib.redirect_stdout(io.StringIO()):
        proofs = [str(prover.export_proof(i, 3, 50000000)) for i in first]
    expected = "".join(f"proof of {i}:\n{p}" for i, p in zip(first, proofs))

    saved_path, again_path = tmp_path / "p.bin", tmp_path / "again.bin"
    assert main(["prove", "--eccs", eccs_path, "--save", str(saved_path), "--proofs", "2", "--quiet"]) == 0
    captured = capsys.readouterr()
    assert f"saved:      {saved_path}\n" in captured.out
    assert captured.out.endswith(expected)
    assert "Exploring " not in captured.out

    # Loaded instead of built: nothing on standard error, the same file and
    # the same proofs, now after their progress lines.
    assert main(["prove", "--eccs", eccs_path, "--prover", str(saved_path), "--save", str(again_path),
                 "--proofs", "2"]) == 0
    captured = capsys.readouterr()
    assert captured.err == ""
    assert f"prover:     {saved_path}\n" in captured.out
    assert again_path.read_bytes() == saved_path.read_bytes()
    body = [line for line in captured.out.split("proof of ", 1)[1].splitlines(keepends=True)
            if not line.startswith("Exploring ")]
    assert "proof of " + "".join(body) == expected

    assert main(["prove", "--eccs", eccs_path, "--prover", str(tmp_path / "missing.bin")]) == 1
    assert "Failed to open file: " in capsys.readouterr().err
