"""Property tests: damaged binary files fail cleanly, and the parameter parser
agrees with a small evaluator of the grammar written here."""

import contextlib
import ctypes
import ctypes.util
import io
import math
import struct

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import velmor_kadit as vk
from eccs_files import EMPTY, cx, eccs_bytes, h, t

BOUNDED = settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow],
                   derandomize=True)

# ---- damaged collection files ------------------------------------------------

VALID = eccs_bytes([
    [([h(0), cx(0, 1)], [0, 1]), ([cx(0, 1), h(0)], [1, 0]), ([], [0, 1])],
    [],
    [([t(1), ("rz(pi/3)", 0, EMPTY), ("swap", 0, 1)], [1, 0])],
], 2)


def damaged(data, edits):
    out = bytearray(data)
    for kind, pos, byte in edits:
        pos %= len(out) + 1
        if kind == "set" and pos < len(out):
            out[pos] = byte
        elif kind == "insert":
            out[pos:pos] = bytes([byte])
        elif kind == "delete":
            del out[pos:pos + 1 + byte % 4]
        if not out:
            break
    return bytes(out)


EDITS = st.lists(st.tuples(st.sampled_from(["set", "insert", "delete"]), st.integers(0, len(VALID)),
                           st.integers(0, 255)), min_size=1, max_size=6)


def load_or_clean_failure(path, abort_error):
    """Loads the file, or checks that it failed in one of the two clean ways."""
    try:
        return vk.ECCs.from_postcard(str(path))
    except ValueError as e:
        assert str(e).startswith("Failed to read postcard data: ")
    except abort_error as e:
        assert str(e).startswith("Failed to deserialize Gate16 from ")
    return None


@BOUNDED
@given(cut=st.integers(0, len(VALID) - 1), edits=EDITS)
def test_damaged_collection_files_fail_cleanly(tmp_path_factory, abort_error, cut, edits):
    path = tmp_path_factory.mktemp("damage") / "f.eccs"
    path.write_bytes(VALID[:cut])
    with pytest.raises(ValueError, match="^Failed to read postcard data: "):
        vk.ECCs.from_postcard(str(path))
    path.write_bytes(damaged(VALID, edits))
    e = load_or_clean_failure(path, abort_error)
    if e is None:
        return
    # A damaged file that still reads is a value like any other: it prints,
    # saves and reads back, and the operations on it abort rather than crash.
    again = path.with_suffix(".again")
    e.dump_postcard(str(again))
    assert vk.ECCs.from_postcard(str(again)) == e
    for op in (str, lambda x: x.check(), lambda x: x.to_identity_circuits(),
               lambda x: x.dump_quartz(str(path.with_suffix(".json")))):
        try:
            op(e)
        except abort_error:
            pass


def small_prover_bytes(tmp_path):
    path = tmp_path / "src.eccs"
    path.write_bytes(eccs_bytes([
        [([h(0), h(0)], [0, 1]), ([], [0, 1])],
        [([cx(0, 1), cx(0, 1)], [0, 1]), ([], [0, 1])],
        [([cx(0, 1), cx(1, 0), cx(0, 1)], [0, 1]), ([], [1, 0])],
        [([t(0), t(0)], [0, 1]), ([("s", 0, EMPTY)], [0, 1])],
    ], 2))
    with contextlib.redirect_stderr(io.StringIO()):
        prover = vk.IdentityProver.build_from_eccs(vk.ECCs.from_postcard(str(path)))
    out = tmp_path / "prover.bin"
    prover.dump_postcard(str(out))
    return out.read_bytes()


@pytest.fixture(scope="module")
def prover_file(tmp_path_factory):
    return small_prover_bytes(tmp_path_factory.mktemp("prover"))


@BOUNDED
@given(cut=st.integers(0, 10**6), edits=EDITS)
def test_damaged_prover_files_fail_cleanly(tmp_path_factory, abort_error, prover_file, cut, edits):
    path = tmp_path_factory.mktemp("damage") / "p.bin"
    path.write_bytes(prover_file[:cut % len(prover_file)])
    with pytest.raises(ValueError, match="^Failed to read postcard data: "):
        vk.IdentityProver.from_postcard(str(path))
    path.write_bytes(damaged(prover_file, edits))
    try:
        p = vk.IdentityProver.from_postcard(str(path))
    except ValueError as e:
        assert str(e).startswith("Failed to read postcard data: ")
        return
    except abort_error as e:
        assert str(e).startswith("Failed to deserialize Gate16 from ")
        return
    # A damaged file that still reads saves and reads back, and what it holds
    # can be shown and used without a crash (aborts are clean failures).
    first, second = path.with_suffix(".1"), path.with_suffix(".2")
    p.dump_postcard(str(first))
    vk.IdentityProver.from_postcard(str(first)).dump_postcard(str(second))
    assert first.read_bytes() == second.read_bytes()
    for ident in p.get_assumed()[:3]:
        for op in (str, repr, lambda i: p.prove_identity(i, 1, 200), lambda i: p.par_apply_rules(i, 1)):
            try:
                op(ident)
            except abort_error:
                pass


