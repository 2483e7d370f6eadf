"""The command line, run as users run it: in a subprocess."""

import contextlib
import fcntl
import io
import os
import pathlib
import pty
import struct
import subprocess
import sys
import termios

import numpy as np
import pytest

import velmor_kadit as vk

CLI = [sys.executable, "-m", "velmor_kadit"]


def run(*args, **kw):
    return subprocess.run([*CLI, *args], capture_output=True, text=True, **kw)


def test_version():
    out = run("--version")
    assert (out.returncode, out.stdout) == (0, f"velmor_kadit {vk.__version__}\n")


def test_gates_lists_the_catalogue_with_ids_and_qubit_counts():
    out = run("gates")
    lines = out.stdout.splitlines()
    assert out.returncode == 0 and lines[0].split() == ["id", "name", "qubits"]
    rows = [line.split() for line in lines[1:]]
    assert [r[1] for r in rows] == vk.gate_names()
    assert [int(r[0]) for r in rows] == list(range(23))
    assert [int(r[2]) for r in rows] == [vk.Gate.from_name(n).nqargs for n in vk.gate_names()]


def test_unknown_gate_names_the_catalogue():
    out = run("generate", "--gates", "h,foo")
    assert out.returncode == 2
    assert "unknown gate 'foo'; the built-in gates are: i, h, x, z, y, s, sdg" in out.stderr


def test_without_a_terminal_only_the_summary_is_printed():
    out = run("generate", "--max-size", "5")
    assert out.returncode == 0 and out.stderr == ""
    assert "Exploring" not in out.stdout
    assert "explored:   1448\n" in out.stdout and "classes with two or more circuits: 359\n" in out.stdout


def test_progress_lines_keeps_the_raw_lines():
    out = run("generate", "--max-size", "5", "--progress-lines")
    assert out.returncode == 0
    assert "#0 Exploring  (0 queued, 1 ECCs, 0 circs, 0 circs perm)\n" in out.stdout
    assert "#400 Exploring " in out.stdout


def run_with_terminal_stderr(*args):
    """Runs the command with standard error on a pseudo-terminal; returns (status, stdout, stderr text)."""
    main, sub = pty.openpty()
    fcntl.ioctl(sub, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))  # a terminal 100 columns wide
    proc = subprocess.Popen([*CLI, *args], stdout=subprocess.PIPE, stderr=sub)
    os.close(sub)
    err = b""
    while True:
        try:
            chunk = os.read(main, 65536)
        except OSError:  # the terminal closed with the process
            break
        if not chunk:
            break
        err += chunk
    stdout, _ = proc.communicate()
    os.close(main)
    return proc.returncode, stdout.decode(), err.decode()


def test_progress_bar_on_a_terminal_stderr():
    status, stdout, text = run_with_terminal_stderr("generate", "--max-size", "5")
    assert status == 0
    assert "explored/s" in text and "queued=" in text and "classes=" in text
    assert "1200/1447" in text  # the last progress line: 1200 explored, 247 queued
    assert "Exploring" not in stdout and "Exploring" not in text
    assert "classes with two or more circuits: 359" in stdout


def test_prove_bars_only_on_a_terminal():
    data = os.path.join(os.path.dirname(__file__), "data", "x_cx_q3_s4.eccs")
    n = len(vk.ECCs.from_postcard(data))
    status, out, err = run_with_terminal_stderr("prove", "--eccs", data)
    assert status == 0 and "identities: " in out
    lines = err.replace("\r", "\n").splitlines()
    assert lines[0] == f"Building identity prover from {n} ECCs"
    assert any(line.startswith("100%") and f"{n}/{n}" in line for line in lines)
    assert "Proving Identities" in lines
    status, out, err = run_with_terminal_stderr("prove", "--eccs", data, "--quiet")
    assert status == 0 and err == ""


@pytest.mark.parametrize("option", ["--quartz", "--postcard"])
def test_output_paths_are_checked_before_the_search(tmp_path, option):
    missing = tmp_path / "no" / "such.out"
    out = run("generate", "--max-size", "30", option, str(missing))
    # A search of 30 gates would not end: the refusal comes before it starts.
    assert out.returncode == 1 and out.stdout == ""
    assert out.stderr == f"velmor-kadit: error: {option} {missing}: directory {missing.parent} does not exist\n"
    out = run("generate", "--max-size", "30", option, str(tmp_path))
    assert out.stderr == f"velmor-kadit: error: {option} {tmp_path}: is a directory\n"


