"""Rule sets for optimizers: how big each variant is, how long it takes to
write, and what an optimizer makes of it.

Variants of the h, cx, t (+ tdg) classes on 3 qubits per max size:

  full        every class, as `velmor-kadit rules` writes it (permutations as swaps)
  exact       the exact classes (`--exact`)
  pruned-K    every pair of up to K gates plus the assumed ones (`--prune K`), full
  exact-K     the same, then split into exact classes (`--exact --prune K`)

Part 1, one line per variant: classes, circuits, rules, bytes and export time
(wall and CPU) of the Quartz document, of the older Quartz form and of the
text list; the prover's build time once per collection (it is what pruning
costs).

Part 2, the optimizer comparison on Clifford+T circuits built with Qiskit's
circuit library (ripple-carry adders, a multi-controlled X on a V-chain of
ancillas, Toffoli networks), lowered exactly to {h, cx, t, tdg} through
Qiskit's own Toffoli definition, and two seeded random circuits over those
gates:

- with `velmor_kadit.optimize` (when the optimizer has landed): its final gate
  count per variant and circuit, with a fixed time budget and seed;
- always, with the reference optimizer of this file: a plain greedy rewriter
  that reads the Quartz document as written, replaces any convex window of up
  to the rules' size that matches a class circuit by that class's cheapest
  circuit (a swap costs 3, its cx gates), and repeats to a fixpoint. It is a
  yardstick for the rule sets, not our optimizer; every result it gives is
  checked against its input with Qiskit's Operator.

    python bench/bench_rules.py [--big] [--budget SECONDS]

--big adds max size 7 (its prover build takes minutes). Needs Qiskit for
part 2 (a clear line says so when it is missing).
"""

from __future__ import annotations

import argparse
import contextlib
import io
import json
import os
import pathlib
import resource
import tempfile
import time
from collections.abc import Callable
from typing import Any

import velmor_kadit as vk
from velmor_kadit.rules import FORMATS, prune, write_rules

SIZES = [5, 6]
BIG_SIZES = [7]
PRUNE_SIZES = [2, 3, 4]

Gates = list[tuple[str, tuple[int, ...]]]


def _collection(max_size: int) -> vk.ECCs:
    gates = [vk.Gate.from_name(n) for n in ("h", "cx", "t")]
    with contextlib.redirect_stdout(io.StringIO()):
        raw, _ = vk.RawECCs.generate(vk.Evaluator(3), gates, max_size)
    return raw.simplify()


def _timed(fn: Callable[[], Any]) -> tuple[Any, float, float]:
    cpu0, t0 = time.process_time(), time.perf_counter()
    result = fn()
    return result, time.perf_counter() - t0, time.process_time() - cpu0


def _variants(eccs: vk.ECCs, prover: vk.IdentityProver) -> dict[str, vk.ECCs]:
    out = {"full": eccs, "exact": eccs.exact_classes()}
    for k in PRUNE_SIZES:
        kept = prune(eccs, prover, k).kept
        out[f"pruned-{k}"] = kept
        out[f"exact-{k}"] = kept.exact_classes()
    return out


# ---- part 1: sizes and export times ------------------------------------------------------------------


def _sizes(max_size: int, variants: dict[str, vk.ECCs], folder: pathlib.Path) -> None:
    for name, eccs in variants.items():
        cells = []
        for fmt in FORMATS:
            path = folder / f"{name}.{fmt}"
            counts, wall, cpu = _timed(lambda e=eccs, p=path, f=fmt: write_rules(e, p, f))
            cells.append(f"{fmt} {path.stat().st_size:,} B {wall * 1e3:.1f} ms ({cpu * 1e3:.1f} ms CPU)")
        print(f"rules h,cx,t q=3 size={max_size} {name:<10}: {counts.classes:>6} classes "
              f"{counts.circuits:>7} circuits {counts.rules:>7} rules; " + "; ".join(cells))


# ---- part 2: circuits --------------------------------------------------------------------------------


def _suite() -> dict[str, Any] | None:
    try:
        from qiskit import QuantumCircuit
        from qiskit.circuit.library import CDKMRippleCarryAdder
    except ImportError:
        return None
    import random

    suite: dict[str, Any] = {}
    for n in (2, 3, 4):
        suite[f"adder_{n}"] = CDKMRippleCarryAdder(n)
    qc = QuantumCircuit(7)
    # A multi-controlled X on a V-chain of Toffolis: controls 0-3, target 4, ancillas 5, 6.
    chain = [(0, 1, 5), (2, 5, 6), (3, 6, 4), (2, 5, 6), (0, 1, 5)]
    for a, b, c in chain:
        qc.ccx(a, b, c)
    suite["mcx_vchain_4"] = qc
    rng = random.Random(7)
    for n, m in ((5, 8), (6, 12)):
        qc = QuantumCircuit(n)
        for _ in range(m):
            if rng.random() < 0.6:
                a, b, c = rng.sample(range(n), 3)
                qc.ccx(a, b, c)
            else:
                a, b = rng.sample(range(n), 2)
                qc.cx(a, b)
        suite[f"toffoli_{n}x{m}"] = qc
    # Random circuits over the gate set itself, with the local redundancy rules remove.
    for n in (3, 4):
        qc = QuantumCircuit(n)
        for _ in range(80):
            if rng.random() < 0.35:
                qc.cx(*rng.sample(range(n), 2))
            else:
                getattr(qc, rng.choice(["h", "t", "tdg"]))(rng.randrange(n))
        suite[f"random_{n}x80"] = qc
    return suite


