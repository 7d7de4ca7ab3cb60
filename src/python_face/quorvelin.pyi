"""Python bindings for Quorvelin - High-performance fuzzy hashing library"""

__all__: list[str]
__version__: str

def generate_hash(data: bytes) -> list[int]:
    """Generate a fuzzy hash from binary data.

    Returns the serialized fingerprint as a list of byte values (0 to 255);
    bytes(result) is what compare_hashes takes. Raises ValueError for empty data.
    """

def compare_hashes(hash_a: bytes, hash_b: bytes) -> float:
    """Compare two fuzzy hashes: a whole-number similarity score from 0.0 to 100.0.

    Raises ValueError when either is not a serialized fingerprint. Any fingerprint that decodes is compared,
    crafted ones too: one declaring a 65,535-byte entropy profile (generation makes at most 130) takes about a
    second, with the interpreter lock held. Check fingerprints from elsewhere first with hf_check, which this
    module exports (see the README's Python section).
    """

def compare_data(data_a: bytes, data_b: bytes) -> float:
    """Generate hashes and compare in a single operation: a whole-number score from 0.0 to 100.0.

    Raises ValueError for empty data.
    """
