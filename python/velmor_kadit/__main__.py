"""Command line of velmor_kadit (``python -m velmor_kadit`` or ``velmor-kadit``).

    velmor-kadit generate --gates h,cx,t --qubits 3 --max-size 6 [--naive] [--quiet]
        [--progress-lines] [--threads N] [--shards S] [--ray ADDRESS|local] [--show N]
        [--quartz FILE] [--postcard FILE]
    velmor-kadit prove [generate's options | --eccs FILE] [--show N]
        [--prover FILE] [--save FILE] [--proofs N]
    velmor-kadit show FILE [--top N] [--plot FILE.png]
    velmor-kadit rules [generate's options | --eccs FILE] [--exact] [--prune [K]]
        [--prover FILE] [--proofs FILE] [--format quartz|quartz-legacy|text] -o FILE
    velmor-kadit gates
    velmor-kadit optimize IN.qasm (--rules FILE | --gates h,cx,t --qubits 3 --max-size 6)
        [--time SECONDS] [--seed N] [--cost gates|cx|t] [--fixed-output] [--plot FILE.png] -o OUT.qasm
    velmor-kadit --version

`generate` searches all circuits over the gates (adjoints added) on the given
number of qubits up to the maximum size, grouping them into equivalence
classes, simplifies the classes and prints a short summary: the number of
classes with two or more circuits and, with --show N, the first N of them.
--quartz and --postcard write the simplified classes as Quartz ECC-set JSON
and as the binary ECC file; both paths are checked before the search starts.
While it runs, a progress bar goes to standard error when that is a terminal
(--progress-lines prints the search's own progress lines to standard output
instead; --quiet shows neither). Ctrl-C stops it. The search runs on --threads N
threads (default: every core) with its class map cut into --shards S shards by
key (default: one per thread); the results are the same for any N and S.
With --ray ADDRESS (a Ray cluster) or --ray local (a Ray started for the run)
the --shards S shards (default 4) are Ray actors instead (velmor_kadit.ray):
the same output, and the files written whole or not at all.

`prove` builds the classes the same way (or loads them from a binary ECC file
with --eccs), turns them into identities and builds the identity prover: it
prints how many identities there are, how many were derived from shorter ones
and how many had to be assumed, the time, and with --show N the first N
assumptions. The prover build's two status lines go to standard error, each
followed by a progress bar when standard error is a terminal; --quiet shows
none of it, nor the search's or the proof search's progress.
--prover FILE loads a saved prover instead of building one (the classes still
name the identities to report, so give the options or --eccs the prover was
built from), --save FILE writes the prover to a file, and --proofs N prints the
proof DAGs of the first N derived identities, in circuit order, each after the
proof search's progress lines.

`show` summarises a binary ECC file, `gates` lists the built-in gates.

`rules` writes a rule set for a circuit optimizer from the classes (searched
as by `generate`, or loaded with --eccs): --prune [K] keeps the pairs of up to
K gates (4 by default) and, above that, only those the identity prover had to
assume (the prover is built from the classes, or loaded with --prover;
--proofs FILE writes the derivation of every dropped pair), --exact splits
every class by trailing permutation so that only exactly equal circuits share
a class and no swap gate appears, and --format chooses the file's format
(`velmor_kadit.rules`). The summary ends with the numbers of classes, circuits
and rules the file holds.

`optimize` rewrites an OpenQASM 2.0 circuit with the classes of a binary ECC
file or of a gate set generated on the spot, and writes the result; when the
result carries a wire permutation, OUT.qasm says so in a comment line
(`// output permutation: ...`) unless --fixed-output writes it as swaps.

Each subcommand is one `_add_<name>` function that adds its parser and sets
`func` to the function that runs it; `main` takes them from `_SUBCOMMANDS`.
"""

from __future__ import annotations

import argparse
import contextlib
import heapq
import math
import os
import sys
import time
from collections import Counter
from collections.abc import Callable, Iterator
from typing import Any, TextIO, TypeVar

from . import ECCs, Evaluator, Gate, IdentityProver, RawECCs, __version__, gate_names
from ._catalogue import closest_name
from ._filekind import ECC_FILE, PROVER_FILE, kind_of
from ._progress import ProgressEvent, ProverBuildProgress, SearchProgress, progress
from .errors import AbortError

_Subparsers = Any  # argparse's private _SubParsersAction


class CommandError(Exception):
    """A failure the command reports as one line on standard error (exit status 1)."""


# Every failure reaches the user as one line with this in front.
_ERROR = "velmor-kadit: error: "


def one_line(text: str) -> str:
    """text with every unprintable character escaped: a file name holding a
    newline or a terminal escape still gives one plain line."""
    return "".join(c if c.isprintable() else c.encode("unicode_escape").decode("ascii") for c in text)


def error_text(e: BaseException) -> str:
    """What an error says; a failed allocation (a MemoryError from the C++ core
    carries no text) says so."""
    text = str(e)
    if isinstance(e, MemoryError) and not text:
        return "out of memory: the job needs more memory than this process may take"
    return text


def warn(message: str) -> None:
    print(f"velmor-kadit: warning: {one_line(message)}", file=sys.stderr)


