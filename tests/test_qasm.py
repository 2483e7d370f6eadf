"""OpenQASM 2.0 text to and from Circ (without Qiskit; test_qiskit.py has Qiskit read it)."""

import math
import re

import numpy as np
import pytest

import velmor_kadit as vk
from helpers import circ
from velmor_kadit.qasm import QasmError, from_qasm, to_qasm

HEAD = 'OPENQASM 2.0;\ninclude "qelib1.inc";\n'
SWAP_DEF = "gate swap a,b { cx a,b; cx b,a; cx a,b; }\n"


def test_text_of_a_circuit_with_catalogue_gates_and_a_permutation(g):
    c = vk.Circ([g.h(0), g.cx(0, 1), vk.Gate.from_name("t1/2")(2), vk.Gate.from_name("rz(-pi/3)")(1),
                 g.cs(1, 2), g.i(0), g.y(2), g.csdg(2, 0)], [1, 2, 0])
    assert to_qasm(c) == HEAD + SWAP_DEF + (
        "qreg q[3];\n"
        "h q[0];\ncx q[0],q[1];\nu1(pi/8) q[2];\nu1(-pi/3) q[1];\ncu1(pi/2) q[1],q[2];\n"
        "id q[0];\ny q[2];\ncu1(-pi/2) q[2],q[0];\n"
        "swap q[0],q[2];\nswap q[1],q[2];\n"  # the permutation (1 2 0), as instrs_with_swaps spells it
    )


@pytest.mark.parametrize("name", vk.gate_names())
def test_every_catalogue_gate_reads_back_as_itself(name):
    gate = vk.Gate.from_name(name)
    c = vk.Circ([gate(*range(gate.nqargs))], [1, 0] if gate.nqargs == 1 else [2, 0, 1])
    back = from_qasm(to_qasm(c))
    assert back.perm == tuple(range(c.nqubits()))
    assert back.remove_swaps() == c.remove_swaps()
    assert back[0].gate == gate


@pytest.mark.parametrize("text,perm", [
    ("", None), ("", [1, 0]), ("h0 swap01 t1", None), ("cx10 tdg2 swap12", [2, 0, 1]), ("h7 cx70", None),
])
def test_round_trip_up_to_where_the_swaps_live(g, text, perm):
    c = circ(g, text, perm)
    back = from_qasm(to_qasm(c))
    assert back.nqubits() == c.nqubits()
    assert back.remove_swaps() == c.remove_swaps()


def test_a_circuit_without_swaps_comes_back_equal(g):
    c = circ(g, "h0 cx01 t1 sdg2 cz12 cy20 x0 z1")
    assert from_qasm(to_qasm(c)) == c


def test_user_gates_with_a_qasm_form_are_written_and_found_again():
    phase = vk.Gate("u1", ["0.3"], np.diag([1, np.exp(0.3j)]).astype(complex))
    rx = vk.Gate("rx", ["pi/7"], np.array([[np.cos(np.pi / 14), -1j * np.sin(np.pi / 14)],
                                             [-1j * np.sin(np.pi / 14), np.cos(np.pi / 14)]]))
    c = vk.Circ([phase(0), rx(1)])
    text = to_qasm(c)
    assert "u1(0.3) q[0];" in text and "rx(pi/7) q[1];" in text
    back = from_qasm(text)
    assert back == c


def test_a_gate_without_a_qasm_form_is_refused_by_name():
    odd = vk.Gate("odd", [], np.array([[0, 1], [np.exp(0.7j), 0]], dtype=complex))
    with pytest.raises(QasmError, match=r"gate odd has no OpenQASM 2.0 form"):
        to_qasm(vk.Circ([odd(0)]))


def test_reading_accepts_registers_broadcast_aliases_and_definitions(g):
    text = HEAD + """
    // two registers, one broadcast, qelib1 aliases and a definition expanded in place
    qreg a[2]; qreg b[1]; creg c[2];
    h a;
    p(pi/4) b[0];
    rz(pi/2) a[1];
    cp(pi) a[0], b[0];
    U(0, 0, -pi/4) a[0];
    gate hh(t) x, y { h x; u1(t/2) y; barrier x, y; }
    hh(pi/2) b[0], a[1];
    barrier a;
    """
    c = from_qasm(text)
    assert str(c) == "Circuit { h(0) h(1) t(2) s(1) cz(0, 2) tdg(0) h(2) t(1) (0 1 2) }"


def test_a_definition_named_like_our_gate_is_our_gate_only_when_its_body_agrees(g):
    good = HEAD + "gate cs a,b { t a; cx a,b; tdg b; cx a,b; t b; }\nqreg q[2];\ncs q[0],q[1];\n"
    assert str(from_qasm(good)) == "Circuit { cs(0, 1) (0 1) }"
    wrong = HEAD + "gate swap a,b { cx a,b; }\nqreg q[2];\nswap q[0],q[1];\n"
    assert str(from_qasm(wrong)) == "Circuit { cx(0, 1) (0 1) }"


