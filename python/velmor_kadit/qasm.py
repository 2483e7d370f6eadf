"""OpenQASM 2.0 text to and from circuits.

`to_qasm(circ)` writes a `Circ` as an OpenQASM 2.0 program over the gates of
``qelib1.inc``, with one register ``q`` of ``circ.nqubits()`` qubits. Gates
are recognised by their matrix: the fixed qelib1 gates (id, x, y, z, h, s,
sdg, t, tdg, cx, cy, cz), phase gates diag(1, e^{iθ}) as ``u1(θ)`` (so
``t1/2`` is ``u1(pi/8)`` and ``rz(pi/3)`` is ``u1(pi/3)``), controlled phase
gates diag(1, 1, 1, e^{iθ}) as ``cu1(θ)`` (``cs`` is ``cu1(pi/2)``), and gates
registered under a qelib1 name (u2, u3, rx, ry) whose parameters give their
matrix. ``swap``, which qelib1 lacks, is written through a gate definition
(three cx). The trailing permutation is written as swaps after the
instructions (`Circ.instrs_with_swaps`). Any other gate is refused with a
`QasmError` naming it.

Gate matrices here follow this package's convention, which is also the one of
textbook OpenQASM: a gate's first qubit is the most significant bit of the
matrix index, and qubit k of the register is bit k of a basis-state index.

`from_qasm(text)` reads that subset back: one or more ``qreg`` (at most eight
qubits in all; ``creg`` declarations are accepted and ignored), the gates
above plus ``p``/``rz`` (read as phase gates, as qelib1 defines ``rz``),
``cp``, ``u``/``U``, ``CX``, ``u0`` (an identity), ``ccx`` and ``cswap`` (as
their standard Clifford+T circuits, 7 T gates each), and gate definitions,
which are expanded in place unless they define a built-in gate by name
(``gate swap a,b { ... }`` or ``gate cs ...``) and their body has that gate's
matrix up to global phase. ``barrier`` is ignored; ``measure``, ``reset``,
``if`` and ``opaque`` are refused. Swaps come back as swap instructions with
an identity permutation: ``from_qasm(to_qasm(c)).remove_swaps()`` equals
``c.remove_swaps()``.

Every program outside that subset fails with `QasmError` naming the line:
parameters must have a finite real value (no division by zero, no ``1e999``,
no square root of a negative number), expressions nest at most 64 levels
deep, a program may expand to at most ``max_instructions`` instructions
(checked before expanding), and a program whose new gates (one per distinct
parameter value) would not fit into the gate registry is refused as a whole,
registering nothing.
"""

from __future__ import annotations

import math
import re
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

from ._catalogue import closest_name, gate_names
from .velmor_kadit import Circ, Gate, Instr

__all__ = ["QasmError", "from_qasm", "to_qasm"]

_Matrix = npt.NDArray[np.complex128]


class QasmError(ValueError):
    """A program outside the supported OpenQASM 2.0 subset, or a gate without an OpenQASM 2.0 form."""


# ---- gate matrices (first qubit = most significant bit of the index) -------------------------

_R = 1 / math.sqrt(2)


def _diag(*entries: complex) -> _Matrix:
    return np.diag(np.array(entries, dtype=np.complex128))


def _phase(theta: float) -> _Matrix:
    return _diag(1, complex(math.cos(theta), math.sin(theta)))


def _cphase(theta: float) -> _Matrix:
    return _diag(1, 1, 1, complex(math.cos(theta), math.sin(theta)))


def _u3(theta: float, phi: float, lam: float) -> _Matrix:
    c, s = math.cos(theta / 2), math.sin(theta / 2)
    return np.array(
        [[c, -np.exp(1j * lam) * s], [np.exp(1j * phi) * s, np.exp(1j * (phi + lam)) * c]], dtype=np.complex128
    )


def _controlled(u: _Matrix) -> _Matrix:
    m = np.eye(4, dtype=np.complex128)
    m[2:, 2:] = u
    return m


_X = np.array([[0, 1], [1, 0]], dtype=np.complex128)
_Y = np.array([[0, -1j], [1j, 0]], dtype=np.complex128)
_Z = _diag(1, -1)

# qelib1 gates without parameters, written under their own name.
_FIXED: dict[str, _Matrix] = {
    "id": np.eye(2, dtype=np.complex128),
    "x": _X,
    "y": _Y,
    "z": _Z,
    "h": np.array([[_R, _R], [_R, -_R]], dtype=np.complex128),
    "s": _diag(1, 1j),
    "sdg": _diag(1, -1j),
    "t": _phase(math.pi / 4),
    "tdg": _phase(-math.pi / 4),
    "cx": _controlled(_X),
    "cy": _controlled(_Y),
    "cz": _controlled(_Z),
    "swap": np.array([[1, 0, 0, 0], [0, 0, 1, 0], [0, 1, 0, 0], [0, 0, 0, 1]], dtype=np.complex128),
}

