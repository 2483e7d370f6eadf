import json
import pathlib

import numpy as np
import pytest

import velmor_kadit as vk
from eccs_files import EMPTY, cx, eccs_bytes, h, load, perm_word, x

ID2 = [0, 1]
SWAP = [1, 0]


# ---- binary file -------------------------------------------------------------


@pytest.mark.parametrize(
    "classes, nqubits, expected",
    [
        ([], 0, bytes([0x00, 0x00])),
        ([[([], ID2)]], 2, bytes([0x01, 0x01, 0x00, 0x88, 0x80, 0x80, 0x10, 0x02])),
        # one class, one circuit, one instruction h(0) = 01 68 00 FF, then (0), then nqubits
        ([[([h(0)], [0])]], 1, bytes([0x01, 0x01, 0x01, 0x01, 0x68, 0x00, 0xFF, 0x80, 0x80, 0x80, 0x08, 0x01])),
    ],
)
def test_byte_examples_load_and_save_exactly(tmp_path, classes, nqubits, expected):
    assert eccs_bytes(classes, nqubits) == expected
    e = load(vk, tmp_path, classes, nqubits)
    assert (len(e), e.nqubits) == (len(classes), nqubits)
    out = tmp_path / "out.bin"
    assert e.dump_postcard(str(out)) is None
    assert out.read_bytes() == expected
    assert vk.ECCs.from_postcard(str(out)) == e


def test_perm_word_of_identity():
    assert perm_word(ID2) == 33554440


MIXED = [
    [([cx(0, 1)], ID2), ([cx(1, 0)], SWAP), ([], ID2)],
    [],
    [([h(0), ("rz(pi/3)", 1, EMPTY)], [2, 0, 1])],
]


def test_round_trip_keeps_odd_values(tmp_path):
    # Empty classes and permutations of other lengths are taken as stored.
    e = load(vk, tmp_path, MIXED, 3)
    out = tmp_path / "again.bin"
    e.dump_postcard(str(out))
    assert out.read_bytes() == eccs_bytes(MIXED, 3)
    assert vk.ECCs.from_postcard(str(out)) == e


def test_every_truncation_fails_and_trailing_bytes_are_ignored(tmp_path):
    data = eccs_bytes(MIXED, 3)
    path = tmp_path / "cut.bin"
    for n in range(len(data)):
        path.write_bytes(data[:n])
        with pytest.raises(ValueError, match="^Failed to read postcard data: "):
            vk.ECCs.from_postcard(str(path))
    path.write_bytes(data + b"\xff\x00junk")
    full = tmp_path / "full.bin"
    full.write_bytes(data)
    assert vk.ECCs.from_postcard(str(path)) == vk.ECCs.from_postcard(str(full))


@pytest.mark.parametrize(
    "data",
    [
        bytes([0x80, 0x94, 0xEB, 0xDC, 0x03]) + bytes(5),  # a billion classes in ten bytes
        bytes([0x01, 0x80, 0x94, 0xEB, 0xDC, 0x03]) + bytes(4),  # a billion circuits
        bytes([0x01, 0x01, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F]),  # a 4 GiB gate name
        bytes([0x00]) + bytes([0xFF] * 10) + bytes([0x02]),  # nqubits over 64 bits
        bytes([0x01, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00]),  # perm word over 32 bits
        bytes([0x01, 0x01, 0x01, 0x01, 0xC3, 0x00, 0xFF, 0x00, 0x00]),  # name not UTF-8
    ],
)
def test_malformed_files_are_value_errors(tmp_path, data):
    path = tmp_path / "bad.bin"
    path.write_bytes(data)
    with pytest.raises(ValueError, match="^Failed to read postcard data: "):
        vk.ECCs.from_postcard(str(path))


def test_unknown_gate_name_aborts(tmp_path, abort_error):
    with pytest.raises(abort_error) as info:
        load(vk, tmp_path, [[([("nosuchgate", 0, EMPTY)], [0])]], 1)
    assert info.value.args == ("Failed to deserialize Gate16 from nosuchgate",)


def test_gate_registered_before_reading_is_found(tmp_path):
    m = np.diag([1, np.exp(0.123j)])
    gate = vk.Gate("phase_export", ["a"], m)
    e = load(vk, tmp_path, [[([("phase_export(a)", 0, EMPTY)], [0])] * 2], 1)
    assert e.to_list()[0].circuits()[0][0].gate == gate