# ---- argument types ---------------------------------------------------------------------------


def _gates(text: str) -> list[Gate]:
    names = [n.strip() for n in text.split(",") if n.strip()]
    if not names:
        raise argparse.ArgumentTypeError("no gate names given")
    gates = []
    for name in names:
        gate = Gate.from_name(name)
        if gate is None:
            close = closest_name(name, gate_names())
            hint = f"; did you mean {close}? The" if close else "; the"
            raise argparse.ArgumentTypeError(
                f"unknown gate {name!r}{hint} built-in gates are: {', '.join(gate_names())}"
            )
        if gate in gates:
            raise argparse.ArgumentTypeError(f"gate {name} is given twice")
        gates.append(gate)
    return gates


def _integer(text: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None


def _non_negative(text: str) -> int:
    value = _integer(text)
    if value < 0:
        raise argparse.ArgumentTypeError("must be non-negative")
    return value


def _count(text: str) -> int:
    value = _integer(text)
    if not 1 <= value <= 1024:
        raise argparse.ArgumentTypeError("must be between 1 and 1024")
    return value


def _size(text: str) -> int:
    # The searches count in 64 bits.
    value = _non_negative(text)
    if value >= 1 << 64:
        raise argparse.ArgumentTypeError(f"must be at most {(1 << 64) - 1}")
    return value


def _qubits(text: str) -> int:
    value = _integer(text)
    # Evaluation distinguishes qubit orders of at most five qubits.
    if not 1 <= value <= 5:
        raise argparse.ArgumentTypeError("must be between 1 and 5")
    return value


def check_output_path(path: str, option: str) -> None:
    """Refuses, before any long work, an output file that cannot be written.

    A file that does not exist yet is created and removed again, so every
    reason the write would fail (a trailing slash, a name too long, a missing
    or read-only directory) shows now rather than after the search.
    """
    if os.path.isdir(path):
        raise CommandError(f"{option} {path}: is a directory")
    if os.path.lexists(path):
        if not os.access(path, os.W_OK):
            raise CommandError(f"{option} {path}: not writable")
        return
    parent = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(parent):
        raise CommandError(f"{option} {path}: directory {parent} does not exist")
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
    except OSError as e:
        raise CommandError(f"{option} {path}: {e.strerror or e}") from None
    os.close(fd)
    os.unlink(path)


@contextlib.contextmanager
def file_errors(path: str) -> Iterator[None]:
    """Reports the extension's file and format errors with the file's name in front."""
    try:
        yield
    except (OSError, ValueError, AbortError) as e:
        raise CommandError(f"{path}: {e}") from e


def load_eccs(path: str) -> ECCs:
    """A binary ECC file, refused with a clear error when the file is of another kind."""
    return _load(path, ECC_FILE, ECCs.from_postcard, "written by generate --postcard")


def load_prover(path: str) -> IdentityProver:
    return _load(path, PROVER_FILE, IdentityProver.from_postcard, "written by prove --save")


_Loaded = TypeVar("_Loaded")


def _load(path: str, expected: str, load: Callable[[str], _Loaded], made_by: str) -> _Loaded:
    # Named as the file alone, as every other error of a file is.
    kind = kind_of(path)
    if kind is not None and kind != expected:
        raise CommandError(f"{path}: this is {kind}, not {expected} ({made_by})")
    try:
        return load(path)
    except (OSError, ValueError, AbortError) as e:
        raise CommandError(f"{path}: {e}") from e


# ---- progress -----------------------------------------------------------------------------------


class _SearchBar:
    """Shows the search's progress events as one tqdm bar."""

    def __init__(self, stream: TextIO) -> None:
        from tqdm import tqdm

        self._bar = tqdm(total=None, unit=" explored", file=stream, dynamic_ncols=True, leave=False)

    def __call__(self, event: ProgressEvent) -> None:
        if not isinstance(event, SearchProgress):
            return
        self._bar.total = event.explored + event.queued
        # Plain strings: tqdm would print large counts in exponent form.
        self._bar.set_postfix(queued=str(event.queued), classes=str(event.classes), circs=str(event.circs),
                              refresh=False)
        self._bar.update(event.explored - self._bar.n)  # redraws at most every mininterval

    def close(self) -> None:
        self._bar.refresh()  # the last state, even when it came within mininterval
        self._bar.close()


@contextlib.contextmanager
def _progress_to(sink: _SearchBar | _ProverOutput | None) -> Iterator[None]:
    """Routes the progress channel to sink (None: nowhere) and closes the sink after."""
    if sink is None:
        with progress(None):
            yield
        return
    try:
        with progress(sink):
            yield
    finally:
        sink.close()


@contextlib.contextmanager
def search_output(args: argparse.Namespace) -> Iterator[None]:
    """Where the search's progress goes while it runs."""
    if args.progress_lines and not args.quiet:
        yield  # the search's own lines, on standard output
        return
    with _progress_to(None if args.quiet or not sys.stderr.isatty() else _SearchBar(sys.stderr)):
        yield


class _ProverOutput:
    """The prover build's phases on standard error: a line each, and a bar each when it is a terminal."""

    def __init__(self, stream: TextIO) -> None:
        self._stream = stream
        self._terminal = stream.isatty()
        self._bar: Any = None

    def __call__(self, event: ProgressEvent) -> None:
        if not isinstance(event, ProverBuildProgress):
            return
        if event.done == 0:
            self.close()
            if event.phase == "classes":
                print(f"Building identity prover from {event.total} ECCs", file=self._stream, flush=True)
            else:
                print("Proving Identities", file=self._stream, flush=True)
            if self._terminal:
                from tqdm import tqdm

                self._bar = tqdm(total=event.total, file=self._stream, dynamic_ncols=True)
        if self._bar is not None:
            self._bar.update(event.done - self._bar.n)
            if event.done == event.total:
                self.close()

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
            self._bar = None


@contextlib.contextmanager
def prover_output(args: argparse.Namespace) -> Iterator[None]:
    """Where the prover build's progress goes: nowhere with --quiet."""
    with _progress_to(None if args.quiet else _ProverOutput(sys.stderr)):
        yield


# ---- generate ---------------------------------------------------------------------------------


def _report(eccs: ECCs, args: argparse.Namespace) -> None:
    """The simplified classes: counts, the classes asked for, the files asked for."""
    # Only the classes of two or more circuits are taken out as Python
    # objects (a few percent of a large job); every other class of a search
    # holds exactly one circuit.
    multi = eccs.filter_single()
    _summary(len(eccs), len(eccs) - len(multi) + sum(multi.class_sizes()), multi, args)
    if args.quartz:
        with file_errors(args.quartz):
            eccs.dump_quartz(args.quartz)
        print(f"quartz:     {args.quartz}")
    if args.postcard:
        with file_errors(args.postcard):
            eccs.dump_postcard(args.postcard)
        print(f"postcard:   {args.postcard}")


def _summary(classes: int, circuits: int, multi: ECCs, args: argparse.Namespace) -> None:
    print(f"classes:    {classes}")
    print(f"circuits:   {circuits}")
    print(f"classes with two or more circuits: {len(multi)}")
    for ecc in multi.to_list()[: args.show]:
        print(ecc)


def generate(args: argparse.Namespace) -> int:
    check_placements(args)
    if args.quartz:
        check_output_path(args.quartz, "--quartz")
    if args.postcard:
        check_output_path(args.postcard, "--postcard")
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
    if args.ray is not None:
        return _generate_on_ray(args)
    evaluator = Evaluator(args.qubits)
    start = time.perf_counter()
    with search_output(args):
        raw, (explored, circs, circs_perm) = RawECCs.generate_sharded(
            evaluator, gates, args.max_size, args.threads, args.shards, args.naive)
    seconds = time.perf_counter() - start
    start = time.perf_counter()
    # The map's memory goes back as it is simplified: the exports need only
    # the classes, and the largest maps and their classes do not fit side by side.
    eccs = raw.simplify_and_clear()
    simplify_seconds = time.perf_counter() - start
    del raw
    print(f"explored:   {explored}")
    print(f"circs:      {circs}")
    print(f"circs perm: {circs_perm}")
    rate = circs / seconds if seconds > 0 else float("inf")
    print(f"time:       {seconds:.3f} s ({rate:,.0f} evaluations/s)")
    print(f"simplify:   {simplify_seconds:.3f} s")
    _report(eccs, args)
    return 0


def _generate_on_ray(args: argparse.Namespace) -> int:
    """generate --ray: the shards are Ray actors; the files are written whole or not at all."""
    try:
        from .ray import generate as generate_on_ray
    except ImportError as e:
        raise CommandError(str(e)) from None
    with search_output(args):
        try:
            # The driver keeps only the classes of two or more circuits: the summary needs no more.
            run = generate_on_ray(args.gates, args.qubits, args.max_size, shards=args.shards or _RAY_SHARDS,
                                  address=args.ray, quartz=args.quartz, postcard=args.postcard, collect=False)
        except ImportError as e:
            raise CommandError(f"--ray: {e}") from None
        except (RuntimeError, ConnectionError) as e:
            raise CommandError(f"--ray {args.ray}: {e}") from None
    explored, circs, circs_perm = run.counters
    print(f"explored:   {explored}")
    print(f"circs:      {circs}")
    print(f"circs perm: {circs_perm}")
    rate = circs / run.search_seconds if run.search_seconds > 0 else float("inf")
    print(f"time:       {run.search_seconds:.3f} s ({rate:,.0f} evaluations/s)")
    print(f"simplify:   {run.simplify_seconds:.3f} s")
    _summary(run.classes, run.circuits, run.multi, args)
    # Both files were written (whole) by the run.
    if args.quartz:
        print(f"quartz:     {args.quartz}")
    if args.postcard:
        print(f"postcard:   {args.postcard}")
    return 0


# Shards of generate --ray without --shards.
_RAY_SHARDS = 4


def _add_parallel_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--threads", type=_count, default=None, metavar="N",
                        help="run the search on N threads (default: every core)")
    parser.add_argument("--shards", type=_count, default=None, metavar="S",
                        help="cut the search's class map into S shards by key (default: one per thread); "
                             "the results do not depend on N or S")


