"""Raw class map and the searches that build it.

RawECCs has no length or iteration in Python, so classes are observed through
find_equivalents, compute_next_key, switch_evaluator, the counters and the
progress lines.
"""

import itertools
import re

import numpy as np
import pytest

import velmor_kadit as vk
from helpers import ctrl_c_at, instrs

PROGRESS = re.compile(r"#(\d+) Exploring (.*) \((\d+) queued, (\d+) ECCs, (\d+) circs, (\d+) circs perm\)")


def identity_perm(n):
    return tuple(range(n))


def acts_as(circ, query, n):
    """circ (instructions, then its permutation) does what query does, up to phase."""
    undo = vk.Circ(query, identity_perm(n)).inverse()
    try:
        vk.IdentityCirc(circ + undo)
    except BaseException:  # noqa: BLE001 - the identity test aborts
        return False
    return True


def all_circuits(L, max_len):
    for k in range(max_len + 1):
        yield from (list(c) for c in itertools.product(L, repeat=k))


@pytest.fixture
def htcx(g):
    return [g.h, g.cx, g.t]


@pytest.mark.parametrize("method", ["search", "search_naive"])
def test_empty_instruction_list(method, capsys):
    ev = vk.Evaluator(2)
    raw, counters = getattr(vk.RawECCs, method)(ev, [], 3)
    assert counters == [1, 0, 0]
    assert capsys.readouterr().out == "#0 Exploring  (0 queued, 1 ECCs, 0 circs, 0 circs perm)\n"
    assert isinstance(raw, vk.RawECCs)
    # The map is the initial one: the empty circuit alone in its class. A
    # naive map answers queries only once re-keyed by the evaluator.
    keyed = raw.switch_evaluator(ev) if method == "search_naive" else raw
    assert keyed.find_equivalents(ev, []) == [vk.Circ([], identity_perm(2))]
    assert vk.RawECCs(ev).find_equivalents(ev, []) == [vk.Circ([], identity_perm(2))]


@pytest.mark.parametrize("method", ["search", "search_naive"])
def test_max_size_zero_evaluates_each_instruction_once(method, g, capsys):
    ev = vk.Evaluator(2)
    L = instrs(g, "h0 h1 t0 cx01 cx10")
    raw, (explored, circs, circs_perm) = getattr(vk.RawECCs, method)(ev, L, 0)
    assert (explored, circs) == (1, len(L))
    assert circs_perm == len(L) if method == "search_naive" else circs_perm >= len(L)
    assert len(capsys.readouterr().out.splitlines()) == 1
    # Length-1 circuits are stored all the same.
    if method == "search":
        assert raw.find_equivalents(ev, instrs(g, "t1")) is not None


@pytest.mark.parametrize(
    "names, expected",
    [
        (["h"], 2),  # its own adjoint: nothing added
        (["h", "h"], 4),  # a repeated gate is repeated
        (["t"], 4),  # tdg added
        (["t", "tdg"], 4),  # adjoint already given
        (["cx"], 2),
        (["cx", "s", "x"], 2 + 4 + 2),
    ],
)
@pytest.mark.parametrize("method", ["generate", "generate_naive"])
def test_instruction_list_from_gates(names, expected, method, g, capsys):
    ev = vk.Evaluator(2)
    _, (explored, circs, _) = getattr(vk.RawECCs, method)(ev, [getattr(g, n) for n in names], 0)
    assert (explored, circs) == (1, expected)


def test_instruction_list_order(g, capsys):
    # Gates sorted by id (h before t before its adjoint tdg), placements by
    # largest qubit: the queue order, and so the circuit shown by the progress
    # line of node 400, follows that list.
    ev = vk.Evaluator(2)
    by_gates = vk.RawECCs.generate_naive(ev, [g.t, g.h], 6)[1]
    from_gates = capsys.readouterr().out
    by_list = vk.RawECCs.search_naive(ev, instrs(g, "h0 t0 tdg0 h1 t1 tdg1"), 6)[1]
    assert by_gates == by_list
    assert by_gates[0] > 400
    assert capsys.readouterr().out == from_gates


def test_admission_rejects_a_recorded_first_gate(g, capsys):
    ev = vk.Evaluator(1)
    raw, _ = vk.RawECCs.search(ev, instrs(g, "h0 t0 tdg0"), 3)
    h = instrs(g, "h0")
    # h t tdg reaches the class of h (it is extended from the class-creating
    # h t) but its first gate h is already recorded there, so the class keeps
    # h alone although the last gate tdg is new to it.
    assert raw.find_equivalents(ev, instrs(g, "h0 t0 tdg0")) == [vk.Circ(h, (0,))]
    assert raw.find_equivalents(ev, h) == [vk.Circ(h, (0,))]
    # Identities with new first and last gates are all admitted.
    ident = raw.find_equivalents(ev, [])
    assert [str(c) for c in ident] == [
        str(vk.Circ(instrs(g, s), (0,))) for s in ["", "h0 h0", "t0 tdg0", "tdg0 t0"]
    ]


