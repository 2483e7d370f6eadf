"""The optimizer: wide circuits, OpenQASM/Qiskit conversion, rewriting that keeps the action exactly."""

import contextlib
import io
import random
import re
import signal
import subprocess
import sys

import pytest
from qiskit import QuantumCircuit
from qiskit.quantum_info import Operator

import velmor_kadit as vk
from helpers import default_sigint
from velmor_kadit.opt import WideCirc, optimize, read_rule_file
from velmor_kadit.qasm import QasmError
from velmor_kadit.rules import write_rules

HEADER = 'OPENQASM 2.0;\ninclude "qelib1.inc";\n'


@pytest.fixture(scope="module")
def eccs():
    """Classes of h, cx, t (with tdg) on 3 qubits up to 4 gates."""
    gates = [vk.Gate.from_name(n) for n in ("h", "cx", "t")]
    with contextlib.redirect_stdout(io.StringIO()):
        raw, _ = vk.RawECCs.generate(vk.Evaluator(3), gates, 4)
    return raw.simplify()


@pytest.fixture(scope="module")
def rules(eccs):
    return vk.Optimizer(eccs, True)


@pytest.fixture(scope="module")
def exact_rules(eccs):
    return vk.Optimizer(eccs, False)


def random_circuit(nqubits, length, seed):
    rng = random.Random(seed)
    lines = [HEADER + f"qreg q[{nqubits}];"]
    for _ in range(length):
        kind = rng.choice(["h", "t", "tdg", "cx", "cx", "ccx"] if nqubits >= 3 else ["h", "t", "tdg", "cx"])
        if kind in ("cx", "ccx"):
            qs = rng.sample(range(nqubits), 2 if kind == "cx" else 3)
        else:
            qs = [rng.randrange(nqubits)]
        lines.append(f"{kind} " + ",".join(f"q[{q}]" for q in qs) + ";")
    return WideCirc.from_qasm("\n".join(lines) + "\n")


def same_action(a, b):
    """a and b (with their output permutations) have the same operator up to global phase."""
    qa, qb = a.to_qiskit(), b.to_qiskit()
    return Operator(qa.compose(qb.inverse())).equiv(Operator(QuantumCircuit(a.nqubits)))


# ---- correctness of the rewriting


@pytest.mark.parametrize(
    "nqubits, length, seed, permutations, fixed_output",
    [
        (3, 40, 1, True, False),
        (3, 40, 2, False, False),
        (5, 60, 3, True, False),
        (5, 60, 4, True, True),
        (8, 80, 5, True, False),
        (8, 80, 6, True, True),
        (12, 12, 7, True, False),
    ],
)
def test_optimized_circuit_has_the_action_of_the_input(eccs, nqubits, length, seed, permutations, fixed_output):
    c = random_circuit(nqubits, length, seed)
    out, report = optimize(c, eccs, time=0.3, seed=seed, steps=40, permutations=permutations,
                           fixed_output=fixed_output)
    assert same_action(c, out)
    assert len(out) <= len(c) + 3 * report.swaps
    assert report.cost_after <= report.cost_before
    if not permutations or fixed_output:
        assert out.output_perm is None
    assert report.gates_before == c.gate_counts() and report.gates_after == out.gate_counts()


def test_a_swap_made_of_three_cx_becomes_a_relabelling(rules, exact_rules):
    c = WideCirc.from_qasm(HEADER + "qreg q[6];\nh q[4];\ncx q[1],q[4];\ncx q[4],q[1];\ncx q[1],q[4];\nt q[4];\n")
    out, report = optimize(c, rules, time=0)
    assert out.output_perm == (0, 4, 2, 3, 1, 5)
    # the gates after the swap now act on the other wire
    assert [str(i) for i in out.instrs] == ["h(4)", "t(1)"]
    assert same_action(c, out)
    # without moves, or with the layout kept, the swap stays (three cx are its cheapest form)
    for kwargs in ({"rules": exact_rules}, {"rules": rules, "fixed_output": True}):
        kept, rep = optimize(c, kwargs.pop("rules"), time=0, **kwargs)
        assert kept.output_perm is None and len(kept) == 5 and same_action(c, kept)


def test_an_input_output_permutation_is_kept_and_composed(rules):
    c = WideCirc.from_qasm(HEADER + "// output permutation: 2 0 1\nqreg q[3];\ncx q[0],q[1];\ncx q[1],q[0];\n"
                           "cx q[0],q[1];\nh q[2];\nh q[2];\n")
    assert c.output_perm == (2, 0, 1)
    out, _ = optimize(c, rules, time=0)
    assert len(out) == 0 and same_action(c, out)
    fixed, rep = optimize(c, rules, time=0, fixed_output=True)
    # (2 0 1) after the swap is one transposition: three cx
    assert fixed.output_perm is None and same_action(c, fixed) and rep.swaps == 1 and len(fixed) == 3


