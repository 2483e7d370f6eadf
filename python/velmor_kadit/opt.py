"""Circuit optimization with the rules of a gate set's equivalence classes.

`optimize(circuit, rules, cost=..., time=..., seed=...)` rewrites a circuit of
any width (up to 254 qubits) with the classes of a collection (`ECCs`, a
rule file, or a prepared `Optimizer`): every circuit of a class may
replace every other one wherever it occurs as a convex subcircuit. With
``permutations=True`` (the default) a class member that equals the pattern
only up to a move of wires may replace it too; the optimizer then relabels the
wires of everything after it, and the result carries the accumulated move as
its output permutation (`WideCirc.output_perm`): the content of wire i ends
on wire ``output_perm[i]``, so the input equals the result's instructions
followed by that move. ``fixed_output=True`` counts that move as swaps (three
cx each) in the cost and writes them out at the end.

The search is a greedy descent to a fixpoint, then (with a ``time`` budget) a
best-first search over circuits: its frontier holds rewrites of circuits seen
before, ordered by the cost they reach, then by an order the ``seed`` picks
among equal costs. Taking one (a step) builds the rewritten circuit, skips it
when a circuit with the same dependency graph was seen before, and adds every
rewrite around the change that keeps the cost within ``max_increase`` of the
best; a better circuit is first taken down by the greedy descent and then
scanned in full. A round of this search ends when the frontier is empty or
``patience`` steps in a row found nothing better; a round that found a better
circuit is followed by another from the best, with the circuits seen
forgotten and another order among equal costs. The search ends on its own
(``report.converged``) after a round without a gain, else when ``steps``
steps are taken or the time is over (``report.time_cut``).

Bounds are checked between steps only, so the result depends on the input,
the options and the number of steps taken, never on the thread count (steps
are built and scanned on the pool and admitted in a fixed order): a search
that converges within its budget gives the same bytes for a seed on any
number of threads and in every run, and one the time cut after ``s`` steps is
repeated exactly by ``steps=s`` with time to spare. Where the clock cuts a
search depends on the machine. Ctrl-C ends it with the best circuit so far
(``report.interrupted``).
"""

from __future__ import annotations

import math
import os
import re
from collections import Counter
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Union

from .qasm import _Parser, _tokens, _written_form
from .velmor_kadit import ECCs, Gate, Instr, Optimizer

if TYPE_CHECKING:  # pragma: no cover
    from qiskit import QuantumCircuit

__all__ = ["OptReport", "WideCirc", "optimize", "read_rule_file", "rules_from", "COSTS"]

MAX_QUBITS = 254

_PERM_LINE = re.compile(r"^\s*//\s*output permutation:((?:\s+\d+)*)\s*$", re.MULTILINE)


def _check_perm(perm: Sequence[int], n: int) -> tuple[int, ...]:
    p = tuple(int(v) for v in perm)
    if len(p) != n or sorted(p) != list(range(n)):
        raise ValueError(f"output permutation {list(p)} is not a permutation of the {n} qubits")
    return p


