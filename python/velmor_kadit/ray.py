"""The sharded search on a Ray cluster: its class map spread over processes and machines.

    from velmor_kadit.ray import generate

    run = generate(["h", "cx", "t"], 3, 7, shards=4, address="local",
                   quartz="h_cx_t.json", postcard="h_cx_t.eccs")
    run.eccs, run.counters            # the same classes and [explored, circs, circs_perm]
                                      # as RawECCs.generate + simplify in one process

Each of the `shards` Ray actors holds one part of the class map (the classes
whose keys it owns) in the extension's own type. Per batch of queued circuits
every actor evaluates a slice of the batch and routes the records (key,
position, placements) to the shards that own their keys; each shard admits
its records in position order and reports the positions of the classes it
created; the driver merges those sorted lists into the next queue and the
progress lines. Records, batches and positions travel as flat byte buffers.
At the end each shard simplifies its classes and the driver merges the
sorted parts. Classes, their order, the progress lines and both files are
the same bytes as the one-process search gives.

Needs Ray (``pip install 'velmor_kadit[ray]'``) on every machine, with the
same velmor_kadit. A worker that dies is started again and rebuilds its shard
(a few times in a run, see `generate`); one that dies with no retry left
stops the run with `WorkerDiedError` and leaves no output file. Ctrl-C stops
the run and removes its actors.
"""

from __future__ import annotations

import contextlib
import logging
import os
import resource
import shutil
import socket
import stat
import sys
import tempfile
import threading
import time
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from typing import Any, TypeVar

from .errors import AbortError, WorkerDiedError
from .velmor_kadit import ClassMerge, ECCs, Gate, RemoteShard, SearchPlan

__all__ = ["generate", "ShardedRun", "ShardInfo", "LayerTraffic", "DEFAULT_BATCH"]

# Queued circuits per batch: each batch costs a few round trips, and its
# records (about 12 bytes per extension) are in flight at once, in Ray's
# object store; every page of the store an actor has touched stays in its
# resident memory, so that a larger batch costs each actor memory (at size
# 9, about 1 KB per queued circuit of the batch).
DEFAULT_BATCH = 1 << 14


@dataclass(frozen=True, slots=True)
class ShardInfo:
    """Where one shard ran (in the actor that ended the run, when it was started again) and what it
    held."""

    shard: int
    node: str  # Ray node id
    host: str
    pid: int
    classes: int  # classes the shard held before simplification
    map_bytes: int  # bytes of its part of the map
    peak_rss: int  # the actor process's peak resident set, bytes
    start_rss: int  # ... what it was when the actor started (Ray's worker and velmor_kadit loaded)
    search_rss: int  # ... and when the search ended, before simplification
    private_rss: int  # the largest anonymous (not shared) resident memory seen after a step
    # From /proc/<pid>/smaps_rollup (0 where there is none): the largest unique (USS: pages no
    # other process maps) and proportional (PSS: each shared page divided among the processes
    # that map it) memory seen after a step, and both when the actor started. The rest of an
    # actor's RSS is shared: Ray's and Python's libraries, and the object store's pages it touched.
    uss: int = 0
    pss: int = 0
    start_uss: int = 0
    start_pss: int = 0


@dataclass(slots=True)
class LayerTraffic:
    """Bytes one breadth-first layer moved between processes (the layer's circuits have `length`
    instructions; Ray stores each object once per node that reads it)."""

    length: int
    circuits: int  # queued circuits extended
    records: int  # evaluated extensions, from the evaluating actors to the shards (as received)
    batches: int  # the circuits themselves, read by every actor
    positions: int  # created positions to the driver, pair counts, new queue nodes to every actor