@pytest.mark.parametrize("cost, counted", [("gates", "gates"), ("cx", "cx"), ("t", "t")])
def test_each_cost_does_not_grow_its_count(eccs, cost, counted):
    c = random_circuit(5, 60, 11)
    out, report = optimize(c, eccs, cost=cost, time=0.2, steps=20, seed=3)
    assert out.count(counted) <= c.count(counted)
    assert same_action(c, out)


def test_user_weights_steer_the_search(rules):
    # t^6 has no shorter form among 4-gate classes, but with t dear and tdg
    # cheap, t^4 = tdg^4 is worth taking and the rest cancels.
    c = WideCirc.from_qasm(HEADER + "qreg q[1];\n" + "t q[0];\n" * 6)
    plain, _ = optimize(c, rules, time=0)
    assert len(plain) == 6
    out, rep = optimize(c, rules, cost={"t": 5.0, "tdg": 1.0}, time=0)
    assert rep.cost_before == 30.0 and rep.cost_after < 30.0
    assert "t" not in out.gate_counts() and same_action(c, out)


# ---- determinism and interruption


def test_same_seed_gives_the_same_circuit_on_any_thread_count(eccs):
    c = random_circuit(6, 120, 21)
    runs = [optimize(c, eccs, time=60, steps=30, seed=5, threads=t)[0] for t in (1, 2, 4)]
    texts = [r.to_qasm() for r in runs]
    assert texts[0] == texts[1] == texts[2]
    assert same_action(c, runs[0])


def test_a_search_that_converges_within_its_budget_is_the_same_on_any_thread_count(rules):
    c = random_circuit(4, 30, 22)
    runs = [optimize(c, rules, time=600, seed=9, patience=300, threads=t) for t in (1, 2, 4)]
    for _, rep in runs:
        assert rep.converged and not rep.time_cut and not rep.interrupted
    assert runs[0][1].steps == runs[1][1].steps == runs[2][1].steps
    texts = [out.to_qasm() for out, _ in runs]
    assert texts[0] == texts[1] == texts[2]
    assert same_action(c, runs[0][0])
    # another seed walks the frontier in another order, to a circuit at least as good as the descent's
    other, rep = optimize(c, rules, time=600, seed=10, patience=300)
    assert rep.converged and same_action(c, other)


def test_a_run_the_time_cut_is_reproduced_by_its_step_count(eccs):
    c = random_circuit(8, 300, 23)
    cut, rep = optimize(c, eccs, time=0.2, seed=4, threads=2)
    # wherever the clock stopped it (or if it converged first), its steps say where
    assert rep.time_cut or rep.converged
    again, rep2 = optimize(c, eccs, time=600, seed=4, steps=rep.steps, threads=3)
    assert rep2.steps == rep.steps and not rep2.time_cut
    assert again.to_qasm() == cut.to_qasm()


CHILD = """
import sys, contextlib, io
import velmor_kadit as vk
from velmor_kadit.opt import WideCirc, optimize
gates = [vk.Gate.from_name(n) for n in ("h", "cx", "t")]
with contextlib.redirect_stdout(io.StringIO()):
    raw, _ = vk.RawECCs.generate(vk.Evaluator(3), gates, 4)
rules = vk.Optimizer(raw.simplify())
text = open(sys.argv[1]).read()
c = WideCirc.from_qasm(text)
print("started", flush=True)
out, rep = optimize(c, rules, time=120, seed=1)
print("interrupted" if rep.interrupted else "finished", rep.cost_after <= rep.cost_before)
print(out.to_qasm(), end="")
"""


def test_ctrl_c_returns_the_best_circuit_so_far(tmp_path):
    c = random_circuit(6, 300, 31)
    path = tmp_path / "in.qasm"
    path.write_text(c.to_qasm())
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(path)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, preexec_fn=default_sigint)
    try:
        assert child.stdout.readline() == "started\n"
        import time

        time.sleep(1.0)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
    assert child.returncode == 0, err
    first, qasm = out.split("\n", 1)
    assert first == "interrupted True"
    assert same_action(c, WideCirc.from_qasm(qasm))


# ---- circuits: OpenQASM, Qiskit, checks