@pytest.mark.parametrize("method", ["dump_postcard", "dump_quartz"])
def test_create_failure_is_oserror(tmp_path, method):
    e = load(vk, tmp_path, [], 0)
    with pytest.raises(OSError, match="^Failed to create file: No such file or directory"):
        getattr(e, method)(str(tmp_path / "missing" / "f"))
    with pytest.raises(TypeError, match="^argument 'filepath': "):
        getattr(e, method)(bytes(tmp_path / "f"))


def test_open_failure_is_oserror(tmp_path):
    with pytest.raises(OSError, match="^Failed to open file: No such file or directory"):
        vk.ECCs.from_postcard(str(tmp_path / "nothing.bin"))
    with pytest.raises(TypeError, match="^argument 'filepath': "):
        vk.ECCs.from_postcard(None)


def test_write_failure_is_value_error(tmp_path):
    e = load(vk, tmp_path, [[([h(0)], [0])] * 2] * 2000, 1)
    with pytest.raises(ValueError, match="^Failed to write postcard data: "):
        e.dump_postcard("/dev/full")
    with pytest.raises(ValueError, match="^Failed to write JSON: "):
        e.dump_quartz("/dev/full")


# ---- Quartz JSON -------------------------------------------------------------


def quartz(e, tmp_path):
    path = tmp_path / "q.json"
    assert e.dump_quartz(str(path)) is None
    text = path.read_bytes().decode("utf-8")
    json.loads(text)  # well-formed
    return text


def gate_entry(name, *qubits):
    qs = "[" + ",".join(f'"Q{q}"' for q in qubits) + "]"
    return f'["{name}",{qs},{qs}]'


def entry(nq, *gates):
    return f"[[{nq},{len(gates)}],[{','.join(gates)}]]"


CX01 = gate_entry("cx", 0, 1)
CX10 = gate_entry("cx", 1, 0)
SW01 = gate_entry("swap", 0, 1)


@pytest.mark.parametrize(
    "classes, expected",
    [
        ([], "{}"),
        ([[([h(0)], [0])]], "{}"),
        # equal permutations: one group
        ([[([h(0), h(0)], ID2), ([], ID2)]],
         '{"0_0":[' + entry(1, gate_entry("h", 0), gate_entry("h", 0)) + "," + entry(1) + "]}"),
        # different permutations: one group per permutation, each relative to its own circuit
        ([[([cx(0, 1)], ID2), ([cx(1, 0)], SWAP)]],
         '{"0_0":[' + entry(2, CX01) + "," + entry(2, CX10, SW01) + "],"
         '"0_1":[' + entry(2, CX01, SW01) + "," + entry(2, CX10) + "]}"),
        # empty circuits with identity permutations
        ([[([], ID2), ([], ID2)]], '{"0_0":[[[1,0],[]],[[1,0],[]]]}'),
        # class indices count skipped classes
        ([[([], ID2)], [([x(1)], ID2), ([x(1)], ID2)]],
         '{"1_0":[' + entry(2, gate_entry("x", 1)) + "," + entry(2, gate_entry("x", 1)) + "]}"),
    ],
)
def test_quartz_documents(tmp_path, classes, expected):
    e = load(vk, tmp_path, classes, 2)
    assert quartz(e, tmp_path) == "[[[0],[0]]," + expected + "]"


def test_quartz_keys_sort_as_text(tmp_path):
    pair = [([], ID2), ([], ID2)]
    e = load(vk, tmp_path, [pair] * 17, 2)
    keys = list(json.loads(quartz(e, tmp_path))[1])
    assert keys == ["0_0", "10_0", "1_0", "2_0", "3_0", "4_0", "5_0", "6_0", "7_0", "8_0", "9_0",
                    "a_0", "b_0", "c_0", "d_0", "e_0", "f_0"]
    assert len(quartz(e, tmp_path).split()) == 1  # no whitespace anywhere


