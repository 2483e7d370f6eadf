"""Rule sets for optimizers: exact classes, pruned sets, their file formats and the `rules` command."""

import inspect
import io
import json
import re
import subprocess
import sys

import numpy as np
import pytest

import velmor_kadit as vk
from eccs_files import cx, h, load, x
from velmor_kadit.rules import FORMATS, prune, write_proofs, write_rules

ID2 = [0, 1]
SWAP = [1, 0]


def test_exact_classes_is_documented():
    method = vk.ECCs.exact_classes
    assert str(inspect.signature(method)) == "(self, /)"
    assert method.__doc__.startswith("Splits every class by trailing permutation")


def test_exact_classes_split_by_permutation_drop_it_and_leave_out_single_circuits(tmp_path):
    e = load(vk, tmp_path, [
        [([x(0)], ID2)],
        [([cx(0, 1)], SWAP), ([h(0)], ID2), ([cx(1, 0)], SWAP), ([x(1)], ID2), ([h(1)], SWAP)],
        [([], SWAP), ([h(0), h(0)], ID2)],
        [([h(1), h(1)], SWAP), ([], SWAP)],
    ], 2, "in.bin")
    want = load(vk, tmp_path, [
        [([cx(0, 1)], ID2), ([cx(1, 0)], ID2), ([h(1)], ID2)],
        [([h(0)], ID2), ([x(1)], ID2)],
        [([h(1), h(1)], ID2), ([], ID2)],
    ], 2, "want.bin")
    exact = e.exact_classes()
    assert exact == want
    assert len(e) == 4  # the collection itself is unchanged
    assert all("swap" not in str(ecc) for ecc in exact.to_list())


def test_exact_classes_of_nothing(tmp_path):
    e = load(vk, tmp_path, [], 3)
    assert (len(e.exact_classes()), e.exact_classes().nqubits) == (0, 3)


@pytest.fixture(scope="module")
def htc5():
    """h, cx, t (+ tdg) on 3 qubits up to 5 gates."""
    raw, _ = vk.RawECCs.generate(vk.Evaluator(3), [vk.Gate.from_name(n) for n in ("h", "cx", "t")], 5)
    return raw.simplify()


def test_every_exact_class_is_one_operator_without_any_permutation(htc5):
    pytest.importorskip("qiskit", reason="Qiskit is not installed (make test installs it into .venv)")
    from qiskit.quantum_info import Operator

    from velmor_kadit.qiskit import to_qiskit

    exact = htc5.exact_classes()
    identity = tuple(range(3))
    assert len(exact) > 0
    for k, ecc in enumerate(exact.to_list()):
        circuits = [vk.Circ(instrs, list(identity)) for instrs in ecc.circuits()]
        assert len(circuits) >= 2
        first = Operator(to_qiskit(circuits[0]))
        for c in circuits[1:]:
            assert all(i.gate.name != "swap" for i in c.instrs), k
            assert Operator(to_qiskit(c)).equiv(first), (k, str(c), str(circuits[0]))


# ---- small readers of the three rule formats -------------------------------------------------------

STATEMENT = re.compile(r"([A-Za-z_][\w]*(?:\([^)]*\))?) (q\[\d+\](?:,q\[\d+\])*);")


def read_quartz(path):
    """{key: [(qubit count, [(gate, qubits), ...]), ...]} of either Quartz form, checking its layout."""
    text = path.read_text(encoding="utf-8")
    head, groups = json.loads(text)
    legacy = head == []
    assert head in ([], [[0], [0]])
    assert list(groups) == sorted(groups, key=lambda k: k.encode())
    out = {}
    for key, entries in groups.items():
        circuits = []
        for meta, gates in entries:
            if legacy:
                nq, n_input, n_total, count, ids, fingerprint = meta
                assert (n_input, n_total, ids, len(fingerprint)) == (0, 0, [key], 2)
            else:
                nq, count = meta
            assert count == len(gates)
            read = []
            for name, outputs, inputs in gates:
                assert outputs == inputs and all(q.startswith("Q") for q in inputs)
                read.append((name, tuple(int(q[1:]) for q in inputs)))
            circuits.append((nq, read))
        out[key] = circuits
    return out, legacy


def read_text(path):
    """(register size, [(left, right), ...]) with each side a list of (gate, qubits)."""
    lines = path.read_text(encoding="utf-8").splitlines()
    comments = [line for line in lines if line.startswith("//")]
    (register,) = re.findall(r"qreg q\[(\d+)\]", comments[1])

    def side(text):
        statements = STATEMENT.findall(text)
        assert " ".join(f"{g} {q};" for g, q in statements) == text.strip()
        return [(g, tuple(int(x) for x in re.findall(r"\d+", q))) for g, q in statements]

    rules = []
    for line in lines[len(comments):]:
        left, right = line.split("=")
        rules.append((side(left), side(right)))
    return int(register), rules