def test_ccx_is_read_as_its_seven_t_decomposition():
    c = WideCirc.from_qasm(HEADER + "qreg q[3];\nccx q[0],q[1],q[2];\n")
    assert c.count("t") == 7 and c.count("cx") == 6 and len(c) == 15
    qc = QuantumCircuit(3)
    qc.ccx(0, 1, 2)
    assert Operator(qc).equiv(Operator(c.to_qiskit()))


def test_wide_circuits_round_trip_through_qasm_and_qiskit():
    c = random_circuit(40, 200, 41)
    c.output_perm = None
    moved = WideCirc(c.nqubits, c.instrs, tuple(reversed(range(40))))
    text = moved.to_qasm()
    assert text.split("\n")[2] == "// output permutation: " + " ".join(str(v) for v in reversed(range(40)))
    back = WideCirc.from_qasm(text)
    assert back == moved
    q = WideCirc.from_qiskit(c.to_qiskit())
    assert q == c
    # the Qiskit form includes the move as swaps
    assert moved.to_qiskit().count_ops().get("swap", 0) == 20
    assert moved.to_qiskit(output_permutation=False).count_ops().get("swap", 0) == 0


@pytest.mark.parametrize(
    "text, message",
    [
        ("qreg q[255];", "at most 254 qubits"),
        ("qreg q[3];\nh q[3];", "beyond the register"),
        ("// output permutation: 0 0 1\nqreg q[3];", "not a permutation"),
        ("// output permutation: 1 0\nqreg q[3];", "not a permutation"),
        ("qreg q[2];\nmeasure q[0];", "not supported"),
    ],
)
def test_bad_circuits_are_refused(text, message):
    with pytest.raises((QasmError, ValueError), match=message):
        WideCirc.from_qasm(HEADER + text)


def test_gates_outside_the_rules_and_bad_options_are_refused(rules):
    c = WideCirc.from_qasm(HEADER + "qreg q[2];\ns q[0];\n")
    with pytest.raises(ValueError, match="gate s of the circuit is not a gate of the rules"):
        optimize(c, rules)
    ok = WideCirc.from_qasm(HEADER + "qreg q[2];\nh q[0];\n")
    with pytest.raises(ValueError, match="unknown cost"):
        optimize(ok, rules, cost="depth")
    with pytest.raises(ValueError, match="not a gate of the rules"):
        optimize(ok, rules, cost={"s": 1})
    with pytest.raises(ValueError, match="time must be"):
        optimize(ok, rules, time=float("nan"))
    with pytest.raises(TypeError, match="argument 'rules'"):
        optimize(ok, 3)


def test_rules_are_checked_on_dense_unitaries(rules, eccs):
    classes, patterns, exact, moved, rejected = rules.stats()
    assert classes == len(eccs.filter_single())
    assert exact > 0 and moved > 0
    assert rules.max_qubits == 3 and rules.max_size == 4
    assert sorted(str(g) for g in rules.gates()) == ["cx", "h", "t", "tdg"]


# ---- rule files


RULE_FILES = {
    "binary": lambda e, path: e.dump_postcard(str(path)),
    "quartz": lambda e, path: write_rules(e, path, "quartz"),
    "quartz-legacy": lambda e, path: write_rules(e, path, "quartz-legacy"),
    "text": lambda e, path: write_rules(e, path, "text"),
    "dump_quartz": lambda e, path: e.dump_quartz(str(path)),
}


@pytest.mark.parametrize("kind", list(RULE_FILES))
def test_every_kind_of_rule_file_gives_the_rules_of_its_classes(tmp_path, eccs, kind):
    exact = eccs.exact_classes()
    path = tmp_path / f"rules.{kind}"
    RULE_FILES[kind](exact, path)
    read = read_rule_file(path)
    assert vk.Optimizer(read, False).stats() == vk.Optimizer(exact, False).stats()
    c = random_circuit(5, 60, 61)
    by_file, _ = optimize(c, path, time=0.2, steps=20, seed=1, permutations=False)
    by_classes, _ = optimize(c, exact, time=0.2, steps=20, seed=1, permutations=False)
    assert by_file.to_qasm() == by_classes.to_qasm()


def test_a_quartz_rule_set_with_permutations_gives_the_exact_classes(tmp_path, eccs):
    # A class with several trailing permutations is written once per
    # permutation, the circuits of other permutations spelled with swaps; the
    # circuits without swaps of each group are one exact class.
    path = tmp_path / "rules.json"
    write_rules(eccs, path, "quartz")
    assert vk.Optimizer(read_rule_file(path)).stats() == vk.Optimizer(eccs.exact_classes()).stats()