@dataclass(eq=False)
class WideCirc:
    """A circuit of up to 254 qubits: instructions, then a move of wires.

    ``output_perm`` is None for the identity; otherwise the content of wire i
    ends on wire ``output_perm[i]`` after the instructions.
    """

    nqubits: int
    instrs: list[Instr] = field(default_factory=list)
    output_perm: tuple[int, ...] | None = None

    def __post_init__(self) -> None:
        if not 0 <= self.nqubits <= MAX_QUBITS:
            raise ValueError(f"circuits have at most {MAX_QUBITS} qubits, not {self.nqubits}")
        for k, ins in enumerate(self.instrs):
            for q in ins.qargs:
                if q >= self.nqubits:
                    raise ValueError(f"instruction {k} ({ins}) uses qubit {q} of a {self.nqubits}-qubit circuit")
        if self.output_perm is not None:
            p = _check_perm(self.output_perm, self.nqubits)
            self.output_perm = None if p == tuple(range(self.nqubits)) else p

    def __len__(self) -> int:
        return len(self.instrs)

    def _key(self) -> tuple[int, list[tuple[Gate, bytes]], tuple[int, ...] | None]:
        return self.nqubits, [(ins.gate, bytes(ins.qargs)) for ins in self.instrs], self.output_perm

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, WideCirc):
            return NotImplemented
        return self._key() == other._key()

    __hash__ = None  # type: ignore[assignment]  # mutable

    def gate_counts(self) -> dict[str, int]:
        """Instructions per gate name."""
        return dict(Counter(str(ins.gate) for ins in self.instrs))

    def count(self, kind: str) -> int:
        """``"gates"``: all instructions, ``"cx"``: two-qubit ones, ``"t"``: t and tdg."""
        if kind == "gates":
            return len(self.instrs)
        if kind == "cx":
            return sum(1 for ins in self.instrs if ins.gate.nqargs == 2)
        if kind == "t":
            return sum(1 for ins in self.instrs if str(ins.gate) in ("t", "tdg"))
        raise ValueError(f"unknown count {kind!r}")

    def with_swaps(self) -> WideCirc:
        """The same action with the output permutation written out as swaps (three cx each)."""
        if self.output_perm is None:
            return WideCirc(self.nqubits, list(self.instrs))
        cx = Gate.from_name("cx")
        assert cx is not None
        out = list(self.instrs)
        for a, b in _swaps(self.output_perm):
            out += [Instr(cx, [a, b]), Instr(cx, [b, a]), Instr(cx, [a, b])]
        return WideCirc(self.nqubits, out)

    # ---- OpenQASM 2.0

    @staticmethod
    def from_qasm(text: str) -> WideCirc:
        """Reads an OpenQASM 2.0 program (the subset of `velmor_kadit.qasm`, up to 254 qubits).

        ``ccx`` (and ``cswap``) are read as their exact Clifford+T circuits (7 T gates). A
        ``// output permutation: ...`` comment, as `to_qasm` writes it, sets
        `output_perm`.
        """
        p = _Parser(list(_tokens(text)), text, max_qubits=MAX_QUBITS)
        instrs = p.instrs(p.program())
        perm = None
        m = _PERM_LINE.search(text)
        if m is not None:
            perm = tuple(int(v) for v in m.group(1).split())
        return WideCirc(p.nqubits, instrs, perm)

    def to_qasm(self) -> str:
        """The circuit as OpenQASM 2.0 over qelib1 gates.

        A non-identity output permutation is written as the comment line
        ``// output permutation: p0 p1 ...`` after the header.
        """
        forms: dict[Gate, str] = {}
        lines = ["OPENQASM 2.0;", 'include "qelib1.inc";']
        if self.output_perm is not None:
            lines.append("// output permutation: " + " ".join(str(v) for v in self.output_perm))
        body = []
        needs_swap = False
        for ins in self.instrs:
            g = ins.gate
            if g not in forms:
                text, swap = _written_form(g)
                forms[g] = text
                needs_swap = needs_swap or swap
            body.append(f"{forms[g]} {','.join(f'q[{q}]' for q in ins.qargs)};")
        if needs_swap:
            lines.append("gate swap a,b { cx a,b; cx b,a; cx a,b; }")
        if self.nqubits > 0:
            lines.append(f"qreg q[{self.nqubits}];")
        return "\n".join(lines + body) + "\n"

    # ---- Qiskit

    @staticmethod
    def from_qiskit(qc: QuantumCircuit) -> WideCirc:
        """A Qiskit circuit (through OpenQASM 2.0; global phase dropped)."""
        from qiskit import qasm2

        return WideCirc.from_qasm(qasm2.dumps(qc))

    def to_qiskit(self, output_permutation: bool = True) -> QuantumCircuit:
        """The circuit as a Qiskit `QuantumCircuit`; with ``output_permutation``
        the output move is appended as swap gates, so the operator is the whole action."""
        from qiskit import qasm2

        qc: QuantumCircuit = qasm2.loads(
            WideCirc(self.nqubits, self.instrs).to_qasm(), custom_instructions=qasm2.LEGACY_CUSTOM_INSTRUCTIONS
        )
        if output_permutation and self.output_perm is not None:
            for a, b in _swaps(self.output_perm):
                qc.swap(a, b)
        return qc


