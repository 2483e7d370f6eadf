"""The Ray executor (velmor_kadit.ray, generate --ray) on a two-node cluster.

The cases are in ray_cluster_cases.py. They run in one child process inside
a private network namespace with only loopback (`unshare --net`, then `ip
link set lo up`), so no traffic leaves 127.0.0.1, with one cluster for all
of them; each test here reports the outcome of the child's cases of one
name.
"""

import os
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

HERE = Path(__file__).parent


def _namespace_refusal():
    """Why the cluster cannot run here, or None."""
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        # make sanitize preloads the sanitizer runtime, which every process of
        # Ray's cluster would inherit (and Ray's workers crash under it); the
        # cases run in make test.
        return "not under a preloaded sanitizer runtime (Ray's own processes would inherit it)"
    if shutil.which("unshare") is None or shutil.which("ip") is None:
        return "needs unshare (util-linux) and ip (iproute2)"
    probe = subprocess.run(["unshare", "--net", "sh", "-c", "ip link set lo up"], capture_output=True, text=True)
    if probe.returncode != 0:
        return f"unshare --net is not permitted here (root or user namespaces needed): {probe.stderr.strip()}"
    return None


@pytest.fixture(scope="module")
def cases(tmp_path_factory):
    """{case name: [(outcome, details)]} of the child's run."""
    pytest.importorskip("ray", reason="Ray is not installed (pip install 'velmor_kadit[ray]')")
    refusal = _namespace_refusal()
    if refusal is not None:
        pytest.skip(f"the Ray tests run a cluster in a private network namespace: {refusal}")
    tmp = tmp_path_factory.mktemp("ray")
    report = tmp / "cases.xml"
    script = 'ip link set lo up && exec "$0" -m pytest -q -p no:cacheprovider --junitxml "$1" "$2"'
    child = subprocess.run(["unshare", "--net", "sh", "-c", script, sys.executable, str(report),
                            str(HERE / "ray_cluster_cases.py")], capture_output=True, text=True, cwd=tmp,
                           timeout=900)
    assert report.exists(), f"the cluster cases did not run:\n{child.stdout}\n{child.stderr}"
    outcomes: dict[str, list[tuple[str, str]]] = {}
    for case in ET.parse(report).iter("testcase"):
        name = case.get("name", "").split("[")[0]
        bad = [e for e in case if e.tag in ("failure", "error", "skipped")]
        outcome = bad[0].tag if bad else "passed"
        details = (bad[0].get("message", "") + "\n" + (bad[0].text or "")) if bad else ""
        outcomes.setdefault(name, []).append((outcome, details))
    return outcomes


@pytest.mark.parametrize("name", [
    "test_same_bytes_as_one_process",
    "test_command_line_prints_and_writes_what_one_process_does",
    "test_command_line_refuses_threads_with_ray",
    "test_a_killed_worker_fails_the_run_and_writes_nothing",
    "test_a_killed_worker_is_rebuilt_and_the_bytes_stay_the_same",
    "test_ctrl_c_stops_the_run_and_the_interpreter_goes_on",
    "test_more_shards_than_cpus_is_refused_before_any_work",
])
def test_on_a_two_node_cluster(cases, name):
    assert name in cases, f"{name} did not run in the cluster cases"
    for outcome, details in cases[name]:
        assert outcome == "passed", details


@pytest.mark.parametrize("kwargs,error,match", [
    (dict(gates=["h"], nqubits=6), "abort", None),  # the evaluator's own refusal
    (dict(gates=["nope"]), "abort", "Unknown gate name: nope"),
    (dict(gates=[3]), TypeError, "gate names or Gate objects"),
    (dict(shards=0), ValueError, "shards must be between 1 and 1024"),
    (dict(batch=0), ValueError, "batch must be a positive"),
    (dict(retries=-1), ValueError, "retries must be a number of at least 0"),
])
def test_bad_arguments_are_refused_before_ray_is_reached(abort_error, kwargs, error, match):
    from velmor_kadit.ray import generate

    args = dict(gates=["h", "cx"], nqubits=2, max_size=3) | kwargs
    with pytest.raises(abort_error if error == "abort" else error, match=match):
        generate(args.pop("gates"), args.pop("nqubits"), args.pop("max_size"), address="unused:1", **args)


def test_an_output_path_that_is_a_directory_is_refused_first(tmp_path):
    from velmor_kadit.ray import generate

    with pytest.raises(IsADirectoryError):
        generate(["h"], 1, 2, address="unused:1", postcard=tmp_path)
    assert list(tmp_path.iterdir()) == []


def test_the_command_line_without_ray_says_how_to_get_it(tmp_path):
    # Ray hidden from the command, as on a machine without the [ray] extra.
    code = ("import sys; sys.modules['ray'] = None; from velmor_kadit.__main__ import main; "
            "sys.exit(main(['generate', '--max-size', '2', '--ray', 'local', '--quartz', sys.argv[1]]))")
    out = subprocess.run([sys.executable, "-c", code, str(tmp_path / "q.json")], capture_output=True, text=True)
    assert out.returncode == 1
    assert out.stderr.strip().splitlines()[-1] == (
        "velmor-kadit: error: --ray: the Ray executor needs Ray: pip install 'velmor_kadit[ray]'")
    assert list(tmp_path.iterdir()) == []


def test_what_rays_error_thread_prints_during_a_run_goes_to_stderr(capsys):
    # Ray's driver prints its note of a dead worker (which the run then starts again) from a thread
    # of this name to sys.stdout; standard output keeps only what the run itself prints.
    import threading

    from velmor_kadit.ray import _ray_notes_to_stderr

    with _ray_notes_to_stderr():
        print("#0 ours")
        note = threading.Thread(target=print, args=("(raylet) A worker died",), name="ray_listen_error_messages")
        note.start()
        note.join()
    print("#1 ours, after")
    out, err = capsys.readouterr()
    assert out == "#0 ours\n#1 ours, after\n"
    assert err == "(raylet) A worker died\n"