def test_threads_and_shards_write_the_same_files(tmp_path):
    runs = []
    for threads, shards in (("1", "1"), ("2", "7")):
        out = run("generate", "--max-size", "5", "--threads", threads, "--shards", shards, "--progress-lines",
                  "--postcard", str(tmp_path / f"c{shards}.eccs"), "--quartz", str(tmp_path / f"c{shards}.json"))
        assert out.returncode == 0, out.stderr
        # The timing lines differ from run to run, the rest does not.
        lines = [line for line in out.stdout.splitlines() if not line.startswith(("time:", "simplify:", "quartz:",
                                                                                   "postcard:"))]
        runs.append((lines, (tmp_path / f"c{shards}.eccs").read_bytes(), (tmp_path / f"c{shards}.json").read_bytes()))
    assert runs[0] == runs[1]
    assert any(line.startswith("#400 Exploring") for line in runs[0][0])


@pytest.mark.parametrize("option", ["--threads", "--shards"])
def test_thread_and_shard_counts_are_checked(option):
    out = run("generate", option, "0")
    assert out.returncode == 2
    assert f"argument {option}: must be between 1 and 1024" in out.stderr


def test_written_files_load_back(tmp_path):
    out = run("generate", "--max-size", "4", "--postcard", str(tmp_path / "c.eccs"),
              "--quartz", str(tmp_path / "c.json"))
    assert out.returncode == 0
    assert len(vk.ECCs.from_postcard(tmp_path / "c.eccs")) > 0
    assert (tmp_path / "c.json").read_text().startswith("[")


