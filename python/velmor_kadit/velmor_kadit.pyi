"""Types of the compiled extension module.

Kept true by `make test`: mypy's stubtest compares this file with the built
module, so every class, method, property and parameter name here exists there
and the other way round.
"""

import os
from collections.abc import Iterator, Mapping, Sequence
from typing import Any, ClassVar, final, overload

import numpy as np
import numpy.typing as npt

# A permutation as Python sees it: entry i is the wire to which the content of
# wire i moves. Any sequence of ints is accepted; a tuple comes back.
_PermIn = Sequence[int]
_Perm = tuple[int, ...]
_Path = str | os.PathLike[str]

@final
class Argument:
    """A named register argument (e.g., `q[0]`, `c[2]`) used by high-level instructions."""

    def __new__(cls, regid: str, index: int) -> Argument: ...
    @property
    def regid(self) -> str: ...
    @regid.setter
    def regid(self, value: str) -> None: ...
    @property
    def index(self) -> int: ...
    @index.setter
    def index(self, value: int) -> None: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    def __hash__(self) -> int: ...

@final
class Instruction:
    """A high-level instruction with gate + explicit quantum/classical register arguments."""

    def __new__(
        cls,
        gate: Gate,
        qargs: Sequence[Argument | tuple[str, int]],
        cargs: Sequence[Argument | tuple[str, int]] = ...,
    ) -> Instruction: ...
    @property
    def gate(self) -> Gate: ...
    @gate.setter
    def gate(self, value: Gate) -> None: ...
    @property
    def qargs(self) -> list[Argument]: ...
    @qargs.setter
    def qargs(self, value: Sequence[Argument]) -> None: ...
    @property
    def cargs(self) -> list[Argument]: ...
    @cargs.setter
    def cargs(self, value: Sequence[Argument]) -> None: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    def __hash__(self) -> int: ...

@final
class Gate:
    """Parameterized quantum gate definition used by both search and Python APIs."""

    def __new__(cls, name: str, params: Sequence[str], matrix: npt.NDArray[np.complex128]) -> Gate: ...
    @staticmethod
    def from_name(name: str) -> Gate | None:
        """Looks up a built-in gate by display name."""
    @staticmethod
    def register_all(gates: Sequence[tuple[str, Sequence[str], npt.NDArray[np.complex128]]]) -> list[Gate]:
        """Registers several gates at once: `gates` is a sequence of (name, params, matrix)
        triples, the arguments of `Gate`. Returns the gates in order.

        Either every gate is registered or none is: when the gates whose matrices
        are not registered yet would not all fit into the registry (65536 gates
        in all), it aborts and leaves the registry as it was."""
    def adjoint(self) -> Gate:
        """Returns the adjoint (inverse) gate."""
    @property
    def name(self) -> str:
        """Gate name."""
    @property
    def params(self) -> list[str]:
        """Symbolic parameter list."""
    @property
    def params_f(self) -> list[float]:
        """Numeric parameters evaluated with support for `pi` expressions."""
    @property
    def matrix(self) -> npt.NDArray[np.complex128]:
        """Dense unitary matrix."""
    @property
    def nqargs(self) -> int:
        """Number of qubit arguments required by this gate."""
    @overload
    def __call__(self, *args: int) -> Instr: ...
    @overload
    def __call__(self, *args: Argument) -> Instruction: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    def __hash__(self) -> int: ...

@final
class Instr:
    """A compact, index-only quantum instruction used internally by the search/prover."""

    def __new__(cls, gate: Gate, qargs: Sequence[int]) -> Instr: ...
    @property
    def gate(self) -> Gate:
        """Underlying gate."""
    @property
    def qargs(self) -> bytes:
        """Qubit arguments as dense integer indices."""
    def apply_permutation(self, perm: _PermIn) -> Instr:
        """Applies a qubit permutation."""
    def permut(self, perm: _PermIn) -> Instr:
        """Alias of `apply_permutation`."""
    def arg_mask(self) -> int:
        """Bitmask of qubits touched by this instruction."""
    def pass_mask(self, mask: int) -> int | None:
        """Updates a frontier mask for left-to-right scheduling checks."""
    def largest_qubit(self) -> int:
        """Largest qubit index touched by this instruction."""
    def disjoint(self, other: Instr) -> bool:
        """Returns `true` when this and `other` touch disjoint qubits."""
    def adjoint(self) -> Instr:
        """Returns the adjoint instruction."""
    def position_of_qubit(self, qubit: int) -> int | None:
        """Returns position of `qubit` in argument list, if present."""
    def __hash__(self) -> int: ...