def _swaps(perm: Sequence[int]) -> list[tuple[int, int]]:
    """Transpositions that move the content of wire i to wire perm[i], in order."""
    n = len(perm)
    content = list(range(n))
    where = list(range(n))
    goal_inv = [0] * n
    for i, p in enumerate(perm):
        goal_inv[p] = i
    out = []
    for w in range(n):
        want = goal_inv[w]
        at = where[want]
        if at == w:
            continue
        out.append((at, w))
        other = content[w]
        content[w], content[at] = want, other
        where[want], where[other] = w, at
    return out


# ---- costs

COSTS = ("gates", "cx", "t")
# "cx" and "t" put their count first and the total gate count second.
_PRIMARY = 1000.0


def _weights(cost: str | Mapping[Any, float], gates: Sequence[Gate]) -> list[tuple[Gate, float]]:
    if isinstance(cost, str):
        if cost == "gates":
            return [(g, 1.0) for g in gates]
        if cost == "cx":
            return [(g, _PRIMARY + 1 if g.nqargs == 2 else 1.0) for g in gates]
        if cost == "t":
            return [(g, _PRIMARY + 1 if str(g) in ("t", "tdg") else 1.0) for g in gates]
        raise ValueError(f"unknown cost {cost!r}: use one of {', '.join(COSTS)} or a mapping of gate weights")
    out = []
    by_name = {str(g): g for g in gates}
    for key, w in cost.items():
        g = key if isinstance(key, Gate) else by_name.get(str(key))
        if g is None:
            raise ValueError(f"cost weight for {key!r}, which is not a gate of the rules")
        w = float(w)
        if not math.isfinite(w) or w < 0:
            raise ValueError(f"cost weight for {key} must be finite and not negative, not {w}")
        out.append((g, w))
    return out


# ---- the optimizer


@dataclass
class OptReport:
    """What `optimize` did."""

    cost_before: float
    cost_after: float
    gates_before: dict[str, int]
    gates_after: dict[str, int]
    rewrites: int  # rewrites on the path to the returned circuit
    steps: int  # rounds of the greedy descent and expansions of the search
    seconds: float
    time_to_best: float
    interrupted: bool
    trace: list[tuple[float, float]]  # (seconds, best cost)
    output_perm: tuple[int, ...] | None
    swaps: int  # swaps written out (fixed_output)
    rules: tuple[int, int, int, int, int]  # Optimizer.stats()
    # The time budget ended the search (`steps` reproduces it: same seed, steps=steps, time to spare).
    time_cut: bool = False
    # The search ended on its own: nothing left to expand or `patience` expansions without a gain.
    converged: bool = False

    def summary(self) -> str:
        names = sorted(set(self.gates_before) | set(self.gates_after))
        lines = [
            f"gates:      {sum(self.gates_before.values())} -> {sum(self.gates_after.values())}",
            *(f"  {n:8s}  {self.gates_before.get(n, 0)} -> {self.gates_after.get(n, 0)}" for n in names),
            f"cost:       {self.cost_before:g} -> {self.cost_after:g}",
            f"rewrites:   {self.rewrites}",
            f"steps:      {self.steps}",
            f"time:       {self.seconds:.3f} s (best after {self.time_to_best:.3f} s)",
        ]
        if self.output_perm is not None:
            lines.append("output permutation: " + " ".join(map(str, self.output_perm)))
        if self.swaps:
            lines.append(f"swaps:      {self.swaps}")
        if self.interrupted:
            lines.append("interrupted: best circuit so far")
        elif self.time_cut:
            lines.append(f"stopped:    by the time budget after {self.steps} steps")
        elif self.converged:
            lines.append("stopped:    converged")
        return "\n".join(lines)