@pytest.mark.parametrize("body,message", [
    ("qreg q[2];\nmeasure q[0] -> c[0];", "line 5: measure is not supported"),
    ("qreg q[2];\nccx q[0],q[1],q[0];", "line 5: gate ccx applied to a repeated qubit"),
    ("qreg q[2];\nch q[0],q[1];", "line 5: gate ch is not supported"),
    ("qreg q[2];\ncx q[0];", "line 5: gate cx takes 0 parameter(s) and 2 qubit(s), given 0 and 1"),
    ("qreg q[2];\nh q[2];", "line 5: qubit q[2] is beyond the register's 2 qubits"),
    ("qreg q[2];\nh r[0];", "line 5: unknown quantum register r"),
    ("qreg q[5];\nqreg r[4];", "line 5: circuits have at most 8 qubits"),
    ("qreg q[1];\nu1(theta) q[0];", "unknown parameter 'theta'"),
    ("qreg q[1];\nh q[0]", "expected ';', found 'end of input'"),
    ("qreg q[1];\nh q[0]; $", "line 5: unexpected character '$'"),
    ('include "other.inc";', "only qelib1.inc can be included"),
])
def test_reading_errors_name_the_line_and_the_problem(body, message):
    with pytest.raises(QasmError, match=re.escape(message)):
        from_qasm(HEAD + "\n" + body + "\n")


def test_openqasm_3_is_refused():
    with pytest.raises(QasmError, match="only OpenQASM 2.0"):
        from_qasm("OPENQASM 3.0;\nqubit q;")


# ---- hostile programs ----------------------------------------------------------------

NESTED = "(" * 400 + "1" + ")" * 400


@pytest.mark.parametrize("body,message", [
    ("qreg q[1];\nrz(1/0) q[0];", "line 5: division by zero"),
    ("qreg q[1];\nrz(1e999) q[0];", "line 5: the number 1e999 is not a finite number"),
    ("qreg q[1];\nrz(1e300*1e300) q[0];", "line 5: the value is not a finite number"),
    ("qreg q[1];\nrz((-1)^0.5) q[0];", "line 5: (-1.0)^0.5 has no real value"),
    ("qreg q[1];\nrz(0^(0-1)) q[0];", "line 5: (0.0)^-1.0 has no real value"),
    ("qreg q[1];\nrz(10^400) q[0];", "line 5: (10.0)^400.0 is too large"),
    ("qreg q[1];\nrz(sqrt(-1)) q[0];", "line 5: sqrt(-1.0) is not defined"),
    ("qreg q[1];\nrz(ln(0)) q[0];", "line 5: ln(0.0) is not defined"),
    ("qreg q[1];\nrz(exp(1000)) q[0];", "line 5: exp(1000.0) is too large"),
    (f"qreg q[1];\nrz({NESTED}) q[0];", "line 5: expression nested more than 64 levels deep"),
    ("qreg q[1];\nrz(" + "-" * 400 + "1) q[0];", "line 5: expression nested more than 64 levels deep"),
    ("qreg q[1];\nrz(" + "2^" * 400 + "1) q[0];", "line 5: expression nested more than 64 levels deep"),
    ("qreg q[1];\ngate g(x) a { rz(1/x) a; }\ng(0) q[0];", "line 6: division by zero (in gate g)"),
    ("qreg q[\u0663];", "line 4: unexpected character '\u0663'"),
    ("qreg q[\u00b2];", "line 4: unexpected character '\u00b2'"),
    ("qreg q[" + "9" * 5000 + "];", "line 4: integer 999999999999999999... is too large"),
    ("qreg q[1];\ngate g a { nosuch a; }", "line 5: gate nosuch is not supported"),
    ("qreg q[1];\ngate g a { g a; }", "line 5: gate g is not supported"),  # no recursive definitions
    ("qreg q[2];\ncnot q[0],q[1];", "line 5: gate cnot is not supported; did you mean cx?"),
    ("qreg q[1];\nfrobnicate q[0];", "line 5: gate frobnicate is not supported (known: "),
])
def test_hostile_programs_give_the_readers_error(body, message):
    with pytest.raises(QasmError, match="^" + re.escape(message)):
        from_qasm(HEAD + "\n" + body + "\n")


@pytest.mark.parametrize("text,expected", [
    # Broadcasting over an empty register applies nothing, as Qiskit reads it.
    ("qreg q[0];\nh q;", "Circuit { () }"),
    ("qreg q[2];\nCX q[0],q[1];", "Circuit { cx(0, 1) (0 1) }"),  # OpenQASM's built-in CX
    ("qreg q[1];\nu0(5) q[0];", "Circuit { i(0) (0) }"),
    ("qreg q[1];\nrz(" + "+".join(["pi/3000"] * 3000) + ") q[0];", "Circuit { z(0) (0) }"),
    ("qreg q[1];\nrz(-2^2*pi/16) q[0];", "Circuit { tdg(0) (0) }"),  # -(2^2)
])
def test_edge_programs_that_read(text, expected):
    assert str(from_qasm(text)) == expected


