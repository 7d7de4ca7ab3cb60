"""Quorvelin for analysis pipelines: banded (size-stable) fingerprints of buffers,
files and streams, their scores, and the search of stores made by the tool.
Long calls release the interpreter lock, so threads hash in parallel."""

import os
from collections.abc import Buffer, Iterator, Sequence
from types import TracebackType
from typing import Literal, final

__all__: list[str]

def hash(data: Buffer, /) -> bytes:
    """The banded fingerprint of data (any buffer, read in place). ValueError for empty data."""

def hash_file(path: str | bytes | os.PathLike[str] | os.PathLike[bytes], /) -> bytes:
    """The banded fingerprint of a file, read in pieces. OSError (errno, file name) when it cannot be read."""

@final
class Hasher:
    """The banded fingerprint of an input of announced length fed in pieces; bit-exact with hash()."""

    def __init__(self, length: int) -> None: ...
    def update(self, data: Buffer, /) -> None:
        """Feeds the next piece. ValueError past the announced length or after digest()."""
    def digest(self) -> bytes:
        """The fingerprint once exactly the announced length arrived, else ValueError."""
    @property
    def length(self) -> int: ...
    @property
    def received(self) -> int: ...

def compare(a: Buffer, b: Buffer, /) -> int:
    """The score, 0 to 100, of two fingerprints, banded or plain, as the tool's compare."""

def compare_at_least(a: Buffer, b: Buffer, /, threshold: int) -> int | None:
    """compare(a, b) when at least threshold, else None."""

def match(a: Buffer, b: Buffer, /, threshold: int | None = None, *, significance: int | None = None) -> int | None:
    """compare(a, b) when the pair is a match (by default: score >= 56 and 6 deviations above chance), else None."""

def significance(a: Buffer, b: Buffer, /) -> int:
    """Standard deviations more bits the two filters share than unrelated inputs' would, rounded down."""

def containment(a: Buffer, b: Buffer, /) -> tuple[int, int, Literal["a", "b"] | None]:
    """(share, significance, inside): the percent of one side's features in the other's filter, and which side."""

@final
class Store:
    """A binary (.qvs) or text store of fingerprints; a context manager that unmaps on close."""

    def __init__(self, path: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> None: ...
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[tuple[str, bytes]]: ...
    def search(self, fingerprint: Buffer, threshold: int | None = None, *, significance: int | None = None,
               small: bool = False) -> list[tuple[int, str]]:
        """(score, path) of the matching records, best first, as the tool's match with -t, -s and --small
        (neither: the default rule; a threshold alone: the score alone decides)."""
    def close(self) -> None: ...
    @property
    def closed(self) -> bool: ...
    def __enter__(self) -> "Store": ...
    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 traceback: TracebackType | None) -> bool: ...

def cluster(source: Store | Sequence[Buffer], /, threshold: int | None = None, *, significance: int | None = None,
            small: bool = False) -> tuple[list[tuple[int, str, str]] | list[tuple[int, int, int]],
                                          list[list[str]] | list[list[int]]]:
    """Matching pairs (score, a, b) and the groups they join, as the tool's cluster with -t, -s and --small."""
