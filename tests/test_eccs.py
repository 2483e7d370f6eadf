import inspect

import pytest

import velmor_kadit as vk
from eccs_files import cx, h, load, parse_eccs_bytes, t, tdg, x

ID2 = [0, 1]
SWAP = [1, 0]


def test_classes_have_no_constructor_and_documented_members():
    for cls, doc in [(vk.ECC, "One equivalence class of circuits."),
                     (vk.ECCs, "Collection of equivalence classes for a fixed number of qubits.")]:
        assert cls.__doc__ == doc and cls.__module__ == "builtins"
        with pytest.raises(TypeError):
            cls()
    assert vk.ECCs.nqubits.__doc__ is None
    for name, sig, doc in [
        ("to_list", "(self, /)", "Returns all classes as a Python list."),
        ("filter_single", "(self, /)", "Removes classes with only one circuit."),
        ("check", "(self, /)", "Returns classes that fail randomized equivalence checks."),
        ("dump_quartz", "(self, /, filepath)", "Exports ECCs to Quartz JSON format."),
        ("dump_postcard", "(self, /, filepath)", "Saves ECCs as postcard."),
        ("from_postcard", "(filepath)", "Loads ECCs from a postcard file."),
    ]:
        method = getattr(vk.ECCs, name)
        assert (str(inspect.signature(method)), method.__doc__) == (sig, doc)
    assert vk.ECC.circuits.__doc__ == "Returns all circuits in this class with swap instructions materialized."


def test_class_that_differs_by_a_permutation_prints_swaps(tmp_path):
    e = load(vk, tmp_path, [[([cx(0, 1)], SWAP), ([cx(1, 0)], ID2), ([], SWAP)]], 2)
    (c,) = e.to_list()
    assert str(c) == "ECC {\n\tcx(0, 1),\n\tcx(1, 0) swap(0, 1),\n\t,\n}"
    assert [[str(i) for i in circ] for circ in c.circuits()] == [["cx(0, 1)"], ["cx(1, 0)", "swap(0, 1)"], []]
    assert all(isinstance(i, vk.Instr) for i in c.circuits()[1])


def test_collection_text_skips_single_circuit_classes(tmp_path):
    pair = [([h(0), h(0)], ID2), ([], ID2)]
    e = load(vk, tmp_path, [[([x(0)], ID2)], pair, [], pair], 2)
    text = "ECC {\n\th(0) h(0),\n\t,\n}"
    assert str(e) == text + " & " + text
    assert str(load(vk, tmp_path, [[([x(0)], ID2)]], 2)) == ""
    assert str(load(vk, tmp_path, [], 2)) == ""


def test_filter_single_and_to_list_are_copies(tmp_path):
    pair = [([h(0), h(0)], ID2), ([], ID2)]
    e = load(vk, tmp_path, [[([x(0)], ID2)], pair, [], pair], 2)
    f = e.filter_single()
    assert (len(f), f.nqubits, len(e)) == (2, 2, 4)
    assert f.to_list() == [e.to_list()[1], e.to_list()[3]]
    assert e.to_list()[0] != e.to_list()[1]


def test_equality_needs_same_qubit_count(tmp_path):
    a = load(vk, tmp_path, [[([], ID2)]], 2, "a.bin")
    assert a == load(vk, tmp_path, [[([], ID2)]], 2, "b.bin")
    assert a != load(vk, tmp_path, [[([], ID2)]], 3, "c.bin")
    assert a != load(vk, tmp_path, [[([], SWAP)]], 2, "d.bin")
    assert (a == 5, a != 5) == (False, True)
    with pytest.raises(TypeError):
        a < a  # noqa: B015
    with pytest.raises(TypeError):
        a.to_list()[0] < a.to_list()[0]  # noqa: B015


def test_check_returns_failing_classes(tmp_path):
    good = [([h(0), h(0)], ID2), ([], ID2)]
    swapped = [([cx(0, 1), cx(1, 0), cx(0, 1)], ID2), ([], SWAP)]
    bad = [([h(0)], ID2), ([x(0)], ID2)]
    e = load(vk, tmp_path, [good, bad, swapped, [([], ID2)]], 2)
    assert e.check() == [e.to_list()[1]]


def test_class_without_circuits_aborts_where_it_is_read(tmp_path, abort_error):
    e = load(vk, tmp_path, [[]], 2)
    (c,) = e.to_list()
    assert str(e) == ""
    for call in (lambda: str(c), c.circuits, e.check):
        with pytest.raises(abort_error, match="out of range: the length is 0 but the index is 0"):
            call()


def test_corrupt_permutation_words_abort_instead_of_misreading(tmp_path, abort_error):
    path = tmp_path / "odd.bin"
    # One class of two empty circuits, the second with a word claiming 15 entries.
    path.write_bytes(bytes([0x01, 0x02, 0x00, 0x00, 0x00, 0x80, 0x80, 0x80, 0x78, 0x00]))
    e = vk.ECCs.from_postcard(str(path))
    for call in (lambda: str(e), e.check, lambda: e.dump_quartz(str(tmp_path / "q.json"))):
        with pytest.raises(abort_error, match="Permutation length must be less than or equal to 8"):
            call()
    with pytest.raises(abort_error):
        load(vk, tmp_path, [], 40).check()


