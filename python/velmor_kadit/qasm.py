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
``cp``, ``u``/``U``, and gate definitions, which are expanded in place unless
they define a built-in gate by name (``gate swap a,b { ... }`` or ``gate cs
...``) and their body has that gate's matrix up to global phase. ``barrier``
is ignored; ``measure``, ``reset``, ``if`` and ``opaque`` are refused. Swaps
come back as swap instructions with an identity permutation:
``from_qasm(to_qasm(c)).remove_swaps()`` equals ``c.remove_swaps()``.
"""

from __future__ import annotations

import math
import re
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

from ._catalogue import gate_names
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
    for den in _DENOMINATORS:
        num = theta * den / math.pi
        k = round(num)
        if k != 0 and abs(num - k) < 1e-12 * max(1.0, abs(num)):
            g = math.gcd(k, den)
            k, d = k // g, den // g
            text = ("-" if k < 0 else "") + ("pi" if abs(k) == 1 else f"{abs(k)}*pi")
            return text if d == 1 else f"{text}/{d}"
    return repr(float(theta))


def _param_value(text: str) -> float | None:
    """The value of a parameter text read as a QASM expression, or None when it is not one."""
    try:
        tokens = list(_tokens(text))
        p = _Parser(tokens, text)
        e = p.expression()
        if p.peek().kind != "end":
            return None
        return _evaluate(e, {})
    except (QasmError, ZeroDivisionError, OverflowError, ValueError):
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


_TOKEN = re.compile(
    r"(?P<space>[ \t\r\n]+)|(?P<comment>//[^\n]*)|(?P<str>\"[^\"\n]*\")"
    r"|(?P<num>(?:\d+\.\d*|\.\d+|\d+)(?:[eE][+-]?\d+)?)|(?P<id>[A-Za-z_][A-Za-z0-9_]*)"
    r"|(?P<sym>->|==|[{}()\[\];,+\-*/^])"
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


def _evaluate(e: _Expr, env: dict[str, float]) -> float:
    kind = e[0]
    if kind == "num":
        return float(e[1])
    if kind == "id":
        if e[1] == "pi":
            return math.pi
        if e[1] not in env:
            raise QasmError(f"unknown parameter {e[1]!r}")
        return env[e[1]]
    if kind == "neg":
        return -_evaluate(e[1], env)
    if kind == "call":
        return _FUNCTIONS[e[1]](_evaluate(e[2], env))
    a, b = _evaluate(e[2], env), _evaluate(e[3], env)
    op = e[1]
    if op == "+":
        return a + b
    if op == "-":
        return a - b
    if op == "*":
        return a * b
    if op == "/":
        return a / b
    return float(a**b)


@dataclass
class _Definition:
    params: list[str]
    qubits: list[str]
    body: list[tuple[str, list[_Expr], list[str], int]]  # (gate, parameter expressions, qubit names, line)


@dataclass
class _Parser:
    toks: list[_Token]
    source: str
    pos: int = 0
    qubits: dict[str, tuple[int, int]] = field(default_factory=dict)  # register -> (offset, size)
    nqubits: int = 0
    max_qubits: int = 8
    definitions: dict[str, _Definition] = field(default_factory=dict)
    # Definitions read as one of our gates (a built-in name whose body has its matrix).
    builtin_defs: dict[str, Gate] = field(default_factory=dict)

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
        if t.kind != "num" or not t.text.isdigit():
            raise self.fail(f"expected an integer, found {t.text or 'end of input'!r}", t)
        return int(t.text)

    # expression := term (('+'|'-') term)* ; term := unary (('*'|'/') unary)* ;
    # unary := '-' unary | power ; power := atom ('^' unary)?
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
        if self.peek().text == "-" and self.peek().kind == "sym":
            self.take()
            return ("neg", self.unary())
        if self.peek().text == "+" and self.peek().kind == "sym":
            self.take()
            return self.unary()
        return self.power()

    def power(self) -> _Expr:
        base = self.atom()
        if self.peek().text == "^" and self.peek().kind == "sym":
            self.take()
            return ("bin", "^", base, self.unary())
        return base

    def atom(self) -> _Expr:
        t = self.take()
        if t.kind == "num":
            return ("num", float(t.text))
        if t.kind == "id":
            if t.text in _FUNCTIONS:
                self.expect("(")
                e = self.expression()
                self.expect(")")
                return ("call", t.text, e)
            return ("id", t.text)
        if t.text == "(":
            e = self.expression()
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

    def program(self) -> list[Instr]:
        if self.peek().text == "OPENQASM":
            self.take()
            version = self.take()
            if version.text not in ("2.0", "2"):
                raise self.fail(f"only OpenQASM 2.0 is read, not {version.text}", version)
            self.expect(";")
        out: list[Instr] = []
        while self.peek().kind != "end":
            self.statement(out)
        return out

    def statement(self, out: list[Instr]) -> None:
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
            body.append((gname, exprs, args, t.line))
        self.expect("}")
        if name in self.definitions or name in self.builtin_defs:
            raise self.fail(f"gate {name} defined twice", start)
        d = _Definition(params, qubits, body)
        builtin = Gate.from_name(name) if name in gate_names() and not params else None
        if builtin is not None and builtin.nqargs == len(qubits):
            # `gate swap a,b { ... }` and the like: our own gate, if the body agrees with it.
            if _same_up_to_phase(self.definition_matrix(d, start.line), builtin.matrix):
                self.builtin_defs[name] = builtin
                return
        self.definitions[name] = d

    def definition_matrix(self, d: _Definition, line: int) -> _Matrix:
        n = len(d.qubits)
        ops: list[tuple[Gate, list[int]]] = []
        self.expand_definition(d, [], list(range(n)), ops, line, 0)
        u = np.eye(2**n, dtype=np.complex128)
        for gate, qs in ops:
            u = _embed(gate.matrix, qs, n) @ u
        return u

    def application(self, out: list[Instr]) -> None:
        t = self.peek()
        name = self.ident()
        exprs = self.expressions()
        args = [self.argument()]
        while self.peek().text == ",":
            self.take()
            args.append(self.argument())
        self.expect(";")
        values = [_evaluate(e, {}) for e in exprs]
        sizes = {len(a) for a in args if len(a) > 1}
        if len(sizes) > 1:
            raise self.fail("registers of different sizes in one gate application", t)
        count = sizes.pop() if sizes else 1
        for k in range(count):
            qs = [a[k] if len(a) > 1 else a[0] for a in args]
            ops: list[tuple[Gate, list[int]]] = []
            self.apply(name, values, qs, ops, t.line, 0)
            out.extend(_instr(g, q) for g, q in ops)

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

    def apply(
        self, name: str, values: list[float], qs: list[int], ops: list[tuple[Gate, list[int]]], line: int, depth: int
    ) -> None:
        if len(set(qs)) != len(qs):
            raise QasmError(f"line {line}: gate {name} applied to a repeated qubit")
        if name in self.builtin_defs:
            gate = self.builtin_defs[name]
            self.arity(name, 0, values, gate.nqargs, qs, line)
            ops.append((gate, qs))
        elif name in self.definitions:
            if depth > 64:
                raise QasmError(f"line {line}: gate definitions nested too deeply")
            d = self.definitions[name]
            self.arity(name, len(d.params), values, len(d.qubits), qs, line)
            self.expand_definition(d, values, qs, ops, line, depth + 1)
        else:
            gate = _gate_for(name, values, line, len(qs))
            ops.append((gate, qs))

    def expand_definition(
        self, d: _Definition, values: list[float], qs: list[int], ops: list[tuple[Gate, list[int]]], line: int,
        depth: int,
    ) -> None:
        env = dict(zip(d.params, values))
        where = dict(zip(d.qubits, qs))
        for gname, exprs, args, _ in d.body:
            self.apply(gname, [_evaluate(e, env) for e in exprs], [where[a] for a in args], ops, line, depth)

    @staticmethod
    def arity(name: str, nparams: int, values: list[float], nqubits: int, qs: list[int], line: int) -> None:
        if len(values) != nparams or len(qs) != nqubits:
            raise QasmError(
                f"line {line}: gate {name} takes {nparams} parameter(s) and {nqubits} qubit(s), "
                f"given {len(values)} and {len(qs)}"
            )


def _gate_for(name: str, values: list[float], line: int, nqubits: int) -> Gate:
    if name in _FIXED:
        _Parser.arity(name, 0, values, _FIXED[name].shape[0].bit_length() - 1, [0] * nqubits, line)
        gate = Gate.from_name("i" if name == "id" else name)
        assert gate is not None
        return gate
    canonical = _READ_ALIASES.get(name, name)
    form = _WRITTEN.get(canonical)
    if form is None:
        raise QasmError(
            f"line {line}: gate {name} is not supported (known: {', '.join(list(_FIXED) + list(_WRITTEN))}, "
            f"{', '.join(_READ_ALIASES)} and gates defined in the program)"
        )
    nparams, nq, build = form
    _Parser.arity(name, nparams, values, nq, [0] * nqubits, line)
    # A matrix already registered (a built-in gate, say) gives that gate back.
    return Gate(canonical, [_angle_text(v) for v in values], build(*values))


def _instr(gate: Gate, qs: list[int]) -> Instr:
    return Instr(gate, qs)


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


def from_qasm(text: str) -> Circ:
    """Reads an OpenQASM 2.0 program of the supported subset into a `Circ`.

    The circuit has the qubits of all ``qreg`` declarations in order and the
    identity permutation; swaps stay swap instructions (``remove_swaps()`` folds
    them into the trailing permutation). Raises `QasmError` with the line
    number for anything outside the subset.
    """
    p = _Parser(list(_tokens(text)), text)
    instrs = p.program()
    return Circ(instrs, list(range(p.nqubits)))