def _add_generate(sub: _Subparsers) -> None:
    gen = sub.add_parser("generate", help="search the equivalence classes of a gate set")
    gen.add_argument("--gates", type=_gates, default=_gates("h,cx,t"),
                     help="comma-separated gate names (default: h,cx,t); adjoints are added; "
                          "see the `gates` command")
    gen.add_argument("--qubits", type=_qubits, default=3, help="number of qubits, 1 to 5 (default: 3)")
    gen.add_argument("--max-size", type=_size, default=4,
                     help="largest number of instructions in a circuit (default: 4)")
    gen.add_argument("--naive", action="store_true", help="run the naive search instead of the optimized one")
    gen.add_argument("--quiet", action="store_true", help="show no progress at all")
    gen.add_argument("--progress-lines", action="store_true",
                     help="print the search's progress lines to standard output instead of a progress bar")
    _add_parallel_options(gen)
    gen.add_argument("--ray", metavar="ADDRESS|local",
                     help="hold the shards in Ray actors: on the cluster at ADDRESS, or on a local Ray started for "
                          f"the run (local); --shards S actors (default: {_RAY_SHARDS}), one CPU each; needs the "
                          "[ray] extra")
    gen.add_argument("--show", type=_non_negative, default=0, metavar="N",
                     help="print the first N classes with two or more circuits")
    gen.add_argument("--quartz", metavar="FILE", help="write the classes as Quartz ECC-set JSON")
    gen.add_argument("--postcard", metavar="FILE", help="write the classes as a binary ECC file")
    gen.set_defaults(func=generate)