# Gates with parameters: name -> (number of parameters, number of qubits, matrix).
_ParamGate = tuple[int, int, Callable[..., _Matrix]]
_WRITTEN: dict[str, _ParamGate] = {
    "u1": (1, 1, _phase),
    "cu1": (1, 2, _cphase),
    "u2": (2, 1, lambda phi, lam: _u3(math.pi / 2, phi, lam)),
    "u3": (3, 1, _u3),
    "rx": (1, 1, lambda t: _u3(t, -math.pi / 2, math.pi / 2)),
    "ry": (1, 1, lambda t: _u3(t, 0.0, 0.0)),
}
# Read as well; the name on the left is registered as the one on the right.
_READ_ALIASES = {"p": "u1", "rz": "u1", "cp": "cu1", "u": "u3", "U": "u3"}

_SWAP_DEFINITION = "gate swap a,b { cx a,b; cx b,a; cx a,b; }"


def _quantized(m: _Matrix) -> npt.NDArray[np.int64]:
    m = np.asarray(m, dtype=np.complex128)
    return np.stack([np.round(m.real * 16777216.0), np.round(m.imag * 16777216.0)]).astype(np.int64)


def _same_matrix(a: _Matrix, b: _Matrix) -> bool:
    return a.shape == b.shape and bool(np.array_equal(_quantized(a), _quantized(b)))


def _same_up_to_phase(a: _Matrix, b: _Matrix) -> bool:
    if a.shape != b.shape:
        return False
    k = int(np.argmax(np.abs(b)))
    ref = b.flat[k]
    if abs(ref) < 1e-12 or abs(a.flat[k]) < 1e-12:
        return False
    return bool(np.allclose(a * (ref / a.flat[k]), b, atol=1e-9))


# ---- angles as text ----------------------------------------------------------------------------

_DENOMINATORS = (1, 2, 3, 4, 5, 6, 8, 10, 12, 16, 32, 64)


def _angle_text(theta: float) -> str:
    """A QASM expression for theta: a multiple of pi over a small denominator where that is exact."""
    if theta == 0:
        return "0"
    if not abs(theta) < 1e15:  # no multiple of pi worth finding (and inf or nan stay as they are)
        return repr(float(theta))
    for den in _DENOMINATORS:
        num = theta * den / math.pi
        k = round(num)
        if k != 0 and abs(num - k) < 1e-12 * max(1.0, abs(num)):
            g = math.gcd(k, den)
            k, d = k // g, den // g
            text = ("-" if k < 0 else "") + ("pi" if abs(k) == 1 else f"{abs(k)}*pi")
            return text if d == 1 else f"{text}/{d}"
    return repr(float(theta))


def _exact_angle_text(theta: float) -> str:
    """_angle_text where it reads back as theta exactly, else the number itself.

    A parameter text must give the gate's matrix again when it is read (to_qasm
    writes gates by their parameters), and far from zero a near multiple of pi
    does not.
    """
    text = _angle_text(theta)
    return text if _param_value(text) == theta else repr(float(theta))


def _param_value(text: str) -> float | None:
    """The value of a parameter text read as a QASM expression, or None when it is not one."""
    try:
        tokens = list(_tokens(text))
        p = _Parser(tokens, text)
        e = p.expression()
        if p.peek().kind != "end":
            return None
        return _evaluate(e, {})
    except (QasmError, _EvalError):
        return None


# ---- writing ---------------------------------------------------------------------------------


def _written_form(gate: Gate) -> tuple[str, bool]:
    """(QASM gate text without qubits, whether it needs the swap definition) for one gate."""
    m = gate.matrix
    for name, fixed in _FIXED.items():
        if _same_matrix(m, fixed):
            return name, name == "swap"
    form = _WRITTEN.get(gate.name)
    if form is not None and len(gate.params) == form[0] and gate.nqargs == form[1]:
        values = [_param_value(p) for p in gate.params]
        if all(v is not None for v in values) and _same_matrix(m, form[2](*values)):
            return f"{gate.name}({','.join(gate.params)})", False
    for name, size, build in (("u1", 2, _phase), ("cu1", 4, _cphase)):
        if m.shape == (size, size):
            rest = m.copy()
            rest[size - 1, size - 1] = 1
            phase = complex(m[size - 1, size - 1])
            if _same_matrix(rest, np.eye(size, dtype=np.complex128)) and abs(abs(phase) - 1) < 1e-12:
                theta = math.atan2(phase.imag, phase.real)
                if len(gate.params) == 1:
                    v = _param_value(gate.params[0])
                    if v is not None and _same_matrix(build(v), m):
                        return f"{name}({gate.params[0]})", False
                return f"{name}({_angle_text(theta)})", False
    raise QasmError(
        f"gate {gate} has no OpenQASM 2.0 form: only the fixed qelib1 gates "
        f"({', '.join(_FIXED)}), phase gates (u1), controlled phase gates (cu1) and gates "
        f"named u2, u3, rx or ry whose parameters give their matrix can be written"
    )


