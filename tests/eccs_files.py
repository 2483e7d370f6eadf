"""Byte-level writer of ECC collection files, independent of the extension.

A collection is a list of classes, each a list of circuits (instructions,
permutation); an instruction is (gate display name, q0, q1) with 255 for an
empty slot, a permutation a list of entries.
"""

EMPTY = 255


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def perm_word(entries):
    word = 0
    for i, v in enumerate(entries):
        word |= v << (3 * i)
    return word | (len(entries) << 24)


def circuit_bytes(instrs, perm):
    out = varint(len(instrs))
    for name, q0, q1 in instrs:
        raw = name.encode()
        out += varint(len(raw)) + raw + bytes([q0, q1])
    return out + varint(perm_word(perm))


def eccs_bytes(classes, nqubits):
    out = varint(len(classes))
    for cls in classes:
        out += varint(len(cls))
        for instrs, perm in cls:
            out += circuit_bytes(instrs, perm)
    return out + varint(nqubits)


def load(vk, tmp_path, classes, nqubits, name="eccs.bin"):
    path = tmp_path / name
    path.write_bytes(eccs_bytes(classes, nqubits))
    return vk.ECCs.from_postcard(str(path))


def h(q):
    return ("h", q, EMPTY)


def x(q):
    return ("x", q, EMPTY)


def t(q):
    return ("t", q, EMPTY)


def tdg(q):
    return ("tdg", q, EMPTY)


def cx(a, b):
    return ("cx", a, b)


def parse_eccs_bytes(data):
    """The (classes, nqubits) of an ECC file, in the form eccs_bytes takes."""
    pos = 0

    def read_varint():
        nonlocal pos
        value, shift = 0, 0
        while True:
            b = data[pos]
            pos += 1
            value |= (b & 0x7F) << shift
            shift += 7
            if b < 0x80:
                return value

    classes = []
    for _ in range(read_varint()):
        cls = []
        for _ in range(read_varint()):
            instrs = []
            for _ in range(read_varint()):
                n = read_varint()
                name = data[pos:pos + n].decode()
                q0, q1 = data[pos + n], data[pos + n + 1]
                pos += n + 2
                instrs.append((name, q0, q1))
            word = read_varint()
            length = (word >> 24) & 0xF
            cls.append((instrs, [(word >> (3 * i)) & 7 for i in range(length)]))
        classes.append(cls)
    return classes, read_varint()