def test_quartz_three_permutations_and_minimal_escapes(tmp_path):
    # A gate whose name needs escapes, and a registered adjoint ending in a dagger.
    name = 'q"\\\t\x01é'
    odd = vk.Gate(name, [], np.diag([1, np.exp(0.77j)]))
    dagger = vk.Gate("uq", [], np.diag([1, np.exp(0.31j)])).adjoint()
    assert str(dagger) == "uq†"
    cls = [([(name, 2, EMPTY)], [0, 1, 2]), ([("uq†", 0, EMPTY)], [1, 0, 2]), ([], [1, 0, 2]), ([], [0, 2, 1])]
    e = load(vk, tmp_path, [cls], 3)
    text = quartz(e, tmp_path)
    escaped = '"q\\"\\\\\\t\\u0001é"'
    a = f"[{escaped},[\"Q2\"],[\"Q2\"]]"
    b = gate_entry("uq†", 0)
    sw = lambda lo, hi: gate_entry("swap", lo, hi)  # noqa: E731
    expected = (
        '[[[0],[0]],{"0_0":['
        + entry(3, a) + "," + entry(2, b, sw(0, 1)) + "," + entry(2, sw(0, 1)) + "," + entry(3, sw(1, 2)) + "],"
        '"0_1":['
        + entry(3, a, sw(0, 1)) + "," + entry(1, b) + "," + entry(1) + "," + entry(3, sw(0, 2), sw(1, 2)) + "],"
        '"0_2":['
        + entry(3, a, sw(1, 2)) + "," + entry(3, b, sw(0, 2), sw(0, 1)) + "," + entry(3, sw(0, 2), sw(0, 1)) + ","
        + entry(1) + "]}]"
    )
    assert text == expected
    assert json.loads(text)[1]["0_0"][0][1][0][0] == name
    del odd


# ---- run command -------------------------------------------------------------


def test_run_command_writes_both_files(tmp_path, capsys):
    from velmor_kadit.__main__ import main

    quartz_path, postcard_path = tmp_path / "e.json", tmp_path / "e.eccs"
    rc = main(["generate", "--gates", "h,cx,t", "--qubits", "2", "--max-size", "3", "--quiet", "--show", "2",
               "--quartz", str(quartz_path), "--postcard", str(postcard_path)])
    out = capsys.readouterr().out
    assert rc == 0
    e = vk.ECCs.from_postcard(str(postcard_path))
    multi = e.filter_single()
    assert f"classes with two or more circuits: {len(multi)}\n" in out
    shown = "\n".join(str(c) for c in multi.to_list()[:2])
    assert shown in out and str(multi.to_list()[2]) not in out
    assert len(json.loads(quartz_path.read_text())[1]) >= len(multi)
    argv = ["generate", "--qubits", "1", "--max-size", "1", "--quiet", "--quartz", str(tmp_path / "no" / "f")]
    assert main(argv) == 1
    assert f"directory {tmp_path / 'no'} does not exist" in capsys.readouterr().err


def test_gate_name_too_long_to_read_back_is_refused_when_writing(tmp_path):
    import numpy as np

    import velmor_kadit as vk
    long_gate = vk.Gate("g" * 9000, [], np.diag([1, np.exp(0.918j)]).astype(complex))
    raw, _ = vk.RawECCs.generate(vk.Evaluator(1), [long_gate], 1)
    with pytest.raises(ValueError, match="^Failed to write postcard data: "):
        raw.simplify().dump_postcard(str(tmp_path / "long.eccs"))


# Searches whose classes, str and files do not depend on the random states
# (three qubits or fewer): their outputs were written once and are kept in
# tests/data, so any change to the search, simplification or either writer
# that alters a byte shows here.
FIXED_SEARCHES = [
    ("h_cx_q2_s4", "h,cx", 2, 4, False),
    ("h_cx_t_q3_s3", "h,cx,t", 3, 3, False),
    ("h_cx_t_q2_s4_naive", "h,cx,t", 2, 4, True),
    ("x_cx_q3_s4", "x,cx", 3, 4, False),
]


@pytest.mark.parametrize("name, gates, nqubits, size, naive", FIXED_SEARCHES)
def test_fixed_searches_write_the_kept_files(tmp_path, capsys, name, gates, nqubits, size, naive):
    data = pathlib.Path(__file__).parent / "data"
    run = vk.RawECCs.generate_naive if naive else vk.RawECCs.generate
    raw, _ = run(vk.Evaluator(nqubits), [vk.Gate.from_name(x) for x in gates.split(",")], size)
    capsys.readouterr()
    e = raw.simplify()
    assert str(e) == (data / f"{name}.txt").read_text()
    e.dump_quartz(str(tmp_path / "q.json"))
    e.dump_postcard(str(tmp_path / "e.eccs"))
    assert (tmp_path / "q.json").read_bytes() == (data / f"{name}.json").read_bytes()
    assert (tmp_path / "e.eccs").read_bytes() == (data / f"{name}.eccs").read_bytes()
    assert vk.ECCs.from_postcard(str(data / f"{name}.eccs")) == e
