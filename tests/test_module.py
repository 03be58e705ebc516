"""The module's surface: attributes, signatures, docstrings, the export
records read straight from the shared object, and the free-threaded ABI."""

import ctypes
import importlib
import importlib.machinery
import importlib.metadata
import os
import re
import subprocess
import sys
import sysconfig

import pytest

import fernquartz
from conftest import FREE_THREADED, needs_child_interpreter

import catalogue

NAMES = catalogue.NAMES
# The abi3t build: one binary for every CPython from 3.15 on, GIL and
# free-threaded, imported through the export hook alone.
STABLE_ABI = fernquartz.__file__.endswith(".abi3t.so")
SIGNATURES = {name: catalogue.text_signature(name) for name in NAMES}
DOCS = {name: doc for name, (_, _, doc) in catalogue.TABLE.items() if doc is not None}


def test_all_lists_functions_in_registration_order():
    assert fernquartz.__all__ == NAMES
    assert fernquartz.__doc__ == ""
    public = sorted(n for n in dir(fernquartz) if not n.startswith("_"))
    assert public == sorted(NAMES)
    assert not hasattr(fernquartz, "InternalFault")


def test_version_is_the_distributions_alone():
    # No __version__ by design (README): the installed distribution's
    # metadata holds it, and it is pyproject.toml's.
    assert not hasattr(fernquartz, "__version__")
    try:
        version = importlib.metadata.version("fernquartz")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("the module is on the path without its distribution's metadata")
    pyproject = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pyproject.toml")
    if os.path.exists(pyproject):
        with open(pyproject) as f:
            assert re.search(r'^version = "([^"]+)"', f.read(), re.M).group(1) == version


@pytest.mark.parametrize("name", NAMES)
def test_function_metadata(name):
    f = getattr(fernquartz, name)
    assert f.__name__ == name
    assert f.__module__ == "fernquartz"
    assert f.__text_signature__ == SIGNATURES[name]
    assert f.__doc__ == DOCS.get(name)
    assert type(f).__name__ == "builtin_function_or_method"


def test_fresh_module_object_gets_fresh_functions():
    old = sys.modules.pop("fernquartz")
    try:
        new = importlib.import_module("fernquartz")
        assert new is not old
        assert new.__all__ == NAMES
        assert new.kdf is not old.kdf
        assert new.__all__ is not old.__all__
    finally:
        sys.modules["fernquartz"] = old


def _records():
    lib = ctypes.CDLL(fernquartz.__file__)
    hook = lib.PyModExport_fernquartz
    hook.restype = ctypes.c_void_p
    base = hook()
    assert base
    raw = ctypes.string_at(base, 6 * 16)
    recs = []
    for i in range(6):
        r = raw[16 * i : 16 * i + 16]
        recs.append(
            (
                int.from_bytes(r[0:2], "little"),
                int.from_bytes(r[2:4], "little"),
                int.from_bytes(r[4:8], "little"),
                int.from_bytes(r[8:16], "little"),
            )
        )
    return recs


def test_export_hook_slot_records():
    recs = _records()
    assert [(r[0], r[1], r[2]) for r in recs] == [
        (0x55, 0, 0),
        (0x6D, 0x2, 0),
        (0x57, 0x4, 0),
        (0x64, 0x2, 0),
        (0x65, 0x2, 0),
        (0, 0, 0),
    ]
    exec_ptr, abi_ptr, gil, name_ptr, doc_ptr, end = (r[3] for r in recs)
    assert exec_ptr != 0
    assert gil == 1
    assert end == 0
    assert ctypes.string_at(name_ptr) == b"fernquartz"
    assert ctypes.string_at(doc_ptr) == b""

    abi = ctypes.string_at(abi_ptr, 12)
    major, minor = abi[0], abi[1]
    flags = int.from_bytes(abi[2:4], "little")
    build_version = int.from_bytes(abi[4:8], "little")
    abi_version = int.from_bytes(abi[8:12], "little")
    if STABLE_ABI:
        # Stable ABI (0x1), for GIL (0x2) and free-threaded (0x4)
        # interpreters alike, from 3.15 on, whatever runs it now.
        assert (major, minor, flags, build_version, abi_version) == (1, 0, 0x0007, 0, 0x030F0000)
    else:
        assert (major, minor, build_version, abi_version) == (1, 0, 0, 0)
        # The free-threaded flag is claimed exactly when the build is for that ABI.
        assert flags == (0x0004 if FREE_THREADED else 0x0002)


def test_export_hook_is_stable():
    assert _records() == _records()


def test_only_import_hooks_are_exported():
    nm = subprocess.run(["nm", "-D", "--defined-only", fernquartz.__file__], capture_output=True, text=True)
    if nm.returncode != 0:
        pytest.skip("nm is not available")
    symbols = {line.split()[-1] for line in nm.stdout.splitlines() if line.strip()}
    # Where PyModuleDef is opaque there is no PyInit_ hook to give one.
    assert symbols == ({"PyModExport_fernquartz"} if STABLE_ABI else {"PyInit_fernquartz", "PyModExport_fernquartz"})


def test_extension_suffix():
    if STABLE_ABI:
        assert sys.version_info >= (3, 15)
        assert ".abi3t.so" in importlib.machinery.EXTENSION_SUFFIXES
    else:
        assert fernquartz.__file__.endswith(sysconfig.get_config_var("EXT_SUFFIX"))


@needs_child_interpreter
@pytest.mark.skipif(not FREE_THREADED, reason="needs a free-threaded interpreter")
def test_import_leaves_gil_disabled():
    code = "import sys, fernquartz; print(sys._is_gil_enabled()); print(fernquartz.__file__)"
    env = {k: v for k, v in __import__("os").environ.items() if k != "PYTHON_GIL"}
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True)
    assert out.stdout.split("\n")[:2] == ["False", fernquartz.__file__]
    assert "GIL" not in out.stderr
