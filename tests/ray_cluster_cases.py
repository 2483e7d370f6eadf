"""The Ray executor on a two-node cluster on this machine (ray.cluster_utils.Cluster).

Not collected by the suite itself: tests/test_ray.py runs this module with
pytest in a child process inside a private network namespace that has only
loopback, so the cluster's traffic stays on 127.0.0.1. One cluster serves the
whole module; it is stopped through its own shutdown().
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile

import pytest

import velmor_kadit as vk
from velmor_kadit.errors import WorkerDiedError

ray = pytest.importorskip("ray")
from ray.cluster_utils import Cluster  # noqa: E402

from velmor_kadit.ray import generate  # noqa: E402

CPUS_PER_NODE = 2


@pytest.fixture(scope="module")
def cluster():
    # Ray's session files (and its note of the cluster's address) in a directory
    # of our own, short enough for socket paths.
    temp = tempfile.mkdtemp(prefix="vkrt-", dir="/tmp")
    os.environ["RAY_TMPDIR"] = temp
    os.makedirs(os.path.join(temp, "ray"))
    node = {"num_cpus": CPUS_PER_NODE, "object_store_memory": 100 * 1024 * 1024}
    c = None
    try:
        c = Cluster(initialize_head=True, head_node_args={**node, "include_dashboard": False})
        c.add_node(**node)
        c.wait_for_nodes()
        ray.init(address=c.address, log_to_driver=False)
        yield c
    finally:
        if ray.is_initialized():
            ray.shutdown()
        if c is not None:
            c.shutdown()
        shutil.rmtree(temp, ignore_errors=True)


def one_process(names, n, max_size, tmp_path):
    """What the one-process search and its simplification give: events, counters, str and both files."""
    events: list[vk.ProgressEvent] = []
    with vk.progress(events.append):
        raw, counters = vk.RawECCs.generate(vk.Evaluator(n), [vk.gate(x) for x in names], max_size)
    eccs = raw.simplify()
    eccs.dump_quartz(str(tmp_path / "one.json"))
    eccs.dump_postcard(str(tmp_path / "one.eccs"))
    return ([e for e in events if isinstance(e, vk.SearchProgress)], counters, str(eccs),
            (tmp_path / "one.json").read_bytes(), (tmp_path / "one.eccs").read_bytes())


# (gate names, qubits, max size, shards, batch): four shards over the two
# nodes, several batches per layer; another gate set on four qubits, where
# symmetric circuits' pairs are put in order.
CASES = [
    ("h,cx,t", 3, 5, 4, 128),
    ("h,cx,t", 3, 6, 4, 1 << 15),
    ("h,cx,t,x", 4, 3, 3, 50),
    ("cx,h", 2, 6, 2, 7),
]


@pytest.mark.parametrize("names,n,max_size,shards,batch", CASES)
def test_same_bytes_as_one_process(cluster, tmp_path, names, n, max_size, shards, batch):
    names = names.split(",")
    expected = one_process(names, n, max_size, tmp_path)
    events: list[vk.ProgressEvent] = []
    with vk.progress(events.append):
        run = generate(names, n, max_size, shards=shards, batch=batch, quartz=tmp_path / "ray.json",
                       postcard=str(tmp_path / "ray.eccs"))
    got = ([e for e in events if isinstance(e, vk.SearchProgress)], run.counters, str(run.eccs),
           (tmp_path / "ray.json").read_bytes(), (tmp_path / "ray.eccs").read_bytes())
    assert got == expected
    assert [s.shard for s in run.shards] == list(range(shards))
    assert sum(s.classes for s in run.shards) == len(run.eccs)
    # What an actor reports of its memory is read from its process (unique memory within the resident).
    assert all(0 < s.start_uss <= s.uss <= s.peak_rss and 0 < s.pss for s in run.shards)
    assert sum(x.records for x in run.layers) > 0
    if shards == 4:
        assert len({s.node for s in run.shards}) == 2  # spread over both nodes
    assert sorted(os.listdir(tmp_path)) == ["one.eccs", "one.json", "ray.eccs", "ray.json"]  # no leftovers
    for name in ("json", "eccs"):  # the mode a plain write gives
        assert (tmp_path / f"ray.{name}").stat().st_mode == (tmp_path / f"one.{name}").stat().st_mode


def cli(*args):
    return subprocess.run([sys.executable, "-m", "velmor_kadit", *args], capture_output=True, text=True, timeout=300)


def without_times(out):
    return [line for line in out.splitlines() if not line.startswith(("time:", "simplify:"))]


@pytest.mark.parametrize("address", ["cluster", "local"])
def test_command_line_prints_and_writes_what_one_process_does(cluster, tmp_path, address):
    common = ["generate", "--gates", "h,cx,t", "--qubits", "3", "--max-size", "4", "--progress-lines", "--show", "2"]
    one = cli(*common, "--quartz", str(tmp_path / "one.json"), "--postcard", str(tmp_path / "one.eccs"))
    assert one.returncode == 0, one.stderr
    ray_address = cluster.address if address == "cluster" else "local"
    got = cli(*common, "--ray", ray_address, "--shards", "2",
              "--quartz", str(tmp_path / "ray.json"), "--postcard", str(tmp_path / "ray.eccs"))
    assert got.returncode == 0, got.stderr
    assert without_times(got.stdout.replace("ray.", "one.")) == without_times(one.stdout)
    assert (tmp_path / "ray.json").read_bytes() == (tmp_path / "one.json").read_bytes()
    assert (tmp_path / "ray.eccs").read_bytes() == (tmp_path / "one.eccs").read_bytes()


def test_command_line_refuses_threads_with_ray():
    out = cli("generate", "--ray", "local", "--threads", "2")
    assert out.returncode == 2 and "--threads and --naive cannot be given with it" in out.stderr


def our_actors():
    return [a for a in ray.util.list_named_actors() if a.startswith("velmor_kadit-")]


def at_second_line(action):
    """A progress callback that runs action() at the search's second progress line."""
    seen = []

    def on(event):
        if isinstance(event, vk.SearchProgress):
            seen.append(event)
            if len(seen) == 2:
                action()
    return on