Rules = Union[Optimizer, ECCs, str, "os.PathLike[str]"]
CircuitLike = Any  # WideCirc, Circ, a Qiskit QuantumCircuit or OpenQASM 2.0 text


def _as_wide(circuit: CircuitLike) -> WideCirc:
    if isinstance(circuit, WideCirc):
        return circuit
    if isinstance(circuit, str):
        return WideCirc.from_qasm(circuit)
    from .velmor_kadit import Circ

    if isinstance(circuit, Circ):
        return WideCirc(circuit.nqubits(), list(circuit.instrs_with_swaps()))
    if type(circuit).__name__ == "QuantumCircuit":
        return WideCirc.from_qiskit(circuit)
    raise TypeError(f"argument 'circuit': expected WideCirc, Circ, QuantumCircuit or OpenQASM text, "
                    f"not {type(circuit).__name__}")


def rules_from(rules: Rules, permutations: bool = True) -> Optimizer:
    """An `Optimizer` from ECCs or a rule file (an Optimizer is returned as it is).

    A file may be a binary ECC file (``generate --postcard``), a Quartz ECC-set
    JSON file in either form `velmor_kadit.rules.write_rules` writes
    (``quartz``, ``quartz-legacy``; `ECCs.dump_quartz` too) or its text rule
    list (``text``); the kind is found from the file's content. Any other file
    raises `ValueError` naming what was found. Without permutations the rules
    are the exact classes (`ECCs.exact_classes`).
    """
    if isinstance(rules, Optimizer):
        return rules
    if isinstance(rules, (str, os.PathLike)):
        rules = read_rule_file(os.fspath(rules))
    if isinstance(rules, ECCs):
        return Optimizer(rules if permutations else rules.exact_classes(), permutations)
    raise TypeError(f"argument 'rules': expected Optimizer, ECCs or a file path, not {type(rules).__name__}")


# ---- rule files


def read_rule_file(path: str | os.PathLike[str]) -> ECCs:
    """The classes of a rule file: a binary ECC file, a Quartz ECC-set JSON file
    (either form) or a text rule list, told apart by content.

    The circuits of a Quartz group or of the text lines sharing a left side
    form one class, in file order; their qubit count is the largest any of them
    uses. Circuits of a Quartz group that hold ``swap`` gates (a class with
    several permutations, read against one of its circuits) are left out: the
    others of the group are exactly equal. Raises `OSError` when the file
    cannot be read and `ValueError` for any other kind of file or a malformed
    one.
    """
    from ._filekind import ECC_FILE, PROVER_FILE, QUARTZ_FILE, TEXT_FILE, kind_of

    path = os.fspath(path)
    with open(path, "rb") as f:  # the OSError of a missing or unreadable file, as it is
        head = f.read(len(_TEXT_HEAD))
    if head == _TEXT_HEAD.encode():
        with open(path, encoding="utf-8") as f:
            return _classes_to_eccs(_text_classes(f.read()))
    kind = kind_of(path)
    if kind == ECC_FILE:
        return ECCs.from_postcard(path)
    if kind == QUARTZ_FILE:
        with open(path, encoding="utf-8") as f:
            return _classes_to_eccs(_quartz_classes(f.read()))
    found = f"this is {kind}" if kind is not None and kind != TEXT_FILE else "this is not a rule set"
    hint = " (a prover file holds identities, not classes)" if kind == PROVER_FILE else ""
    raise ValueError(
        f"{found}{hint}: rules are read from a binary ECC file (generate --postcard), a Quartz "
        f"ECC-set JSON file or a text rule list (velmor-kadit rules)"
    )


_TEXT_HEAD = "// velmor_kadit rule list:"
_QUBIT = re.compile(r"Q(\d+)\Z")


def _gate_named(name: object) -> Gate:
    if not isinstance(name, str):
        raise ValueError(f"a gate name must be a string, not {name!r}")
    g = Gate.from_name(name)
    if g is None:
        raise ValueError(f"unknown gate {name!r}")
    return g


