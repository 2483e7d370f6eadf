"""Fuzz target (atheris) for the command line's argument handling: `make fuzz` runs it.

The input is split into arguments at NUL bytes; words of the form @NAME
stand for files of each kind in a scratch folder (a collection, a prover
file, Quartz JSON, a missing file, a folder, a damaged file). Each command
line must end with exit status 0, 1 or 2 and, when it fails, with one line
on standard error: "velmor-kadit: error: ..." or argparse's usage error. A
traceback, another exception or another status is a finding. Searches
larger than a few milliseconds are cut short (the command is stopped where
it would start one), so the target exercises the checks, not the work."""

import contextlib
import io
import os
import sys
import tempfile

import atheris

with atheris.instrument_imports():
    import velmor_kadit as vk
    from velmor_kadit import __main__ as cli


class Cut(Exception):
    """A search too large for a fuzz run."""


def _small_only(run):
    def guarded(evaluator, gates, max_size, *args, **kwargs):
        if evaluator.nqubits() > 3 or max_size > 3:
            raise Cut
        return run(evaluator, gates, max_size, *args, **kwargs)
    return staticmethod(guarded) if isinstance(run, staticmethod) else guarded


class Raw:
    generate = staticmethod(_small_only(vk.RawECCs.generate))
    generate_naive = staticmethod(_small_only(vk.RawECCs.generate_naive))
    generate_sharded = staticmethod(_small_only(vk.RawECCs.generate_sharded))


cli.RawECCs = Raw  # the command's own namespace: the extension is untouched

SCRATCH = tempfile.mkdtemp(prefix="vk_fuzz_cli_")
FILES = {}


def _make_files():
    raw, _ = vk.RawECCs.generate(vk.Evaluator(2), [vk.Gate.from_name(n) for n in ("h", "cx")], 3)
    eccs = raw.simplify()
    FILES["eccs"] = os.path.join(SCRATCH, "c.eccs")
    FILES["json"] = os.path.join(SCRATCH, "c.json")
    FILES["prover"] = os.path.join(SCRATCH, "p.bin")
    FILES["missing"] = os.path.join(SCRATCH, "missing", "x")
    FILES["dir"] = SCRATCH
    FILES["damaged"] = os.path.join(SCRATCH, "d.eccs")
    FILES["out"] = os.path.join(SCRATCH, "out.bin")
    eccs.dump_postcard(FILES["eccs"])
    eccs.dump_quartz(FILES["json"])
    with contextlib.redirect_stderr(io.StringIO()):
        vk.IdentityProver.build_from_eccs(eccs).dump_postcard(FILES["prover"])
    with open(FILES["eccs"], "rb") as fh:
        data = bytearray(fh.read())
    data[len(data) // 2] ^= 0x5A
    with open(FILES["damaged"], "wb") as fh:
        fh.write(bytes(data[: len(data) * 3 // 4]))


def one_input(data: bytes) -> None:
    words = [w.decode("utf-8", "replace") for w in data.split(b"\0")] if data else []
    argv = [FILES.get(w[1:], w) if w.startswith("@") else w for w in words]
    out, err = io.StringIO(), io.StringIO()
    status = None
    # Output names the fuzzer makes up land in the scratch folder.
    here = os.getcwd()
    os.chdir(SCRATCH)
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            status = cli.main(argv)
        except SystemExit as e:
            status = e.code if isinstance(e.code, int) else (0 if e.code is None else 2)
        except Cut:
            return
        finally:
            os.chdir(here)
    assert status in (0, 1, 2), (argv, status)
    text = err.getvalue()
    assert "Traceback" not in text, (argv, text)
    if status == 1:
        # "\n" only: a file name may hold other line-breaking characters.
        lines = text.rstrip("\n").split("\n")
        assert lines[-1].startswith("velmor-kadit: error: "), (argv, text)
    if status == 2 and "--help" not in argv and "-h" not in argv:
        assert ": error: " in text, (argv, text)
    for name in ("out",):
        with contextlib.suppress(FileNotFoundError):
            os.unlink(FILES[name])


SEEDS = [
    ["generate", "--gates", "h,cx", "--qubits", "2", "--max-size", "2", "--show", "2", "--quartz", "@out"],
    ["generate", "--gates", "h,h", "--max-size", "18446744073709551616"],
    ["prove", "--eccs", "@eccs", "--prover", "@prover", "--proofs", "1", "--show", "1", "--quiet"],
    ["prove", "--eccs", "@prover", "--save", "@missing"],
    ["prove", "--gates", "cx", "--qubits", "1", "--prover", "@json"],
    ["show", "@damaged", "--top", "3"],
    ["show", "@json"],
    ["generate", "--postcard", "@dir", "--gates", "cnot"],
    ["gates"],
    ["--version"],
]


def write_seeds(out: str) -> None:
    os.makedirs(out, exist_ok=True)
    for i, words in enumerate(SEEDS):
        with open(os.path.join(out, f"seed{i}"), "wb") as fh:
            fh.write("\0".join(words).encode())


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--seeds":
        write_seeds(sys.argv[2])
    else:
        _make_files()
        atheris.Setup(sys.argv, one_input)
        atheris.Fuzz()
