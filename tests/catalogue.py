"""The module's functions as the tests, the stress and leak drivers and the
fuzz model know them: one table, in registration order (the order of
`__all__`), with each parameter's name and argument kind, the number of
required parameters, and the docstring text after the signature block."""

# Argument kinds: "bytes", "bytearray", "int64", "int32", "bool".
_DATA_KEY_IV = (("data", "bytes"), ("key", "bytes"), ("iv", "bytes"))
_CTR = (("key", "bytes"), ("iv", "bytearray"), ("state", "bytearray"))
_BATCH = (("data_flat", "bytes"), ("sizes", "bytearray"), ("key", "bytes"), ("ivs", "bytearray"),
          ("states", "bytearray"))

# name -> (parameters, number required, docstring after the signature block)
TABLE = {
    "ige256_encrypt": (_DATA_KEY_IV, 3, None),
    "ige256_decrypt": (_DATA_KEY_IV, 3, None),
    "ctr256_encrypt": ((("src", "bytes"),) + _CTR, 4, None),
    "ctr256_decrypt": ((("src", "bytes"),) + _CTR, 4, None),
    "ctr256_encrypt_inplace": (
        (("data", "bytearray"),) + _CTR,
        4,
        "In-place CTR encrypt: copies data out, processes, writes back.\n"
        "Saves one allocation vs the returning version.",
    ),
    "ctr256_decrypt_inplace": ((("data", "bytearray"),) + _CTR, 4, None),
    "ctr256_encrypt_batch": (
        _BATCH,
        5,
        "Batch CTR encrypt: all data passed as a single flat buffer with sizes list.\n"
        "Eliminates per-item Python list indexing (O(1) Python calls regardless of batch size).",
    ),
    "ctr256_decrypt_batch": (_BATCH, 5, None),
    "kdf": ((("auth_key", "bytes"), ("msg_key", "bytes"), ("outgoing", "bool")), 3, None),
    "pack_message": (
        (("msg_id", "int64"), ("seq_no", "int32"), ("body", "bytes"), ("salt", "int64"), ("session_id", "bytes"),
         ("auth_key", "bytes"), ("auth_key_id", "bytes")),
        7,
        None,
    ),
    "unpack_message": (
        (("packed", "bytes"), ("session_id", "bytes"), ("auth_key", "bytes"), ("auth_key_id", "bytes"),
         ("incoming", "bool")),
        4,
        None,
    ),
}

NAMES = list(TABLE)

# The one optional parameter's default, as the text signature shows it.
DEFAULTS = {("unpack_message", "incoming"): "True"}


def text_signature(name):
    params, _, _ = TABLE[name]
    parts = []
    for p, _ in params:
        default = DEFAULTS.get((name, p))
        parts.append(p if default is None else f"{p}={default}")
    return "(" + ", ".join(parts) + ")"