@final
class StateVec:
    """Complex state vector used for randomized circuit evaluation."""

    def __new__(cls, re: Sequence[float], im: Sequence[float]) -> StateVec: ...
    @staticmethod
    def random(num_qubits: int) -> StateVec:
        """Creates a random normalized state."""
    @staticmethod
    def random_symmetric(num_qubits: int) -> StateVec:
        """Creates a random state tailored for symmetry-aware evaluator use."""
    def nqubits(self) -> int:
        """Returns qubit count."""
    def len(self) -> int:
        """Returns vector length (`2^nqubits`)."""
    def normalize(self) -> None:
        """Normalizes the state vector in place (unit norm, first non-zero amplitude real and positive)."""
    def normalize_arg(self) -> None:
        """Canonicalizes global phase for stable equality/hash comparison."""
    def hash_value(self) -> int:
        """Hashes the current normalized state."""
    def clone(self) -> StateVec:
        """Returns a deep copy."""
    def check(self) -> bool:
        """Checks unit-norm invariant."""
    def __getitem__(self, index: int, /) -> complex:
        """Returns one amplitude as Python `complex`."""
    def __setitem__(self, index: int, value: complex, /) -> None:
        """Sets one amplitude from Python `complex`."""
    def __delitem__(self, key: int, /) -> None: ...
    def __imul__(self, value: Instr, /) -> StateVec:
        """In-place application of one instruction."""
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class ECC:
    """One equivalence class of circuits."""

    def circuits(self) -> list[list[Instr]]:
        """Returns all circuits in this class with swap instructions materialized."""
    def __len__(self) -> int: ...
    def __getitem__(self, index: int, /) -> Circ:
        """The stored circuit at `index` (negative counts from the end), with its own permutation."""
    def __iter__(self) -> Iterator[Circ]: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class ECCs:
    """Collection of equivalence classes for a fixed number of qubits."""

    @property
    def nqubits(self) -> int: ...
    def __len__(self) -> int: ...
    def to_list(self) -> list[ECC]:
        """Returns all classes as a Python list."""
    def filter_single(self) -> ECCs:
        """Removes classes with only one circuit."""
    def exact_classes(self) -> ECCs:
        """Splits every class by trailing permutation into classes of exactly equal circuits.

        Circuits of one class with the same trailing permutation are equal as operators up to
        global phase; those with different ones only up to a wire permutation. Each class becomes
        one class per distinct permutation (in order of first appearance), holding the circuits with
        that permutation in stored order, the permutation replaced by the identity. Classes keep the
        collection's order; those of a single circuit are left out; qubit labels are kept.
        """
    def check(self) -> list[ECC]:
        """Returns classes that fail randomized equivalence checks."""
    def to_identity_circuits(self) -> list[tuple[IdentityCirc, Circ, Circ]]:
        """Converts classes into canonical identities plus witness circuit pairs."""
    def dump_quartz(self, filepath: _Path) -> None:
        """Exports ECCs to Quartz JSON format."""
    def dump_quartz_rules(self, filepath: _Path, legacy: bool) -> tuple[int, int]:
        """Exports ECCs as a Quartz rule set: every circuit of a class declares the same qubit count.

        With `legacy` false the layout is that of `dump_quartz`; with `legacy` true it is the older form
        `[[], {key: [[[qubits, 0, 0, gates, [key], [0.0, 0.0]], [gate entries]], ...]}]`. A class whose
        circuits carry different permutations is written once per permutation, spelled with swap gates
        (exact classes have none). Returns `(classes, circuits)` as written to the file.
        """
    def dump_postcard(self, filepath: _Path) -> None:
        """Saves ECCs as postcard."""
    @staticmethod
    def from_postcard(filepath: _Path) -> ECCs:
        """Loads ECCs from a postcard file."""
    def class_sizes(self) -> list[int]:
        """Number of circuits of every class, in class order."""
    def to_bytes(self) -> bytes:
        """The binary ECC file's bytes, in memory."""
    @staticmethod
    def from_bytes(data: bytes | bytearray | memoryview) -> ECCs:
        """Reads ECCs from the bytes of a binary ECC file."""
    def __getitem__(self, index: int, /) -> ECC:
        """The class at `index` (negative counts from the end), taken out on its own."""
    def __iter__(self) -> Iterator[ECC]: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class RawECCs:
    """Mutable ECC map keyed by evaluator hash.

    This is the direct output of the search algorithm before final simplification.
    """

    def __new__(cls, evaluator: Evaluator) -> RawECCs: ...
    @staticmethod
    def search_naive(evaluator: Evaluator, instrs: Sequence[Instr], max_size: int) -> tuple[RawECCs, list[int]]:
        """Exhaustive baseline search without permutation-based multiplicity reduction."""
    @staticmethod
    def generate_naive(evaluator: Evaluator, gates: Sequence[Gate], max_size: int) -> tuple[RawECCs, list[int]]:
        """Generates ECCs from a gate set using the naive search."""
    @staticmethod
    def search(evaluator: Evaluator, instrs: Sequence[Instr], max_size: int) -> tuple[RawECCs, list[int]]:
        """Optimized search using permutation-equivalent placements per circuit."""
    @staticmethod
    def generate(evaluator: Evaluator, gates: Sequence[Gate], max_size: int) -> tuple[RawECCs, list[int]]:
        """Generates ECCs from a gate set using the optimized search (adjoint gates are added)."""
    @staticmethod
    def search_sharded(
        evaluator: Evaluator, instrs: Sequence[Instr], max_size: int, threads: int | None = None,
        shards: int | None = None, naive: bool | None = False,
    ) -> tuple[RawECCs, list[int]]:
        """`search` (or `search_naive`) on `threads` threads with the class map cut into `shards` shards."""
    @staticmethod
    def generate_sharded(
        evaluator: Evaluator, gates: Sequence[Gate], max_size: int, threads: int | None = None,
        shards: int | None = None, naive: bool | None = False,
    ) -> tuple[RawECCs, list[int]]:
        """`generate` (or `generate_naive`) on `threads` threads with the class map cut into `shards` shards."""
    def find_equivalents(self, evaluator: Evaluator, instrs: Sequence[Instr]) -> list[Circ] | None:
        """Python wrapper returning equivalent circuits for a candidate program."""
    def compute_next_key(self, evaluator: Evaluator, current_key: int, instr: Instr) -> int | None:
        """Computes the next reachable ECC hash after appending one instruction."""
    def switch_evaluator(self, new_evaluator: Evaluator) -> RawECCs:
        """Re-evaluates all stored circuits under a new evaluator."""
    def simplify(self) -> ECCs:
        """Converts raw buckets into sorted, normalized ECCs."""
    def simplify_and_clear(self) -> ECCs:
        """Like simplify(), giving the map's memory back as it goes; the map holds no classes afterwards."""
    def check_identity_subset(self, ecc1: RawECCs, evaluator: Evaluator) -> None:
        """Checks that every identity in `self` is representable in `ecc1`."""