def _quartz_classes(text: str) -> list[list[list[tuple[Gate, list[int]]]]]:
    import json

    try:
        doc = json.loads(text)
    except json.JSONDecodeError as e:
        raise ValueError(f"not valid JSON: {e}") from None
    if not (isinstance(doc, list) and len(doc) == 2 and isinstance(doc[1], dict)):
        raise ValueError("a Quartz ECC-set file is [header, {key: [circuit, ...]}]")
    classes = []
    for key, group in doc[1].items():
        where = f"group {key!r}"
        if not isinstance(group, list):
            raise ValueError(f"{where}: a group is a list of circuits")
        circuits = []
        for i, circ in enumerate(group):
            if not (
                isinstance(circ, list) and len(circ) == 2 and isinstance(circ[0], list) and isinstance(circ[1], list)
            ):
                raise ValueError(f"{where}, circuit {i}: a circuit is [[qubits, ...], [gate, ...]]")
            instrs = []
            for entry in circ[1]:
                if not (isinstance(entry, list) and len(entry) >= 2 and isinstance(entry[1], list)):
                    raise ValueError(f"{where}, circuit {i}: a gate is [name, [qubits], [qubits]], not {entry!r}")
                qs = []
                for q in entry[1]:
                    m = _QUBIT.match(q) if isinstance(q, str) else None
                    if m is None:
                        raise ValueError(f'{where}, circuit {i}: a qubit is written "Q<index>", not {q!r}')
                    qs.append(int(m.group(1)))
                instrs.append((_gate_named(entry[0]), qs))
            # A circuit read against another with a different permutation
            # spells the difference with swaps: not a rule, the rest of the
            # group is exactly equal.
            if not any(str(g) == "swap" for g, _ in instrs):
                circuits.append(instrs)
        if len(circuits) >= 2:
            classes.append(circuits)
    return classes


def _text_classes(text: str) -> list[list[list[tuple[Gate, list[int]]]]]:
    lines = text.splitlines()
    if len(lines) < 2 or not lines[1].startswith("// OPENQASM"):
        raise ValueError("a text rule list has the program prelude as its second line")
    prelude = lines[1][3:]
    by_left: dict[str, list[str]] = {}
    for no, line in enumerate(lines[2:], start=3):
        if not line.strip():
            continue
        left, eq, right = line.partition("=")
        if not eq:
            raise ValueError(f"line {no}: a rule is 'left = right'")
        by_left.setdefault(left.strip(), [left.strip()]).append(right.strip())
    parsed: dict[str, list[tuple[Gate, list[int]]]] = {}

    def side(s: str, no_hint: str) -> list[tuple[Gate, list[int]]]:
        if s not in parsed:
            program = prelude + "\n" + s
            try:
                p = _Parser(list(_tokens(program)), program)
                parsed[s] = [(ins.gate, list(ins.qargs)) for ins in p.instrs(p.program())]
            except ValueError as e:
                raise ValueError(f"rule side {no_hint!r}: {e}") from None
        return parsed[s]

    return [[side(s, s) for s in sides] for sides in by_left.values()]


def _varint(v: int) -> bytes:
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        if v:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def _classes_to_eccs(classes: list[list[list[tuple[Gate, list[int]]]]]) -> ECCs:
    """A collection of these classes (every circuit with the identity permutation), through the
    bytes of a binary ECC file."""
    n = 1
    for circuits in classes:
        for instrs in circuits:
            for _, qs in instrs:
                n = max([n] + [q + 1 for q in qs])
    if n > 8:
        raise ValueError(f"the rules use {n} qubits; rule sets have at most 8")
    ident = _varint(n << 24 | sum(i << (3 * i) for i in range(n)))
    names: dict[Gate, bytes] = {}
    out = bytearray(_varint(len(classes)))
    for circuits in classes:
        out += _varint(len(circuits))
        for instrs in circuits:
            out += _varint(len(instrs))
            for g, qs in instrs:
                if len(qs) != g.nqargs or len(set(qs)) != len(qs):
                    raise ValueError(f"gate {g} takes {g.nqargs} distinct qubit(s), given {qs}")
                name = names.get(g)
                if name is None:
                    raw = str(g).encode("utf-8")
                    name = names[g] = _varint(len(raw)) + raw
                out += name + bytes((qs + [255, 255])[:2])
            out += ident
    out += _varint(n)
    return ECCs.from_bytes(bytes(out))