# ---- prove ------------------------------------------------------------------------------------

# The limits the prover is built with (those of build_from_eccs), used again for its proofs.
_ADDITIONAL_SIZE = 3
_COUNT_LIMIT = 50000000


def check_placements(args: argparse.Namespace) -> None:
    """Gates wider than the qubit count have no placement: a warning, or an error when no gate has one."""
    wide = [g for g in args.gates if g.nqargs > args.qubits]
    if not wide:
        return
    names = ", ".join(str(g) for g in wide)
    if len(wide) == len(args.gates):
        raise CommandError(f"--gates {names}: no gate fits on {args.qubits} qubit(s) (--qubits); "
                           f"there would be no circuit to search")
    warn(f"--gates {names}: no placement on {args.qubits} qubit(s) (--qubits); left out of the search")


def _identity_summary(ids: Any) -> tuple[set[str], int]:
    """The gates of some identities and the qubits they span."""
    gates = {str(ins.gate) for i in ids for ins in i.inner.instrs}
    return gates, max((i.inner.nqubits() for i in ids), default=0)


def check_prover(prover: IdentityProver, classes: tuple[set[str], int] | None, path: str) -> None:
    """Refuses a prover built for another gate set or qubit count than the classes (gate names, qubits).

    Every gate of a build appears in one of its assumptions (its shortest
    identity, g g^-1, cannot be derived), and they span its qubits.
    """
    assumed = prover.get_assumed()
    if classes is None or not assumed:
        return
    (p_gates, p_qubits), (c_gates, c_qubits) = _identity_summary(assumed), classes
    if p_gates != c_gates or p_qubits != c_qubits:
        def text(gates: set[str], n: int) -> str:
            return f"gates {', '.join(sorted(gates))} on {n} qubit(s)"
        raise CommandError(
            f"--prover {path}: the prover was built for {text(p_gates, p_qubits)}, but the classes have "
            f"{text(c_gates, c_qubits)}; give the options (or --eccs) it was built from"
        )


def prove(args: argparse.Namespace) -> int:
    if args.save:
        check_output_path(args.save, "--save")
    prover = load_prover(args.prover) if args.prover else None
    if prover is not None and not args.eccs and args.max_size >= 2:
        # Before the search: the gates it places (with their adjoints) on its qubits.
        placed = [g for g in args.gates if g.nqargs <= args.qubits]
        names = {str(g) for g in placed} | {str(g.adjoint()) for g in placed}
        check_prover(prover, (names, args.qubits), args.prover)
    if args.eccs:
        eccs = load_eccs(args.eccs)
        print(f"prove: {len(eccs)} classes on {eccs.nqubits} qubits from {args.eccs}")
    else:
        check_placements(args)
        print(f"prove: gates {', '.join(str(g) for g in args.gates)} (adjoints added) on {args.qubits} qubits, "
              f"max size {args.max_size}")
        sys.stdout.flush()
        with search_output(args):
            raw, _ = RawECCs.generate_sharded(Evaluator(args.qubits), args.gates, args.max_size, args.threads,
                                              args.shards, args.naive)
        # The map's memory goes back as the classes are made: the prover
        # build that follows needs it more.
        eccs = raw.simplify_and_clear()
        del raw
        print(f"classes:    {len(eccs)}")
    sys.stdout.flush()
    # Classes read from a file may be anything: their failures name the file.

    def source() -> contextlib.AbstractContextManager[None]:
        return file_errors(args.eccs) if args.eccs else contextlib.nullcontext()

    with source():
        identities = {record[0] for record in eccs.to_identity_circuits()}
    start = time.perf_counter()
    if prover is not None:
        check_prover(prover, _identity_summary(identities) if identities else None, args.prover)
        print(f"prover:     {args.prover}")
    else:
        with source(), prover_output(args):
            prover = IdentityProver.build(eccs, _ADDITIONAL_SIZE, _COUNT_LIMIT)
    seconds = time.perf_counter() - start
    sys.stderr.flush()
    assumed = prover.get_assumed()
    derived = sorted(identities.difference(assumed))
    print(f"identities: {len(identities)}")
    print(f"derived:    {len(derived)}")
    print(f"assumed:    {len(assumed)}")
    print(f"time:       {seconds:.3f} s")
    if args.save:
        with file_errors(args.save):
            prover.dump_postcard(args.save)
        print(f"saved:      {args.save}")
    for identity in assumed[: args.show]:
        print(identity)
    for identity in derived[: args.proofs]:
        print(f"proof of {identity}:")
        sys.stdout.flush()
        with progress(None) if args.quiet else contextlib.nullcontext(), source():
            proof = prover.export(identity, _ADDITIONAL_SIZE, _COUNT_LIMIT)
        print(proof if proof is not None else "not proved within the limits\n", end="")
    return 0


