"""Command line of velmor_kadit.

    python -m velmor_kadit generate --gates h,cx,t --qubits 3 --max-size 6 [--naive] [--quiet]
        [--show N] [--quartz FILE] [--postcard FILE]

    python -m velmor_kadit prove [generate's options | --eccs FILE] [--show N]

`generate` searches all circuits over the gates (adjoints added) on the given
number of qubits up to the maximum size, grouping them into equivalence
classes, simplifies the classes and prints a short summary: the number of
classes with two or more circuits and, with --show N, the first N of them.
--quartz and --postcard write the simplified classes as Quartz ECC-set JSON
and as the binary ECC file. The search's progress lines go to standard output
as it runs; Ctrl-C stops it.

`prove` builds the classes the same way (or loads them from a binary ECC file
with --eccs), turns them into identities and builds the identity prover: it
prints how many identities there are, how many were derived from shorter ones
and how many had to be assumed, the time, and with --show N the first N
assumptions. The prover's status lines and progress bars go to standard error.
"""

from __future__ import annotations

import argparse
import contextlib
import sys
import time

from . import ECCs, Evaluator, Gate, IdentityProver, RawECCs


class _Discard:
    def write(self, text: str) -> int:
        return len(text)

    def flush(self) -> None:
        pass


def _gates(text: str) -> list[Gate]:
    names = [n.strip() for n in text.split(",") if n.strip()]
    if not names:
        raise argparse.ArgumentTypeError("no gate names given")
    gates = []
    for name in names:
        gate = Gate.from_name(name)
        if gate is None:
            raise argparse.ArgumentTypeError(f"unknown gate {name!r}")
        gates.append(gate)
    return gates


def _non_negative(text: str) -> int:
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError("must be non-negative")
    return value


def _qubits(text: str) -> int:
    value = int(text)
    # Evaluation distinguishes qubit orders of at most five qubits.
    if not 1 <= value <= 5:
        raise argparse.ArgumentTypeError("must be between 1 and 5")
    return value


def _report(eccs: ECCs, args: argparse.Namespace) -> None:
    """The simplified classes: counts, the classes asked for, the files asked for."""
    classes = eccs.to_list()
    multi = eccs.filter_single()
    print(f"classes:    {len(classes)}")
    print(f"circuits:   {sum(len(ecc.circuits()) for ecc in classes)}")
    print(f"classes with two or more circuits: {len(multi)}")
    for ecc in multi.to_list()[: args.show]:
        print(ecc)
    if args.quartz:
        eccs.dump_quartz(args.quartz)
        print(f"quartz:     {args.quartz}")
    if args.postcard:
        eccs.dump_postcard(args.postcard)
        print(f"postcard:   {args.postcard}")


def generate(args: argparse.Namespace) -> int:
    gates: list[Gate] = args.gates
    with_adjoints = list(gates)
    for g in gates:
        a = g.adjoint()
        if a not in with_adjoints:
            with_adjoints.append(a)
    kind = "naive" if args.naive else "optimized"
    print(
        f"generate: gates {', '.join(str(g) for g in with_adjoints)} on {args.qubits} qubits, "
        f"max size {args.max_size}, {kind} search"
    )
    sys.stdout.flush()
    evaluator = Evaluator(args.qubits)
    run = RawECCs.generate_naive if args.naive else RawECCs.generate
    start = time.perf_counter()
    with contextlib.redirect_stdout(_Discard()) if args.quiet else contextlib.nullcontext():
        raw, (explored, circs, circs_perm) = run(evaluator, gates, args.max_size)
    seconds = time.perf_counter() - start
    start = time.perf_counter()
    eccs = raw.simplify()
    simplify_seconds = time.perf_counter() - start
    print(f"explored:   {explored}")
    print(f"circs:      {circs}")
    print(f"circs perm: {circs_perm}")
    rate = circs / seconds if seconds > 0 else float("inf")
    print(f"time:       {seconds:.3f} s ({rate:,.0f} evaluations/s)")
    print(f"simplify:   {simplify_seconds:.3f} s")
    _report(eccs, args)
    return 0