@final
class Evaluator:
    """Randomized evaluator used to hash circuits and recover permutation metadata."""

    def __new__(cls, nqubits: int) -> Evaluator: ...
    def nqubits(self) -> int:
        """Returns evaluator qubit count."""
    def evaluate(self, instrs: Sequence[Instr]) -> tuple[StateVec, _Perm, _Perm, StateVec]:
        """Python wrapper for circuit evaluation."""
    def initial_key(self) -> int:
        """Hash key for the empty circuit under this evaluator."""
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class Circ:
    """Circuit with an explicit trailing qubit permutation."""

    def __new__(cls, instrs: Sequence[Instr], perm: _PermIn | None = None) -> Circ: ...
    @property
    def instrs(self) -> list[Instr]: ...
    @property
    def perm(self) -> _Perm: ...
    def nqubits(self) -> int:
        """Number of qubits tracked by the permutation."""
    def len(self) -> int:
        """Number of instructions."""
    def is_empty(self) -> bool:
        """Returns whether the circuit is empty."""
    def permut(self, perm: _PermIn) -> Circ:
        """Applies a qubit permutation to this circuit."""
    def rotate(self, n: int) -> Circ:
        """Circularly rotates instruction order by `n`."""
    def inverse(self) -> Circ:
        """Returns inverse circuit."""
    def remove_swaps(self) -> Circ:
        """Removes explicit swap gates into the stored trailing permutation."""
    def instrs_with_swaps(self) -> list[Instr]:
        """Returns instructions plus swaps needed for stored permutation."""
    def representative(self) -> Circ:
        """Returns canonical circuit representative."""
    def representative_with_perm(self) -> tuple[Circ, _Perm]:
        """Returns `(representative, applied_perm)` used in canonicalization."""
    def rotate_representative(self) -> IdentityCirc:
        """Returns canonical identity representative across rotations/permutations."""
    def __len__(self) -> int: ...
    def __getitem__(self, key: int, /) -> Instr: ...
    def __add__(self, value: Circ, /) -> Circ: ...
    def __radd__(self, value: Circ, /) -> Circ: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    def __lt__(self, value: Circ, /) -> bool: ...
    def __le__(self, value: Circ, /) -> bool: ...
    def __gt__(self, value: Circ, /) -> bool: ...
    def __ge__(self, value: Circ, /) -> bool: ...
    def __hash__(self) -> int: ...