def _add_prove_command(sub: _Subparsers) -> None:
    cmd = sub.add_parser("prove", help="build the identity prover of a gate set's classes")
    cmd.add_argument("--eccs", metavar="FILE", help="load the classes from a binary ECC file instead of searching")
    # The class options default to None so that giving one with --eccs is noticed.
    cmd.add_argument("--gates", type=_gates, default=None,
                     help="comma-separated gate names (default: h,cx,t); adjoints are added")
    cmd.add_argument("--qubits", type=_qubits, default=None, help="number of qubits, 1 to 5 (default: 3)")
    cmd.add_argument("--max-size", type=_size, default=None,
                     help="largest number of instructions in a circuit (default: 4)")
    cmd.add_argument("--naive", action="store_true", default=None,
                     help="run the naive search instead of the optimized one")
    cmd.add_argument("--quiet", action="store_true",
                     help="show no progress: neither the search's, the prover build's nor the proofs'")
    cmd.add_argument("--progress-lines", action="store_true",
                     help="print the search's progress lines to standard output instead of a progress bar")
    _add_parallel_options(cmd)
    cmd.add_argument("--show", type=_non_negative, default=0, metavar="N", help="print the first N assumptions")
    cmd.add_argument("--prover", metavar="FILE", help="load a saved prover instead of building one")
    cmd.add_argument("--save", metavar="FILE", help="write the prover to a file")
    cmd.add_argument("--proofs", type=_non_negative, default=0, metavar="N",
                     help="print the proofs of the first N derived identities")
    cmd.set_defaults(func=prove)


# ---- show -------------------------------------------------------------------------------------


def _circuit_text(instrs: list[Any]) -> str:
    return " ".join(str(i) for i in instrs) or "(empty)"


def _plot(histogram: dict[int, int], path: str, title: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(7, 4))
    sizes = sorted(histogram)
    ax.bar([str(s) for s in sizes], [histogram[s] for s in sizes])
    ax.set_yscale("log")
    ax.set_xlabel("circuits in the class")
    ax.set_ylabel("classes")
    ax.set_title(title)
    _save_figure(plt, fig, path)


def _save_figure(plt: Any, fig: Any, path: str) -> None:
    """Writes a figure and closes it, also when the write fails."""
    fig.tight_layout()
    try:
        fig.savefig(path)
    finally:
        plt.close(fig)


def log_bars(histogram: dict[int, int], width: int = 40) -> list[tuple[int, int, str]]:
    """(size, classes, bar) per class size, ascending; bar lengths grow with log(classes + 1).

    The largest count gets `width` marks and a single class still gets one,
    so counts that differ by orders of magnitude stay apart.
    """
    top = math.log10(max(histogram.values()) + 1)
    return [(size, count, "#" * max(1, round(width * math.log10(count + 1) / top)))
            for size, count in sorted(histogram.items())]


def show(args: argparse.Namespace) -> int:
    if args.plot:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            raise CommandError("--plot needs matplotlib, which is not installed: pip install matplotlib") from None
        check_output_path(args.plot, "--plot")
    eccs = load_eccs(args.file)
    with file_errors(args.file):
        # Sizes only: a class is taken out as a Python object just to print it.
        sizes = eccs.class_sizes()
    histogram = Counter(sizes)
    print(f"file:       {args.file}")
    print(f"qubits:     {eccs.nqubits}")
    print(f"classes:    {len(sizes)}")
    print(f"circuits:   {sum(sizes)}")
    print(f"classes with two or more circuits: {len(sizes) - histogram.get(1, 0) - histogram.get(0, 0)}")
    if histogram:
        print("class sizes (circuits: classes; bars on a log scale):")
        for size, count, bar in log_bars(histogram):
            print(f"  {size:>6}: {count:>8}  {bar}")
    largest = heapq.nlargest(args.top, range(len(sizes)), key=sizes.__getitem__)  # ties in index order
    if largest:
        print("largest classes (index, circuits, first circuit):")
        for k in largest:
            with file_errors(args.file):
                circuits = eccs[k].circuits()
            print(f"  #{k:<6} {sizes[k]:>4}  {_circuit_text(circuits[0]) if circuits else '(no circuits)'}")
    if args.plot:
        with file_errors(args.plot):
            _plot(dict(histogram), args.plot, f"{os.path.basename(args.file)}: class sizes")
        print(f"plot:       {args.plot}")
    return 0


