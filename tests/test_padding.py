"""The envelope's padding: never shared by two calls, nor by a parent and
its fork children (the per-thread reserve of random bytes), and where it
comes from: the kernel's getrandom, else /dev/urandom, else zeros with no
error (a preload library makes the sources fail as a system-call filter or
a bare /dev would; those cases run in child processes, since a failure
lasts for a whole process)."""

import json
import multiprocessing
import os
import subprocess
import sys

import pytest

import fernquartz as fq
from conftest import needs_child_interpreter
from helpers import shared_library

HERE = os.path.dirname(os.path.abspath(__file__))

AK, AKID, SID = bytes(range(256)), b"I" * 8, b"S" * 8


def padding_of(env, body_len):
    """The padding of an envelope, read back with the module's kdf and IGE
    (both checked against OpenSSL elsewhere)."""
    key, iv = fq.kdf(AK, env[8:24], True)
    return fq.ige256_decrypt(env[24:], key, iv)[32 + body_len :]


def pack_padding(body_len=5):
    return padding_of(fq.pack_message(1, 2, b"x" * body_len, 3, SID, AK, AKID), body_len)


def windows(paddings, width=8):
    """Every `width`-byte window of every padding, with repeats."""
    return [p[i : i + width] for p in paddings for i in range(len(p) - width + 1)]


def assert_no_shared_bytes(paddings):
    # Bytes handed out twice repeat an 8-byte window, shifted or not (by
    # chance: below 2^-30 at these counts), or, fewer of them, end one
    # padding as they start the next (4 bytes or more by chance: below 2^-20);
    # handed out again after their wipe, they read as zeros.
    assert not any(b"\0\0\0\0" in p for p in paddings)
    w = windows(paddings)
    assert len(set(w)) == len(w)
    for a, b in zip(paddings, paddings[1:]):
        assert not any(a[-k:] == b[:k] for k in range(4, min(len(a), len(b)) + 1)), (a.hex(), b.hex())


# Every padding length (12 to 27 bytes), past many refills of the reserve.
def test_no_two_calls_share_padding():
    paddings = [pack_padding(n % 16) for n in range(3000)]
    assert sorted({len(p) for p in paddings}) == list(range(12, 28))
    assert_no_shared_bytes(paddings)


# Calls on many threads at once: each thread has its reserve.
def test_no_two_threads_share_padding():
    from helpers import run_threads

    out = [[] for _ in range(8)]

    def work(i):
        for n in range(300):
            out[i].append(pack_padding(n % 16))

    run_threads([lambda i=i: work(i) for i in range(8)])
    assert_no_shared_bytes([p for ps in out for p in ps])


# The parent packs first (its reserve filled, its next bytes in it), then
# starts children that pack at once and send their paddings back; the
# parent's own next paddings must appear in none of them.
def child_paddings(conn):
    conn.send([pack_padding() for _ in range(4)])
    conn.close()


@needs_child_interpreter
@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # fork() with threads, 3.12+ (pytest's, if any)
@pytest.mark.parametrize("how", ["os.fork", "multiprocessing"])
def test_fork_children_do_not_repeat_the_parents_padding(how):
    pack_padding()
    got = []
    for _ in range(6):
        if how == "os.fork":
            r, w = os.pipe()
            pid = os.fork()
            if pid == 0:
                try:
                    os.write(w, b"".join(pack_padding() for _ in range(4)))
                finally:
                    os._exit(0)
            os.close(w)
            data = b""
            while chunk := os.read(r, 4096):
                data += chunk
            os.close(r)
            assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
            got += [data[i : i + 27] for i in range(0, len(data), 27)]
        else:
            ctx = multiprocessing.get_context("fork")
            parent_end, child_end = ctx.Pipe()
            p = ctx.Process(target=child_paddings, args=(child_end,))
            p.start()
            got += parent_end.recv()
            p.join()
            assert p.exitcode == 0
    assert len(got) == 24
    mine = [pack_padding() for _ in range(4)]
    assert_no_shared_bytes(got + mine)


@pytest.fixture(scope="module")
def random_shim(tmp_path_factory):
    return shared_library(tmp_path_factory.mktemp("shim"), os.path.join(HERE, "shims", "random_shim.c"), "-ldl")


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
@needs_child_interpreter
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
