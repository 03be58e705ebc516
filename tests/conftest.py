import os
import sys
import sysconfig

import pytest

sys.path.insert(0, os.path.dirname(__file__))

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
# Whether the module holds its bytearray arguments' exports during a call:
# on a free-threaded interpreter, and with the abi3t test build that takes
# that path on a GIL interpreter too (its session says so here).
HOLDS_EXPORTS = FREE_THREADED or os.environ.get("FQ_TESTS_CLAIMED_FREE_THREADED") == "1"

# Under qemu (the aarch64 session) Python runs about ten times slower: the
# large cases keep their shape with less data.
EMULATED = os.environ.get("FQ_TESTS_EMULATED") == "1"
BIG = (1 << 16) if EMULATED else (1 << 20)

needs_child_interpreter = pytest.mark.skipif(
    os.environ.get("FQ_TESTS_NO_CHILD_INTERPRETER") == "1",
    reason="child interpreters cannot start under this emulation (no binfmt_misc)",
)


@pytest.fixture(scope="session")
def rng():
    import random

    return random.Random(0xFE27)


@pytest.fixture
def auth_key(rng):
    return rng.randbytes(256)


@pytest.fixture
def auth_key_id(rng):
    return rng.randbytes(8)


@pytest.fixture
def session_id(rng):
    return rng.randbytes(8)