def _add_show(sub: _Subparsers) -> None:
    p = sub.add_parser("show", help="summarise a binary ECC file (written by generate --postcard)")
    p.add_argument("file", metavar="FILE", help="the binary ECC file")
    p.add_argument("--top", type=_non_negative, default=5, metavar="N",
                   help="list the N largest classes (default: 5)")
    p.add_argument("--plot", metavar="FILE.png", help="draw the class-size histogram (needs matplotlib)")
    p.set_defaults(func=show)


# ---- gates ------------------------------------------------------------------------------------


def gates(args: argparse.Namespace) -> int:
    print("id  name       qubits")
    for k, name in enumerate(gate_names()):
        gate = Gate.from_name(name)
        assert gate is not None
        print(f"{k:<3} {name:<10} {gate.nqargs}")
    return 0


def _add_gates(sub: _Subparsers) -> None:
    p = sub.add_parser("gates", help="list the built-in gates (names for --gates and Gate.from_name)")
    p.set_defaults(func=gates)


# ---- optimize -----------------------------------------------------------------------------------


def _seconds(text: str) -> float:
    value = float(text)
    if not (value >= 0 and value < float("inf")):
        raise argparse.ArgumentTypeError("must be a finite number of seconds, 0 or more")
    return value


def _seed(text: str) -> int:
    value = int(text)
    if not 0 <= value < 2**64:
        raise argparse.ArgumentTypeError("must be between 0 and 2**64-1")
    return value


def _optimizer_rules(args: argparse.Namespace) -> Any:
    from .opt import rules_from

    permutations = not args.no_permutations
    if args.rules:
        with file_errors(args.rules):
            return rules_from(args.rules, permutations)
    with progress(None):
        raw, _ = RawECCs.generate(Evaluator(args.qubits), args.gates, args.max_size)
    return rules_from(raw.simplify(), permutations)


