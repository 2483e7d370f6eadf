"""OpenQASM 2.0 text to and from Circ (without Qiskit; test_qiskit.py has Qiskit read it)."""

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
    ("qreg q[3];\nccx q[0],q[1],q[2];", "line 5: gate ccx is not supported"),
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