def doubling_definitions(levels):
    lines = ["gate g0 a { h a; t a; }"]
    lines += [f"gate g{k} a {{ g{k - 1} a; g{k - 1} a; }}" for k in range(1, levels + 1)]
    return "\n".join(lines) + "\n"


def test_definitions_that_expand_without_bound_are_refused_before_expanding():
    # 40 levels: 2^41 instructions; refused at once.
    text = HEAD + doubling_definitions(40) + "qreg q[1];\ng40 q[0];\n"
    with pytest.raises(QasmError, match=r"^line 45: the program expands to more than 10000000 instructions"):
        from_qasm(text)


@pytest.mark.parametrize("limit,ok", [(31, False), (32, True)])
def test_the_expansion_limit_is_adjustable_and_counts_broadcasts(limit, ok):
    # g3 is 16 instructions, broadcast over two qubits: 32.
    text = HEAD + doubling_definitions(3) + "qreg q[2];\ng3 q;\n"
    if ok:
        c = from_qasm(text, max_instructions=limit)
        assert len(c) == 32 and list(c[0].qargs) == [0] and list(c[16].qargs) == [1]
    else:
        with pytest.raises(QasmError, match="more than 31 instructions"):
            from_qasm(text, max_instructions=limit)


def test_nested_definitions_expand_in_order(g):
    text = HEAD + doubling_definitions(12) + "gate w a, b { g12 b; cx a, b; g1 a; }\nqreg q[2];\nw q[1], q[0];\n"
    c = from_qasm(text)
    assert len(c) == 2**13 + 1 + 4
    assert [str(i) for i in c.instrs[:2]] == ["h(0)", "t(0)"]
    assert [str(i) for i in c.instrs[2**13:]] == ["cx(1, 0)", "h(1)", "t(1)", "h(1)", "t(1)"]


@pytest.mark.parametrize("name,count", [("ccx", 15), ("cswap", 17)])
def test_three_qubit_gates_read_as_clifford_t_circuits(g, name, count):
    text = HEAD + f"qreg q[3];\n{name} q[2],q[0],q[1];\n"
    c = from_qasm(text)
    assert len(c) == count and sum(1 for i in c.instrs if i.gate in (g.t, g.tdg)) == 7
    assert {i.gate for i in c.instrs} <= {g.h, g.t, g.tdg, g.cx}
    with pytest.raises(QasmError, match=f"line 4: gate {name} is not supported .*decompose=True"):
        from_qasm(text, decompose=False)


REGISTRY_CHILD = """
import numpy as np
import velmor_kadit as vk
from velmor_kadit.qasm import QasmError, from_qasm

def phase(k):
    return np.diag([1, np.exp(1j * (0.001 + k * 1e-5))]).astype(complex)

def program(angles):
    return "qreg q[1];\\n" + "".join(f"rz({a}) q[0];\\n" for a in angles)

# More new gates than the registry holds: refused as a whole.
batch = [("f", [], phase(k)) for k in range(65536)]
try:
    vk.Gate.register_all(batch)
except BaseException as e:
    print("batch refused:", e)
# The refused batch registered nothing: 20 new gates still fit.
from_qasm(program([0.5 + k / 1000 for k in range(20)]))
# Now fill it.
k = 0
while True:
    try:
        vk.Gate("fill", [], phase(100000 + k))
    except BaseException:
        break
    k += 1
print("filled", k)
for _ in range(2):
    try:
        from_qasm(program([0.9 + j / 1000 for j in range(3)]))
    except QasmError as e:
        print("refused:", e)
# Gates already registered still read.
print(from_qasm(program([0.5, 0.501])))
"""


def test_a_program_whose_gates_do_not_fit_leaves_the_registry_as_it_was():
    import subprocess
    import sys

    out = subprocess.run([sys.executable, "-c", REGISTRY_CHILD], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0].startswith("batch refused: Gate registry is full (65536 gates): 65536 new gates do not fit, ")
    assert lines[1].startswith("filled ")
    assert lines[2] == lines[3] == (
        "refused: the program's 3 gates outside the catalogue cannot be registered: "
        "Gate registry is full (65536 gates): 3 new gates do not fit, 0 ids are free")
    assert lines[4] == "Circuit { u1(0.5)(0) u1(0.501)(0) (0) }"


def test_parameters_far_from_zero_write_back_as_they_were_read():
    # 888888888888888 - pi is not 282942121052257*pi closely enough for its
    # matrix: the gate keeps the number itself as its parameter.
    text = HEAD + "qreg q[1];\nu2(888888888888888-pi, sqrt(2)) q[0];\nrx(1e15) q[0];\n"
    c = from_qasm(text)
    assert c[0].gate.params == [repr(888888888888888 - math.pi), repr(math.sqrt(2))]
    assert from_qasm(to_qasm(c)) == c