def test_one_qubit_naive_and_optimized_find_the_same_classes(g, capsys):
    ev = vk.Evaluator(1)
    L = instrs(g, "h0 t0 tdg0")
    opt, (explored, circs, circs_perm) = vk.RawECCs.search(ev, L, 4)
    naive, counters = vk.RawECCs.search_naive(ev, L, 4)
    assert circs == circs_perm
    assert counters == [explored, circs, circs_perm]
    # Re-keyed by the evaluator, the naive map answers like the optimized one.
    rekeyed = naive.switch_evaluator(ev)
    for probe in all_circuits(L, 5):
        assert opt.find_equivalents(ev, probe) == rekeyed.find_equivalents(ev, probe), probe


NAIVE_QUERIES = {
    "find_equivalents": lambda m, ev, g: m.find_equivalents(ev, instrs(g, "t0")),
    "compute_next_key": lambda m, ev, g: m.compute_next_key(ev, ev.initial_key(), instrs(g, "t0")[0]),
    "check_identity_subset against it": lambda m, ev, g: m.check_identity_subset(m, ev),
}


@pytest.mark.parametrize("query", NAIVE_QUERIES.values(), ids=NAIVE_QUERIES.keys())
def test_queries_refuse_a_naive_map_until_it_is_re_keyed(g, abort_error, capsys, query):
    # Naive keys are not evaluator keys: asked for t(0), such a map would
    # answer with its class of tdg(0).
    ev = vk.Evaluator(1)
    naive, _ = vk.RawECCs.generate_naive(ev, [g.h, g.t], 3)
    with pytest.raises(abort_error, match=r"needs a map keyed by evaluator keys, .*switch_evaluator"):
        query(naive, ev, g)
    query(naive.switch_evaluator(ev), ev, g)


def test_a_naive_map_is_checked_against_a_keyed_one(g, capsys):
    # Only the second map is looked up by key: a naive map's classes check.
    ev = vk.Evaluator(1)
    naive, _ = vk.RawECCs.generate_naive(ev, [g.h, g.t], 3)
    keyed, _ = vk.RawECCs.generate(ev, [g.h, g.t], 4)
    assert naive.check_identity_subset(keyed, ev) is None
    assert keyed.find_equivalents(ev, instrs(g, "t0")) == [vk.Circ(instrs(g, "t0"), (0,))]


def test_two_qubit_gate_in_both_directions_is_one_class(g, capsys):
    ev = vk.Evaluator(2)
    L = instrs(g, "cx01 cx10")
    raw, (explored, circs, _) = vk.RawECCs.search(ev, L, 2)
    # Only cx(0, 1) created a class and was extended.
    assert (explored, circs) == (2, 4)
    a = raw.find_equivalents(ev, instrs(g, "cx01"))
    b = raw.find_equivalents(ev, instrs(g, "cx10"))
    assert len(a) == len(b) >= 1
    assert a[0] == vk.Circ(instrs(g, "cx01"), (0, 1))
    assert acts_as(b[0], instrs(g, "cx10"), 2)
    # The naive search keeps them apart.
    _, (naive_explored, _, _) = vk.RawECCs.search_naive(ev, L, 2)
    assert naive_explored == 3


def test_relabelling_the_instruction_list_keeps_class_counts(g, capsys):
    ev = vk.Evaluator(3)
    L = instrs(g, "h0 t0 tdg0 h1 t1 tdg1 cx01 cx10 h2 t2 tdg2 cx02 cx12 cx20 cx21")
    moved = [i.apply_permutation((1, 2, 0)) for i in L]
    # explored(m) - 1 counts the classes of sizes 1 .. m-1, so equal counters
    # for every m mean equal numbers of classes of every size.
    for m in range(1, 5):
        a = vk.RawECCs.search(ev, L, m)[1]
        b = vk.RawECCs.search(ev, moved, m)[1]
        assert a[:2] == b[:2], m


def test_found_circuits_act_like_the_query(g, htcx, capsys):
    ev = vk.Evaluator(3)
    raw, _ = vk.RawECCs.generate(ev, htcx, 3)
    for text in ["h0", "cx21", "h2 cx20", "cx01 cx10", "t1 cx12 h2", "cx02 h0 cx20"]:
        q = instrs(g, text)
        found = raw.find_equivalents(ev, q)
        assert found, text
        for c in found:
            assert c.nqubits() == 3
            assert acts_as(c, q, 3), (text, c)
    assert raw.find_equivalents(ev, instrs(g, "h0 t0 h0 t0 h0")) is None


