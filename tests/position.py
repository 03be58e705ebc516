"""The CTR position rule, once for every test: a 128-bit big-endian counter
that wraps, and an offset into its block, where a stored offset above 15
means the start of the block."""


def counter_add(counter: bytes, n: int) -> bytes:
    return ((int.from_bytes(counter, "big") + n) % (1 << 128)).to_bytes(16, "big")


def advanced(counter: bytes, state_byte: int, n: int):
    """The position (counter, offset) after n bytes from (counter, state_byte)."""
    o = state_byte if state_byte <= 15 else 0
    return counter_add(counter, (o + n) // 16), (o + n) % 16
