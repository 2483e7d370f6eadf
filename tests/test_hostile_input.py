"""Hostile arguments: containers changed while they are converted, stored
permutation words that claim too many entries, byte-swapped matrices,
overflowing parameter numbers. Each gives a clean exception or the right value."""

import gc

import numpy as np
import pytest

import velmor_kadit as vk


class Item:
    """An int/float stand-in whose conversion runs Python code: it empties
    `victim` (the list that holds it) when one is given, then returns `value`,
    or raises TypeError when `fail` is set."""

    def __init__(self, value, victim=None, fail=False):
        self.value, self.victim, self.fail = value, victim, fail

    def _convert(self):
        if self.victim is not None:
            self.victim.clear()
            gc.collect()
        if self.fail:
            raise TypeError("refused")
        return self.value

    def __index__(self):
        return self._convert()

    def __float__(self):
        return float(self._convert())


def outcome(call):
    try:
        result = call()
    except BaseException as e:  # noqa: BLE001 - AbortError is a BaseException
        return type(e).__name__, str(e)
    return "ok", repr(result) if not isinstance(result, vk.StateVec) else str(result)


def _gates():
    return vk.Gate.from_name("h"), vk.Gate.from_name("cx")


# Each case fills the list L with `item(...)` stand-ins and plain values and
# makes one call that converts L.
CASES = {
    "Circ perm": lambda L, item: (
        L.extend([item(1), 0, 2, 3]), vk.Circ([_gates()[0](0)], L))[1],
    "Circ perm, long": lambda L, item: (
        L.extend([item(0)] + [1] * 1000), vk.Circ([_gates()[0](0)], L))[1],
    "Instr qargs": lambda L, item: (
        L.extend([item(1), 0]), vk.Instr(_gates()[1], L))[1],
    "Instr permut": lambda L, item: (
        L.extend([item(1), 0, 2]), _gates()[1](0, 2).permut(L))[1],
    "Instr apply_permutation": lambda L, item: (
        L.extend([item(2), 0, 1]), _gates()[1](0, 2).apply_permutation(L))[1],
    "Circ permut": lambda L, item: (
        L.extend([item(1), 0, 2]), vk.Circ([_gates()[1](0, 1)]).permut(L))[1],
    "StateVec re": lambda L, item: (
        L.extend([item(0.5), 0.5, 0.5, 0.5]), vk.StateVec(L, [0.0] * 4))[1],
    "StateVec im": lambda L, item: (
        L.extend([0.0, item(1.0)]), vk.StateVec([1.0, 0.0], L))[1],
    "StateVec refused element": lambda L, item: (
        L.extend([item(1.0, fail=True), 0.0]), vk.StateVec(L, [0.0, 0.0]))[1],
    "Instruction qargs pairs": lambda L, item: (
        L.extend([("q", item(0)), ("q", 1)]), vk.Instruction(_gates()[1], L))[1],
    "Instruction cargs pairs": lambda L, item: (
        L.extend([("c", item(2)), ("c", 0)]), vk.Instruction(_gates()[0], [("q", 0)], L))[1],
    "IdentityCirc.from_python instrs": lambda L, item: (
        L.extend([("h", (item(0), 255)), ("h", (0, 255))]),
        vk.IdentityCirc.from_python({"instrs": L, "perm": {"raw": 1 << 24}}))[1],
    "IdentityCirc.from_python qubit pair": lambda L, item: (
        L.extend([item(0), 255]),
        vk.IdentityCirc.from_python({"instrs": [("h", L), ("h", (0, 255))], "perm": {"raw": 1 << 24}}))[1],
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_containers_changed_during_conversion(case):
    """The call sees the elements as they were when it started: the result is
    the one for an unchanged list (a value or the same clean exception)."""
    def run(clearing):
        L = []
        return outcome(lambda: case(L, lambda v, fail=False: Item(v, L if clearing else None, fail)))
    plain = run(False)
    assert run(True) == plain
    assert plain[0] in ("ok", "TypeError", "OverflowError", "AbortError")


def test_refused_element_is_named_after_the_list_dropped_it():
    # The conversion error names the element's class even though the list
    # that held it was emptied (and the element freed) by its own __float__.
    L = []
    L.extend([Item(1.0, L, fail=True), 0.0])
    with pytest.raises(TypeError, match="^argument 're': 'Item' object cannot be converted to 'PyFloat'$"):
        vk.StateVec(L, [0.0, 0.0])


class DropsKey:
    """An index whose conversion deletes a key of a dict."""

    def __init__(self, d, key, value):
        self.d, self.key, self.value = d, key, value

    def __index__(self):
        self.d.pop(self.key, None)
        gc.collect()
        return self.value


@pytest.mark.parametrize("key, expected", [
    ("perm", "missing field `perm` of IdentityCirc"),
    ("instrs", None),  # already read: the circuit comes out whole
])
def test_from_python_dict_changed_during_conversion(key, expected):
    d = {"instrs": None, "perm": {"raw": 1 << 24}}
    d["instrs"] = [("h", (DropsKey(d, key, 0), 255)), ("h", (0, 255))]
    if expected is None:
        assert str(vk.IdentityCirc.from_python(d)) == "Identity { h(0) h(0) (0) }"
    else:
        with pytest.raises(TypeError, match=expected):
            vk.IdentityCirc.from_python(d)


# ---- stored permutation words ------------------------------------------------


@pytest.mark.parametrize("length", range(9, 16))
def test_stored_word_claiming_more_than_eight_entries(abort_error, length):
    ident = vk.IdentityCirc.from_python({"instrs": [], "perm": {"raw": length << 24}})
    inner = ident.inner
    message = "^Permutation length must be less than or equal to 8$"
    for read in (lambda: inner.perm, lambda: str(inner), lambda: str(ident), lambda: repr(inner),
                 lambda: inner.representative(), lambda: inner.instrs_with_swaps(), lambda: inner.inverse(),
                 lambda: inner.rotate_representative(), lambda: ident.check(), lambda: inner + inner):
        with pytest.raises(abort_error, match=message):
            read()
    # Reading the word itself is fine: it is what the file held.
    assert ident.pythonize()["perm"] == {"raw": length << 24}
    assert inner == vk.IdentityCirc.from_python(ident.pythonize()).inner


# ---- matrices in either byte order ---------------------------------------------


@pytest.mark.parametrize("dtype", ["<c16", ">c16", "=c16"])
@pytest.mark.parametrize("layout", ["C", "F", "strided"])
def test_matrix_byte_order_is_read_as_values(dtype, layout):
    values = np.array([[0.25, 0.5 + 0.125j], [-1j, 2.0]])
    if layout == "strided":
        big = np.zeros((4, 4), dtype=dtype)
        big[::2, ::2] = values
        m = big[::2, ::2]
    else:
        m = np.array(values, dtype=dtype, order=layout)
    g = vk.Gate("order_" + dtype + layout, [], m)
    np.testing.assert_array_equal(g.matrix, values)
    assert g.matrix.dtype == np.complex128


def test_big_endian_x_is_x():
    assert vk.Gate("bx", [], np.array([[0, 1], [1, 0]], dtype=">c16")) == vk.Gate.from_name("x")


# ---- parameter numbers beyond the double range ------------------------------------


OUT_OF_RANGE = [
    ("01" + "0" * 309 + ".", float("inf")),
    ("1" + "0" * 309 + ".", float("inf")),
    ("0000" + "9" * 400 + ".", float("inf")),
    ("0000" + "9" * 400, 0.0),  # an integer read as its "0"
    ("00" + "1" * 400 + ".5", float("inf")),
    ("0." + "0" * 400 + "1", 0.0),
    ("000." + "0" * 400 + "1", 0.0),
    ("0" * 400 + ".", 0.0),
    ("0" + "0" * 300 + "1." + "0" * 10, 1.0),
]


@pytest.mark.parametrize("index, text, value", [(i, *case) for i, case in enumerate(OUT_OF_RANGE)])
def test_parameter_numbers_out_of_double_range(index, text, value):
    # Each case registers its own matrix: a matrix equal to an earlier one
    # would return that gate, with that gate's parameter text.
    g = vk.Gate("p", [text], np.diag([1, np.exp(1j * (1.2345 + index / 17))]))
    assert g.params == [text]
    assert g.params_f == [value]
