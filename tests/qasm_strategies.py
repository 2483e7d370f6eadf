"""Hypothesis strategies for OpenQASM 2.0 programs over the gates the reader supports."""

from hypothesis import strategies as st

FIXED = {"id": 1, "x": 1, "y": 1, "z": 1, "h": 1, "s": 1, "sdg": 1, "t": 1, "tdg": 1,
         "cx": 2, "CX": 2, "cy": 2, "cz": 2, "swap": 2, "ccx": 3, "cswap": 3}
PARAMETRIZED = {"u1": (1, 1), "p": (1, 1), "rz": (1, 1), "rx": (1, 1), "ry": (1, 1), "u0": (1, 1),
                "u2": (2, 1), "u3": (3, 1), "u": (3, 1), "U": (3, 1), "cu1": (1, 2), "cp": (1, 2)}

_atoms = st.one_of(
    st.sampled_from(["pi", "0", "1", "2", "0.5", "3.25", "1e-3", ".75"]),
    st.integers(1, 64).map(lambda k: f"pi/{k}"),
)


def _compound(inner):
    return st.one_of(
        st.tuples(inner, st.sampled_from(["+", "-", "*", "/"]), inner)
          .filter(lambda t: not (t[1] == "/" and t[2] in ("0",)))
          .map(lambda t: f"({t[0]}{t[1]}{t[2]})"),
        inner.map(lambda e: f"-{e}"),
        st.tuples(st.sampled_from(["sin", "cos", "exp", "sqrt"]), inner)
          .map(lambda t: f"{t[0]}({t[1]})" if t[0] != "sqrt" else f"sqrt(({t[1]})*({t[1]}))"),
    )


angles = st.recursive(_atoms, _compound, max_leaves=4)


@st.composite
def programs(draw, max_statements=12):
    """(program text, qubit count): registers, definitions, broadcasts and the supported gates."""
    sizes = draw(st.lists(st.integers(1, 3), min_size=1, max_size=2))
    n = sum(sizes)
    regs = [(f"r{k}", size) for k, size in enumerate(sizes)]
    lines = ["OPENQASM 2.0;", 'include "qelib1.inc";']
    lines += [f"qreg {name}[{size}];" for name, size in regs]
    wires = [(name, i) for name, size in regs for i in range(size)]
    names = dict(FIXED)
    params = dict(PARAMETRIZED)
    if draw(st.booleans()):
        # A definition over two of the gates above, with a parameter.
        body = draw(st.lists(st.sampled_from(["h a;", "rz(th/2) b;", "cx a,b;", "u3(th,0,pi) a;", "t b;"]),
                             min_size=1, max_size=4))
        lines.append(f"gate mine(th) a,b {{ {' '.join(body)} }}")
        params["mine"] = (1, 2)
    for _ in range(draw(st.integers(0, max_statements))):
        choice = draw(st.sampled_from(sorted(names) + sorted(params)))
        nq = names[choice] if choice in names else params[choice][1]
        if nq > n:
            continue
        if nq == 1 and draw(st.booleans()):
            args = [draw(st.sampled_from([name for name, _ in regs]))]  # a broadcast over a register
        else:
            picked = draw(st.permutations(range(n)))[:nq]
            args = [f"{wires[w][0]}[{wires[w][1]}]" for w in picked]
        text = choice
        if choice in params:
            text += "(" + ", ".join(draw(angles) for _ in range(params[choice][0])) + ")"
        lines.append(f"{text} {','.join(args)};")
        if draw(st.integers(0, 9)) == 0:
            lines.append("barrier " + ",".join(name for name, _ in regs) + ";")
    return "\n".join(lines) + "\n", n