@dataclass(frozen=True, slots=True)
class ShardedRun:
    """The result of `generate`."""

    eccs: ECCs | None  # every class, in order (None when generate was called with collect=False)
    multi: ECCs  # the classes of two or more circuits, in order (eccs.filter_single())
    classes: int
    circuits: int
    counters: list[int]  # [explored, circs, circs_perm], as RawECCs.generate returns them
    shards: list[ShardInfo]
    search_seconds: float  # wall time of the search, from the actors' start
    simplify_seconds: float  # wall time of the shards' simplification and the merge
    layers: list[LayerTraffic]


class _Shard:
    """The actor: one RemoteShard, which also evaluates slices of every batch."""

    def __init__(self, gates: list[str], nqubits: int, seed: bytes, shard: int, shards: int) -> None:
        self._start_rss = _peak_rss()  # the worker process with Ray and velmor_kadit loaded
        self._search_rss = 0
        self._private_peak = _private_rss()
        self._start_shares = _shares()
        self._shares_peak = self._start_shares
        self._shard = shard
        self._shards = shards
        self._map: RemoteShard | None = _remote(lambda: RemoteShard(gates, nqubits, seed, shard, shards))

    def _live(self) -> RemoteShard:
        if self._map is None:
            raise RuntimeError("the shard was already simplified")
        return self._map

    def instructions(self) -> list[str]:
        return self._live().instructions()

    def where(self) -> tuple[str, str, int]:
        import ray

        return ray.get_runtime_context().get_node_id(), socket.gethostname(), os.getpid()

    def evaluate(self, batch: bytes, length: int, first: int, count: int) -> list[bytes]:
        shard = self._live()
        records, pairs = _remote(lambda: shard.evaluate(batch, length, first, count, self._shards))
        return [*records, pairs]

    def extend_queue(self, announced: bytes) -> None:
        shard = self._live()
        _remote(lambda: shard.extend_queue(announced))

    def rebuild(self, announced: bytes, settled: list[tuple[int, int, int]]) -> None:
        """Rebuilds a lost shard in this new actor: the queue nodes as announced, then every batch
        settled (first, count, length) evaluated again, of which this shard admits its records."""
        shard = self._live()

        def again() -> None:
            shard.extend_queue(announced)
            for first, count, length in settled:
                batch = shard.queue_batch(first, count, length)
                records, _ = shard.evaluate(batch, length, 0, count, self._shards)
                shard.admit(batch, length, first, [records[self._shard]])

        _remote(again)
        self._note_private()

    def admit(self, batch: bytes, length: int, first: int, *records: bytes) -> tuple[bytes, int]:
        """The positions of the classes created, and the bytes of records received."""
        shard = self._live()
        created = _remote(lambda: shard.admit(batch, length, first, list(records)))
        self._note_private()
        return created, sum(len(r) for r in records)

    def _note_private(self) -> None:
        self._private_peak = max(self._private_peak, _private_rss())
        uss, pss = _shares()
        self._shares_peak = (max(self._shares_peak[0], uss), max(self._shares_peak[1], pss))

    def simplify(self) -> tuple[int, int]:
        """Simplifies the shard's classes, kept for take(); returns (classes, map bytes) of before."""
        shard = self._live()
        classes, map_bytes = shard.num_classes(), shard.memory_bytes()
        self._search_rss = _peak_rss()
        _remote(shard.simplify)
        self._note_private()
        return classes, map_bytes

    def take(self, n: int) -> bytes:
        shard = self._live()
        run = _remote(lambda: shard.take(n))
        self._note_private()
        return run

    def peak_rss(self) -> tuple[int, ...]:
        """(peak RSS, peak RSS when the actor started, when its search ended, the largest private RSS
        seen after a step, the largest USS and PSS seen after a step, USS and PSS at the start), bytes."""
        self._map = None
        return (_peak_rss(), self._start_rss, self._search_rss, self._private_peak, *self._shares_peak,
                *self._start_shares)