def as_gates(instrs):
    return [(i.gate.name, tuple(i.qargs)) for i in instrs]


def qubit_count(gates):
    return max([1] + [q + 1 for _, qs in gates for q in qs])


# ---- Quartz documents of rule sets ------------------------------------------------------------------------

# The empty circuit, h h and cx cx cx (a swap) with the swap permutation: one class, two permutations.
SWAP_CLASS = [([], ID2), ([h(0), h(0)], ID2), ([cx(0, 1), cx(1, 0), cx(0, 1)], SWAP)]


def test_rule_documents_declare_one_qubit_count_per_group_and_collection_documents_do_not(tmp_path):
    e = load(vk, tmp_path, [[([x(0)], ID2)], SWAP_CLASS], 2)
    swap = ("swap", (0, 1))
    cxs = [("cx", (0, 1)), ("cx", (1, 0)), ("cx", (0, 1))]
    written = [[], [("h", (0,)), ("h", (0,))], cxs]
    e.dump_quartz(str(tmp_path / "plain.json"))
    plain, _ = read_quartz(tmp_path / "plain.json")
    assert plain == {"1_0": [(1, written[0]), (1, written[1]), (2, cxs + [swap])],
                     "1_1": [(2, [swap]), (2, written[1] + [swap]), (2, cxs)]}
    for legacy in (False, True):
        path = tmp_path / f"rules{legacy}.json"
        assert e.dump_quartz_rules(str(path), legacy) == (2, 6)
        groups, is_legacy = read_quartz(path)
        assert is_legacy == legacy
        assert groups == {key: [(2, gates) for _, gates in entries] for key, entries in plain.items()}
    # The collection's own document keeps its bytes.
    assert (tmp_path / "plain.json").read_text().startswith('[[[0],[0]],{"1_0":[[[1,0],[]],[[1,2],')


@pytest.mark.parametrize("legacy,text", [
    (False, "[[[0],[0]],{}]"),
    (True, "[[],{}]"),
])
def test_rule_document_without_rules(tmp_path, legacy, text):
    e = load(vk, tmp_path, [[([x(0)], ID2)]], 2)
    assert e.dump_quartz_rules(str(tmp_path / "r.json"), legacy) == (0, 0)
    assert (tmp_path / "r.json").read_text() == text


def test_rule_document_errors_are_those_of_the_collection_document(tmp_path):
    e = load(vk, tmp_path, [SWAP_CLASS], 2)
    with pytest.raises(OSError, match="Failed to create file: "):
        e.dump_quartz_rules(str(tmp_path / "missing" / "r.json"), False)
    with pytest.raises(TypeError, match="argument 'legacy'"):
        e.dump_quartz_rules(str(tmp_path / "r.json"), 1)


# ---- exact exports in every format, read back --------------------------------------------------------------


@pytest.mark.parametrize("fmt", FORMATS)
def test_exact_export_reads_back_as_the_exact_classes_without_swaps(htc5, tmp_path, fmt):
    exact = htc5.exact_classes()
    classes = [[as_gates(c) for c in ecc.circuits()] for ecc in exact.to_list()]
    path = tmp_path / "rules"
    counts = write_rules(exact, path, fmt)
    assert (counts.classes, counts.circuits) == (len(classes), sum(map(len, classes)))
    if fmt == "text":
        register, rules = read_text(path)
        assert register == 3
        assert rules == [(c[0], other) for c in classes for other in c[1:]]
        gates = [g for rule in rules for side in rule for g in side]
    else:
        groups, _ = read_quartz(path)
        assert list(groups) == sorted((f"{k:x}_0" for k in range(len(classes))), key=str.encode)
        for k, c in enumerate(classes):
            entries = groups[f"{k:x}_0"]
            assert [gates for _, gates in entries] == c
            assert {nq for nq, _ in entries} == {max(qubit_count(g) for g in c)}
        gates = [g for entries in groups.values() for _, circuit in entries for g in circuit]
    assert gates and all(name != "swap" for name, _ in gates)


def test_every_rule_of_the_text_format_holds_for_qiskit(htc5, tmp_path):
    pytest.importorskip("qiskit", reason="Qiskit is not installed (make test installs it into .venv)")
    from qiskit import qasm2
    from qiskit.quantum_info import Operator

    # The full collection, swaps and all, and its exact classes.
    for name, eccs in [("full", htc5), ("exact", htc5.exact_classes())]:
        path = tmp_path / name
        write_rules(eccs, path, "text")
        lines = path.read_text().splitlines()
        program = lines[1].removeprefix("// ") + "\n"
        rules = [line for line in lines if not line.startswith("//")]
        assert rules
        for line in rules:
            left, right = (Operator(qasm2.loads(program + side)) for side in line.split("="))
            assert left.equiv(right), (name, line)


