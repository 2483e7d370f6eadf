"""The pieces of the search whose shards live in other processes (RemoteShard,
SearchPlan), driven here in one process exactly as velmor_kadit.ray drives
them across processes: the same bytes as the one-process search, and refusal
of buffers that do not fit."""

import os

import pytest

import velmor_kadit as vk
from velmor_kadit import RemoteShard, SearchPlan

# (gate names, qubits, max size, shards, batch): several batches per layer,
# shard counts that do and do not divide the batches; on four and five
# qubits the pairs of symmetric circuits are put in the rendered order.
CASES = [
    ("h,t", 1, 7, 2, 3),
    ("h,cx,t", 2, 6, 3, 5),
    ("h,cx,t", 3, 5, 4, 64),
    ("h,cx,t", 3, 4, 1, 1000),
    ("h,cx,t,x", 4, 3, 3, 17),
    ("cx,h", 5, 3, 2, 50),
    ("h,cx", 2, 0, 2, 4),
]


def run_in_one_process(names, n, max_size, shards, batch):
    """The shards and the driver side by side, bytes passed as they would be between processes."""
    seed = os.urandom(32)
    plan = SearchPlan(names, n, max_size)
    parts = [RemoteShard(names, n, seed, s, shards) for s in range(shards)]
    assert all(p.instructions() == plan.instructions() for p in parts)
    while (taken := plan.take(batch)) is not None:
        circuits, length, first, count = taken
        cuts = [count * i // shards for i in range(shards + 1)]
        outs = [parts[s].evaluate(circuits, length, cuts[s], cuts[s + 1] - cuts[s], shards) for s in range(shards)]
        created = [p.admit(memoryview(circuits), length, first, [o[0][s] for o in outs]) for s, p in enumerate(parts)]
        announced = plan.settle(created, [o[1] for o in outs])
        for p in parts:
            p.extend_queue(announced)
    return SearchPlan.merge([p.simplify_and_clear() for p in parts]), plan.counters()


def search_events(events):
    return [e for e in events if isinstance(e, vk.SearchProgress)]


@pytest.mark.parametrize("names,n,max_size,shards,batch", CASES)
def test_same_bytes_as_the_one_process_search(tmp_path, names, n, max_size, shards, batch):
    gate_names = names.split(",")
    theirs: list[vk.ProgressEvent] = []
    with vk.progress(theirs.append):
        eccs, counters = run_in_one_process(gate_names, n, max_size, shards, batch)
    ours: list[vk.ProgressEvent] = []
    with vk.progress(ours.append):
        raw, expected_counters = vk.RawECCs.generate(vk.Evaluator(n), [vk.gate(x) for x in gate_names], max_size)
    expected = raw.simplify()
    assert counters == expected_counters
    assert search_events(theirs) == search_events(ours)
    assert str(eccs) == str(expected)
    assert eccs.to_bytes() == expected.to_bytes()
    eccs.dump_quartz(str(tmp_path / "a.json"))
    expected.dump_quartz(str(tmp_path / "b.json"))
    assert (tmp_path / "a.json").read_bytes() == (tmp_path / "b.json").read_bytes()


def test_a_shard_refuses_records_it_does_not_own_or_out_of_order(abort_error):
    names, seed = ["h", "cx", "t"], os.urandom(32)
    plan = SearchPlan(names, 3, 3)
    circuits, length, first, count = plan.take(10)
    records, _ = RemoteShard(names, 3, seed, 0, 2).evaluate(circuits, length, first, count, 2)
    s = 0 if records[0] else 1  # a shard that got records; the other one does not own them
    shard, other = RemoteShard(names, 3, seed, s, 2), RemoteShard(names, 3, seed, 1 - s, 2)
    with pytest.raises(abort_error, match="does not own its key"):
        other.admit(circuits, length, first, [records[s]])
    with pytest.raises(abort_error, match="ascending position order"):
        shard.admit(circuits, length, first, [records[s], records[s]])
    with pytest.raises(abort_error, match="cut short"):
        shard.admit(circuits, length, first, [records[s][:-3]])
    with pytest.raises(abort_error, match="not told of"):
        shard.admit(circuits, length, 5, [records[s]])


@pytest.mark.parametrize("call,error,match", [
    (lambda: RemoteShard(["h"], 1, bytes(31), 0, 1), "abort", "32 bytes"),
    (lambda: RemoteShard(["h"], 1, bytes(32), 2, 2), ValueError, "below shards"),
    (lambda: RemoteShard(["nope"], 1, bytes(32), 0, 1), "abort", "Unknown gate name: nope"),
    (lambda: SearchPlan(["h"], 1, 3).settle([], []), "abort", "No batch was taken"),
    (lambda: RemoteShard(["h"], 1, bytes(32), 0, 1).extend_queue(b"\x05\0\0\0\0\0"), "abort", "queue node"),
])
def test_bad_arguments_are_refused(abort_error, call, error, match):
    with pytest.raises(abort_error if error == "abort" else error, match=match):
        call()


def test_settle_checks_what_the_shards_sent(abort_error):
    plan = SearchPlan(["h"], 1, 3)
    plan.take(1)
    with pytest.raises(abort_error, match="Fewer pair counts"):
        plan.settle([b""], [b""])
    with pytest.raises(abort_error, match="beyond its batch"):
        plan.settle([(99).to_bytes(4, "little")], [(1).to_bytes(4, "little")])
    with pytest.raises(abort_error, match="same position"):
        plan.settle([b"\0\0\0\0", b"\0\0\0\0"], [(1).to_bytes(4, "little")])