def _peak_rss() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def _private_rss() -> int:
    """The process's anonymous resident memory (its own; without the shared pages of Ray's object
    store that it has read), bytes; 0 where /proc does not tell."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("RssAnon:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def _shares() -> tuple[int, int]:
    """The process's unique (USS) and proportional (PSS) memory, bytes; zeros where /proc does not
    tell."""
    uss = pss = 0
    try:
        with open("/proc/self/smaps_rollup") as f:
            for line in f:
                if line.startswith(("Private_Clean:", "Private_Dirty:")):
                    uss += int(line.split()[1]) * 1024
                elif line.startswith("Pss:"):
                    pss = int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        return 0, 0
    return uss, pss


class _RemoteAbort(Exception):
    """An AbortError raised in an actor (a BaseException, which Ray does not carry as a task error)."""


_T = TypeVar("_T")


def _remote(f: Callable[[], _T]) -> _T:
    try:
        return f()
    except AbortError as e:
        raise _RemoteAbort(str(e)) from None


def _names(gates: Sequence[str | Gate]) -> list[str]:
    names = []
    for g in gates:
        if isinstance(g, Gate):
            names.append(str(g))
        elif isinstance(g, str):
            names.append(g)
        else:
            raise TypeError(f"argument 'gates': expected gate names or Gate objects, got {type(g).__name__}")
    return names


def _import_ray() -> Any:
    try:
        import ray
    except ImportError:
        raise ImportError("the Ray executor needs Ray: pip install 'velmor_kadit[ray]'") from None
    return ray


@contextlib.contextmanager
def _connected(ray: Any, address: str | None, shards: int) -> Iterator[None]:
    """A connection to Ray for the run: the process's own when it has one (address None), a local
    Ray started for the run ("local"), or the cluster at address; what the run opened it closes."""
    if address is None and ray.is_initialized():
        yield
        return
    if ray.is_initialized():
        raise RuntimeError(f"Ray is already initialized in this process; call generate without address "
                           f"to use that connection instead of {address!r}")
    temp = None
    try:
        if address is None or address == "local":
            # Ray's session files (sockets, logs) go to a directory of the run's own,
            # short enough for socket paths.
            temp = tempfile.mkdtemp(prefix="vkray-", dir="/tmp" if os.path.isdir("/tmp") else None)
            # One CPU per shard: the actors do all the work, and no more idle workers are started.
            ray.init(num_cpus=shards, include_dashboard=False, log_to_driver=False, logging_level=logging.WARNING,
                     _temp_dir=temp)
        else:
            ray.init(address=address, log_to_driver=False, logging_level=logging.WARNING)
        yield
    finally:
        if ray.is_initialized():
            ray.shutdown()
        if temp is not None:
            shutil.rmtree(temp, ignore_errors=True)


class _RayNotesToStderr:
    """Stands for sys.stdout during a run: what Ray's own thread that listens for errors prints there
    (its note of a worker that died, which the run then starts again) goes to standard error, so that
    standard output holds what the one-process search prints."""

    _THREAD = "ray_listen_error_messages"

    def __init__(self, out: Any) -> None:
        self._out = out

    def write(self, text: str) -> int:
        if threading.current_thread().name == self._THREAD and sys.stderr is not None:
            return int(sys.stderr.write(text))
        return int(self._out.write(text))

    def __getattr__(self, name: str) -> Any:
        return getattr(self._out, name)


@contextlib.contextmanager
def _ray_notes_to_stderr() -> Iterator[None]:
    out = sys.stdout
    if out is None:
        yield
        return
    sys.stdout = _RayNotesToStderr(out)
    try:
        yield
    finally:
        if isinstance(sys.stdout, _RayNotesToStderr):
            sys.stdout = out


class _Outputs:
    """Output files written atomically: each goes to a temporary file beside it, renamed into place
    only when every file is complete; a failed or interrupted run leaves neither."""

    def __init__(self, files: dict[str, str | os.PathLike[str] | None]) -> None:
        self._temps: dict[str, tuple[str, str]] = {}
        try:
            for kind, path in files.items():
                if path is None:
                    continue
                target = os.fspath(path)
                if os.path.isdir(target):
                    raise IsADirectoryError(f"{target}: is a directory")
                fd, temp = tempfile.mkstemp(prefix=f".{os.path.basename(target)}.", suffix=".part",
                                            dir=os.path.dirname(os.path.abspath(target)))
                os.close(fd)
                self._temps[kind] = (temp, target)
                # The mode a plain write would leave: an existing file's, else 0666 less the umask.
                if os.path.exists(target):
                    mode = stat.S_IMODE(os.stat(target).st_mode)
                else:
                    mask = os.umask(0)
                    os.umask(mask)
                    mode = 0o666 & ~mask
                os.chmod(temp, mode)
        except BaseException:
            self.discard()
            raise

    def temp(self, kind: str) -> str | None:
        """The temporary file that stands for the output of this kind until write()."""
        return self._temps[kind][0] if kind in self._temps else None

    def write(self, eccs: ECCs) -> None:
        """Writes the Quartz file (the binary one was written by the merge) and puts both in place."""
        try:
            if "quartz" in self._temps:
                eccs.dump_quartz(self._temps["quartz"][0])
            for temp, target in self._temps.values():
                os.replace(temp, target)
            self._temps.clear()
        finally:
            self.discard()

    def discard(self) -> None:
        for temp, _ in self._temps.values():
            with contextlib.suppress(FileNotFoundError):
                os.unlink(temp)
        self._temps.clear()


def generate(gates: Sequence[str | Gate], nqubits: int, max_size: int, *, shards: int = 4,
             address: str | None = None, quartz: str | os.PathLike[str] | None = None,
             postcard: str | os.PathLike[str] | None = None, collect: bool = True,
             batch: int = DEFAULT_BATCH, retries: int = 2) -> ShardedRun:
    """`RawECCs.generate` followed by `simplify`, with the class map cut into `shards` shards held by
    Ray actors.

    `gates` are display names or Gate objects (adjoints are added; every worker looks the names up,
    so gates must be built-in or parameterised ones). `address`: None uses this process's Ray
    connection (or starts a local Ray when there is none), "local" starts a local Ray for the run,
    anything else is the address of a running cluster (as for ``ray.init``). The actors ask one CPU
    each and are spread over the cluster's nodes. `quartz` and `postcard` name files to write the
    classes to (written whole or not at all). The shards' simplified classes are merged as they
    arrive, in runs, and the binary file is written on the way; with ``collect=False`` the driver
    keeps only the classes of two or more circuits (`ShardedRun.multi`, a few percent of a large
    search's) instead of every class (`ShardedRun.eccs`). The progress lines are those of the
    one-process search (see `velmor_kadit.progress`).

    An actor whose process dies is started again, up to `retries` times in the run: the new actor
    rebuilds the shard's map (it evaluates every batch settled so far again and admits its own
    records), and the batch, or the shard's runs of simplified classes, go on from where they
    were; the outputs are the same bytes. Raises WorkerDiedError when an actor dies with no retry
    left, RuntimeError when a new actor does not start within 300 s, AbortError for what the
    one-process search would refuse.
    """
    if not isinstance(shards, int) or not 1 <= shards <= 1024:
        raise ValueError("shards must be between 1 and 1024")
    if not isinstance(batch, int) or batch < 1:
        raise ValueError("batch must be a positive number of circuits")
    if not isinstance(retries, int) or retries < 0:
        raise ValueError("retries must be a number of at least 0")
    names = _names(gates)
    # What the workers would refuse (unknown gates, too many qubits) is refused here, before any Ray.
    plan = SearchPlan(names, nqubits, max_size)
    RemoteShard(names, nqubits, os.urandom(32), 0, 1)
    outputs = _Outputs({"quartz": quartz, "postcard": postcard})
    try:
        ray = _import_ray()
        with _connected(ray, address, shards), _ray_notes_to_stderr():
            kept, circuits, infos, seconds, layers = _run(ray, plan, names, nqubits, shards, batch, collect,
                                                          outputs.temp("postcard"), retries)
        outputs.write(kept)
    finally:
        outputs.discard()
    multi = kept.filter_single()
    return ShardedRun(kept if collect else None, multi, len(kept), circuits, plan.counters(), infos, *seconds,
                      layers)


# How long the actors may take to start (a worker that keeps crashing as it
# starts would otherwise be waited for without end).
_START_SECONDS = 300

# Classes per run of a shard's simplified classes on their way to the merge.
_RUN_CLASSES = 1 << 16


class _Team:
    """The run's shard actors, and what it takes to start a lost one again: the queue nodes as
    announced and the batches settled so far (a new actor rebuilds the shard from them)."""

    def __init__(self, ray: Any, names: list[str], nqubits: int, seed: bytes, shards: int, retries: int) -> None:
        self._ray = ray
        self._args = (names, nqubits, seed)
        self._shards = shards
        self._class = ray.remote(_Shard)
        # Named, so that a run's actors can be told apart on a shared cluster.
        self._token = os.urandom(6).hex()
        self.retries = retries
        self._started = 0
        self.ids: dict[str, int] = {}
        self.places: dict[int, str] = {}
        self.where: list[tuple[str, str, int]] = []
        self.announced: list[bytes] = []
        self.settled: list[tuple[int, int, int]] = []
        self.actors: list[Any] = []
        self.lost: list[Any] = []  # actors replaced (to be removed with the rest)
        for s in range(shards):
            self.actors.append(self._start(s, f"velmor_kadit-{self._token}-shard-{s}"))

    def _start(self, s: int, name: str) -> Any:
        a = self._class.options(name=name, num_cpus=1, max_restarts=0, scheduling_strategy="SPREAD").remote(
            *self._args, s, self._shards)
        self.ids[a._actor_id.hex()] = s
        return a

    def wait_started(self, actors: list[Any]) -> list[tuple[str, str, int]]:
        ray = self._ray
        try:
            where: list[tuple[str, str, int]] = ray.get([a.where.remote() for a in actors], timeout=_START_SECONDS)
        except ray.exceptions.GetTimeoutError:
            raise RuntimeError(f"the shard actors did not start within {_START_SECONDS} s (do the cluster's "
                               f"workers start? see Ray's logs)") from None
        return where

    def started(self, where: list[tuple[str, str, int]]) -> None:
        self.where = list(where)
        self.places.update((s, f"on {host}, pid {pid}") for s, (_, host, pid) in enumerate(where))

    def dead(self) -> list[int]:
        """The shards whose actors are gone."""
        out = []
        for s, a in enumerate(self.actors):
            try:
                self._ray.get(a.where.remote(), timeout=_START_SECONDS)
            except _lost(self._ray):
                out.append(s)
        return out

    def revive(self, failure: BaseException) -> list[int]:
        """Starts the lost shards' actors again and rebuilds their maps as of the last settled batch;
        returns those shards. Raises `failure` when no actor is lost, or no retry is left."""
        dead = self.dead()
        if not dead or self.retries < len(dead):
            raise failure
        self.retries -= len(dead)
        ray = self._ray
        fresh = []
        for s in dead:
            self._started += 1
            self.lost.append(self.actors[s])
            with contextlib.suppress(Exception):
                ray.kill(self.actors[s], no_restart=True)
            self.actors[s] = self._start(s, f"velmor_kadit-{self._token}-shard-{s}-again-{self._started}")
            fresh.append(self.actors[s])
        for s, w in zip(dead, self.wait_started(fresh)):
            self.where[s] = w
            self.places[s] = f"on {w[1]}, pid {w[2]}"
        announced = b"".join(self.announced)
        ray.get([self.actors[s].rebuild.remote(announced, self.settled) for s in dead])
        return dead


def _lost(ray: Any) -> tuple[type[BaseException], ...]:
    """Ray's errors for an actor, or an object it made, that is gone."""
    return (ray.exceptions.RayActorError, ray.exceptions.ObjectLostError)


