"""Circuit optimization side by side: our optimizer against Qiskit's transpile
(optimization level 3) and PyZX (full_reduce + extraction), on Clifford+T
circuits built with Qiskit's circuit library and lowered exactly to
{h, cx, t, tdg} (only Toffoli-level gates appear, so the lowering is exact).

    python bench/bench_opt.py [--quick] [--budgets 10,60] [--sizes 5,6] [--circuits NAME,...] [--threads N]

One line per circuit and configuration: gates, two-qubit gates and T gates of
the original, Qiskit's and PyZX's results, and ours with each time budget on
the size-5 and size-6 classes of h, cx, t on 3 qubits, with ("perm") and
without ("exact": the exact classes) permutation-aware rewriting. `to-qiskit`
is the time ours took to reach Qiskit's total gate count (or "-"); `steps` the
search's steps and whether it converged or the budget cut it. Every result
of ours is checked against the lowered input: exactly (Qiskit Operator) up to
10 qubits, on random states for wider ones. --quick runs 2-second budgets.
The machine's load average is printed first: the numbers are wall seconds.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import os
import random
import time

import numpy as np
from qiskit import QuantumCircuit, qasm2, transpile
from qiskit.circuit.library import CDKMRippleCarryAdder, VBERippleCarryAdder
from qiskit.quantum_info import Operator, Statevector

import velmor_kadit as vk
from velmor_kadit.opt import WideCirc, optimize

BASIS = ["h", "cx", "t", "tdg"]
# gates that transpile leaves and their exact {h, cx, t, tdg} forms (x = h z h, z = t^4, s = t^2)
_LOWER = {
    "x": ["h", "t", "t", "t", "t", "h"],
    "z": ["t", "t", "t", "t"],
    "s": ["t", "t"],
    "sdg": ["tdg", "tdg"],
}


def lower(qc: QuantumCircuit) -> QuantumCircuit:
    """The circuit over {h, cx, t, tdg}: ccx by its 7-T decomposition, Pauli and S gates by T powers."""
    t = transpile(qc, basis_gates=BASIS + list(_LOWER) + ["ccx"], optimization_level=0)
    out = QuantumCircuit(t.num_qubits)
    for ins in t.data:
        name = ins.operation.name
        qs = [t.find_bit(q).index for q in ins.qubits]
        if name in BASIS:
            out.append(ins.operation, qs)
        elif name in _LOWER:
            for g in _LOWER[name]:
                getattr(out, g)(qs[0])
        elif name == "ccx":
            a, b, c = qs
            # The standard exact Clifford+T form of a Toffoli (7 T gates).
            for g, *w in (("h", c), ("cx", b, c), ("tdg", c), ("cx", a, c), ("t", c), ("cx", b, c), ("tdg", c),
                          ("cx", a, c), ("t", b), ("t", c), ("h", c), ("cx", a, b), ("t", a), ("tdg", b),
                          ("cx", a, b)):
                getattr(out, g)(*w)
        elif name == "barrier":
            continue
        else:
            raise ValueError(f"gate {name} has no exact Clifford+T lowering here")
    return out


def mcx_vchain(k: int) -> QuantumCircuit:
    """k-controlled X with k-2 clean ancillas, Toffolis only (compute, apply, uncompute)."""
    n = 2 * k
    qc = QuantumCircuit(n)
    ctrl, tgt, anc = list(range(k)), k, list(range(k + 1, n))
    chain = [(ctrl[0], ctrl[1], anc[0])] + [(ctrl[i + 2], anc[i], anc[i + 1]) for i in range(k - 3)]
    for a, b, c in chain:
        qc.ccx(a, b, c)
    qc.ccx(ctrl[-1], anc[k - 3], tgt)
    for a, b, c in reversed(chain):
        qc.ccx(a, b, c)
    return qc


def toffoli_network(n: int, count: int, seed: int) -> QuantumCircuit:
    rng = random.Random(seed)
    qc = QuantumCircuit(n)
    for _ in range(count):
        if rng.random() < 0.7:
            qc.ccx(*rng.sample(range(n), 3))
        else:
            qc.cx(*rng.sample(range(n), 2))
    return qc


def multiplier(bits: int) -> QuantumCircuit:
    """bits x bits -> 2*bits multiplier: partial products by Toffolis, summed by ripple-carry adders."""
    a = list(range(bits))
    b = list(range(bits, 2 * bits))
    prod = list(range(2 * bits, 4 * bits + 1))
    pp = list(range(4 * bits + 1, 5 * bits + 1))  # one row of partial products
    carry = 5 * bits + 1
    qc = QuantumCircuit(5 * bits + 2)
    for j in range(bits):
        for i in range(bits):
            qc.ccx(a[i], b[j], pp[i])
        adder = CDKMRippleCarryAdder(bits, kind="full")
        # adder qubits: cin, a (bits), b (bits), cout
        qc.compose(adder, [carry] + pp + prod[j:j + bits] + [prod[j + bits]], inplace=True)
        for i in range(bits):
            qc.ccx(a[i], b[j], pp[i])
    return qc


def suite() -> dict[str, QuantumCircuit]:
    return {
        "cdkm-adder-2": CDKMRippleCarryAdder(2),
        "cdkm-adder-3": CDKMRippleCarryAdder(3),
        "cdkm-adder-4": CDKMRippleCarryAdder(4),
        "vbe-adder-2": VBERippleCarryAdder(2),
        "vbe-adder-3": VBERippleCarryAdder(3),
        "mcx-vchain-4": mcx_vchain(4),
        "mcx-vchain-5": mcx_vchain(5),
        "mcx-vchain-6": mcx_vchain(6),
        "toffoli-net-8": toffoli_network(8, 20, 1),
        "toffoli-net-12": toffoli_network(12, 30, 2),
        "multiplier-2": multiplier(2),
    }


def counts(qc: QuantumCircuit) -> tuple[int, int, int]:
    ops = qc.count_ops()
    total = sum(ops.values())
    two = sum(1 for ins in qc.data if len(ins.qubits) == 2)
    t = ops.get("t", 0) + ops.get("tdg", 0)
    return total, two, t


def wide_counts(c: WideCirc) -> tuple[int, int, int]:
    return len(c), c.count("cx"), c.count("t")


def pyzx_counts(qc: QuantumCircuit) -> tuple[int, int, int] | None:
    try:
        import pyzx as zx
    except ImportError:
        return None
    c = zx.Circuit.from_qasm(qasm2.dumps(qc))
    g = c.to_graph()
    zx.full_reduce(g, quiet=True)
    out = zx.extract_circuit(g.copy()).to_basic_gates()
    return len(out.gates), out.twoqubitcount(), out.tcount()


def same_action(a: WideCirc, b: WideCirc) -> bool:
    qa, qb = a.to_qiskit(), b.to_qiskit()
    if a.nqubits <= 10:
        return bool(Operator(qa).equiv(Operator(qb)))
    rng = np.random.default_rng(0)
    for _ in range(3):
        v = rng.normal(size=2**a.nqubits) + 1j * rng.normal(size=2**a.nqubits)
        s = Statevector(v / np.linalg.norm(v))
        x, y = s.evolve(qa), s.evolve(qb)
        if abs(abs(np.vdot(x.data, y.data)) - 1) > 1e-9:
            return False
    return True


def rules_for(size: int, cache: dict[int, vk.ECCs]) -> vk.ECCs:
    if size not in cache:
        gates = [vk.Gate.from_name(n) for n in ("h", "cx", "t")]
        with contextlib.redirect_stdout(io.StringIO()):
            raw, _ = vk.RawECCs.generate(vk.Evaluator(3), gates, size)
        cache[size] = raw.simplify()
    return cache[size]


def fmt(c: tuple[int, int, int] | None) -> str:
    return "-/-/-" if c is None else f"{c[0]}/{c[1]}/{c[2]}"


def main(argv: list[str] | None = None) -> None:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true", help="2-second budgets instead of --budgets")
    p.add_argument("--budgets", default="10,60", help="time budgets in seconds (default: 10,60)")
    p.add_argument("--sizes", default="5,6", help="class sizes of the rules (default: 5,6)")
    p.add_argument("--circuits", default="", help="comma-separated circuit names (default: all)")
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--threads", type=int, default=0, help="threads of each optimization (default: all)")
    args = p.parse_args(argv)
    budgets = [2.0] if args.quick else [float(b) for b in args.budgets.split(",")]
    sizes = [int(s) for s in args.sizes.split(",")]
    circuits = suite()
    if args.circuits:
        circuits = {k: circuits[k] for k in args.circuits.split(",")}
    print(f"bench_opt: load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}, {os.cpu_count()} cpus, "
          f"budgets {budgets} s, rule sizes {sizes}, seed {args.seed}; counts are gates/two-qubit/T")
    cache: dict[int, vk.ECCs] = {}
    optimizers = {}
    for size in sizes:
        e = rules_for(size, cache)
        t0 = time.perf_counter()
        optimizers[(size, True)] = vk.Optimizer(e, True)
        optimizers[(size, False)] = vk.Optimizer(e.exact_classes(), False)
        print(f"rules size {size}: {len(e.filter_single())} classes, table built in "
              f"{time.perf_counter() - t0:.2f} s, stats perm {optimizers[(size, True)].stats()}")
    summary: dict[str, list[float]] = {}
    for name, qc in circuits.items():
        low = lower(qc)
        src = WideCirc.from_qiskit(low)
        orig = wide_counts(src)
        t0 = time.perf_counter()
        q3 = transpile(low, basis_gates=BASIS, optimization_level=3, seed_transpiler=0)
        tq = time.perf_counter() - t0
        qis = counts(q3)
        t0 = time.perf_counter()
        zx_counts = pyzx_counts(low)
        tz = time.perf_counter() - t0
        print(f"{name:16s} {src.nqubits:3d} qubits  original {fmt(orig)}  qiskit-l3 {fmt(qis)} ({tq:.2f} s)  "
              f"pyzx {fmt(zx_counts)} ({tz:.2f} s)")
        for budget in budgets:
            for size in sizes:
                for perm in (True, False):
                    out, rep = optimize(src, optimizers[(size, perm)], time=budget, seed=args.seed,
                                        threads=args.threads)
                    ours = wide_counts(out)
                    reach = next((t for t, c in rep.trace if c <= qis[0]), None)
                    ok = same_action(src, out)
                    red = 100.0 * (orig[0] - ours[0]) / orig[0]
                    key = f"{budget:g}s size {size} {'perm' if perm else 'exact'}"
                    summary.setdefault(key, []).append(red)
                    summary.setdefault(key + " beats qiskit", []).append(1.0 if ours[0] < qis[0] else 0.0)
                    print(f"  ours {key:20s} {fmt(ours)}  reduction {red:5.1f} %  "
                          f"vs qiskit {ours[0] - qis[0]:+d} gates  to-qiskit "
                          f"{'-' if reach is None else f'{reach:.2f} s'}  best at {rep.time_to_best:.2f} s  "
                          f"steps {rep.steps} ({'converged' if rep.converged else 'time'})  "
                          f"perm {'yes' if out.output_perm else 'no'}  "
                          f"{'equal' if ok else 'NOT EQUAL'}")
    print(f"bench_opt: load average at the end {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    for key, vals in summary.items():
        if key.endswith("beats qiskit"):
            print(f"summary {key}: {int(sum(vals))}/{len(vals)} circuits")
        else:
            print(f"summary {key}: mean reduction {sum(vals) / len(vals):.1f} %")


def bench_opt(args: argparse.Namespace) -> None:
    main([] if getattr(args, "big", False) else ["--quick"])


if __name__ == "__main__":
    main()