def to_qasm(circ: Circ) -> str:
    """The circuit as an OpenQASM 2.0 program (qelib1 gates; the trailing permutation as swaps).

    Raises `QasmError` for a gate that has no OpenQASM 2.0 form.
    """
    n = circ.nqubits()
    forms: dict[Gate, tuple[str, bool]] = {}
    lines = []
    for ins in circ.instrs_with_swaps():
        gate = ins.gate
        if gate not in forms:
            forms[gate] = _written_form(gate)
        qubits = ",".join(f"q[{q}]" for q in ins.qargs)
        lines.append(f"{forms[gate][0]} {qubits};")
    head = ["OPENQASM 2.0;", 'include "qelib1.inc";']
    if any(needs_swap for _, needs_swap in forms.values()):
        head.append(_SWAP_DEFINITION)
    if n > 0:
        head.append(f"qreg q[{n}];")
    return "\n".join(head + lines) + "\n"


# ---- reading: tokens -----------------------------------------------------------------------------


@dataclass
class _Token:
    kind: str  # "id", "num", "str", "sym", "end"
    text: str
    line: int


# ASCII only: `\d` would also take other scripts' digits.
_TOKEN = re.compile(
    r"(?P<space>[ \t\r\n]+)|(?P<comment>//[^\n]*)|(?P<str>\"[^\"\n]*\")"
    r"|(?P<num>(?:[0-9]+\.[0-9]*|\.[0-9]+|[0-9]+)(?:[eE][+-]?[0-9]+)?)|(?P<id>[A-Za-z_][A-Za-z0-9_]*)"
    r"|(?P<sym>->|==|[{}()\[\];,+\-*/^])",
    re.ASCII,
)


def _tokens(text: str) -> Iterator[_Token]:
    pos, line = 0, 1
    while pos < len(text):
        m = _TOKEN.match(text, pos)
        if m is None:
            raise QasmError(f"line {line}: unexpected character {text[pos]!r}")
        kind = m.lastgroup or ""
        if kind not in ("space", "comment"):
            yield _Token(kind, m.group(), line)
        line += m.group().count("\n")
        pos = m.end()
    yield _Token("end", "", line)


# ---- reading: expressions --------------------------------------------------------------------

_Expr = tuple[Any, ...]
_FUNCTIONS: dict[str, Callable[[float], float]] = {
    "sin": math.sin, "cos": math.cos, "tan": math.tan, "exp": math.exp, "ln": math.log, "sqrt": math.sqrt,
}
# Parentheses, signs, powers and function calls nested deeper than this are
# refused: the parser recurses once per level.
_MAX_NESTING = 64


class _EvalError(Exception):
    """An expression without a finite real value (the caller adds the line)."""


def _finite(x: float, what: str) -> float:
    if not math.isfinite(x):
        raise _EvalError(f"{what} is not a finite number")
    return x


def _apply_op(op: str, a: float, b: float) -> float:
    if op == "+":
        r = a + b
    elif op == "-":
        r = a - b
    elif op == "*":
        r = a * b
    elif op == "/":
        if b == 0:
            raise _EvalError("division by zero")
        r = a / b
    else:
        try:
            r = math.pow(a, b)
        except (ValueError, ZeroDivisionError):
            raise _EvalError(f"({a!r})^{b!r} has no real value") from None
        except OverflowError:
            raise _EvalError(f"({a!r})^{b!r} is too large") from None
    return _finite(r, "the value")


def _call(name: str, x: float) -> float:
    try:
        return _finite(_FUNCTIONS[name](x), f"{name}({x!r})")
    except ValueError:
        raise _EvalError(f"{name}({x!r}) is not defined") from None
    except OverflowError:
        raise _EvalError(f"{name}({x!r}) is too large") from None


