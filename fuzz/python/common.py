"""Shared by the Python-level fuzz targets: a reader of typed values off
the fuzz input (ours, so that a corpus file means the same with or without
atheris), the import paths, and the driver that runs a target under atheris
or replays files without it."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests"))  # reference.py
if os.environ.get("FQ_FUZZ_MODULE_DIR"):
    sys.path.insert(0, os.environ["FQ_FUZZ_MODULE_DIR"])


class Source:
    """Values taken front to back; past the end every read gives zeros."""

    def __init__(self, data: bytes):
        self.data = data
        self.at = 0

    def left(self) -> int:
        return len(self.data) - self.at

    def take(self, n: int) -> bytes:
        out = self.data[self.at : self.at + n]
        self.at += len(out)
        return out + bytes(n - len(out))

    def u8(self) -> int:
        return self.take(1)[0]

    def u16(self) -> int:
        return int.from_bytes(self.take(2), "little")

    def pick(self, seq):
        return seq[self.u8() % len(seq)]

    def rest(self) -> bytes:
        out = self.data[self.at :]
        self.at = len(self.data)
        return out


def replay(test_one_input, paths) -> int:
    """Runs the target once over each file (folders: every file in them)."""
    runs = 0
    for p in paths:
        files = [os.path.join(p, f) for f in sorted(os.listdir(p))] if os.path.isdir(p) else [p]
        for f in files:
            if os.path.isfile(f):
                with open(f, "rb") as fh:
                    test_one_input(fh.read())
                runs += 1
    print(f"Done {runs} runs (plain replay)")
    return runs


def main(test_one_input) -> None:
    """`--plain FILES...` replays without atheris; anything else goes to
    atheris as libFuzzer arguments (corpus folders, -runs, -max_total_time)."""
    args = sys.argv[1:]
    if args[:1] == ["--plain"]:
        replay(test_one_input, args[1:])
        return
    import atheris

    # libFuzzer starts children from argv[0] when it merges: a wrapper that
    # runs this file with the right interpreter stands in for it.
    atheris.Setup([os.environ.get("FQ_FUZZ_ARGV0", sys.argv[0])] + args, test_one_input)
    atheris.Fuzz()
