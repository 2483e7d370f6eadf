import pytest

import velmor_kadit as vk


@pytest.fixture(scope="session")
def abort_error():
    """The AbortError class, reached through an operation that aborts."""
    try:
        vk.Instr(vk.Gate.from_name("cx"), [1, 1])
    except BaseException as e:  # noqa: BLE001 - AbortError is a BaseException
        return type(e)
    raise AssertionError("expected an abort")


@pytest.fixture(scope="session")
def g():
    """Catalogue gates by name: g.h, g.cx, ..."""
    class Gates:
        def __getattr__(self, name):
            gate = vk.Gate.from_name(name)
            assert gate is not None, name
            return gate
    return Gates()