def _evaluate(e: _Expr, env: dict[str, float]) -> float:
    """The value of an expression tree; raises _EvalError for anything without a finite real value.

    Iterative, so a long sum (a deep left-leaning tree) needs no deep recursion.
    """
    stack: list[tuple[_Expr, bool]] = [(e, False)]
    values: list[float] = []
    while stack:
        node, ready = stack.pop()
        kind = node[0]
        if kind == "num":
            values.append(_finite(node[1], f"the number {node[2]}"))
        elif kind == "id":
            if node[1] == "pi":
                values.append(math.pi)
            elif node[1] in env:
                values.append(env[node[1]])
            else:
                raise _EvalError(f"unknown parameter {node[1]!r}")
        elif not ready:
            stack.append((node, True))
            children = node[2:] if kind != "neg" else node[1:]
            for child in reversed(children):
                stack.append((child, False))
        elif kind == "neg":
            values.append(-values.pop())
        elif kind == "call":
            values.append(_call(node[1], values.pop()))
        else:
            b = values.pop()
            a = values.pop()
            values.append(_apply_op(node[1], a, b))
    return values[0]


# ---- reading: gates ------------------------------------------------------------------------

# qelib1's three-qubit gates, read as their standard Clifford+T circuits when
# decompose=True: (qubit count, body as (gate, qubit positions)). ccx has 7 T
# gates and is exactly the Toffoli gate; cswap is ccx between two cx.
_CCX = [
    ("h", (2,)), ("cx", (1, 2)), ("tdg", (2,)), ("cx", (0, 2)), ("t", (2,)), ("cx", (1, 2)), ("tdg", (2,)),
    ("cx", (0, 2)), ("t", (1,)), ("t", (2,)), ("h", (2,)), ("cx", (0, 1)), ("t", (0,)), ("tdg", (1,)),
    ("cx", (0, 1)),
]
_DECOMPOSED: dict[str, tuple[int, list[tuple[str, tuple[int, ...]]]]] = {
    "ccx": (3, _CCX),
    "cswap": (3, [("cx", (2, 1)), *_CCX, ("cx", (2, 1))]),
}
# Other names of catalogue gates: OpenQASM's built-in CX, and qelib1's u0
# (an identity with a duration parameter).
_FIXED_ALIASES = {"CX": ("cx", 0), "u0": ("id", 1)}

# Gates a program's instructions refer to: catalogue gates (already
# registered) and gates to register. Nothing is registered until the whole
# program has been read, and then all at once or not at all, so a program
# whose gates do not fit leaves the registry as it was.
_Ref = int


class _Gates:
    def __init__(self) -> None:
        self.gates: list[Gate | None] = []
        self.specs: list[tuple[str, list[str], _Matrix] | None] = []
        self._by_gate: dict[Gate, _Ref] = {}
        self._by_matrix: dict[bytes, _Ref] = {}

    def known(self, gate: Gate) -> _Ref:
        ref = self._by_gate.get(gate)
        if ref is None:
            ref = self._by_gate[gate] = len(self.gates)
            self.gates.append(gate)
            self.specs.append(None)
        return ref

    def new(self, name: str, params: list[str], m: _Matrix) -> _Ref:
        key = np.ascontiguousarray(m).tobytes()
        ref = self._by_matrix.get(key)
        if ref is None:
            ref = self._by_matrix[key] = len(self.gates)
            self.gates.append(None)
            self.specs.append((name, params, m))
        return ref

    def matrix(self, ref: _Ref) -> _Matrix:
        gate, spec = self.gates[ref], self.specs[ref]
        if gate is not None:
            return gate.matrix
        assert spec is not None
        return spec[2]

    def nqubits(self, ref: _Ref) -> int:
        return int(self.matrix(ref).shape[0]).bit_length() - 1

    def register(self) -> list[Gate]:
        """Every gate, registering the new ones together (QasmError when they do not fit)."""
        todo = [k for k, g in enumerate(self.gates) if g is None]
        if todo:
            try:
                made = Gate.register_all([spec for k in todo if (spec := self.specs[k]) is not None])
            except BaseException as e:  # noqa: BLE001 - AbortError is a BaseException
                if type(e).__name__ != "AbortError":
                    raise
                raise QasmError(
                    f"the program's {len(todo)} gates outside the catalogue cannot be registered: {e}") from None
            for k, g in zip(todo, made):
                self.gates[k] = g
        return [g for g in self.gates if g is not None]


def _fixed_gate(name: str) -> Gate:
    gate = Gate.from_name("i" if name == "id" else name)
    assert gate is not None
    return gate


