"""Deliberate misuses: each line marked "# E:" must draw exactly that
mypy --strict error, and no other line any error. Every case also fails
at run time, so the stubs reject only what the module rejects."""

import os

import numpy

import fernquartz
from fernquartz import (
    ctr256_encrypt,
    ctr256_encrypt_batch,
    ctr256_encrypt_inplace,
    ige256_encrypt,
    kdf,
    pack_message,
    unpack_message,
)

KEY = os.urandom(32)
AK, AKID, SID = os.urandom(256), os.urandom(8), os.urandom(8)


def inplace_data_as_bytes() -> None:
    ctr256_encrypt_inplace(b"immutable", KEY, bytearray(16), bytearray(1))  # E: Argument 1 to "ctr256_encrypt_inplace" has incompatible type "bytes"; expected "bytearray"  [arg-type]


def iv_as_bytes() -> None:
    ctr256_encrypt(b"data", KEY, bytes(16), bytearray(1))  # E: Argument 3 to "ctr256_encrypt" has incompatible type "bytes"; expected "bytearray"  [arg-type]


def sizes_as_bytes() -> None:
    ctr256_encrypt_batch(b"abc", bytes(4), KEY, bytearray(16), bytearray(1))  # E: Argument 2 to "ctr256_encrypt_batch" has incompatible type "bytes"; expected "bytearray"  [arg-type]


def data_as_bytearray() -> None:
    ige256_encrypt(bytearray(16), KEY, bytes(32))  # E: Argument 1 to "ige256_encrypt" has incompatible type "bytearray"; expected "bytes"  [arg-type]


def key_as_memoryview() -> None:
    ige256_encrypt(b"", memoryview(KEY), bytes(32))  # E: Argument 2 to "ige256_encrypt" has incompatible type "memoryview[int]"; expected "bytes"  [arg-type]


def outgoing_as_int() -> None:
    kdf(AK, bytes(16), 1)  # E: Argument 3 to "kdf" has incompatible type "int"; expected "bool | _NumpyBool"  [arg-type]


def outgoing_as_numpy_float() -> None:
    # Of numpy's scalars only the boolean one stands for a bool.
    kdf(AK, bytes(16), numpy.float64(1.0))  # E: Argument 3 to "kdf" has incompatible type "float64"; expected "bool | _NumpyBool"  [arg-type]


def incoming_as_none() -> None:
    unpack_message(b"", SID, AK, AKID, incoming=None)  # E: Argument "incoming" to "unpack_message" has incompatible type "None"; expected "bool | _NumpyBool"  [arg-type]


def msg_id_as_str() -> None:
    pack_message("1", 0, b"", 0, SID, AK, AKID)  # E: Argument 1 to "pack_message" has incompatible type "str"; expected "SupportsIndex"  [arg-type]


def misspelt_keyword() -> None:
    kdf(AK, bytes(16), outgoin=True)  # E: Unexpected keyword argument "outgoin" for "kdf"; did you mean "outgoing"?  [call-arg]


def missing_argument() -> None:
    unpack_message(b"", SID, AK)  # E: Missing positional argument "auth_key_id" in call to "unpack_message"  [call-arg]


def internal_fault_is_not_an_attribute() -> None:
    fernquartz.InternalFault  # E: Module has no attribute "InternalFault"  [attr-defined]


# Run time: each case raises (TypeError, or AttributeError for the last).
CASES = [
    inplace_data_as_bytes,
    iv_as_bytes,
    sizes_as_bytes,
    data_as_bytearray,
    key_as_memoryview,
    outgoing_as_int,
    outgoing_as_numpy_float,
    incoming_as_none,
    msg_id_as_str,
    misspelt_keyword,
    missing_argument,
    internal_fault_is_not_an_attribute,
]


def results_only_at_type_level() -> None:
    # Not run: the results are what the types say, so these are wrong
    # only for the checker.
    body: str = unpack_message(b"", SID, AK, AKID)[3]  # E: Incompatible types in assignment (expression has type "bytes", variable has type "str")  [assignment]
    out: bytes = ctr256_encrypt_inplace(bytearray(), KEY, bytearray(16), bytearray(1))  # E: Incompatible types in assignment (expression has type "None", variable has type "bytes")  [assignment]
    key, iv, extra = kdf(AK, bytes(16), True)  # E: Need more than 2 values to unpack (3 expected)  [misc]
    del body, out, key, iv, extra
