"""What the package adds around the extension: version, gate names, AbortError, path arguments."""

import importlib.metadata
import pathlib
import subprocess
import sys

import pytest

import velmor_kadit as vk
from velmor_kadit import velmor_kadit as ext
from velmor_kadit.errors import AbortError


def test_version_is_the_installed_distribution_version():
    assert vk.__version__ == importlib.metadata.version("velmor_kadit")


def test_package_names_every_class_of_the_extension():
    classes = [n for n in dir(ext) if isinstance(getattr(ext, n), type)]
    assert set(classes) <= set(vk.__all__)
    for name in classes:
        assert getattr(vk, name) is getattr(ext, name)


def test_gate_names_are_the_catalogue_in_id_order():
    names = vk.gate_names()
    assert len(names) == 23 and names[:3] == ["i", "h", "x"] and names[-1] == "rz(-pi/16)"
    # A gate's hash is SipHash-1-3 of its 2-byte id; CPython's bytes hash under
    # PYTHONHASHSEED=0 is the same function, so it tells each name's id.
    code = "print([hash(k.to_bytes(2, 'little')) for k in range(23)])"
    out = subprocess.run([sys.executable, "-c", code], env={"PYTHONHASHSEED": "0"},
                         capture_output=True, text=True, check=True)
    expected = [-2 if h == -1 else h for h in eval(out.stdout)]
    assert [hash(vk.Gate.from_name(n)) for n in names] == expected
    assert vk.gate_names() is not vk.gate_names()  # callers may change their copy


def test_abort_error_is_the_class_operations_raise(abort_error):
    assert AbortError is abort_error
    assert issubclass(AbortError, BaseException) and not issubclass(AbortError, Exception)
    assert not hasattr(ext, "AbortError") and not hasattr(vk, "AbortError")
    with pytest.raises(AbortError, match="Permutation values must be unique"):
        vk.Circ([], [1, 1])


def test_abort_error_import_in_a_fresh_process_before_any_abort():
    code = ("from velmor_kadit.errors import AbortError\n"
            "import velmor_kadit as vk\n"
            "try:\n    vk.Circ([], [0, 0])\n"
            "except AbortError as e:\n    print('caught', e)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout == "caught Permutation values must be unique\n"


def _collection_and_prover(tmp_path):
    """A small collection and prover, each saved once, and every method that takes a file path."""
    eccs = vk.RawECCs.generate(vk.Evaluator(1), [vk.Gate.from_name("h")], 2)[0].simplify()
    prover = vk.IdentityProver.build_from_eccs(eccs)
    saved = {"eccs": tmp_path / "saved.eccs", "prover": tmp_path / "saved.prover"}
    eccs.dump_postcard(str(saved["eccs"]))
    prover.dump_postcard(str(saved["prover"]))
    writers = {
        "ECCs.dump_quartz": eccs.dump_quartz,
        "ECCs.dump_postcard": eccs.dump_postcard,
        "IdentityProver.dump_postcard": prover.dump_postcard,
    }
    readers = {
        "ECCs.from_postcard": (vk.ECCs.from_postcard, saved["eccs"], lambda e: e == eccs),
        "IdentityProver.from_postcard": (vk.IdentityProver.from_postcard, saved["prover"],
                                         lambda p: p.get_assumed() == prover.get_assumed()),
    }
    return writers, readers


class _FsPath:
    """A minimal os.PathLike that is not a pathlib object."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


PATH_KINDS = {"str": str, "Path": pathlib.Path, "PathLike": lambda p: _FsPath(str(p))}
WRITERS = ["ECCs.dump_quartz", "ECCs.dump_postcard", "IdentityProver.dump_postcard"]
READERS = ["ECCs.from_postcard", "IdentityProver.from_postcard"]


@pytest.mark.parametrize("method", WRITERS)
@pytest.mark.parametrize("kind", PATH_KINDS)
def test_writers_take_str_and_path_like(tmp_path, method, kind):
    writers, _ = _collection_and_prover(tmp_path)
    target = tmp_path / "out.file"
    writers[method](PATH_KINDS[kind](target))
    assert target.stat().st_size > 0


@pytest.mark.parametrize("method", READERS)
@pytest.mark.parametrize("kind", PATH_KINDS)
def test_readers_take_str_and_path_like(tmp_path, method, kind):
    _, readers = _collection_and_prover(tmp_path)
    read, path, same = readers[method]
    assert same(read(PATH_KINDS[kind](path)))


@pytest.mark.parametrize("bad,type_name", [(b"/tmp/x", "bytes"), (5, "int"), (_FsPath(b"/tmp/x"), "_FsPath")])
def test_other_path_types_keep_the_conversion_error(tmp_path, bad, type_name):
    writers, readers = _collection_and_prover(tmp_path)
    message = f"argument 'filepath': '{type_name}' object cannot be converted to 'PyString'"
    calls = list(writers.values()) + [read for read, _, _ in readers.values()]
    for call in calls:
        with pytest.raises(TypeError, match=message):
            call(bad)