def _plot_trace(trace: list[tuple[float, float]], seconds: float, path: str, title: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    xs = [t for t, _ in trace] + [seconds]
    ys = [c for _, c in trace] + [trace[-1][1]]
    fig, ax = plt.subplots(figsize=(7, 4))
    ax.step(xs, ys, where="post")
    ax.set_xlabel("seconds")
    ax.set_ylabel("best cost")
    ax.set_title(title)
    _save_figure(plt, fig, path)


def optimize_command(args: argparse.Namespace) -> int:
    from .opt import WideCirc, optimize

    check_output_path(args.output, "-o")
    if args.plot:
        check_output_path(args.plot, "--plot")
        try:
            import matplotlib  # noqa: F401
        except ImportError as e:
            raise CommandError("--plot needs matplotlib: pip install matplotlib") from e
    with file_errors(args.input):
        with open(args.input, encoding="utf-8") as f:
            circuit = WideCirc.from_qasm(f.read())
    rules = _optimizer_rules(args)
    classes, patterns, exact, moved, rejected = rules.stats()
    gates = ",".join(str(g) for g in args.gates or [])
    source = args.rules or f"gates {gates} on {args.qubits} qubits, max size {args.max_size}"
    print(f"optimize:   {args.input} ({circuit.nqubits} qubits, {len(circuit)} gates)")
    print(f"rules:      {source}: {classes} classes, {exact} exact pairs, {moved} pairs up to a wire move"
          + (" (not used)" if args.no_permutations else "") + f", {rejected} rejected")
    sys.stdout.flush()
    bar = None
    if not args.quiet and sys.stderr.isatty():
        from tqdm import tqdm

        bar = tqdm(total=round(args.time, 1), unit="s", file=sys.stderr, leave=False, dynamic_ncols=True,
                   bar_format="{l_bar}{bar}| {n:.1f}/{total:.1f} s {postfix}")

    def on_best(seconds: float, cost: float) -> None:
        if bar is not None:
            bar.set_postfix_str(f"best cost {cost:g}", refresh=False)
            bar.update(min(seconds, bar.total) - bar.n)

    try:
        with file_errors(args.input):
            result, report = optimize(circuit, rules, cost=args.cost, time=args.time, seed=args.seed,
                                      fixed_output=args.fixed_output, on_best=on_best)
    finally:
        if bar is not None:
            bar.close()
    with file_errors(args.output):
        with open(args.output, "w", encoding="utf-8") as f:
            f.write(result.to_qasm())
    print(report.summary())
    print(f"written:    {args.output}")
    if args.plot:
        with file_errors(args.plot):
            _plot_trace(report.trace, report.seconds, args.plot, f"{args.input}: best {args.cost} cost")
        print(f"plot:       {args.plot}")
    return 0


def _add_optimize(sub: _Subparsers) -> None:
    p = sub.add_parser("optimize", help="optimize an OpenQASM 2.0 circuit with the classes of a gate set")
    p.add_argument("input", metavar="IN.qasm", help="the circuit (OpenQASM 2.0; ccx is read as Clifford+T)")
    src = p.add_mutually_exclusive_group(required=True)
    src.add_argument("--rules", metavar="FILE",
                     help="a binary ECC file (generate --postcard) or a rule file (rules: quartz, quartz-legacy, text)")
    src.add_argument("--gates", type=_gates, help="generate the classes of these gates (adjoints added)")
    p.add_argument("--qubits", type=_qubits, default=3, help="qubits of the generated classes (default: 3)")
    p.add_argument("--max-size", type=_non_negative, default=6,
                   help="largest circuit of the generated classes (default: 6)")
    p.add_argument("--time", type=_seconds, default=10.0, help="search time in seconds (default: 10)")
    p.add_argument("--seed", type=_seed, default=0, help="seed of the search (default: 0)")
    p.add_argument("--cost", choices=("gates", "cx", "t"), default="gates",
                   help="total gates, two-qubit gates first, or T gates first (default: gates)")
    p.add_argument("--fixed-output", action="store_true",
                   help="keep the output wire layout: write the carried permutation as swaps (counted in the cost)")
    p.add_argument("--no-permutations", action="store_true",
                   help="use only rules that hold without a wire permutation")
    p.add_argument("--plot", metavar="FILE.png", help="draw the best cost against time (needs matplotlib)")
    p.add_argument("--quiet", action="store_true", help="show no progress bar")
    p.add_argument("-o", "--output", metavar="OUT.qasm", required=True, help="where to write the optimized circuit")
    p.set_defaults(func=optimize_command)


# ---- rules ------------------------------------------------------------------------------------
# A rule set for an optimizer: the classes (searched, or loaded with --eccs),
# optionally pruned with the identity prover (built, or loaded with --prover)
# and split into exact classes, written in one of the rule formats.


def _rule_collection(args: argparse.Namespace) -> ECCs:
    if args.eccs:
        eccs = load_eccs(args.eccs)
        print(f"rules: {len(eccs)} classes on {eccs.nqubits} qubits from {args.eccs}")
        return eccs
    check_placements(args)
    print(f"rules: gates {', '.join(str(g) for g in args.gates)} (adjoints added) on {args.qubits} qubits, "
          f"max size {args.max_size}")
    sys.stdout.flush()
    with search_output(args):
        raw, _ = RawECCs.generate(Evaluator(args.qubits), args.gates, args.max_size)
    return raw.simplify()


def rules(args: argparse.Namespace) -> int:
    from . import rules as rule_sets

    if args.prune is None and (args.prover or args.proofs):
        raise CommandError(f"{'--prover' if args.prover else '--proofs'} needs --prune")
    check_output_path(args.output, "-o")
    if args.proofs:
        check_output_path(args.proofs, "--proofs")
    # Writing over an input (or the rules over their proofs) would lose it.
    named = [("-o", args.output), ("--proofs", args.proofs), ("--eccs", args.eccs), ("--prover", args.prover)]
    for i, (option, path) in enumerate(named[:2]):
        for other, other_path in named[i + 1:]:
            if path and other_path and os.path.realpath(path) == os.path.realpath(other_path):
                raise CommandError(f"{option} {path} is also the file of {other}")
    eccs = _rule_collection(args)
    multi = eccs.filter_single()
    circuits = len(eccs) - len(multi) + sum(len(ecc.circuits()) for ecc in multi.to_list())
    print(f"collection: {len(eccs)} classes, {circuits} circuits, {len(multi)} classes with two or more circuits")
    sys.stdout.flush()
    chosen = eccs
    pruned = None
    prover = None
    if args.prune is not None:
        start = time.perf_counter()
        if args.prover:
            prover = load_prover(args.prover)
            source = args.prover
        else:
            prover = IdentityProver.build_from_eccs(eccs)
            source = "built"
        seconds = time.perf_counter() - start
        sys.stderr.flush()
        print(f"prover:     {source}, {len(prover.get_assumed())} assumptions, {seconds:.3f} s")
        pruned = rule_sets.prune(eccs, prover, args.prune)
        chosen = pruned.kept
        print(f"pruned:     pairs of up to {args.prune} gates and the assumed ones kept, "
              f"{len(pruned.dropped)} derived pairs dropped")
    if args.exact:
        chosen = chosen.exact_classes()
        print("exact:      classes split by trailing permutation (no swap gates)")
    start = time.perf_counter()
    with file_errors(args.output):
        counts = rule_sets.write_rules(chosen, args.output, args.format)
    seconds = time.perf_counter() - start
    print(f"output:     {args.output} ({args.format})")
    print(f"classes:    {counts.classes}")
    print(f"circuits:   {counts.circuits}")
    print(f"rules:      {counts.rules}")
    print(f"export:     {seconds:.3f} s")
    if args.proofs and pruned is not None and prover is not None:
        sys.stdout.flush()
        dropped: Any = pruned.dropped
        if sys.stderr.isatty() and not args.quiet:
            from tqdm import tqdm

            dropped = tqdm(dropped, file=sys.stderr, unit=" proofs", dynamic_ncols=True, leave=False)
        with file_errors(args.proofs), open(args.proofs, "w", encoding="utf-8") as f:
            proofs = rule_sets.write_proofs(prover, dropped, f)
        print(f"proofs:     {args.proofs} ({len(pruned.dropped)} dropped pairs, {proofs.proved} identities proved"
              + (f", {proofs.unproved} NOT proved within the limits" if proofs.unproved else "") + ")")
        if proofs.unproved:
            return 1
    return 0


def _add_rules(sub: _Subparsers) -> None:
    from .rules import DEFAULT_PRUNE, FORMATS

    cmd = sub.add_parser("rules", help="write a rule set for a circuit optimizer")
    cmd.add_argument("--eccs", metavar="FILE", help="load the classes from a binary ECC file instead of searching")
    cmd.add_argument("--gates", type=_gates, default=_gates("h,cx,t"),
                     help="comma-separated gate names (default: h,cx,t); adjoints are added")
    cmd.add_argument("--qubits", type=_qubits, default=3, help="number of qubits, 1 to 5 (default: 3)")
    cmd.add_argument("--max-size", type=_size, default=4,
                     help="largest number of instructions in a circuit (default: 4)")
    cmd.add_argument("--exact", action="store_true",
                     help="split every class by trailing permutation: only exactly equal circuits, no swap gates")
    cmd.add_argument("--prune", type=_non_negative, nargs="?", const=DEFAULT_PRUNE, metavar="K",
                     help="keep the pairs of up to K gates and, above that, only those the identity prover "
                          f"had to assume (K defaults to {DEFAULT_PRUNE})")
    cmd.add_argument("--prover", metavar="FILE", help="with --prune: load a saved prover instead of building one")
    cmd.add_argument("--proofs", metavar="FILE", help="with --prune: write the proof of every dropped pair")
    cmd.add_argument("--format", choices=FORMATS, default="quartz",
                     help="quartz (Quartz ECC-set JSON, the default), quartz-legacy (its older form) "
                          "or text (one rule per line, OpenQASM 2.0 statements)")
    cmd.add_argument("-o", "--output", metavar="FILE", required=True, help="the rule file to write")
    cmd.add_argument("--quiet", action="store_true", help="show no progress of the search")
    cmd.add_argument("--progress-lines", action="store_true",
                     help="print the search's progress lines to standard output instead of a progress bar")
    cmd.set_defaults(func=rules)


# ---- main ---------------------------------------------------------------------------------------

_SUBCOMMANDS: tuple[Callable[[_Subparsers], None], ...] = (
    _add_generate, _add_prove_command, _add_show, _add_gates, _add_rules, _add_optimize,
)


def _parser() -> argparse.ArgumentParser:
    invoked = os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] else ""
    prog = "velmor-kadit" if invoked.startswith("velmor-kadit") else "python -m velmor_kadit"
    parser = argparse.ArgumentParser(prog=prog, description="Equivalence classes of small quantum circuits.")
    parser.add_argument("--version", action="version", version=f"velmor_kadit {__version__}")
    sub = parser.add_subparsers(dest="command", required=True)
    for add in _SUBCOMMANDS:
        add(sub)
    return parser