@final
class IdentityCirc:
    """Canonical identity circuit (a circuit proven equivalent to identity)."""

    def __new__(cls, circuit: Circ) -> IdentityCirc: ...
    @staticmethod
    def from_python(obj: Mapping[str, Any]) -> IdentityCirc:
        """Parses a Python-serialized identity object."""
    @property
    def inner(self) -> Circ:
        """Underlying circuit representation."""
    def nqubits(self) -> int:
        """Returns number of qubits."""
    def qargs_forward(self, gate_id: int) -> list[int]:
        """For each argument of gate `gate_id`, returns next gate index using that qubit."""
    def qargs_backward(self, gate_id: int) -> list[int]:
        """For each argument of gate `gate_id`, returns previous gate index using that qubit."""
    def check(self) -> bool:
        """Randomized semantic check that this circuit is identity."""
    def hash_value(self) -> int:
        """Stable hash of the canonical identity representation."""
    def pythonize(self) -> dict[str, Any]:
        """Converts this identity to a Python-serializable form."""
    def __len__(self) -> int: ...
    def __getitem__(self, key: int, /) -> Instr: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    def __lt__(self, value: IdentityCirc, /) -> bool: ...
    def __le__(self, value: IdentityCirc, /) -> bool: ...
    def __gt__(self, value: IdentityCirc, /) -> bool: ...
    def __ge__(self, value: IdentityCirc, /) -> bool: ...
    def __hash__(self) -> int: ...