def test_text_format_names_gates_as_openqasm_does(tmp_path):
    s = vk.Gate.from_name("s")
    rz = vk.Gate.from_name("rz(pi/3)")
    raw, _ = vk.RawECCs.generate(vk.Evaluator(1), [s, rz], 3)
    write_rules(raw.simplify(), tmp_path / "r.txt", "text")
    text = (tmp_path / "r.txt").read_text()
    assert "s q[0];" in text and "u1(pi/3) q[0];" in text and "rz" not in text.split("\n", 2)[2]


def test_text_format_refuses_a_gate_without_an_openqasm_form(tmp_path):
    from velmor_kadit.qasm import QasmError

    odd = vk.Gate("odd", [], np.array([[0, 1j], [1, 0]], dtype=complex))
    raw, _ = vk.RawECCs.generate(vk.Evaluator(1), [odd], 4)
    with pytest.raises(QasmError, match="no OpenQASM 2.0 form"):
        write_rules(raw.simplify(), tmp_path / "r.txt", "text")


def test_unknown_format_is_refused(htc5, tmp_path):
    with pytest.raises(ValueError, match="unknown rule format 'json'"):
        write_rules(htc5, tmp_path / "r", "json")


# ---- pruning ------------------------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def htc5_prover(htc5):
    return vk.IdentityProver.build_from_eccs(htc5)


def pair_identity(first, other):
    """The prover's identity of a pair: the first circuit inverted, then the other, permutations
    read relative to the first's."""
    p0 = first.perm
    inv0 = [p0.index(i) for i in range(len(p0))]
    rel = [inv0[v] for v in other.perm]
    return (vk.Circ(first.instrs).inverse() + vk.Circ(other.instrs, rel)).rotate_representative()


def stored(ecc, nqubits):
    """The circuits of a class with their permutations relative to the first (as circuits() shows them)."""
    return [vk.Circ(c, list(range(nqubits))).remove_swaps() for c in ecc.circuits()]


@pytest.mark.parametrize("max_size", [0, 3, 4, 5])
def test_prune_keeps_short_and_assumed_pairs_and_drops_only_derived_ones(htc5, htc5_prover, max_size):
    assumed = set(htc5_prover.get_assumed())
    pruned = prune(htc5, htc5_prover, max_size)
    classes = htc5.to_list()
    kept = iter(pruned.kept.to_list())
    dropped = {(k, j): identity for k, j, identity in pruned.dropped}
    assert len(dropped) == len(pruned.dropped)
    assert [(k, j) for k, j, _ in pruned.dropped] == sorted(dropped)
    for k, ecc in enumerate(classes):
        circuits = stored(ecc, 3)
        want = [circuits[0]]
        for j, c in enumerate(circuits[1:], 1):
            identity = pair_identity(circuits[0], c)
            if max(len(circuits[0]), len(c)) <= max_size or identity in assumed:
                assert (k, j) not in dropped
                want.append(c)
            else:
                assert dropped[(k, j)] == identity
                assert htc5_prover.prove_identity(identity, 3, 100000) is None
        if len(want) > 1:
            assert stored(next(kept), 3) == want
    assert next(kept, None) is None
    if max_size == 5:
        assert pruned.kept == htc5.filter_single() and pruned.dropped == []


def test_prune_with_a_prover_of_a_smaller_collection_drops_only_what_it_derives(htc5, htc5_prover):
    raw, _ = vk.RawECCs.generate(vk.Evaluator(3), [vk.Gate.from_name(n) for n in ("h", "cx", "t")], 3)
    small = vk.IdentityProver.build_from_eccs(raw.simplify())
    pruned = prune(htc5, small, 3)
    assert all(small.prove_identity(identity, 3, 100000) is None for _, _, identity in pruned.dropped)
    # It knows fewer identities, so it keeps more pairs than the collection's own prover.
    own = {(k, j) for k, j, _ in prune(htc5, htc5_prover, 3).dropped}
    assert {(k, j) for k, j, _ in pruned.dropped} < own


def test_prune_refuses_a_negative_size(htc5, htc5_prover):
    with pytest.raises(ValueError, match="non-negative"):
        prune(htc5, htc5_prover, -1)
    with pytest.raises(OverflowError):
        htc5_prover.prune_rules(htc5, -1)


def test_proofs_of_dropped_pairs(htc5, htc5_prover):
    pruned = prune(htc5, htc5_prover, 4)
    out = io.StringIO()
    counts = write_proofs(htc5_prover, pruned.dropped, out)
    text = out.getvalue()
    heads = re.findall(r"^pair (\d+)\.(\d+): (.*)$", text, re.M)
    assert [(int(k), int(j)) for k, j, _ in heads] == [(k, j) for k, j, _ in pruned.dropped]
    distinct = {str(identity) for _, _, identity in pruned.dropped}
    assert (counts.proved, counts.unproved) == (len(distinct), 0)
    assert text.count("\n0: ") == len(distinct)
    assert "<- ASSUME" in text and "not proved" not in text