def _lowered(qc: Any) -> Gates:
    """The circuit over h, cx, t, tdg: every Toffoli by Qiskit's own (exact) definition."""
    allowed = {"h", "cx", "t", "tdg"}
    while any(i.operation.name not in allowed for i in qc.data):
        qc = qc.decompose()
    return [(i.operation.name, tuple(qc.find_bit(q).index for q in i.qubits)) for i in qc.data]


def _cost(gates: Gates) -> int:
    return sum(3 if name == "swap" else 1 for name, _ in gates)


def _relabel(gates: Gates) -> tuple[tuple[tuple[str, tuple[int, ...]], ...], dict[int, int]]:
    """Qubits renumbered by first appearance, and the map from old to new labels."""
    labels: dict[int, int] = {}
    out = []
    for name, qs in gates:
        for q in qs:
            labels.setdefault(q, len(labels))
        out.append((name, tuple(labels[q] for q in qs)))
    return tuple(out), labels


class Reference:
    """The window rewriter that part 2 measures rule sets with.

    Greedy descent (a window is replaced by the cheapest circuit of its class), then rounds of a
    few random rewrites to circuits of the same class that cost no more (so that rules which do
    not shorten a circuit still move it towards one that can be shortened), each followed by
    descent, keeping the best circuit. Seeded, and bounded by rounds rather than by time, so the
    result is the same in every run.
    """

    def __init__(self, path: pathlib.Path) -> None:
        _, groups = json.loads(path.read_text())
        self.table: dict[Any, list[Gates]] = {}
        self.width = 1
        self.length = 1
        for entries in groups.values():
            circuits = [[(g[0], tuple(int(q[1:]) for q in g[2])) for g in gates] for _, gates in entries]
            for c in circuits:
                key, labels = _relabel(c)
                alternatives = self.table.setdefault(key, [])
                for other in circuits:
                    if other is c or any(q not in labels for _, qs in other for q in qs):
                        continue  # the other circuit touches a wire this one does not
                    alternatives.append([(name, tuple(labels[q] for q in qs)) for name, qs in other])
                alternatives.sort(key=_cost)
                self.width = max(self.width, len(labels))
                self.length = max(self.length, len(c))
        self.patterns = sum(1 for v in self.table.values() if v)

    def _window(self, gates: Gates, i: int) -> list[int]:
        """Positions of a convex window starting at i: gates that can be moved next to each other."""
        wires: set[int] = set(gates[i][1])
        touched: set[int] = set()
        chosen = [i]
        for j in range(i + 1, len(gates)):
            if len(chosen) == self.length:
                break
            # A gate joins when it shares a wire with the window, touches no wire of a gate left
            # out since i, and keeps the window narrow enough; every gate left out blocks its
            # wires, so each chosen gate can move back next to the previous one.
            qs = set(gates[j][1])
            if qs & wires and not qs & touched and len(wires | qs) <= self.width:
                wires |= qs
                chosen.append(j)
            else:
                touched |= qs
                if wires <= touched:
                    break
        return chosen

    def _matches(self, gates: Gates, i: int) -> list[tuple[list[int], dict[int, int], list[Gates]]]:
        chosen = self._window(gates, i)
        out = []
        for n in range(len(chosen), 0, -1):
            key, labels = _relabel([gates[p] for p in chosen[:n]])
            alternatives = self.table.get(key)
            if alternatives:
                out.append((chosen[:n], labels, alternatives))
        return out

    @staticmethod
    def _replace(gates: Gates, positions: list[int], labels: dict[int, int], new: Gates) -> Gates:
        back = {v: k for k, v in labels.items()}
        dropped = set(positions)
        rest = [g for p, g in enumerate(gates) if p not in dropped]
        i = positions[0]
        return rest[:i] + [(name, tuple(back[q] for q in qs)) for name, qs in new] + rest[i:]

    def descend(self, gates: Gates) -> Gates:
        i = 0
        while i < len(gates):
            for positions, labels, alternatives in self._matches(gates, i):
                window = [gates[p] for p in positions]
                if _cost(alternatives[0]) < _cost(window):
                    gates = self._replace(gates, positions, labels, alternatives[0])
                    i = max(0, i - self.length)
                    break
            else:
                i += 1
        return gates

    def optimize(self, gates: Gates, rounds: int = 300, moves: int = 4, seed: int = 0) -> Gates:
        import random

        rng = random.Random(seed)
        best = current = self.descend(list(gates))
        for _ in range(rounds):
            for _ in range(moves):
                if not current:
                    break
                i = rng.randrange(len(current))
                options = [(p, lab, [a for a in alts if _cost(a) <= _cost([current[x] for x in p])])
                           for p, lab, alts in self._matches(current, i)]
                options = [o for o in options if o[2]]
                if options:
                    positions, labels, alternatives = rng.choice(options)
                    current = self._replace(current, positions, labels, rng.choice(alternatives))
            current = self.descend(current)
            if _cost(current) < _cost(best):
                best = current
            elif _cost(current) > _cost(best):
                current = best
        return best