@final
class IdentityProver:
    """Rule-based prover for circuit identities.

    Built from ECCs; keeps the identities it had to assume and answers whether
    further identities are derivable.
    """

    @staticmethod
    def build_from_eccs(eccs: ECCs) -> IdentityProver:
        """Python entrypoint: builds a prover from generated ECCs."""
    @staticmethod
    def build(eccs: ECCs, additional_size: int | None = 3, count_limit: int | None = 50000000) -> IdentityProver:
        """Builds a prover from generated ECCs with the given search limits (identities of any length)."""
    def add_identity(self, identity: IdentityCirc, additional_size: int, count_limit: int) -> bool:
        """Inserts one identity into the prover; returns `true` when it must be kept as an assumption."""
    def add_identity_search(
        self, identity: IdentityCirc, additional_size: int, count_limit: int
    ) -> tuple[set[IdentityCirc], bool]:
        """Internal bounded search used by `add_identity`; returns `(visited, assumed)`."""
    def prove_identity(self, identity: IdentityCirc, additional_size: int, count_limit: int) -> IdentityCirc | None:
        """Attempts to prove one identity: `None` if proved, else the identity the search could not settle."""
    def prove_identity_with_visited(
        self, identity: IdentityCirc, additional_size: int, count_limit: int
    ) -> tuple[IdentityCirc | None, set[IdentityCirc]]:
        """Same as `prove_identity`, but also returns visited identities."""
    def get_assumed(self) -> list[IdentityCirc]:
        """Returns current assumptions as a cloned list (Python helper)."""
    def par_apply_rules(self, identity: IdentityCirc, additional_size: int) -> list[IdentityCirc]:
        """Applies one round of parallel rule rewriting bounded by `additional_size`."""
    def export_proof(self, identity: IdentityCirc, additional_size: int, count_limit: int) -> Proof | None:
        """Exports a proof DAG when `identity` is derivable under the given limits."""
    def export(
        self, identity: IdentityCirc, additional_size: int | None = 3, count_limit: int | None = 50000000
    ) -> Proof | None:
        """Exports a proof DAG like `export_proof`, for identities of any length below 64 instructions."""
    def export_proofs(
        self, identities: Sequence[IdentityCirc], additional_size: int | None = 3, count_limit: int | None = 50000000
    ) -> list[Proof | None]:
        """Exports the proof DAG of every identity of `identities`, in order."""
    def prune_rules(self, eccs: ECCs, max_size: int) -> tuple[ECCs, list[tuple[int, int, IdentityCirc]]]:
        """Keeps the pairs of `eccs` an optimizer needs: short ones and those not derived.

        The pair (first circuit, circuit j) of a class is kept when both have at most `max_size`
        instructions, when its identity is one of this prover's assumptions, or when the prover does
        not know it; otherwise it is dropped, its identity being derived. Returns `(kept, dropped)`:
        an `ECCs` of the classes with a kept pair (first circuit, then the kept ones, permutations
        unchanged, classes of one circuit left out) and a list of `(class, circuit, identity)` for
        every dropped pair, in collection order (`export_proof` proves each identity).
        """
    def dump_postcard(self, filepath: _Path) -> None:
        """Stores a prover as postcard serialization."""
    @staticmethod
    def from_postcard(filepath: _Path) -> IdentityProver:
        """Loads a prover from postcard serialization."""

# One proof entry: an identity and either None (an assumption) or the indices
# (lhs, rhs) of the two entries it follows from.
_ProofEntry = tuple[IdentityCirc, tuple[int, int] | None]

@final
class Proof:
    """Exported proof DAG: entries of an identity and `None` (assumption) or `(lhs_idx, rhs_idx)`."""

    def __new__(cls, data: Sequence[_ProofEntry]) -> Proof: ...
    @property
    def raw(self) -> list[_ProofEntry]:
        """Returns raw proof entries."""
    def __len__(self) -> int: ...
    def __getitem__(self, index: int, /) -> _ProofEntry:
        """The entry at `index` (negative counts from the end), as in `raw`."""
    def __iter__(self) -> Iterator[_ProofEntry]: ...

_RunResult = tuple[
    list[Instr], list[int], float, float, int, int, float, bool, list[tuple[float, float]], int, bool, bool
]

@final
class Optimizer:
    """Rewrite rules from a collection of classes, checked on dense unitaries, for optimizing circuits of any width."""

    def __new__(cls, eccs: ECCs, permutations: bool | None = True) -> Optimizer: ...
    @property
    def max_qubits(self) -> int:
        """Largest number of qubits of a pattern."""
    @property
    def max_size(self) -> int:
        """Largest number of instructions of a pattern."""
    def gates(self) -> list[Gate]:
        """The gates of the rules, in registry order."""
    def stats(self) -> tuple[int, int, int, int, int]:
        """(classes, patterns, exact pairs, pairs equal up to a wire move, rejected pairs)."""
    def run(
        self,
        instrs: Sequence[Instr],
        nqubits: int,
        out_perm: Sequence[int],
        weights: Sequence[tuple[Gate, float]],
        fixed_output: bool,
        time: float,
        seed: int,
        steps: int,
        threads: int,
        max_increase: float,
        patience: int,
        on_best: Any,
    ) -> _RunResult:
        """Optimizes a circuit; returns (instrs, out_perm, cost_before, cost_after, rewrites, steps, time_to_best, interrupted, trace, swaps, time_cut, converged)."""  # noqa: E501

_Buffer = bytes | bytearray | memoryview