# ---- the rules command --------------------------------------------------------------------------------------

CLI = [sys.executable, "-m", "velmor_kadit"]


def run(*args):
    return subprocess.run([*CLI, *args], capture_output=True, text=True)


def summary(stdout):
    return {m[0]: m[1] for m in re.findall(r"^(\w+): +(.*)$", stdout, re.M)}


def file_counts(path, fmt):
    """(classes, circuits) as a reader of the file finds them."""
    if fmt == "text":
        _, rules = read_text(path)
        lefts = {repr(left) for left, _ in rules}
        return len(lefts), len(lefts) + len(rules)
    groups, _ = read_quartz(path)
    return len(groups), sum(len(entries) for entries in groups.values())


@pytest.fixture(scope="module")
def saved_htc5(htc5, tmp_path_factory):
    path = tmp_path_factory.mktemp("rules") / "htc5.eccs"
    htc5.dump_postcard(str(path))
    return str(path)


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("options", [[], ["--exact"], ["--prune", "3"], ["--exact", "--prune"]])
def test_summary_counts_are_those_of_the_file(saved_htc5, tmp_path, fmt, options):
    out_path = tmp_path / "rules.out"
    out = run("rules", "--eccs", saved_htc5, *options, "--format", fmt, "-o", str(out_path))
    assert out.returncode == 0, out.stderr
    s = summary(out.stdout)
    classes, circuits = file_counts(out_path, fmt)
    assert (int(s["classes"]), int(s["circuits"]), int(s["rules"])) == (classes, circuits, circuits - classes)
    assert s["output"] == f"{out_path} ({fmt})"
    if "--exact" in options:
        body = [line for line in out_path.read_text().splitlines() if not line.startswith("//")]
        assert "swap" not in "".join(body)


def test_pruned_rules_with_a_saved_prover_and_proofs(saved_htc5, tmp_path):
    prover = tmp_path / "prover.bin"
    assert run("prove", "--eccs", saved_htc5, "--save", str(prover)).returncode == 0
    built = run("rules", "--eccs", saved_htc5, "--prune", "-o", str(tmp_path / "a.json"))
    loaded = run("rules", "--eccs", saved_htc5, "--prune", "--prover", str(prover),
                 "--proofs", str(tmp_path / "proofs.txt"), "-o", str(tmp_path / "b.json"))
    assert (built.returncode, loaded.returncode) == (0, 0), loaded.stderr
    assert (tmp_path / "a.json").read_bytes() == (tmp_path / "b.json").read_bytes()
    dropped = int(re.search(r"(\d+) derived pairs dropped", loaded.stdout)[1])
    assert dropped > 0
    assert len(re.findall(r"^pair \d+\.\d+: ", (tmp_path / "proofs.txt").read_text(), re.M)) == dropped
    assert f"{dropped} dropped pairs" in summary(loaded.stdout)["proofs"]


def test_rule_files_are_the_same_bytes_in_every_run(tmp_path):
    files = []
    for n in range(2):
        path = tmp_path / f"r{n}.json"
        out = run("rules", "--qubits", "2", "--max-size", "4", "--exact", "--prune", "2",
                  "--format", "quartz-legacy", "-o", str(path))
        assert out.returncode == 0, out.stderr
        files.append(path.read_bytes())
    assert files[0] == files[1]


@pytest.mark.parametrize("args,code,message", [
    (["--prover", "p.bin"], 1, "error: --prover needs --prune"),
    (["--proofs", "p.txt"], 1, "error: --proofs needs --prune"),
    (["--format", "json"], 2, "invalid choice: 'json'"),
    (["--prune", "-1"], 2, "must be non-negative"),
    (["--max-size", "9", "-o", "/nonexistent/dir/r.json"], 1, "directory /nonexistent/dir does not exist"),
    (["--eccs", "missing.eccs"], 1, "error: missing.eccs: "),
    (["--eccs", "in.eccs", "-o", "in.eccs"], 1, "error: -o in.eccs is also the file of --eccs"),
    (["--prune", "--proofs", "r.json", "-o", "r.json"], 1, "error: -o r.json is also the file of --proofs"),
])
def test_rules_command_errors(tmp_path, args, code, message):
    if "-o" not in args:
        args = [*args, "-o", str(tmp_path / "r.json")]
    (tmp_path / "in.eccs").write_bytes(b"kept")
    out = subprocess.run([*CLI, "rules", *args], capture_output=True, text=True, cwd=tmp_path)
    assert out.returncode == code and message in out.stderr, out.stderr
    assert (tmp_path / "in.eccs").read_bytes() == b"kept"
