"""Reads tests/data/known_answers.txt and builds its inputs, as the C++ tests do."""

import os

TEXT_ALPHABET = b"abcdefghijklmnopqrstuvwxyz   ,.\n"
MASK64 = (1 << 64) - 1

DATA_FILE = os.environ.get(
    "QUORVELIN_KNOWN_ANSWERS",
    os.path.join(os.path.dirname(__file__), "..", "data", "known_answers.txt"),
)


def _random_bytes(seed, length, skip):
    out = bytearray()
    state = seed
    words = (skip + length + 7) // 8
    for _ in range(words):
        state = (state + 0x9E3779B97F4A7C15) & MASK64
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
        z ^= z >> 31
        out += z.to_bytes(8, "little")
    return bytes(out[skip:skip + length])


def make_input(recipe):
    if recipe == "empty":
        return b""
    out = bytearray()
    for part in recipe.split("+"):
        args = part.split(":")
        kind = args[0]
        if kind == "fill":
            out += bytes([int(args[1], 16)]) * int(args[2])
        elif kind == "ramp":
            n = int(args[1])
            out += bytes(range(256)) * (n // 256) + bytes(range(n % 256))
        elif kind == "hex":
            out += bytes.fromhex(args[1])
        elif kind in ("rand", "text"):
            skip = int(args[3]) if len(args) == 4 else 0
            chunk = _random_bytes(int(args[1]), int(args[2]), skip)
            if kind == "text":
                chunk = chunk.translate(bytes(TEXT_ALPHABET[b & 31] for b in range(256)))
            out += chunk
        else:
            raise ValueError("bad input recipe: " + part)
    return bytes(out)


def records(kind):
    """Yields (line number, fields) for every record of a kind."""
    with open(DATA_FILE, encoding="ascii") as handle:
        for number, line in enumerate(handle, 1):
            fields = line.split()
            if fields and fields[0] == kind:
                yield number, fields[1:]
