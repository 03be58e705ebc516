"""Loader for the known-answer files in tests/vectors/. A file names its
fields once at the top ("# fields: A B C"); each record is a "[label]" line
followed by one "Name = hex" line per field, in that order (spaces inside
the hex are for reading). Any unknown, missing, repeated or reordered field
fails the load, and so does a declared field the caller does not use, so a
typo cannot quietly drop a check."""

import os

DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "vectors")


class VectorFileError(ValueError):
    pass


def load(filename, *uses):
    """The records of tests/vectors/<filename> as (label, {field: bytes}).
    `uses` lists the fields the caller reads; it must be the declared set."""
    path = os.path.join(DIR, filename)
    declared = None
    records = []
    label = None
    current = {}

    def fail(lineno, why):
        raise VectorFileError(f"{filename}:{lineno}: {why}")

    def close(lineno):
        if label is None:
            return
        if list(current) != declared:
            fail(lineno, f"record [{label}] has fields {list(current)}, expected {declared}")
        records.append((label, dict(current)))

    with open(path, encoding="ascii") as f:
        lines = f.read().splitlines()
    for lineno, raw in enumerate(lines, 1):
        line = raw.strip()
        if line.startswith("#"):
            body = line[1:].strip()
            if body.startswith("fields:"):
                if declared is not None:
                    fail(lineno, "fields declared twice")
                declared = body[len("fields:") :].split()
                if not declared or len(set(declared)) != len(declared):
                    fail(lineno, "fields must be distinct names")
            continue
        if not line:
            continue
        if declared is None:
            fail(lineno, "record before the fields line")
        if line.startswith("[") and line.endswith("]"):
            close(lineno)
            label, current = line[1:-1].strip(), {}
            if not label or any(label == l for l, _ in records):
                fail(lineno, f"empty or repeated label [{label}]")
            continue
        name, sep, value = line.partition("=")
        name = name.strip()
        if not sep or label is None:
            fail(lineno, f"expected '[label]' or 'Name = hex', got {raw!r}")
        if name not in declared:
            fail(lineno, f"unknown field {name!r}")
        expected = declared[len(current)] if len(current) < len(declared) else None
        if name != expected:
            fail(lineno, f"field {name!r} out of order or repeated (expected {expected!r})")
        try:
            current[name] = bytes.fromhex(value)
        except ValueError:
            fail(lineno, f"field {name!r} is not hex")
    close(len(lines))

    if declared is None:
        raise VectorFileError(f"{filename}: no fields line")
    if not records:
        raise VectorFileError(f"{filename}: no records")
    unused = [n for n in declared if n not in uses]
    unknown = [n for n in uses if n not in declared]
    if unused or unknown:
        raise VectorFileError(f"{filename}: fields not used by the test {unused}, not in the file {unknown}")
    return records