def prove(args: argparse.Namespace) -> int:
    if args.eccs:
        eccs = ECCs.from_postcard(args.eccs)
        print(f"prove: {len(eccs)} classes on {eccs.nqubits} qubits from {args.eccs}")
    else:
        print(f"prove: gates {', '.join(str(g) for g in args.gates)} (adjoints added) on {args.qubits} qubits, "
              f"max size {args.max_size}")
        sys.stdout.flush()
        run = RawECCs.generate_naive if args.naive else RawECCs.generate
        with contextlib.redirect_stdout(_Discard()) if args.quiet else contextlib.nullcontext():
            raw, _ = run(Evaluator(args.qubits), args.gates, args.max_size)
        eccs = raw.simplify()
        print(f"classes:    {len(eccs)}")
    sys.stdout.flush()
    start = time.perf_counter()
    prover = IdentityProver.build_from_eccs(eccs)
    seconds = time.perf_counter() - start
    sys.stderr.flush()
    identities = {record[0] for record in eccs.to_identity_circuits()}
    assumed = prover.get_assumed()
    derived = len(identities.difference(assumed))
    print(f"identities: {len(identities)}")
    print(f"derived:    {derived}")
    print(f"assumed:    {len(assumed)}")
    print(f"time:       {seconds:.3f} s")
    for identity in assumed[: args.show]:
        print(identity)
    return 0


def _add_prove_command(sub: argparse._SubParsersAction) -> None:
    cmd = sub.add_parser("prove", help="build the identity prover of a gate set's classes")
    cmd.add_argument("--eccs", metavar="FILE", help="load the classes from a binary ECC file instead of searching")
    cmd.add_argument("--gates", type=_gates, default=_gates("h,cx,t"),
                     help="comma-separated gate names (default: h,cx,t); adjoints are added")
    cmd.add_argument("--qubits", type=_qubits, default=3, help="number of qubits, 1 to 5 (default: 3)")
    cmd.add_argument("--max-size", type=_non_negative, default=4,
                     help="largest number of instructions in a circuit (default: 4)")
    cmd.add_argument("--naive", action="store_true", help="run the naive search instead of the optimized one")
    cmd.add_argument("--quiet", action="store_true", help="do not print the search's progress lines")
    cmd.add_argument("--show", type=_non_negative, default=0, metavar="N", help="print the first N assumptions")
    cmd.set_defaults(func=prove)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m velmor_kadit", description="Equivalence classes of small circuits.")
    sub = parser.add_subparsers(dest="command", required=True)
    gen = sub.add_parser("generate", help="search the equivalence classes of a gate set")
    gen.add_argument("--gates", type=_gates, default=_gates("h,cx,t"),
                     help="comma-separated gate names (default: h,cx,t); adjoints are added")
    gen.add_argument("--qubits", type=_qubits, default=3, help="number of qubits, 1 to 5 (default: 3)")
    gen.add_argument("--max-size", type=_non_negative, default=4,
                     help="largest number of instructions in a circuit (default: 4)")
    gen.add_argument("--naive", action="store_true", help="run the naive search instead of the optimized one")
    gen.add_argument("--quiet", action="store_true", help="do not print the search's progress lines")
    gen.add_argument("--show", type=_non_negative, default=0, metavar="N",
                     help="print the first N classes with two or more circuits")
    gen.add_argument("--quartz", metavar="FILE", help="write the classes as Quartz ECC-set JSON")
    gen.add_argument("--postcard", metavar="FILE", help="write the classes as a binary ECC file")
    gen.set_defaults(func=generate)
    _add_prove_command(sub)
    args = parser.parse_args(argv)
    try:
        return args.func(args)
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        return 130
    except (OSError, ValueError) as e:
        print(f"error: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
