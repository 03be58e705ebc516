"""What the test modules share: the check of an error's type, text and
argument note, the optional OpenSSL reference, subclasses of the argument
types, threads released together, how a child process ended, and preload
shims and embedding programs built with the interpreter's C compiler."""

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


def c_compiler():
    """The interpreter's own C compiler; skips the test where there is none."""
    cc = sysconfig.get_config_var("CC")
    cc = cc.split()[0] if cc else "cc"
    if not shutil.which(cc):
        pytest.skip("needs a C compiler")
    return cc


def shared_library(out_dir, src, *link):
    """The C file src built into a shared library in out_dir (a preload
    shim) with the interpreter's own C compiler; its path. Skips the test
    where there is no compiler."""
    cc = c_compiler()
    lib = os.path.join(str(out_dir), os.path.splitext(os.path.basename(str(src)))[0] + ".so")
    subprocess.run([cc, "-shared", "-fPIC", "-O1", "-Wall", "-Werror", "-o", lib, str(src), *link], check=True)
    return lib


def embedding_program(out_dir, src):
    """The C file src built into a program in out_dir that embeds this
    interpreter, with its compiler and the flags that python3-config --embed
    gives; its path. Skips the test where there is no compiler or no
    libpython to link. Where the interpreter has no compiler beside it (a
    chroot), the runner may build the program outside and name its folder
    in FQ_EMBED_PROGRAMS."""
    name = os.path.splitext(os.path.basename(str(src)))[0]
    prebuilt = os.environ.get("FQ_EMBED_PROGRAMS")
    if prebuilt:
        exe = os.path.join(prebuilt, name)
        if not os.access(exe, os.X_OK):
            pytest.fail(f"FQ_EMBED_PROGRAMS has no {name}")
        return exe
    cc = c_compiler()
    var = sysconfig.get_config_var
    ldversion = var("LDVERSION") or var("VERSION")
    shared = bool(var("Py_ENABLE_SHARED"))
    libdirs = [d for d in (var("LIBDIR"), var("LIBPL")) if d]
    names = [f"libpython{ldversion}.so", f"libpython{ldversion}.a"]
    if not any(os.path.exists(os.path.join(d, n)) for d in libdirs for n in names):
        pytest.skip(f"no libpython{ldversion} to embed (looked in {', '.join(libdirs)})")
    paths = sysconfig.get_paths()
    flags = [f"-I{paths['include']}", f"-I{paths['platinclude']}"]
    # Under a foreign-architecture qemu the interpreter sees its own files
    # through qemu's prefix, which the (cross) compiler does not: it gets
    # the prefix as its sysroot, and the library folders under it.
    root = os.environ.get("QEMU_LD_PREFIX", "").rstrip("/")
    if root:
        flags.insert(0, f"--sysroot={root}")
        libdirs = [d if d.startswith(root + "/") else root + d for d in libdirs]
    link = [f"-L{d}" for d in libdirs] + [f"-lpython{ldversion}"]
    link += (var("LIBS") or "").split() + (var("SYSLIBS") or "").split()
    # A static libpython: the extension modules it loads find the C API in
    # the program itself.
    link += [f"-Wl,-rpath,{var('LIBDIR')}"] if shared else (var("LINKFORSHARED") or "").split()
    exe = os.path.join(str(out_dir), name)
    subprocess.run([cc, "-O1", "-Wall", "-Werror", *flags, "-o", exe, str(src), *link], check=True)
    return exe


# Python code for a child interpreter: an object that only the
# interpreter's own teardown releases (after it has cleared the
# interpreter's dict), and whose release faults. What it calls is bound
# when it is made: the builtins are gone by the time it runs.
LATE_FAULT = r"""
import os as _os
import fernquartz as _fq


class _Late:
    def __call__(self):
        pass

    def __del__(self, call=_fq.ctr256_encrypt, args=(b"x", bytes(32), bytearray(16), bytearray())):
        try:
            call(*args)
        except BaseException:
            pass


_os.register_at_fork(before=_Late())
"""