def optimize(
    circuit: CircuitLike,
    rules: Rules,
    cost: str | Mapping[Any, float] = "gates",
    time: float = 10.0,
    seed: int = 0,
    *,
    fixed_output: bool = False,
    permutations: bool = True,
    steps: int = 0,
    threads: int = 0,
    max_increase: float | None = None,
    patience: int | None = None,
    on_best: Callable[[float, float], None] | None = None,
) -> tuple[WideCirc, OptReport]:
    """Optimizes a circuit with the rules of a class collection; returns (circuit, report).

    ``circuit``: a `WideCirc`, a `Circ`, a Qiskit ``QuantumCircuit`` or OpenQASM 2.0 text.
    ``rules``: an `Optimizer`, `ECCs` or the path of a rule file (a binary
    ECC file, a Quartz ECC-set JSON file or a text rule list: `read_rule_file`);
    its gates must include every gate of the circuit. ``cost``: ``"gates"``
    (total), ``"cx"`` (two-qubit gates first), ``"t"`` (T count first) or a
    mapping from gate (or gate name) to weight (gates not named weigh 1).
    ``time`` is in seconds (0: greedy descent only); ``steps`` (0: no
    limit) bounds the steps (rounds of the descent and expansions of the
    search); ``patience`` ends the search after that many expansions without
    a better circuit (default: 100 per instruction, at least 20000);
    ``threads`` (0: all) sizes the pool; ``on_best(seconds, cost)`` is called
    on every improvement. The report says whether the search converged or the
    time cut it, and after how many steps.
    """
    import time as _time

    wide = _as_wide(circuit)
    opt = rules_from(rules, permutations)
    if isinstance(rules, Optimizer) and not permutations:
        raise ValueError("permutations=False needs ECCs or a file: an Optimizer is built with its own setting")
    allowed = set(opt.gates())
    for ins in wide.instrs:
        if ins.gate not in allowed:
            raise ValueError(f"gate {ins.gate} of the circuit is not a gate of the rules "
                             f"({', '.join(str(g) for g in opt.gates())})")
    if not (isinstance(time, (int, float)) and math.isfinite(time) and time >= 0):
        raise ValueError(f"time must be a finite number of seconds, not {time!r}")
    if seed < 0 or seed >= 2**64:
        raise ValueError("seed must be in 0 .. 2**64-1")
    weights = _weights(cost, opt.gates())
    if max_increase is None:
        max_increase = max([1.0] + [w for _, w in weights if w < _PRIMARY])
    if patience is None:
        patience = 0
    elif not 0 < patience < 2**64:
        raise ValueError(f"patience must be in 1 .. 2**64-1, not {patience}")
    start = _time.perf_counter()
    instrs, out_perm, before, after, rewrites, nsteps, t_best, interrupted, trace, swaps, time_cut, converged = (
        opt.run(wide.instrs, wide.nqubits, list(wide.output_perm or ()), weights, fixed_output, float(time), seed,
                steps, threads, float(max_increase), patience, on_best)
    )
    seconds = _time.perf_counter() - start
    result = WideCirc(wide.nqubits, list(instrs), tuple(out_perm) if out_perm else None)
    report = OptReport(
        cost_before=before, cost_after=after, gates_before=wide.gate_counts(), gates_after=result.gate_counts(),
        rewrites=rewrites, steps=nsteps, seconds=seconds, time_to_best=t_best, interrupted=interrupted,
        trace=list(trace), output_perm=result.output_perm, swaps=swaps, rules=opt.stats(),
        time_cut=time_cut, converged=converged,
    )
    return result, report
