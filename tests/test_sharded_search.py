"""The search on several threads with its class map cut into shards: the same
bytes as on one thread (counters, progress lines, str, Quartz JSON, binary
file), its arguments, and Ctrl-C."""

import pytest

import velmor_kadit as vk

# (gate names, qubits, max size, naive): several batches of queued circuits
# on two and three qubits; on four and five the pairs of symmetric circuits
# are put in order against classes created in the same batch.
CASES = [
    ("h,t", 1, 8, False),
    ("h,cx,t", 2, 7, False),
    ("h,cx,t", 2, 6, True),
    ("h,cx,t", 3, 5, False),
    ("h,cx,t,x", 4, 3, False),
    ("cx,h", 5, 3, False),
]
# (threads, shards): thread counts 1, 2 and 8 against shard counts 1, 2, 3 and 7.
LAYOUTS = [(1, 2), (2, 1), (2, 2), (2, 3), (8, 7), (8, 1), (1, 7)]


def outputs(tmp_path, capsys, ev, gates, max_size, naive, threads, shards):
    """Everything the search and its simplified classes write, as bytes."""
    capsys.readouterr()
    raw, counters = vk.RawECCs.generate_sharded(ev, gates, max_size, threads, shards, naive)
    lines = capsys.readouterr().out
    eccs = raw.simplify()
    eccs.dump_quartz(str(tmp_path / "q.json"))
    eccs.dump_postcard(str(tmp_path / "e.eccs"))
    return (counters, lines, str(eccs), (tmp_path / "q.json").read_bytes(), (tmp_path / "e.eccs").read_bytes())


@pytest.mark.parametrize("names,n,max_size,naive", CASES)
def test_same_bytes_on_any_number_of_threads_and_shards(tmp_path, capsys, names, n, max_size, naive):
    ev = vk.Evaluator(n)
    gates = [vk.Gate.from_name(x) for x in names.split(",")]
    one = outputs(tmp_path, capsys, ev, gates, max_size, naive, 1, 1)
    assert one[1].count("\n") >= 1
    # The plain methods run the same search, on every core.
    capsys.readouterr()
    plain = (vk.RawECCs.generate_naive if naive else vk.RawECCs.generate)(ev, gates, max_size)
    assert plain[1] == one[0]
    assert capsys.readouterr().out == one[1]
    assert str(plain[0].simplify()) == one[2]
    for threads, shards in LAYOUTS:
        assert outputs(tmp_path, capsys, ev, gates, max_size, naive, threads, shards) == one, (threads, shards)


def test_search_sharded_takes_an_instruction_list(g, capsys):
    ev = vk.Evaluator(2)
    L = [g.h(0), g.h(1), g.cx(0, 1), g.t(1)]
    raw, counters = vk.RawECCs.search(ev, L, 4)
    lines = capsys.readouterr().out
    for naive in (False, True):
        base = (vk.RawECCs.search_naive if naive else vk.RawECCs.search)(ev, L, 4)
        base_lines = capsys.readouterr().out
        other = vk.RawECCs.search_sharded(ev, L, 4, threads=2, shards=3, naive=naive)
        assert other[1] == base[1]
        assert capsys.readouterr().out == base_lines
        assert str(other[0].simplify()) == str(base[0].simplify())
    assert counters == vk.RawECCs.search_sharded(ev, L, 4)[1]
    assert capsys.readouterr().out == lines


@pytest.mark.parametrize(
    "kwargs,exc,text",
    [
        (dict(threads=0), ValueError, "threads must be between 1 and 1024"),
        (dict(shards=0), ValueError, "shards must be between 1 and 1024"),
        (dict(shards=1025), ValueError, "shards must be between 1 and 1024"),
        (dict(threads=-1), OverflowError, "threads"),
        (dict(threads="2"), TypeError, "argument 'threads'"),
    ],
)
def test_thread_and_shard_counts_are_checked(g, kwargs, exc, text, capsys):
    with pytest.raises(exc, match=text):
        vk.RawECCs.generate_sharded(vk.Evaluator(1), [g.h], 2, **kwargs)
    assert capsys.readouterr().out == ""


class InterruptAt:
    """A standard output that stops the search (as Ctrl-C would) when the
    progress line of node `at` is written, keeping the lines before it."""

    def __init__(self, at):
        self.prefix = f"#{at} "
        self.text = ""

    def write(self, s):
        self.text += s
        if s.startswith(self.prefix):
            raise KeyboardInterrupt
        return len(s)

    def flush(self):
        pass


@pytest.mark.parametrize("threads,shards", [(1, 1), (2, 3), (8, 7)])
def test_ctrl_c_stops_a_sharded_search(monkeypatch, capsys, g, threads, shards):
    ev = vk.Evaluator(3)
    sink = InterruptAt(1200)
    monkeypatch.setattr("sys.stdout", sink)
    with pytest.raises(KeyboardInterrupt):
        # Runs for many seconds when not stopped.
        vk.RawECCs.generate_sharded(ev, [g.h, g.cx, g.t], 9, threads, shards)
    monkeypatch.undo()
    # Nothing was written after the line that stopped it.
    assert [line.split()[0] for line in sink.text.splitlines()] == ["#0", "#400", "#800", "#1200"]
    # The interpreter and the pool are usable afterwards, with the same results.
    small = [vk.RawECCs.generate_sharded(ev, [g.h, g.cx, g.t], 3, t, s)[1] for t, s in ((1, 1), (threads, shards))]
    assert small[0] == small[1]
    capsys.readouterr()
