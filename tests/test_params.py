import itertools
import math

import numpy as np
import pytest

import velmor_kadit as vk

_angles = itertools.count(1)


def gate_with_params(params):
    """A new gate (a phase gate with an angle no other test uses) with these parameters."""
    theta = 0.001 * next(_angles) + 0.5
    return vk.Gate("pg", params, np.diag([1, np.exp(1j * theta)]).astype(complex))


@pytest.mark.parametrize(
    "name, values",
    [("rz(pi/3)", [math.pi / 3]), ("rz(-pi/3)", [-math.pi / 3]), ("rz(pi/16)", [math.pi / 16]),
     ("rz(-pi/5)", [-math.pi / 5]), ("cx", [])],
)
def test_catalogue_params_f(name, values):
    got = vk.Gate.from_name(name).params_f
    assert type(got) is list and got == values


@pytest.mark.parametrize(
    "text, value",
    [
        ("sqrt(2)/2", 0.7071067811865476), ("exp(1)", math.e), ("cos(pi)", -1.0),
        ("(1+2)*3", 9.0), ("1+2*3", 7.0), ("2^3^2", 64.0), ("-2^2", 4.0), ("2^-1", 0.5),
        ("  2 * pi ", 2 * math.pi), ("pi/2)", math.pi / 2), ("1e5", 1.0), ("007", 0.0),
        ("1.5.2", 1.5), ("ln(0)", -math.inf),
    ],
)
def test_params_f_values(text, value):
    assert gate_with_params([text]).params_f == [value]


def test_nan_result():
    (v,) = gate_with_params(["sqrt(0-1)"]).params_f
    assert math.isnan(v)


def test_params_f_keeps_order():
    assert gate_with_params(["pi", "2", "-1/4"]).params_f == [math.pi, 2.0, -0.25]


@pytest.mark.parametrize(
    "params, message",
    [
        (["theta"], "theta"),
        (["sin"], "sin"),
        (["sinx"], "sinx"),
        (["0/0"], "DivisionByZero"),
        (["pi/(1-1)"], "DivisionByZero"),
        (["pi", "theta", "1/0"], "theta"),  # the first failing parameter decides
        (["1/0", "theta"], "DivisionByZero"),
    ],
)
def test_params_f_value_errors(params, message):
    g = gate_with_params(params)
    with pytest.raises(ValueError) as info:
        g.params_f
    assert str(info.value) == message
    assert g.params == params  # the text itself is kept and readable


@pytest.mark.parametrize("text", ["", ".5", "Pi", "*2", "(", "+1"])
def test_parse_failures_report_position_and_rules(text):
    with pytest.raises(ValueError, match=r"^\d+:\d+: expected .*(real|\")"):
        gate_with_params([text]).params_f


def test_parse_report_text():
    with pytest.raises(ValueError) as info:
        gate_with_params(["(2*(1"]).params_f
    assert str(info.value) == '1:6: expected one of "^", mul, plus, ")"; found end of input'


def test_deep_nesting_is_an_error_not_a_crash():
    with pytest.raises(ValueError, match="nested more than"):
        gate_with_params(["(" * 100000 + "1"]).params_f


def test_params_f_doc():
    assert vk.Gate.params_f.__doc__ == "Numeric parameters evaluated with support for `pi` expressions."