def test_find_equivalents_on_the_empty_circuit_lists_identities(htcx, capsys):
    ev = vk.Evaluator(2)
    raw, _ = vk.RawECCs.generate(ev, htcx, 3)
    found = raw.find_equivalents(ev, [])
    assert found[0] == vk.Circ([], (0, 1))
    assert len(found) > 1
    for c in found[1:]:
        vk.IdentityCirc(c)


def test_compute_next_key(g, htcx, capsys):
    ev = vk.Evaluator(2)
    raw, _ = vk.RawECCs.generate(ev, htcx, 2)
    start = ev.initial_key()
    k_h = raw.compute_next_key(ev, start, instrs(g, "h1")[0])
    assert isinstance(k_h, int)
    assert raw.compute_next_key(ev, k_h, instrs(g, "h0")[0]) == start  # h h = I
    k_t = raw.compute_next_key(ev, start, instrs(g, "t0")[0])
    assert k_t not in (None, k_h, start)
    # Beyond the searched size, and from a key the map does not hold.
    assert raw.compute_next_key(ev, raw.compute_next_key(ev, k_h, instrs(g, "cx01")[0]),
                                instrs(g, "t1")[0]) is None
    assert raw.compute_next_key(ev, k_h ^ 1, instrs(g, "h0")[0]) is None
    assert raw.compute_next_key(ev, 2**64 - 1, instrs(g, "h0")[0]) is None


@pytest.mark.parametrize("same", [True, False])
def test_switch_evaluator_keeps_classes(same, g, htcx, capsys):
    ev = vk.Evaluator(2)
    raw, _ = vk.RawECCs.generate(ev, htcx, 3)
    other = ev if same else vk.Evaluator(2)
    switched = raw.switch_evaluator(other)
    L = instrs(g, "h0 h1 t0 t1 tdg0 tdg1 cx01 cx10")
    for probe in all_circuits(L, 2):
        a = raw.find_equivalents(ev, probe)
        b = switched.find_equivalents(other, probe)
        assert (a is None) == (b is None)
        if a is not None:
            assert len(a) == len(b)
            if same:
                # Same entries in the same order (their pairs may differ).
                assert [len(c) for c in a] == [len(c) for c in b]
    # The source map is unchanged.
    assert raw.find_equivalents(ev, []) is not None


def test_switch_evaluator_reports_a_collision(g, abort_error, capsys):
    ev = vk.Evaluator(2)
    # The naive map keeps h(0) and h(1) apart; up to relabelling they are one.
    naive, _ = vk.RawECCs.search_naive(ev, instrs(g, "h0 h1"), 1)
    with pytest.raises(abort_error) as e:
        naive.switch_evaluator(ev)
    message = e.value.args[0]
    assert re.fullmatch(
        r"Hash collision detected during evaluator switch: "
        r"CircuitECC \{ size: 1, front_gates: \[\], back_gates: \[\], circuits: \[CircuitEntry \{ node: \[h\(0\)\], "
        r"front_perm: \(\d \d\), back_perm: \(\d \d\) \}\] \} vs "
        r"CircuitECC \{ size: 1, front_gates: \[h\(1\)\], back_gates: \[h\(1\)\], circuits: \[CircuitEntry \{ "
        r"node: \[h\(1\)\], front_perm: \(0 1\), back_perm: \(0 1\) \}\] \}",
        message,
    ), message


def test_progress_lines(htcx, capsys):
    ev = vk.Evaluator(3)
    _, (explored, circs, circs_perm) = vk.RawECCs.generate(ev, htcx, 5)
    lines = capsys.readouterr().out.splitlines()
    assert explored > 400
    assert len(lines) == (explored + 399) // 400
    per_node = circs // explored
    for k, line in enumerate(lines):
        m = PROGRESS.fullmatch(line)
        assert m, line
        assert int(m[1]) == 400 * k
        assert int(m[5]) == 400 * k * per_node
        assert int(m[6]) >= int(m[5])
    assert len(PROGRESS.fullmatch(lines[1])[2].split()) >= 1


def three_qubit_gate():
    m = np.eye(8, dtype=complex)
    m[[6, 7]] = m[[7, 6]]
    return vk.Gate("ccx_search_test", [], m)