def kill_shard_1(killed):
    """Kills the process of shard 1 of the run going on, noting its pid in killed."""
    # (An earlier run's actors may still be on their way out.)
    for name in our_actors():
        if not name.endswith("-shard-1"):
            continue
        try:
            _, _, pid = ray.get(ray.get_actor(name).where.remote())
        except (ValueError, ray.exceptions.RayActorError):
            continue
        os.kill(pid, signal.SIGKILL)
        killed.append(pid)
        return
    raise AssertionError("shard 1 of the run was not found")


def test_a_killed_worker_fails_the_run_and_writes_nothing(cluster, tmp_path):
    with vk.progress(at_second_line(lambda: kill_shard_1([]))):
        died = r"shard 1 of 4 \(Ray actor \w+, on .+, pid \d+\) died during the search"
        with pytest.raises(WorkerDiedError, match=died):
            generate(["h", "cx", "t"], 3, 5, shards=4, quartz=tmp_path / "q.json", postcard=tmp_path / "e.eccs",
                     retries=0)
    assert os.listdir(tmp_path) == []  # neither file, nor a temporary one


class MergeThatKills:
    """The driver's merge of the shards' runs, which kills shard 1 when the first run arrives."""

    def __init__(self, *args, killed):
        self._merge, self._killed = vk.ClassMerge(*args), killed

    def feed(self, part, run):
        if not self._killed:
            kill_shard_1(self._killed)
        self._merge.feed(part, run)

    def __getattr__(self, name):
        return getattr(self._merge, name)


# Shard 1 killed in the middle of the search (many batches of 128 circuits
# follow the second progress line), at the search's last batch (lost as the
# shards simplify), or as the driver merges the shards' runs.
@pytest.mark.parametrize("when", ["search", "simplify", "merge"])
def test_a_killed_worker_is_rebuilt_and_the_bytes_stay_the_same(cluster, tmp_path, monkeypatch, when):
    import velmor_kadit.ray

    names = ["h", "cx", "t"]
    expected = one_process(names, 3, 5, tmp_path)
    killed: list[int] = []
    events: list[vk.ProgressEvent] = []

    def on(event):
        events.append(event)
        if when != "merge" and len([e for e in events if isinstance(e, vk.SearchProgress)]) == 2 and not killed:
            kill_shard_1(killed)

    if when == "merge":
        monkeypatch.setattr(velmor_kadit.ray, "ClassMerge", lambda *args: MergeThatKills(*args, killed=killed))
    with vk.progress(on):
        run = generate(names, 3, 5, shards=4, batch=128 if when == "search" else 1 << 14,
                       quartz=tmp_path / "ray.json", postcard=str(tmp_path / "ray.eccs"))
    got = ([e for e in events if isinstance(e, vk.SearchProgress)], run.counters, str(run.eccs),
           (tmp_path / "ray.json").read_bytes(), (tmp_path / "ray.eccs").read_bytes())
    assert got == expected
    assert len(killed) == 1 and run.shards[1].pid != killed[0]  # shard 1 ended in another process


def test_ctrl_c_stops_the_run_and_the_interpreter_goes_on(cluster, tmp_path):
    with vk.progress(at_second_line(lambda: signal.raise_signal(signal.SIGINT))):
        with pytest.raises(KeyboardInterrupt):
            generate(["h", "cx", "t"], 3, 5, shards=4, quartz=tmp_path / "q.json")
    assert os.listdir(tmp_path) == []
    # The same process and cluster run the next search to the end.
    with vk.progress(None):
        run = generate(["h", "cx", "t"], 3, 4, shards=4)
        raw, counters = vk.RawECCs.generate(vk.Evaluator(3), [vk.gate(x) for x in ("h", "cx", "t")], 4)
    assert run.counters == counters and run.eccs == raw.simplify()


def test_more_shards_than_cpus_is_refused_before_any_work(cluster):
    with pytest.raises(RuntimeError, match="fewer than the 5 shards"):
        generate(["h", "cx"], 2, 3, shards=2 * CPUS_PER_NODE + 1)
