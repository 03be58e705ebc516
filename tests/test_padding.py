"""Where the envelope's padding comes from: the kernel's getrandom, else
/dev/urandom, else zeros with no error (a preload library makes the sources
fail as a system-call filter or a bare /dev would). Every case runs in a
child process, since the failures last for a whole process."""

import json
import os
import shutil
import subprocess
import sys
import sysconfig

import pytest

from conftest import needs_child_interpreter

HERE = os.path.dirname(os.path.abspath(__file__))

pytestmark = needs_child_interpreter


@pytest.fixture(scope="module")
def random_shim(tmp_path_factory):
    cc = sysconfig.get_config_var("CC")
    cc = cc.split()[0] if cc else "cc"
    if not shutil.which(cc):
        pytest.skip("needs a C compiler")
    lib = tmp_path_factory.mktemp("shim") / "random_shim.so"
    src = os.path.join(HERE, "shims", "random_shim.c")
    subprocess.run([cc, "-shared", "-fPIC", "-O1", "-Wall", "-Werror", "-o", str(lib), src, "-ldl"], check=True)
    return str(lib)


# Two envelopes of equal arguments, opened again; their paddings read back
# with the module's kdf and IGE (both checked against OpenSSL elsewhere).
PACK_TWICE = r"""
import ctypes, json, sys
import fernquartz as f

AK, AKID, SID = bytes(range(256)), b"I" * 8, b"S" * 8
BODY = b"x" * 5  # 27 bytes of padding

def padding(env):
    key, iv = f.kdf(AK, env[8:24], True)
    return f.ige256_decrypt(env[24:], key, iv)[32 + len(BODY):]

envs = [f.pack_message(1, 2, BODY, 3, SID, AK, AKID) for _ in range(2)]
shim = ctypes.CDLL(sys.argv[1])
print(json.dumps({
    "paddings": [padding(e).hex() for e in envs],
    "opened": [list(f.unpack_message(e, SID, AK, AKID, False)[:4]) for e in envs],
    "refused_getrandom": shim.fq_shim_refused_getrandom(),
    "urandom_opens": shim.fq_shim_urandom_opens(),
    "refused_opens": shim.fq_shim_refused_opens(),
}, default=bytes.hex))
"""


def run_shimmed(shim, code, getrandom, urandom):
    preload = " ".join(p for p in (os.environ.get("LD_PRELOAD", ""), shim) if p)  # a sanitizer's runtime first
    env = dict(os.environ, LD_PRELOAD=preload, FQ_SHIM_GETRANDOM=getrandom, FQ_SHIM_URANDOM=urandom)
    proc = subprocess.run([sys.executable, "-c", code, shim], capture_output=True, text=True, cwd=HERE, env=env,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    return json.loads(proc.stdout)


@pytest.mark.parametrize(
    "getrandom,urandom,source",
    [
        ("", "", "getrandom"),  # the shim in the path changes nothing by itself
        ("", "missing", "getrandom"),
        ("EPERM", "", "device"),  # a system-call filter's refusal
        ("ENOSYS", "", "device"),  # a kernel before 3.17
        ("EIO", "", "device"),  # any other failure
        ("EPERM", "missing", "none"),
        ("ENOSYS", "missing", "none"),
    ],
)
def test_padding_source(random_shim, getrandom, urandom, source):
    r = run_shimmed(random_shim, PACK_TWICE, getrandom, urandom)
    # Valid envelopes whatever the source: they open with their fields.
    assert r["opened"] == [[1, 2, 5, "7878787878"]] * 2
    a, b = (bytes.fromhex(p) for p in r["paddings"])
    assert len(a) == len(b) == 27
    assert (r["refused_getrandom"] > 0) == (getrandom != "")
    if source == "none":
        assert r["refused_opens"] > 0
        assert a == b == bytes(27), "both sources failed: the padding stays zero"
    else:
        assert a != b, "equal arguments must give different paddings"
        assert a != bytes(27) and b != bytes(27)
        assert (r["urandom_opens"] > 0) == (source == "device")