def _known_names() -> list[str]:
    return list(_FIXED) + list(_FIXED_ALIASES) + list(_WRITTEN) + list(_READ_ALIASES) + list(_DECOMPOSED)


def _arity_error(name: str, nparams: int, nqubits: int, nvalues: int, nqs: int) -> str:
    return f"gate {name} takes {nparams} parameter(s) and {nqubits} qubit(s), given {nvalues} and {nqs}"


# ---- reading: statements ---------------------------------------------------------------------


@dataclass
class _Definition:
    name: str
    params: list[str]
    qubits: list[str]
    body: list[tuple[str, list[_Expr], list[int], int]]  # (gate, parameter expressions, qubit positions, line)
    size: int  # instructions it expands to


# Expansions of definitions kept for reuse: each at most this many
# instructions, all together at most the second number.
_MEMO_EACH = 100_000
_MEMO_TOTAL = 1_000_000

# (gate, qubits) of one expanded instruction.
_Op = tuple[_Ref, tuple[int, ...]]


@dataclass
class _Parser:
    toks: list[_Token]
    source: str
    max_instructions: int = 10_000_000
    decompose: bool = True
    pos: int = 0
    qubits: dict[str, tuple[int, int]] = field(default_factory=dict)  # register -> (offset, size)
    nqubits: int = 0
    max_qubits: int = 8
    definitions: dict[str, _Definition] = field(default_factory=dict)
    # Definitions read as one of our gates (a built-in name whose body has its matrix).
    builtin_defs: dict[str, Gate] = field(default_factory=dict)
    table: _Gates = field(default_factory=_Gates)
    expanded: int = 0
    nesting: int = 0
    # (gate name, parameter values, qubit count) -> its gate, for names that are not definitions.
    refs: dict[tuple[str, tuple[float, ...], int], _Ref] = field(default_factory=dict)
    memo: dict[tuple[str, tuple[float, ...]], list[_Op]] = field(default_factory=dict)
    memo_size: int = 0

    def __post_init__(self) -> None:
        for _, body in _DECOMPOSED.values():
            for gname, pos in body:
                self.refs[(gname, (), len(pos))] = self.table.known(_fixed_gate(gname))

    def peek(self) -> _Token:
        return self.toks[self.pos]

    def take(self) -> _Token:
        t = self.toks[self.pos]
        if t.kind != "end":
            self.pos += 1
        return t

    def fail(self, message: str, tok: _Token | None = None) -> QasmError:
        return QasmError(f"line {(tok or self.peek()).line}: {message}")

    def expect(self, text: str) -> _Token:
        t = self.take()
        if t.text != text or t.kind in ("str", "end"):
            raise self.fail(f"expected {text!r}, found {t.text or 'end of input'!r}", t)
        return t

    def ident(self) -> str:
        t = self.take()
        if t.kind != "id":
            raise self.fail(f"expected a name, found {t.text or 'end of input'!r}", t)
        return t.text

    def integer(self) -> int:
        t = self.take()
        if t.kind != "num" or not (t.text.isascii() and t.text.isdigit()):
            raise self.fail(f"expected an integer, found {t.text or 'end of input'!r}", t)
        if len(t.text) > 18:
            raise self.fail(f"integer {t.text[:18]}... is too large", t)
        return int(t.text)

    # expression := term (('+'|'-') term)* ; term := unary (('*'|'/') unary)* ;
    # unary := '-' unary | power ; power := atom ('^' unary)?
    def nest(self) -> None:
        self.nesting += 1
        if self.nesting > _MAX_NESTING:
            raise self.fail(f"expression nested more than {_MAX_NESTING} levels deep")

    def expression(self) -> _Expr:
        e = self.term()
        while self.peek().text in ("+", "-") and self.peek().kind == "sym":
            op = self.take().text
            e = ("bin", op, e, self.term())
        return e

    def term(self) -> _Expr:
        e = self.unary()
        while self.peek().text in ("*", "/") and self.peek().kind == "sym":
            op = self.take().text
            e = ("bin", op, e, self.unary())
        return e

    def unary(self) -> _Expr:
        if self.peek().text in ("-", "+") and self.peek().kind == "sym":
            sign = self.take().text
            self.nest()
            inner = self.unary()
            self.nesting -= 1
            return ("neg", inner) if sign == "-" else inner
        return self.power()

    def power(self) -> _Expr:
        base = self.atom()
        if self.peek().text == "^" and self.peek().kind == "sym":
            self.take()
            self.nest()
            exponent = self.unary()
            self.nesting -= 1
            return ("bin", "^", base, exponent)
        return base

    def atom(self) -> _Expr:
        t = self.take()
        if t.kind == "num":
            return ("num", float(t.text), t.text if len(t.text) <= 20 else t.text[:20] + "...")
        if t.kind == "id":
            if t.text in _FUNCTIONS:
                self.expect("(")
                self.nest()
                e = self.expression()
                self.nesting -= 1
                self.expect(")")
                return ("call", t.text, e)
            return ("id", t.text)
        if t.text == "(":
            self.nest()
            e = self.expression()
            self.nesting -= 1
            self.expect(")")
            return e
        raise self.fail(f"expected an expression, found {t.text or 'end of input'!r}", t)

    def expressions(self) -> list[_Expr]:
        if self.peek().text != "(":
            return []
        self.take()
        out: list[_Expr] = []
        if self.peek().text != ")":
            out.append(self.expression())
            while self.peek().text == ",":
                self.take()
                out.append(self.expression())
        self.expect(")")
        return out

    def names(self, until: str) -> list[str]:
        out = [self.ident()]
        while self.peek().text == ",":
            self.take()
            out.append(self.ident())
        if self.peek().text != until:
            raise self.fail(f"expected {until!r}")
        return out

    # ---- statements

    def program(self) -> list[_Op]:
        if self.peek().text == "OPENQASM":
            self.take()
            version = self.take()
            if version.text not in ("2.0", "2"):
                raise self.fail(f"only OpenQASM 2.0 is read, not {version.text}", version)
            self.expect(";")
        out: list[_Op] = []
        while self.peek().kind != "end":
            self.statement(out)
        return out

    def statement(self, out: list[_Op]) -> None:
        t = self.peek()
        word = t.text
        if word == "include":
            self.take()
            name = self.take()
            if name.kind != "str":
                raise self.fail("expected a file name in quotes", name)
            if name.text != '"qelib1.inc"':
                raise self.fail(f"only qelib1.inc can be included, not {name.text}", name)
            self.expect(";")
        elif word in ("qreg", "creg"):
            self.take()
            reg = self.ident()
            self.expect("[")
            size = self.integer()
            self.expect("]")
            self.expect(";")
            if word == "qreg":
                if reg in self.qubits:
                    raise self.fail(f"register {reg} declared twice", t)
                if self.nqubits + size > self.max_qubits:
                    raise self.fail(f"circuits have at most {self.max_qubits} qubits", t)
                self.qubits[reg] = (self.nqubits, size)
                self.nqubits += size
        elif word == "gate":
            self.take()
            self.definition()
        elif word == "barrier":
            while self.take().text not in (";", ""):
                pass
        elif word in ("measure", "reset", "if", "opaque"):
            raise self.fail(f"{word} is not supported: only unitary circuits are read", t)
        else:
            self.application(out)

    def size_of(self, name: str, at: str) -> int:
        """Instructions one application of a gate expands to (QasmError for an unknown gate)."""
        if name in self.builtin_defs:
            return 1
        if name in self.definitions:
            return self.definitions[name].size
        if name in _DECOMPOSED and self.decompose:
            return len(_DECOMPOSED[name][1])
        if name in _FIXED or name in _FIXED_ALIASES or _READ_ALIASES.get(name, name) in _WRITTEN:
            return 1
        raise self.unknown_gate(name, at)

    def unknown_gate(self, name: str, at: str) -> QasmError:
        if name in _DECOMPOSED:
            return QasmError(f"{at}: gate {name} is not supported (from_qasm(..., decompose=True) reads it "
                             f"as its Clifford+T circuit)")
        close = closest_name(name, _known_names())
        hint = f"; did you mean {close}?" if close is not None else ""
        return QasmError(
            f"{at}: gate {name} is not supported{hint} "
            f"(known: {', '.join(_known_names())} and gates defined in the program)"
        )

    def definition(self) -> None:
        start = self.peek()
        name = self.ident()
        params: list[str] = []
        if self.peek().text == "(":
            self.take()
            if self.peek().text != ")":
                params = self.names(")")
            self.expect(")")
        qubits = self.names("{")
        self.expect("{")
        body = []
        size = 0
        while self.peek().text != "}":
            t = self.peek()
            if t.kind == "end":
                raise self.fail(f"definition of {name} is not closed", start)
            if t.text == "barrier":
                while self.take().text != ";":
                    if self.peek().kind == "end":
                        raise self.fail("expected ';'")
                continue
            gname = self.ident()
            exprs = self.expressions()
            args = self.names(";")
            self.expect(";")
            for a in args:
                if a not in qubits:
                    raise self.fail(f"{a} is not a qubit of gate {name}", t)
            # Gates used in a body must be known here (no forward or recursive use).
            size += self.size_of(gname, f"line {t.line}")
            body.append((gname, exprs, [qubits.index(a) for a in args], t.line))
        self.expect("}")
        if name in self.definitions or name in self.builtin_defs:
            raise self.fail(f"gate {name} defined twice", start)
        d = _Definition(name, params, qubits, body, size)
        builtin = Gate.from_name(name) if name in gate_names() and not params else None
        # `gate swap a,b { ... }` and the like: our own gate, if the body agrees
        # with it (checked on bodies small enough to multiply out).
        if builtin is not None and builtin.nqargs == len(qubits) and size <= 4096:
            if _same_up_to_phase(self.definition_matrix(d, f"line {start.line}"), builtin.matrix):
                self.builtin_defs[name] = builtin
                return
        self.definitions[name] = d

    def definition_matrix(self, d: _Definition, at: str) -> _Matrix:
        n = len(d.qubits)
        ops: list[_Op] = []
        self.expand_definition(d, [], tuple(range(n)), ops, at, 0)
        u = np.eye(2**n, dtype=np.complex128)
        for ref, qs in ops:
            u = _embed(self.table.matrix(ref), qs, n) @ u
        return u

    def values(self, exprs: list[_Expr], env: dict[str, float], at: str, where: str = "") -> list[float]:
        try:
            return [_evaluate(e, env) for e in exprs]
        except _EvalError as e:
            raise QasmError(f"{at}: {e}{where}") from None

    def application(self, out: list[_Op]) -> None:
        t = self.peek()
        name = self.ident()
        exprs = self.expressions()
        args = [self.argument()]
        while self.peek().text == ",":
            self.take()
            args.append(self.argument())
        self.expect(";")
        at = f"line {t.line}"
        values = self.values(exprs, {}, at)
        # A whole register of one qubit is that qubit; other registers broadcast.
        sizes = {len(a) for a in args if len(a) != 1}
        if len(sizes) > 1:
            raise self.fail("registers of different sizes in one gate application", t)
        count = sizes.pop() if sizes else 1
        self.expanded += count * self.size_of(name, at)
        if self.expanded > self.max_instructions:
            raise QasmError(
                f"{at}: the program expands to more than {self.max_instructions} instructions "
                f"(from_qasm(..., max_instructions=N) sets the limit)"
            )
        for k in range(count):
            qs = tuple(a[k] if len(a) != 1 else a[0] for a in args)
            self.apply(name, values, qs, out, at, 0)

    def argument(self) -> list[int]:
        t = self.peek()
        reg = self.ident()
        if reg not in self.qubits:
            raise self.fail(f"unknown quantum register {reg}", t)
        offset, size = self.qubits[reg]
        if self.peek().text != "[":
            return [offset + i for i in range(size)]
        self.take()
        i = self.integer()
        self.expect("]")
        if i >= size:
            raise self.fail(f"qubit {reg}[{i}] is beyond the register's {size} qubits", t)
        return [offset + i]

    def apply(self, name: str, values: list[float], qs: tuple[int, ...], ops: list[_Op], at: str,
              depth: int) -> None:
        if len(set(qs)) != len(qs):
            raise QasmError(f"{at}: gate {name} applied to a repeated qubit")
        if name in self.builtin_defs:
            gate = self.builtin_defs[name]
            self.arity(name, 0, values, gate.nqargs, qs, at)
            ops.append((self.table.known(gate), qs))
        elif name in self.definitions:
            if depth > 64:
                raise QasmError(f"{at}: gate definitions nested too deeply")
            d = self.definitions[name]
            self.arity(name, len(d.params), values, len(d.qubits), qs, at)
            self.expand_definition(d, values, qs, ops, at, depth + 1)
        elif name in _DECOMPOSED and self.decompose:
            nq, body = _DECOMPOSED[name]
            self.arity(name, 0, values, nq, qs, at)
            for gname, pos in body:
                ops.append((self.refs[(gname, (), len(pos))], tuple(qs[p] for p in pos)))
        else:
            key = (name, tuple(values), len(qs))
            ref = self.refs.get(key)
            if ref is None:
                ref = self.refs[key] = self.gate_ref(name, values, len(qs), at)
            ops.append((ref, qs))

    def expand_definition(self, d: _Definition, values: list[float], qs: tuple[int, ...], ops: list[_Op],
                          at: str, depth: int) -> None:
        # A definition used again with the same parameters expands the same
        # way up to its qubits: small expansions are kept on qubit positions
        # and reused, so nested definitions cost their size, not size x depth.
        key = (d.name, tuple(values))
        local = self.memo.get(key)
        if local is None and d.size <= _MEMO_EACH and self.memo_size + d.size <= _MEMO_TOTAL:
            local = []
            self.expand_body(d, values, tuple(range(len(d.qubits))), local, at, depth)
            self.memo[key] = local
            self.memo_size += len(local)
        if local is None:
            self.expand_body(d, values, qs, ops, at, depth)
        else:
            get = qs.__getitem__
            ops.extend([(ref, tuple(map(get, pos))) for ref, pos in local])

    def expand_body(self, d: _Definition, values: list[float], qs: tuple[int, ...], ops: list[_Op],
                    at: str, depth: int) -> None:
        env = dict(zip(d.params, values))
        for gname, exprs, positions, _ in d.body:
            vals = self.values(exprs, env, at, f" (in gate {d.name})")
            self.apply(gname, vals, tuple(qs[p] for p in positions), ops, at, depth)

    def gate_ref(self, name: str, values: list[float], nqubits: int, at: str) -> _Ref:
        if name in _FIXED_ALIASES:
            target, nparams = _FIXED_ALIASES[name]
            self.arity(name, nparams, values, _FIXED[target].shape[0].bit_length() - 1, (0,) * nqubits, at)
            return self.table.known(_fixed_gate(target))
        if name in _FIXED:
            self.arity(name, 0, values, _FIXED[name].shape[0].bit_length() - 1, (0,) * nqubits, at)
            return self.table.known(_fixed_gate(name))
        canonical = _READ_ALIASES.get(name, name)
        form = _WRITTEN.get(canonical)
        if form is None:
            raise self.unknown_gate(name, at)
        nparams, nq, build = form
        self.arity(name, nparams, values, nq, (0,) * nqubits, at)
        # A matrix already registered (a built-in gate, say) gives that gate back.
        return self.table.new(canonical, [_exact_angle_text(v) for v in values], build(*values))

    @staticmethod
    def arity(name: str, nparams: int, values: list[float], nqubits: int, qs: Sequence[int], at: str) -> None:
        if len(values) != nparams or len(qs) != nqubits:
            raise QasmError(f"{at}: {_arity_error(name, nparams, nqubits, len(values), len(qs))}")

    def instrs(self, ops: list[_Op]) -> list[Instr]:
        """The program's instructions, its new gates registered first (all or none)."""
        gates = self.table.register()
        # Instr values are immutable: one object per distinct instruction.
        made: dict[_Op, Instr] = {}
        instrs = []
        for op in ops:
            ins = made.get(op)
            if ins is None:
                ins = made[op] = Instr(gates[op[0]], list(op[1]))
            instrs.append(ins)
        return instrs

    def circuit(self, ops: list[_Op]) -> Circ:
        return Circ(self.instrs(ops), list(range(self.nqubits)))