# ---- parameter expressions against an independent evaluator -----------------

_libm = ctypes.CDLL(ctypes.util.find_library("m"))
for _name in ("sin", "cos", "tan", "exp", "log", "sqrt"):
    getattr(_libm, _name).restype = ctypes.c_double
    getattr(_libm, _name).argtypes = [ctypes.c_double]
_libm.pow.restype = ctypes.c_double
_libm.pow.argtypes = [ctypes.c_double, ctypes.c_double]
FUNCS = {"sin": _libm.sin, "cos": _libm.cos, "tan": _libm.tan, "exp": _libm.exp, "ln": _libm.log,
         "sqrt": _libm.sqrt}
WS = " \t\n\r"


class ParseFailure(Exception):
    pass


class EvalFailure(Exception):
    pass


class Parser:
    """Ordered-choice recursive descent over the parameter grammar; a parse
    matches a prefix and builds a tree of closures evaluated afterwards."""

    def __init__(self, text):
        self.s = text

    def ws(self, i):
        while i < len(self.s) and self.s[i] in WS:
            i += 1
        return i

    def lit(self, i, word):
        return i + len(word) if self.s.startswith(word, i) else None

    def exp(self, i):
        r = self.term(self.ws(i))
        if r is None:
            return None
        value, i = r
        while True:
            j = self.ws(i)
            if j < len(self.s) and self.s[j] in "+-":
                op = self.s[j]
                r = self.term(self.ws(j + 1))
                if r is not None:
                    rhs, i = r
                    value = (lambda a, b, op: lambda: a() + b() if op == "+" else a() - b())(value, rhs, op)
                    continue
            return value, i

    def term(self, i):
        r = self.factor(i)
        if r is None:
            return None
        value, i = r
        while True:
            j = self.ws(i)
            if j < len(self.s) and self.s[j] in "*/":
                op = self.s[j]
                r = self.factor(self.ws(j + 1))
                if r is not None:
                    rhs, i = r
                    value = (lambda a, b, op: lambda: mul_div(a(), b(), op))(value, rhs, op)
                    continue
            return value, i

    def factor(self, i):
        r = self.power(i)
        if r is None:
            return None
        value, i = r
        while True:
            j = self.ws(i)
            if j < len(self.s) and self.s[j] == "^":
                r = self.power(self.ws(j + 1))
                if r is not None:
                    rhs, i = r
                    value = (lambda a, b: lambda: _libm.pow(a(), b()))(value, rhs)
                    continue
            return value, i

    def power(self, i):
        s = self.s
        j = i
        while j < len(s) and s[j].isdigit():
            j += 1
        if j > i and j < len(s) and s[j] == ".":  # real
            k = j + 1
            while k < len(s) and s[k].isdigit():
                k += 1
            return (lambda v: lambda: v)(float(s[i:k])), k
        if i < len(s) and s[i] in "123456789":  # nninteger
            return (lambda v: lambda: v)(float(s[i:j])), j
        if s.startswith("0", i):
            return (lambda: 0.0), i + 1
        if s.startswith("(", i):
            r = self.group(i + 1)
            if r is not None:
                return r
        for name in ("sin", "cos", "tan", "exp", "ln", "sqrt"):
            if s.startswith(name, i):
                j = self.ws(i + len(name))
                if s.startswith("(", j):
                    r = self.group(j + 1)
                    if r is not None:
                        inner, k = r
                        return (lambda f, a: lambda: f(a()))(FUNCS[name], inner), k
                break
        if s.startswith("-", i):
            r = self.power(self.ws(i + 1))
            if r is not None:
                inner, k = r
                return (lambda a: lambda: -a())(inner), k
        if i < len(s) and "a" <= s[i] <= "z":
            j = i + 1
            while j < len(s) and (s[j].isascii() and (s[j].isalnum() or s[j] == "_")):
                j += 1
            name = s[i:j]
            return (lambda n: lambda: math.pi if n == "pi" else unbound(n))(name), j
        return None

    def group(self, i):
        r = self.exp(self.ws(i))
        if r is None:
            return None
        value, j = r
        j = self.ws(j)
        return (value, j + 1) if self.s.startswith(")", j) else None


def unbound(name):
    raise EvalFailure(name)