def test_to_identity_circuits_pairs_the_inverse_of_the_first_circuit(tmp_path):
    cx_class = [([cx(0, 1)], ID2), ([cx(1, 0), cx(0, 1)], SWAP), ([t(0), cx(0, 1), tdg(0)], ID2)]
    e = load(vk, tmp_path, [[([h(0)], ID2)], cx_class], 2)
    records = e.to_identity_circuits()
    assert len(records) == 2
    first = vk.Circ([vk.Instr(vk.Gate.from_name("cx"), [0, 1])], ID2)
    others = []
    for ident, inv, ci in records:
        assert isinstance(ident, vk.IdentityCirc)
        assert inv == first.inverse()
        assert ident == (inv + ci).rotate_representative()
        others.append(str(ci))
    assert records[0][0] <= records[1][0]
    assert sorted(others) == sorted(["Circuit { cx(1, 0) cx(0, 1) (1 0) }", "Circuit { t(0) cx(0, 1) tdg(0) (0 1) }"])
    assert str(inspect.signature(vk.ECCs.to_identity_circuits)) == "(self, /)"
    assert vk.ECCs.to_identity_circuits.__doc__ == (
        "Converts classes into canonical identities plus witness circuit pairs.")


def test_to_identity_circuits_refuses_a_class_that_does_not_hold(tmp_path, abort_error):
    e = load(vk, tmp_path, [[([h(0)], [0]), ([x(0)], [0])]], 1)
    with pytest.raises(abort_error, match="^IdentityCirc: circuit is not identity "):
        e.to_identity_circuits()
    with pytest.raises(abort_error, match="out of range"):
        load(vk, tmp_path, [[]], 1).to_identity_circuits()


# ---- simplification of search results ------------------------------------------


def generate(g, n, max_size, gates=("h", "cx", "t")):
    raw, _ = vk.RawECCs.generate(vk.Evaluator(n), [getattr(g, name) for name in gates], max_size)
    return raw.simplify()


def stored(e, tmp_path, name="stored.bin"):
    path = tmp_path / name
    e.dump_postcard(str(path))
    return parse_eccs_bytes(path.read_bytes())


def test_simplify_signature():
    assert str(inspect.signature(vk.RawECCs.simplify)) == "(self, /)"
    assert vk.RawECCs.simplify.__doc__ == "Converts raw buckets into sorted, normalized ECCs."


def test_simplify_and_clear_gives_the_classes_and_empties_the_map(g, tmp_path):
    ev = vk.Evaluator(3)
    raw, _ = vk.RawECCs.generate(ev, [g.h, g.cx, g.t], 4)
    plain = raw.simplify()
    derived = raw.switch_evaluator(vk.Evaluator(3))  # shares the map's stored circuits
    derived_before = derived.simplify()
    e = raw.simplify_and_clear()
    assert e == plain
    assert derived.simplify() == derived_before
    assert stored(e, tmp_path, "a.bin") == stored(plain, tmp_path, "b.bin")
    # The map is left without classes, and every method still answers.
    assert len(raw.simplify()) == 0
    assert len(raw.simplify_and_clear()) == 0
    assert raw.find_equivalents(ev, [g.h(0)]) is None
    assert len(raw.switch_evaluator(ev).simplify()) == 1
    assert str(inspect.signature(vk.RawECCs.simplify_and_clear)) == "(self, /)"


@pytest.mark.parametrize("n", [0, 1, 3])
def test_map_of_the_empty_class_only(n):
    e = vk.RawECCs(vk.Evaluator(n)).simplify()
    assert (len(e), e.nqubits, str(e), len(e.filter_single())) == (1, n, "", 0)
    (c,) = e.to_list()
    assert c.circuits() == [[]]


def test_two_qubit_classes(g, tmp_path):
    e = generate(g, 2, 3)
    texts = [str(c) for c in e.to_list()]
    assert ("ECC {\n\tcx(0, 1),\n\tcx(1, 0) cx(0, 1) swap(0, 1),\n\tt(0) cx(0, 1) tdg(0),\n\ttdg(0) cx(0, 1) t(0),\n}"
            in texts)
    classes, nqubits = stored(e, tmp_path)
    assert nqubits == 2
    for cls in classes:
        instrs, perm = cls[0]
        # the first circuit uses exactly the qubits 0..k-1, in order of first use
        used = []
        for _, q0, q1 in instrs:
            used += [q for q in (q0, q1) if q != 255 and q not in used]
        assert used == list(range(len(used)))
        assert perm == [0, 1]
    assert e.check() == []


# On four and five qubits symmetric circuits have several placements, and the
# placements a class keeps must not follow the evaluator's random states.
@pytest.mark.parametrize("gates, n, max_size", [
    (("h", "cx", "t"), 1, 4),
    (("h", "cx", "t"), 2, 3),
    (("h", "cx", "t"), 3, 3),
    (("h", "cx", "t"), 4, 4),
    (("cx",), 5, 4),
])
def test_separate_evaluators_give_identical_results(g, tmp_path, gates, n, max_size):
    a, b = generate(g, n, max_size, gates), generate(g, n, max_size, gates)
    assert a == b and str(a) == str(b)
    assert a.check() == []
    files = []
    for e, tag in [(a, "a"), (b, "b")]:
        e.dump_quartz(str(tmp_path / f"{tag}.json"))
        e.dump_postcard(str(tmp_path / f"{tag}.bin"))
        files.append(((tmp_path / f"{tag}.json").read_bytes(), (tmp_path / f"{tag}.bin").read_bytes()))
    assert files[0] == files[1]
    assert vk.ECCs.from_postcard(str(tmp_path / "a.bin")) == a


def test_identity_records_of_a_search(g):
    e = generate(g, 2, 3)
    records = e.to_identity_circuits()
    assert len(records) == sum(len(c.circuits()) - 1 for c in e.to_list())
    assert records == sorted(records, key=lambda r: (r[0], r[1], r[2]))
    for ident, inv, ci in records:
        assert ident == (inv + ci).rotate_representative()