def _run(ray: Any, plan: SearchPlan, names: list[str], nqubits: int, shards: int, batch: int, collect: bool,
         postcard: str | None, retries: int) -> tuple[ECCs, int, list[ShardInfo], tuple[float, float],
                                                      list[LayerTraffic]]:
    cpus = ray.cluster_resources().get("CPU", 0)
    if cpus < shards:
        raise RuntimeError(f"the Ray cluster has {cpus:g} CPUs, fewer than the {shards} shards (one CPU each)")
    seed = os.urandom(32)
    start = time.perf_counter()
    team = _Team(ray, names, nqubits, seed, shards, retries)
    try:
        with _worker_errors(ray, team.ids, team.places, shards):
            team.started(team.wait_started(team.actors))
            theirs = ray.get([a.instructions.remote() for a in team.actors])
            if any(t != plan.instructions() for t in theirs):
                raise RuntimeError("a worker builds another instruction list from the gates (another "
                                   "velmor_kadit or other gate definitions there)")
            layers = _search(ray, plan, team, shards, batch)
            search_end = time.perf_counter()
            held: list[tuple[int, int]] = _on_every_shard(ray, team, lambda a: a.simplify.remote())
            merge = ClassMerge(shards, nqubits, sum(c for c, _ in held), postcard, collect)
            fed = [0] * shards  # runs of each shard merged
            # One run of each shard in flight while the one before is merged.
            ahead = [a.take.remote(_RUN_CLASSES) for a in team.actors]

            def feed(s: int) -> None:
                while True:
                    try:
                        run = ray.get(ahead[s])
                        break
                    except _lost(ray) as e:
                        # The shard again, simplified, less the runs already merged.
                        for r in team.revive(e):
                            a = team.actors[r]
                            ray.get(a.simplify.remote())
                            for _ in range(fed[r]):
                                ray.get(a.take.remote(_RUN_CLASSES))
                            ahead[r] = a.take.remote(_RUN_CLASSES)
                merge.feed(s, run)
                fed[s] += 1
                ahead[s] = team.actors[s].take.remote(_RUN_CLASSES)

            for s in range(shards):
                feed(s)
            while (s := merge.run()) >= 0:
                feed(s)
            kept = merge.take_result()
            peaks = ray.get([a.peak_rss.remote() for a in team.actors])
    finally:
        for a in team.actors + team.lost:
            with contextlib.suppress(Exception):
                ray.kill(a, no_restart=True)
    infos = [ShardInfo(s, node, host, pid, classes, map_bytes, *rss)
             for s, ((node, host, pid), (classes, map_bytes), rss) in enumerate(zip(team.where, held, peaks))]
    return kept, merge.circuits(), infos, (search_end - start, time.perf_counter() - search_end), layers