def _embed(m: _Matrix, qs: Sequence[int], n: int) -> _Matrix:
    """The 2^n x 2^n matrix of gate m on qubits qs (qs[0] the most significant bit of m's index)."""
    k = len(qs)
    dim = 2**n
    out = np.zeros((dim, dim), dtype=np.complex128)
    for col in range(dim):
        local_c = sum(((col >> q) & 1) << (k - 1 - j) for j, q in enumerate(qs))
        rest = col
        for q in qs:
            rest &= ~(1 << q)
        for local_r in range(2**k):
            row = rest
            for j, q in enumerate(qs):
                if (local_r >> (k - 1 - j)) & 1:
                    row |= 1 << q
            out[row, col] += m[local_r, local_c]
    return out


def from_qasm(text: str, *, max_instructions: int = 10_000_000, decompose: bool = True) -> Circ:
    """Reads an OpenQASM 2.0 program of the supported subset into a `Circ`.

    The circuit has the qubits of all ``qreg`` declarations in order and the
    identity permutation; swaps stay swap instructions (``remove_swaps()`` folds
    them into the trailing permutation). ``ccx`` and ``cswap`` are read as their
    standard Clifford+T circuits (15 and 17 gates, 7 T gates each; ``ccx`` is
    qelib1's own definition) unless `decompose` is false, which refuses them.

    A program that expands (through its gate definitions and register
    broadcasts) to more than `max_instructions` instructions is refused before
    it is expanded. Raises `QasmError` with the line number for anything
    outside the subset, for parameters without a finite real value, and for
    programs whose new gates would not fit into the gate registry (nothing is
    registered then).
    """
    p = _Parser(list(_tokens(text)), text, max_instructions=max_instructions, decompose=decompose)
    ops = p.program()
    return p.circuit(ops)