@pytest.mark.parametrize(
    "content, message",
    [
        (b"some notes\n", "this is not a rule set"),
        (b"\x00\xff\xfe binary junk", "this is not a rule set"),
        (b'[[[0],[0]],{"0_0":[[[1,1],[["foo",["Q0"],["Q0"]]]],[[1,0],[]]]}]', "unknown gate 'foo'"),
        (b'[[[0],[0]],{"0_0":[[[1,1],[["h",["0"],["0"]]]],[[1,0],[]]]}]', "a qubit is written"),
        (b'[[[0],[0]],{"0_0":[[[2,1],[["cx",["Q0"],["Q0"]]]],[[1,0],[]]]}]', "takes 2 distinct qubit"),
        (b'[[[0],[0]],{"0_0":[[[9,1],[["h",["Q8"],["Q8"]]]],[[1,0],[]]]}]', "at most 8"),
        (b'[[[0],[0]], {"0_0": [', "not valid JSON"),
        (b'{"0_0": []}', "[header, {key: [circuit, ...]}]"),
        (b"// velmor_kadit rule list: 1 rules\n// OPENQASM 2.0; qreg q[1];\nh q[0]; h q[0];\n", "line 3"),
        (b"// velmor_kadit rule list: 1 rules\n// OPENQASM 2.0; qreg q[1];\nfoo q[0]; =\n", "foo"),
    ],
)
def test_bad_rule_files_are_refused_with_what_is_wrong(tmp_path, content, message):
    path = tmp_path / "rules"
    path.write_bytes(content)
    with pytest.raises(ValueError, match=re.escape(message)):
        read_rule_file(path)


def test_a_prover_file_is_named_as_such(tmp_path, eccs):
    path = tmp_path / "prover.bin"
    vk.IdentityProver.build_from_eccs(eccs.exact_classes()).dump_postcard(str(path))
    with pytest.raises(ValueError, match="this is a prover file"):
        read_rule_file(path)
    with pytest.raises(FileNotFoundError):
        read_rule_file(tmp_path / "missing")


# ---- command line


def run_cli(*args, cwd):
    return subprocess.run([sys.executable, "-m", "velmor_kadit", *map(str, args)], capture_output=True, text=True,
                          cwd=cwd)


def test_cli_optimize_writes_an_equal_circuit(tmp_path, eccs):
    c = random_circuit(5, 80, 51)
    src = tmp_path / "in.qasm"
    src.write_text(c.to_qasm())
    rules_file = tmp_path / "rules.eccs"
    eccs.dump_postcard(str(rules_file))
    out = tmp_path / "out.qasm"
    r = run_cli("optimize", src, "--rules", rules_file, "--time", "0.3", "--seed", "2", "-o", out,
                "--plot", tmp_path / "trace.png", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert "gates:" in r.stdout and "written:" in r.stdout and "stopped:" in r.stdout
    assert (tmp_path / "trace.png").stat().st_size > 0
    result = WideCirc.from_qasm(out.read_text())
    assert same_action(c, result)
    # a rule file of the rules command serves as well
    write_rules(eccs.exact_classes(), tmp_path / "rules.json", "quartz")
    r = run_cli("optimize", src, "--rules", tmp_path / "rules.json", "--time", "0.2", "-o", out, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert same_action(c, WideCirc.from_qasm(out.read_text()))
    r = run_cli("optimize", src, "--gates", "h,cx,t", "--qubits", "2", "--max-size", "3", "--time", "0.2",
                "--fixed-output", "--cost", "cx", "-o", out, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    text = out.read_text()
    assert "output permutation" not in text
    assert same_action(c, WideCirc.from_qasm(text))


@pytest.mark.parametrize(
    "args, message",
    [
        (["--rules", "missing.eccs"], "missing.eccs"),
        ([], "one of the arguments --rules --gates is required"),
        (["--gates", "h,cx", "--time", "-1"], "--time"),
        (["--rules", "rules.txt"], "rules.txt: a text rule list has the program prelude as its second line"),
        (["--rules", "notes.txt"], "notes.txt: this is not a rule set"),
    ],
)
def test_cli_optimize_errors(tmp_path, args, message):
    (tmp_path / "rules.txt").write_text("// velmor_kadit rule list: 1 rules\nh q[0]; h q[0]; = \n")
    (tmp_path / "notes.txt").write_text("some notes\n")
    src = tmp_path / "in.qasm"
    src.write_text(HEADER + "qreg q[2];\nh q[0];\n")
    r = run_cli("optimize", src, *args, "-o", tmp_path / "out.qasm", cwd=tmp_path)
    assert r.returncode != 0
    assert message in r.stderr
    assert not (tmp_path / "out.qasm").exists()
