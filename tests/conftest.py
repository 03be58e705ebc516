import os
import sys
import sysconfig

import pytest

sys.path.insert(0, os.path.dirname(__file__))

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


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
