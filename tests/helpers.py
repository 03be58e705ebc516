"""What the test modules share: the check of an error's type, text and
argument note, the optional OpenSSL reference, subclasses of the argument
types, threads released together, how a child process ended, and preload
shims built with the interpreter's C compiler."""

import os
import shutil
import signal
import subprocess
import sys
import sysconfig
import threading

import pytest

try:
    import reference as ref
except ImportError:  # neither cryptography nor a loadable libcrypto
    ref = None

needs_ref = pytest.mark.skipif(ref is None, reason="needs OpenSSL (cryptography or libcrypto)")

# Exception notes exist from 3.11; before that the module adds none.
HAS_NOTES = sys.version_info >= (3, 11)


def raises(call, exc_type, text, note=None):
    """call() raises exactly exc_type with this text, and names the argument
    `note` in its one note (or has no notes when note is None)."""
    with pytest.raises(BaseException) as info:
        call()
    assert type(info.value) is exc_type
    assert str(info.value) == text
    notes = getattr(info.value, "__notes__", None)
    if note is None or not HAS_NOTES:
        assert notes is None
    else:
        assert notes == [f"while processing '{note}'"]


class SubBytes(bytes):
    pass


class SubByteArray(bytearray):
    pass


def run_threads(workers):
    """Runs each callable on its own thread, all released by one barrier so
    that they overlap; fails with every thread's error, from the first."""
    barrier = threading.Barrier(len(workers))
    errors = []

    def go(i, work):
        try:
            barrier.wait()
            work()
        except BaseException as e:  # report anything, InternalFault too
            errors.append((i, e))

    threads = [threading.Thread(target=go, args=(i, w)) for i, w in enumerate(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise AssertionError(f"{len(errors)} of {len(workers)} threads failed: {[(i, repr(e)) for i, e in errors]}") from errors[0][1]


def how_it_ended(returncode):
    """A child's exit status in words: a signal by its name."""
    if returncode < 0:
        try:
            return f"killed by {signal.Signals(-returncode).name}"
        except ValueError:
            return f"killed by signal {-returncode}"
    return f"exit status {returncode}"


def shared_library(out_dir, src, *link):
    """The C file src built into a shared library in out_dir (a preload
    shim) with the interpreter's own C compiler; its path. Skips the test
    where there is no compiler."""
    cc = sysconfig.get_config_var("CC")
    cc = cc.split()[0] if cc else "cc"
    if not shutil.which(cc):
        pytest.skip("needs a C compiler")
    lib = os.path.join(str(out_dir), os.path.splitext(os.path.basename(str(src)))[0] + ".so")
    subprocess.run([cc, "-shared", "-fPIC", "-O1", "-Wall", "-Werror", "-o", lib, str(src), *link], check=True)
    return lib