def _qiskit_circuit(gates: Gates, n: int) -> Any:
    from qiskit import QuantumCircuit

    qc = QuantumCircuit(n)
    for name, qs in gates:
        getattr(qc, name)(*qs)
    return qc


def _optimizer_part(variants: dict[str, pathlib.Path], max_size: int, budget: float) -> None:
    suite = _suite()
    if suite is None:
        print("rules optimizer comparison: skipped, Qiskit is not installed (pip install qiskit)")
        return
    from qiskit.quantum_info import Operator

    lowered = {name: (_lowered(qc), qc.num_qubits) for name, qc in suite.items()}
    total = sum(len(g) for g, _ in lowered.values())
    print(f"rules optimizer suite: {len(lowered)} circuits, {total} gates over h, cx, t, tdg: "
          + ", ".join(f"{k} {len(g)}" for k, (g, _) in lowered.items()))
    optimize = getattr(vk, "optimize", None)
    if optimize is None:
        print("rules optimizer comparison with velmor_kadit.optimize: skipped, the package has no optimize yet")
    for variant, path in variants.items():
        ref, build_wall, _ = _timed(lambda p=path: Reference(p))
        results = []
        wall = 0.0
        for name, (gates, n) in lowered.items():
            out, seconds, _ = _timed(lambda g=gates, r=ref: r.optimize(g))
            wall += seconds
            if not Operator(_qiskit_circuit(out, n)).equiv(Operator(_qiskit_circuit(gates, n))):
                raise AssertionError(f"reference optimizer changed {name} with {variant}")
            results.append((name, _cost(out), sum(1 for g, _ in out if g == "swap")))
        final = sum(c for _, c, _ in results)
        swaps = sum(s for _, _, s in results)
        print(f"rules reference optimizer size={max_size} {variant:<10}: {final} gates "
              f"({100 * (total - final) / total:.1f} % fewer, {swaps} swaps counted as 3), "
              f"{ref.patterns} patterns, load {build_wall:.3f} s, optimize {wall:.3f} s; "
              + ", ".join(f"{k} {c}" for k, c, _ in results))
        if optimize is not None:
            _ours(optimize, variant, path, suite, budget, max_size)


def _ours(optimize: Any, variant: str, path: pathlib.Path, suite: dict[str, Any], budget: float,
          max_size: int) -> None:
    """velmor_kadit.optimize on every circuit with this rule file (its interface as the optimizer
    issue describes it: optimize(circuit, rules, time=..., seed=...) -> (circuit, report))."""
    cells = []
    t0 = time.perf_counter()
    try:
        for name, qc in suite.items():
            result = optimize(qc, str(path), time=budget, seed=0)
            circuit = result[0] if isinstance(result, tuple) else result
            count = len(circuit) if hasattr(circuit, "__len__") else getattr(circuit, "size", lambda: -1)()
            cells.append(f"{name} {count}")
    except Exception as e:  # noqa: BLE001 - an interface that moved is reported, not fatal
        print(f"rules velmor_kadit.optimize size={max_size} {variant}: failed ({type(e).__name__}: {e})")
        return
    print(f"rules velmor_kadit.optimize size={max_size} {variant:<10}: budget {budget} s per circuit, "
          f"{time.perf_counter() - t0:.1f} s; " + ", ".join(cells))


def bench_rules(args: argparse.Namespace | None = None) -> None:
    big = bool(args and getattr(args, "big", False))
    budget = float(getattr(args, "budget", 10.0) or 10.0) if args else 10.0
    print(f"rules: load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}, {os.cpu_count()} CPUs")
    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp)
        for max_size in SIZES + (BIG_SIZES if big else []):
            eccs = _collection(max_size)
            with contextlib.redirect_stderr(io.StringIO()):
                prover, wall, cpu = _timed(lambda e=eccs: vk.IdentityProver.build_from_eccs(e))
            print(f"rules h,cx,t q=3 size={max_size}: {len(eccs)} classes, prover {len(prover.get_assumed())} "
                  f"assumptions, built in {wall:.2f} s ({cpu:.2f} s CPU)")
            variants = _variants(eccs, prover)
            _sizes(max_size, variants, folder)
            paths = {name: folder / f"{name}.quartz" for name in variants}
            _optimizer_part(paths, max_size, budget)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"rules: peak {peak:.0f} MiB")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--big", action="store_true", help="also max size 7")
    parser.add_argument("--budget", type=float, default=10.0, help="seconds per circuit for velmor_kadit.optimize")
    bench_rules(parser.parse_args())


if __name__ == "__main__":
    main()