def _quiet_broken_pipe() -> int:
    # The reader went away (`| head`): stop without a traceback, and keep the
    # interpreter's final flush from failing again.
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
    return 141


_CLASS_OPTIONS: dict[str, tuple[str, Any]] = {
    "gates": ("--gates", "h,cx,t"), "qubits": ("--qubits", 3), "max_size": ("--max-size", 4),
    "naive": ("--naive", False), "threads": ("--threads", None), "shards": ("--shards", None),
}


def _resolve_class_options(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    """prove: the class options are for a search; --eccs reads the classes instead."""
    given = [flag for name, (flag, _) in _CLASS_OPTIONS.items() if getattr(args, name) is not None]
    if args.eccs and given:
        parser.error(f"--eccs reads the classes from a file: {', '.join(given)} cannot be given with it")
    for name, (_, default) in _CLASS_OPTIONS.items():
        if getattr(args, name) is None:
            setattr(args, name, _gates(default) if name == "gates" else default)


def main(argv: list[str] | None = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    if args.command == "generate" and args.ray is not None and (args.threads is not None or args.naive):
        parser.error("--ray runs the optimized search on Ray actors: --threads and --naive cannot be given with it")
    if args.command == "prove":
        _resolve_class_options(parser, args)
    try:
        code: int = args.func(args)
        sys.stdout.flush()
        return code
    except BrokenPipeError:
        return _quiet_broken_pipe()
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        return 130
    except (CommandError, OSError, ValueError, AbortError, MemoryError) as e:
        print(f"{_ERROR}{one_line(error_text(e))}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
