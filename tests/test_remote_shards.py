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


def run_in_one_process(names, n, max_size, shards, batch, merge=None):
    """The shards and the driver side by side, bytes passed as they would be between processes.

    merge: None for SearchPlan.merge of whole parts, else (run length, postcard path, keep_all) for a
    ClassMerge fed runs of that length (then also the circuit count is returned)."""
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
    if merge is None:
        return SearchPlan.merge([p.simplify_and_clear() for p in parts]), plan.counters()
    run_length, postcard, keep_all = merge
    held = []
    for p in parts:
        held.append(p.num_classes())
        p.simplify()
    m = vk.ClassMerge(shards, n, sum(held), postcard, keep_all)
    for s, p in enumerate(parts):
        m.feed(s, p.take(run_length))
    while (s := m.run()) >= 0:
        m.feed(s, parts[s].take(run_length))
    return m.take_result(), plan.counters(), m.circuits()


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


@pytest.mark.parametrize("keep_all", [True, False])
@pytest.mark.parametrize("names,n,max_size,shards,run_length", [("h,cx,t", 3, 4, 3, 5), ("h,cx", 2, 5, 2, 1000)])
def test_the_streamed_merge_writes_the_same_files(tmp_path, names, n, max_size, shards, run_length, keep_all):
    gate_names = names.split(",")
    with vk.progress(None):
        kept, _, circuits = run_in_one_process(gate_names, n, max_size, shards, 50,
                                               (run_length, tmp_path / "streamed.eccs", keep_all))
        raw, _ = vk.RawECCs.generate(vk.Evaluator(n), [vk.gate(x) for x in gate_names], max_size)
    expected = raw.simplify()
    expected.dump_postcard(str(tmp_path / "one.eccs"))
    assert (tmp_path / "streamed.eccs").read_bytes() == (tmp_path / "one.eccs").read_bytes()
    assert circuits == sum(expected.class_sizes())
    assert len(kept) == len(expected) and str(kept) == str(expected)
    assert kept.filter_single() == expected.filter_single()
    if keep_all:
        assert kept == expected
    else:
        assert 1 not in kept.class_sizes()  # the classes of one circuit are left empty
    kept.dump_quartz(str(tmp_path / "a.json"))
    expected.dump_quartz(str(tmp_path / "b.json"))
    assert (tmp_path / "a.json").read_bytes() == (tmp_path / "b.json").read_bytes()


def test_the_streamed_merge_checks_its_parts(abort_error, tmp_path):
    one = vk.RawECCs(vk.Evaluator(2)).simplify().to_bytes()
    m = vk.ClassMerge(1, 2, 2)  # two classes announced, one sent
    m.feed(0, one)
    assert m.run() == 0
    m.feed(0, vk.ECCs.from_bytes(b"\0\x02").to_bytes())  # no classes: the part ends
    with pytest.raises(abort_error, match="held 1 classes, not the 2 announced"):
        m.run()
    m = vk.ClassMerge(1, 3, 1)
    with pytest.raises(abort_error, match="one qubit count"):
        m.feed(0, one)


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
    # A position step of more than 32 bits, and one whose continuation never ends.
    for wide in (b"\xff\xff\xff\xff\x7f", b"\xff" * 6):
        with pytest.raises(abort_error, match="too wide"):
            shard.admit(circuits, length, first, [wide + records[s]])
    with pytest.raises(abort_error, match="not told of"):
        shard.admit(circuits, length, 5, [records[s]])


@pytest.mark.parametrize("call,error,match", [
    (lambda: RemoteShard(["h"], 1, bytes(31), 0, 1), "abort", "32 bytes"),
    (lambda: RemoteShard(["h"], 1, bytes(32), 2, 2), ValueError, "below shards"),
    (lambda: RemoteShard(["nope"], 1, bytes(32), 0, 1), "abort", "Unknown gate name: nope"),
    (lambda: SearchPlan(["h"], 1, 3).settle([], []), "abort", "No batch was taken"),
    (lambda: RemoteShard(["h"], 1, bytes(32), 0, 1).extend_queue(b"\x05\0\0\0\0\0"), "abort", "queue node"),
    (lambda: RemoteShard(["h"], 1, bytes(32), 0, 1).queue_batch(1, 1, 0), "abort", "not told of"),
    (lambda: RemoteShard(["h"], 1, bytes(32), 0, 1).queue_batch(0, 1, 2), "abort", "not all of its length"),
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


# (gate names, qubits, max size, shards, batch, batches settled when shard 1
# is lost): in the middle of a layer, on four qubits (pairs put in order),
# and before any batch.
@pytest.mark.parametrize("names,n,max_size,shards,batch,lost_after", [
    ("h,cx,t", 3, 5, 3, 40, 20),
    ("h,cx,t,x", 4, 3, 2, 17, 3),
    ("h,t", 1, 6, 2, 3, 0),
])
def test_a_rebuilt_shard_goes_on_as_the_lost_one(names, n, max_size, shards, batch, lost_after):
    # The Ray actor's own class, driven here without Ray.
    from velmor_kadit.ray import _Shard

    names, seed = names.split(","), os.urandom(32)

    def search(lose):
        plan = SearchPlan(names, n, max_size)
        parts = [_Shard(names, n, seed, s, shards) for s in range(shards)]
        announced_so_far, settled = [], []
        with vk.progress(None):
            while (taken := plan.take(batch)) is not None:
                if lose and len(settled) == lost_after:
                    parts[1] = _Shard(names, n, seed, 1, shards)
                    parts[1].rebuild(b"".join(announced_so_far), settled)
                circuits, length, first, count = taken
                cuts = [count * i // shards for i in range(shards + 1)]
                outs = [parts[s].evaluate(circuits, length, cuts[s], cuts[s + 1] - cuts[s]) for s in range(shards)]
                created = [p.admit(circuits, length, first, *[o[s] for o in outs])[0] for s, p in enumerate(parts)]
                announced = plan.settle(created, [o[shards] for o in outs])
                settled.append((first, count, length))
                if announced:
                    announced_so_far.append(announced)
                    for p in parts:
                        p.extend_queue(announced)
        assert not lose or len(settled) > lost_after  # the shard was lost during the search
        for p in parts:
            p.simplify()
        return [p.take(1 << 30) for p in parts]

    assert search(lose=True) == search(lose=False)