def _wait_all(ray: Any, refs: list[Any], failure: BaseException | None) -> BaseException | None:
    """Waits for every object of refs; failure, or else the first loss of an actor among them."""
    for r in refs:
        try:
            ray.get(r)
        except _lost(ray) as e:
            failure = failure or e
    return failure


def _on_every_shard(ray: Any, team: _Team, call: Callable[[Any], Any]) -> list[Any]:
    """call(actor) on every shard's actor, its results; a lost actor is started again, rebuilt and
    called again."""
    refs = [call(a) for a in team.actors]
    out: list[Any] = [None] * len(refs)
    todo = set(range(len(refs)))
    while todo:
        failure = None
        for s in sorted(todo):
            try:
                out[s] = ray.get(refs[s])
                todo.discard(s)
            except _lost(ray) as e:
                failure = failure or e
        if failure is not None:
            for s in team.revive(failure):
                refs[s] = call(team.actors[s])
                todo.add(s)
    return out


def _search(ray: Any, plan: SearchPlan, team: _Team, shards: int, batch: int) -> list[LayerTraffic]:
    """The breadth-first search, batch by batch: every actor evaluates a slice of the batch, every
    shard admits the records routed to it, the plan settles the batch. A shard whose actor is lost
    is rebuilt in a new one (team.revive) and the batch is evaluated again for the shards that have
    not admitted it."""
    pending: list[Any] = []
    layers: list[LayerTraffic] = []
    while (taken := plan.take(batch)) is not None:
        circuits, length, first, count = taken
        if not layers or layers[-1].length != length:
            layers.append(LayerTraffic(length, 0, 0, 0, 0))
        ref = ray.put(circuits)
        cuts = [count * i // shards for i in range(shards + 1)]
        slices = [(s, cuts[s], cuts[s + 1] - cuts[s]) for s in range(shards) if cuts[s + 1] > cuts[s]]
        made: list[Any] = [None] * shards
        received = [0] * shards
        pairs: list[Any] = [None] * len(slices)
        todo = set(range(shards))  # the shards that have not admitted the batch
        while True:
            actors = team.actors
            outs = [actors[s].evaluate.options(num_returns=shards + 1).remote(ref, length, lo, n)
                    for s, lo, n in slices]
            admits = {s: actors[s].admit.remote(ref, length, first, *[o[s] for o in outs]) for s in sorted(todo)}
            failure = None
            for s, r in admits.items():
                try:
                    made[s], received[s] = ray.get(r)
                    todo.discard(s)
                except _lost(ray) as e:
                    failure = failure or e
            for i, o in enumerate(outs):
                if pairs[i] is None:
                    try:
                        pairs[i] = ray.get(o[shards])
                    except _lost(ray) as e:
                        failure = failure or e
            failure = _wait_all(ray, pending, failure)
            pending = []
            # The batch's objects are let go before the next batch's are made, so
            # that the object store can give their room to those.
            del outs, admits
            if failure is None:
                break
            # A rebuilt shard stands as of the batch before: it admits this one.
            todo.update(team.revive(failure))
        del ref
        announced = plan.settle(made, pairs)
        team.settled.append((first, count, length))
        layer = layers[-1]
        layer.circuits += count
        layer.records += sum(received)
        layer.batches += len(circuits) * shards
        layer.positions += sum(len(b) for b in made + pairs) + len(announced) * shards
        if announced:
            team.announced.append(announced)
            aref = ray.put(announced)
            pending = [a.extend_queue.remote(aref) for a in team.actors]
    while pending:
        failure = _wait_all(ray, pending, None)
        pending = []
        if failure is not None:
            team.revive(failure)  # rebuilt with every queue node announced
    return layers


@contextlib.contextmanager
def _worker_errors(ray: Any, ids: dict[str, int], places: dict[int, str], shards: int) -> Iterator[None]:
    """Ray's failures as ours: a dead actor or machine as WorkerDiedError naming the shard (and where
    it ran), an abort in an actor as AbortError."""
    try:
        yield
    except ray.exceptions.RayActorError as e:
        actor_id = getattr(e, "actor_id", None)
        shard = ids.get(actor_id) if isinstance(actor_id, str) else None
        which = f"shard {shard} of {shards}" if shard is not None else f"a shard of {shards}"
        where = f", {places[shard]}" if shard in places else ""
        cause = str(e).strip().splitlines()[0] if str(e).strip() else type(e).__name__
        raise WorkerDiedError(f"{which} (Ray actor {actor_id}{where}) died during the search; nothing was "
                              f"written. Ray says: {cause}") from None
    except ray.exceptions.RayTaskError as e:
        inner = getattr(e, "cause", None)
        if isinstance(inner, _RemoteAbort):
            raise AbortError(str(inner)) from None
        raise