def mul_div(a, b, op):
    if op == "*":
        return a * b
    if b == 0.0:
        raise EvalFailure("DivisionByZero")
    try:
        return a / b
    except OverflowError:
        return math.copysign(math.inf, a) * math.copysign(1.0, b)


def reference(text):
    """("value", float) | ("error", message) | ("parse",)."""
    r = Parser(text).exp(0)
    if r is None:
        return ("parse",)
    try:
        return ("value", r[0]())
    except EvalFailure as e:
        return ("error", str(e))


_phase = iter(range(1, 10**9))


def evaluate(text):
    # Every text gets a gate of its own (registration dedups by matrix).
    k = next(_phase)
    gate = vk.Gate("prop", [text], np.diag([1, np.exp(1j * k * 1e-6)]))
    try:
        return ("value", gate.params_f[0])
    except ValueError as e:
        return ("error", str(e))


def same(a, b):
    if a[0] == "value" and b[0] == "value":
        return struct.pack("<d", a[1]) == struct.pack("<d", b[1]) or (math.isnan(a[1]) and math.isnan(b[1]))
    return a == b


def ws():
    return st.text(alphabet=WS, max_size=2)


numbers = st.one_of(
    st.integers(0, 10**6).map(str),
    st.tuples(st.text("0123456789", min_size=1, max_size=6), st.text("0123456789", max_size=6))
      .map(lambda p: p[0] + "." + p[1]),
    st.sampled_from(["0", "00.", "01" + "0" * 309 + ".", "0." + "0" * 330 + "1", "9" * 320 + "."]),
)
atoms = st.one_of(numbers, st.sampled_from(["pi", "theta", "sinx", "x_1", "sin"]))


def compound(inner):
    return st.one_of(
        st.tuples(inner, ws(), st.sampled_from("+-*/^"), ws(), inner).map("".join),
        st.tuples(st.just("("), ws(), inner, ws(), st.just(")")).map("".join),
        st.tuples(st.sampled_from(["sin", "cos", "tan", "exp", "ln", "sqrt"]), ws(), st.just("("), inner,
                  st.just(")")).map("".join),
        st.tuples(st.just("-"), ws(), inner).map("".join),
    )


well_formed = st.tuples(ws(), st.recursive(atoms, compound, max_leaves=12)).map("".join)


@BOUNDED
@given(text=well_formed, tail=st.sampled_from(["", " ", ")", " 2", "*", ".5"]))
def test_parameter_values_agree_with_the_grammar(text, tail):
    expected = reference(text + tail)
    assert expected[0] != "parse"
    assert same(evaluate(text + tail), expected), (text + tail, expected)


@BOUNDED
@given(text=st.text(alphabet="0123456789.+-*/^() \tpisnxcoqrtelA_", max_size=20))
def test_any_text_evaluates_or_fails_cleanly(text):
    expected = reference(text)
    got = evaluate(text)
    if expected[0] == "parse":
        assert got[0] == "error" and got[1] not in ("DivisionByZero",)
    else:
        assert same(got, expected), (text, expected, got)


# ---- OpenQASM programs ------------------------------------------------------------

from qasm_strategies import programs  # noqa: E402

from velmor_kadit.qasm import QasmError, from_qasm, to_qasm  # noqa: E402


@BOUNDED
@given(program=programs())
def test_well_formed_programs_read_and_round_trip(program):
    text, n = program
    c = from_qasm(text)
    assert c.nqubits() == n
    back = from_qasm(to_qasm(c))
    assert back.remove_swaps() == c.remove_swaps()


DAMAGE_ALPHABET = "0123456789.+-*/^()[]{};,->= \t\nqrgcxhtuUpisdemaOPENQASM\"\u0663\u00b2\u00e9\U0001f600\0"


@BOUNDED
@given(program=programs(), edits=st.lists(
    st.tuples(st.sampled_from(["set", "insert", "delete", "repeat"]), st.integers(0, 10**6),
              st.sampled_from(DAMAGE_ALPHABET), st.integers(1, 600)), min_size=1, max_size=5))
def test_damaged_programs_read_or_give_the_readers_error(program, edits):
    text = list(program[0])
    for kind, pos, char, count in edits:
        pos %= len(text) + 1
        if kind == "set" and pos < len(text):
            text[pos] = char
        elif kind == "insert":
            text[pos:pos] = [char]
        elif kind == "delete":
            del text[pos:pos + count % 8]
        elif kind == "repeat":  # nesting and long runs: "((((", "----", "1e9999"
            text[pos:pos] = [char] * count
    try:
        c = from_qasm("".join(text), max_instructions=100_000)
    except QasmError as e:
        assert str(e)
        return
    assert isinstance(c, vk.Circ)