@pytest.mark.parametrize("method", ["generate", "generate_naive"])
def test_three_qubit_gate_is_refused(method, g, abort_error, capsys):
    with pytest.raises(abort_error, match="^Only 1 and 2 qubit instructions are supported$"):
        getattr(vk.RawECCs, method)(vk.Evaluator(3), [g.h, three_qubit_gate()], 2)
    assert capsys.readouterr().out == ""


def test_evaluator_of_six_qubits_is_refused(abort_error):
    with pytest.raises(abort_error):
        vk.RawECCs(vk.Evaluator(6))


def test_instruction_beyond_the_qubit_count_aborts(g, abort_error, capsys):
    for method in (vk.RawECCs.search, vk.RawECCs.search_naive):
        with pytest.raises(abort_error):
            method(vk.Evaluator(2), instrs(g, "h0 h2"), 2)


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda ev, g: vk.RawECCs.search(ev, "h0", 1), TypeError, "argument 'instrs'"),
        (lambda ev, g: vk.RawECCs.search(ev, [g.h], 1), TypeError, "argument 'instrs'"),
        (lambda ev, g: vk.RawECCs.search(ev, [], -1), OverflowError, "argument 'max_size'"),
        (lambda ev, g: vk.RawECCs.generate(ev, [g.h, "h"], 1), TypeError, "argument 'gates'"),
        (lambda ev, g: vk.RawECCs.generate_naive(3, [g.h], 1), TypeError, "argument 'evaluator'"),
        (lambda ev, g: vk.RawECCs(ev).compute_next_key(ev, -1, vk.Instr(g.h, [0])), OverflowError,
         "argument 'current_key'"),
        (lambda ev, g: vk.RawECCs(ev).switch_evaluator(None), TypeError, "argument 'new_evaluator'"),
    ],
)
def test_argument_errors(call, exc, text, g):
    with pytest.raises(exc, match=re.escape(text)):
        call(vk.Evaluator(1), g)


def test_keywords_and_result_shape(htcx, capsys):
    ev = vk.Evaluator(2)
    result = vk.RawECCs.generate(evaluator=ev, gates=htcx, max_size=1)
    assert isinstance(result, tuple) and len(result) == 2
    raw, counters = result
    assert isinstance(counters, list) and all(type(c) is int for c in counters)
    assert raw.find_equivalents(evaluator=ev, instrs=[]) is not None
    assert raw.switch_evaluator(new_evaluator=ev).find_equivalents(ev, []) is not None


def test_signatures_and_docs():
    cls = vk.RawECCs
    assert cls.__text_signature__ == "(evaluator)"
    assert cls.__doc__ == (
        "Mutable ECC map keyed by evaluator hash.\n\n"
        "This is the direct output of the search algorithm before final simplification."
    )
    expected = {
        "search_naive": ("(evaluator, instrs, max_size)",
                         "Exhaustive baseline search without permutation-based multiplicity reduction."),
        "generate_naive": ("(evaluator, gates, max_size)", "Generates ECCs from a gate set using the naive search."),
        "search": ("(evaluator, instrs, max_size)",
                   "Optimized search using permutation-equivalent placements per circuit."),
        "generate": ("(evaluator, gates, max_size)",
                     "Generates ECCs from a gate set using the optimized search.\n\n"
                     "Adjoint gates are added automatically if missing."),
        "find_equivalents": ("($self, evaluator, instrs)",
                             "Python wrapper returning equivalent circuits for a candidate program."),
        "compute_next_key": ("($self, evaluator, current_key, instr)",
                             "Computes the next reachable ECC hash after appending one instruction.\n\n"
                             "Returns `None` when the resulting state was not discovered in this map."),
        "switch_evaluator": ("($self, new_evaluator)",
                             "Re-evaluates all stored circuits under a new evaluator.\n\n"
                             "Useful for cross-checking evaluator-independence of discovered classes."),
    }
    for name, (sig, doc) in expected.items():
        f = getattr(cls, name)
        assert f.__text_signature__ == sig, name
        assert f.__doc__ == doc, name
    with pytest.raises(TypeError):
        len(vk.RawECCs(vk.Evaluator(1)))


def test_ctrl_c_stops_a_long_search(htcx):
    # Ctrl-C comes while the search is under way (at its second progress
    # event); it stops at its next poll, before another 400 circuits are
    # explored. Unstopped, it runs for many seconds.
    with pytest.raises(KeyboardInterrupt), ctrl_c_at(lambda e: e.explored == 400) as events:
        vk.RawECCs.generate(vk.Evaluator(3), htcx, 9)
    assert [e.explored for e in events] == [0, 400]
    # Nothing is left half-done: a search runs through afterwards.
    raw, (explored, _, _) = vk.RawECCs.generate(vk.Evaluator(2), htcx, 2)
    assert explored > 0