@final
class RemoteShard:
    """One shard of a sharded search's class map, held in the process that admits its circuits.

    `gates` are display names (adjoints are added as by `generate`), `seed` the 32 bytes the evaluator is drawn from (the same in every process of one search). Used by velmor_kadit.ray; everything it takes and returns is bytes."""  # noqa: E501

    def __new__(cls, gates: Sequence[str], nqubits: int, seed: _Buffer, shard: int, shards: int) -> RemoteShard: ...
    def instructions(self) -> list[str]:
        """The instruction list of the search, as text, in its order."""
    def evaluate(self, batch: _Buffer, length: int, first: int, count: int, shards: int) -> tuple[list[bytes], bytes]:
        """Evaluates the extensions of circuits [first, first + count) of a batch: one buffer of records per shard, and the pair count of each circuit."""  # noqa: E501
    def extend_queue(self, announced: _Buffer) -> None:
        """Adds the queue nodes a SearchPlan announced after a batch."""
    def admit(self, batch: _Buffer, length: int, first: int, records: Sequence[_Buffer]) -> bytes:
        """Admits the records routed to this shard (buffers in position order) and returns the positions of the classes created."""  # noqa: E501
    def queue_batch(self, first: int, count: int, length: int) -> bytes:
        """The queued circuits [first, first + count), each of `length` instructions, as a batch (for a shard rebuilt after its process was lost)."""  # noqa: E501
    def num_classes(self) -> int:
        """Number of classes the shard holds."""
    def memory_bytes(self) -> int:
        """Bytes taken by the shard's map."""
    def simplify_and_clear(self) -> bytes:
        """The shard's classes simplified, as the bytes of a binary ECC file; the map is emptied."""
    def simplify(self) -> None:
        """Simplifies the shard's classes and keeps them for take(); the map is emptied."""
    def take(self, n: int) -> bytes:
        """The next at most `n` simplified classes, as the bytes of a binary ECC file (no classes once all were taken)."""  # noqa: E501

@final
class SearchPlan:
    """The driver's side of a sharded search whose shards are RemoteShard objects: the queue, the counters and the progress lines. Used by velmor_kadit.ray."""  # noqa: E501

    def __new__(cls, gates: Sequence[str], nqubits: int, max_size: int) -> SearchPlan: ...
    def instructions(self) -> list[str]:
        """The instruction list of the search, as text, in its order."""
    def take(self, max_nodes: int) -> tuple[bytes, int, int, int] | None:
        """The next batch (circuits, length, first, count) of at most `max_nodes` queued circuits of one layer, or None when the search is done."""  # noqa: E501
    def settle(self, created: Sequence[_Buffer], pairs: Sequence[_Buffer]) -> bytes:
        """Settles the batch taken from the shards' created positions and the slices' pair counts: reports its progress lines, queues its new classes and returns the queue nodes to announce to every shard."""  # noqa: E501
    def counters(self) -> list[int]:
        """[explored, circs, circs_perm] so far."""
    def num_classes(self) -> int:
        """Number of classes so far."""
    @staticmethod
    def merge(parts: Sequence[_Buffer]) -> ECCs:
        """The shards' simplified classes (bytes of binary ECC files) merged into one collection in the class order."""  # noqa: E501

@final
class ClassMerge:
    """Merges the runs of simplified classes that RemoteShard.take hands out, as they come, into one collection in the class order, writing the binary ECC file `postcard` on the way.

    `classes` is how many the parts hold in all. Without `keep_all` only the classes of two or more circuits are kept, each other class as an empty one in its place (so that indices, Quartz JSON and str are those of the whole). Used by velmor_kadit.ray."""  # noqa: E501

    def __new__(
        cls, parts: int, nqubits: int, classes: int, postcard: str | os.PathLike[str] | None = None,
        keep_all: bool | None = True,
    ) -> ClassMerge: ...
    def feed(self, part: int, run: _Buffer) -> None:
        """The next run of classes of a part; a run of no classes ends the part."""
    def run(self) -> int:
        """Merges while every part that has not ended has classes; returns a part to feed next, or -1 when all have ended (the file is then complete)."""  # noqa: E501
    def circuits(self) -> int:
        """Circuits merged so far."""
    def take_result(self) -> ECCs:
        """What was kept, once run() returned -1."""