def test_a_closed_pipe_ends_quietly():
    proc = subprocess.Popen([*CLI, "generate", "--max-size", "6", "--show", "5000"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    proc.stdout.readline()
    proc.stdout.close()  # like `| head -1`
    err = proc.stderr.read()
    proc.wait()
    assert err == b"" and proc.returncode == 141


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    raw, _ = vk.RawECCs.generate(vk.Evaluator(3), [vk.Gate.from_name(n) for n in ("h", "cx", "t")], 4)
    eccs = raw.simplify()
    path = tmp_path_factory.mktemp("show") / "h_cx_t.eccs"
    eccs.dump_postcard(path)
    return eccs, path


def test_show_summarises_a_saved_collection(saved):
    eccs, path = saved
    out = run("show", str(path), "--top", "2")
    assert out.returncode == 0, out.stderr
    sizes = [len(e.circuits()) for e in eccs.to_list()]
    lines = out.stdout.splitlines()
    assert lines[:5] == [
        f"file:       {path}", "qubits:     3", f"classes:    {len(sizes)}", f"circuits:   {sum(sizes)}",
        f"classes with two or more circuits: {sum(s > 1 for s in sizes)}",
    ]
    assert lines[5] == "class sizes (circuits: classes; bars on a log scale):"
    rows = (line.split() for line in lines[6:]
            if line.startswith("  ") and "#" in line.split()[-1] and not line.strip().startswith("#"))
    histogram = {int(a.rstrip(":")): int(b) for a, b, _ in rows}
    assert histogram == {s: sizes.count(s) for s in set(sizes)}
    top = lines[lines.index("largest classes (index, circuits, first circuit):") + 1:]
    assert len(top) == 2
    k, n = int(top[0].split()[0][1:]), int(top[0].split()[1])
    assert n == max(sizes) and sizes[k] == n


def test_show_names_the_file_in_its_errors(saved, tmp_path):
    _, path = saved
    missing = tmp_path / "missing.eccs"
    out = run("show", str(missing))
    assert out.returncode == 1 and out.stderr.startswith(f"velmor-kadit: error: {missing}: Failed to open file: ")
    cut = tmp_path / "cut.eccs"
    cut.write_bytes(path.read_bytes()[:20])
    out = run("show", str(cut))
    assert out.returncode == 1 and out.stderr.startswith(f"velmor-kadit: error: {cut}: Failed to read postcard data: ")


def test_show_reports_an_unknown_gate_as_an_error_of_the_file(tmp_path):
    odd = vk.Gate("oddgate", [], np.array([[0, 1], [1j, 0]], dtype=complex))
    raw, _ = vk.RawECCs.generate(vk.Evaluator(1), [odd], 2)
    path = tmp_path / "odd.eccs"
    raw.simplify().dump_postcard(path)
    out = run("show", str(path))  # a new process, where oddgate is not registered
    expected = f"velmor-kadit: error: {path}: Failed to deserialize Gate16 from oddgate\n"
    assert (out.returncode, out.stderr) == (1, expected)


def test_show_plot_draws_a_png(saved, tmp_path):
    pytest.importorskip("matplotlib", reason="matplotlib is not installed (make test installs it into .venv)")
    _, path = saved
    png = tmp_path / "sizes.png"
    out = run("show", str(path), "--plot", str(png))
    assert out.returncode == 0, out.stderr
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_show_plot_without_matplotlib_says_what_to_install(saved, tmp_path):
    _, path = saved
    fake = tmp_path / "fake" / "matplotlib"
    fake.mkdir(parents=True)
    (fake / "__init__.py").write_text("raise ImportError('no matplotlib here')\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(fake.parent), os.environ.get("PYTHONPATH", "")]))
    out = run("show", str(path), "--plot", str(tmp_path / "x.png"), env=env)
    assert out.returncode == 1
    assert out.stderr == ("velmor-kadit: error: --plot needs matplotlib, which is not installed: "
                          "pip install matplotlib\n")


def test_console_script():
    script = pathlib.Path(sys.executable).with_name("velmor-kadit")
    if not script.exists():
        pytest.skip("the velmor-kadit script is installed by pip install; this run imports the package from a path")
    out = subprocess.run([str(script), "--version"], capture_output=True, text=True)
    assert out.stdout == f"velmor_kadit {vk.__version__}\n"
    out = subprocess.run([str(script), "generate", "--bogus"], capture_output=True, text=True)
    assert out.stderr.startswith("usage: velmor-kadit ")


# ---- refusals: one line naming the file or option, no traceback ---------------------------------

from eccs_files import eccs_bytes, h, x  # noqa: E402


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("kinds")
    raw, _ = vk.RawECCs.generate(vk.Evaluator(2), [vk.Gate.from_name(n) for n in ("h", "cx", "t")], 3)
    eccs = raw.simplify()
    eccs.dump_postcard(d / "c.eccs")
    eccs.dump_quartz(d / "c.json")
    with contextlib.redirect_stderr(io.StringIO()):
        vk.IdentityProver.build_from_eccs(eccs).dump_postcard(d / "p.bin")
    (d / "empty_class.eccs").write_bytes(eccs_bytes([[([h(0)], [0])], []], 1))
    (d / "false_class.eccs").write_bytes(eccs_bytes([[([h(0)], [0]), ([x(0)], [0])]], 1))
    return d


BIG = str(1 << 64)
REFUSALS = [
    # (arguments, exit status, what standard error says)
    (["generate", "--max-size", BIG], 2, "argument --max-size: must be at most 18446744073709551615"),
    (["prove", "--max-size", BIG], 2, "argument --max-size: must be at most 18446744073709551615"),
    (["generate", "--qubits", "three"], 2, "argument --qubits: not an integer: 'three'"),
    (["generate", "--gates", "h,cnot"], 2,
     "argument --gates: unknown gate 'cnot'; did you mean cx? The built-in gates are: i, h,"),
    (["generate", "--gates", "H"], 2, "argument --gates: unknown gate 'H'; did you mean h?"),
    (["generate", "--gates", "h,h"], 2, "argument --gates: gate h is given twice"),
    (["prove", "--eccs", "{d}/c.eccs", "--gates", "h", "--naive"], 2,
     "--eccs reads the classes from a file: --gates, --naive cannot be given with it"),
    (["prove", "--eccs", "{d}/c.eccs", "--threads", "2"], 2,
     "--eccs reads the classes from a file: --threads cannot be given with it"),
    (["generate", "--shards", "many"], 2, "argument --shards: not an integer: 'many'"),
    (["generate", "--gates", "cx", "--qubits", "1"], 1,
     "velmor-kadit: error: --gates cx: no gate fits on 1 qubit(s) (--qubits); there would be no circuit to search\n"),
    (["show", "{d}/p.bin"], 1,
     "velmor-kadit: error: {d}/p.bin: this is a prover file, not a binary ECC file (written by generate --postcard)\n"),
    (["show", "{d}/c.json"], 1, "velmor-kadit: error: {d}/c.json: this is a Quartz ECC-set JSON file, not a binary"),
    (["prove", "--eccs", "{d}/p.bin"], 1, "velmor-kadit: error: {d}/p.bin: this is a prover file, not a"),
    (["prove", "--eccs", "{d}/c.eccs", "--prover", "{d}/c.eccs"], 1,
     "velmor-kadit: error: {d}/c.eccs: this is a binary ECC file, not a prover file (written by prove --save)"),
    (["prove", "--eccs", "{d}/false_class.eccs"], 1,
     "velmor-kadit: error: {d}/false_class.eccs: IdentityCirc: circuit is not identity "),
    (["prove", "--qubits", "3", "--max-size", "30", "--prover", "{d}/p.bin"], 1,
     "velmor-kadit: error: --prover {d}/p.bin: the prover was built for gates cx, h, t, tdg on 2 qubit(s), but the "
     "classes have gates cx, h, t, tdg on 3 qubit(s); give the options (or --eccs) it was built from\n"),
    (["prove", "--gates", "h,cx", "--qubits", "2", "--max-size", "30", "--prover", "{d}/p.bin"], 1,
     "but the classes have gates cx, h on 2 qubit(s)"),
    # Unprintable characters of a name are escaped: still one line.
    (["show", "{d}/no\nsuch\x1b[2J"], 1,
     "velmor-kadit: error: {d}/no\\nsuch\\x1b[2J: Failed to open file: No such file or directory\n"),
    # Paths the write could not create fail before the (endless) search.
    (["generate", "--max-size", "30", "--postcard", "{d}/nodir/"], 1, "velmor-kadit: error: --postcard {d}/nodir/: "),
    (["generate", "--max-size", "30", "--quartz", "{d}/" + "n" * 300], 1, ": File name too long\n"),
    (["prove", "--max-size", "30", "--save", "{d}/nodir/"], 1, "velmor-kadit: error: --save {d}/nodir/: "),
]


@pytest.mark.parametrize("args,status,message", REFUSALS, ids=[" ".join(c[0])[:60] for c in REFUSALS])
def test_refusals_are_one_line_naming_the_option_or_file(files, args, status, message):
    out = run(*(a.format(d=files) for a in args), timeout=120)
    assert out.returncode == status, out.stderr
    assert message.format(d=files) in out.stderr
    assert "Traceback" not in out.stderr and out.stdout.count("classes:") == 0
    last = out.stderr.splitlines()[-1]
    assert last.startswith("velmor-kadit: error: " if status == 1 else "python -m velmor_kadit")
    assert not os.path.exists(files / "nodir")


def test_show_of_a_class_without_circuits_is_an_error_of_the_file(files):
    # Searches never write one; the collection refuses to hand it out.
    path = files / "empty_class.eccs"
    out = run("show", str(path), "--top", "2")
    assert out.stdout.startswith(f"file:       {path}\n")
    assert (out.returncode, out.stderr) == (
        1, f"velmor-kadit: error: {path}: index out of range: the length is 0 but the index is 0\n")


def test_a_gate_without_placement_is_left_out_with_a_warning():
    out = run("generate", "--gates", "h,cx", "--qubits", "1", "--max-size", "2")
    assert out.returncode == 0
    assert out.stderr == ("velmor-kadit: warning: --gates cx: no placement on 1 qubit(s) (--qubits); "
                          "left out of the search\n")


def test_a_prover_of_the_same_gates_and_qubits_is_used(files):
    out = run("prove", "--qubits", "2", "--max-size", "4", "--quiet", "--prover", str(files / "p.bin"))
    assert out.returncode == 0, out.stderr
    assert f"prover:     {files / 'p.bin'}\n" in out.stdout


@pytest.mark.parametrize(
    "error, line",
    [
        (MemoryError(), "velmor-kadit: error: out of memory: the job needs more memory than this process may take\n"),
        (MemoryError("A state vector needs 2^40 bytes"), "velmor-kadit: error: A state vector needs 2^40 bytes\n"),
    ],
)
def test_a_failed_allocation_is_one_error_line_that_says_so(monkeypatch, capsys, error, line):
    # A std::bad_alloc reaches Python as a MemoryError without text.
    import velmor_kadit.__main__ as cli

    def fail(*_args, **_kw):
        raise error

    monkeypatch.setattr(cli, "RawECCs", type("FailingRawECCs", (), {"generate_sharded": staticmethod(fail)}))
    assert cli.main(["generate", "--max-size", "2", "--quiet"]) == 1
    assert capsys.readouterr().err == line
