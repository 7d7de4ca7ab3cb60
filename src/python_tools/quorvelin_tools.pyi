"""Quorvelin for analysis pipelines: banded (size-stable) fingerprints of buffers,
files and streams, their scores, and the search of stores made by the tool.
Long calls release the interpreter lock, so threads hash in parallel."""

import os
from collections.abc import Buffer, Iterable, Iterator, Sequence
from types import TracebackType
from typing import Any, BinaryIO, Literal, final

__all__: list[str]
__version__: str

# A fingerprint as bytes, or its text form: base64, or a stored line 'qv2 FINGERPRINT PATH'.
Fingerprint = Buffer | str

def hash(data: Buffer, /) -> bytes:
    """The banded fingerprint of data (any buffer, read in place). ValueError for empty data."""

def hash_file(file: str | bytes | os.PathLike[str] | os.PathLike[bytes] | BinaryIO, /) -> bytes:
    """The banded fingerprint of a file (a path, read in pieces, or a binary file object read to its end).
    OSError (errno, file name) when it cannot be read; TypeError for a file in text mode."""

def hash_code(data: Buffer, /) -> bytes:
    """The code fingerprint of an x86 or x86-64 ELF file or PE image: a banded fingerprint of its instructions
    with branch targets, addresses and padding written as their kind. ValueError, saying why, when there is
    no such code."""

def hash_code_file(path: str | bytes | os.PathLike[str] | os.PathLike[bytes], /) -> bytes:
    """hash_code() of the file at path. OSError (file name) when it cannot be read; ValueError as hash_code()."""

@final
class Hasher:
    """The banded fingerprint of an input fed in pieces; bit-exact with hash(). With a length nothing is
    kept; without one the bytes are kept until digest(), in memory up to memory_limit, then in an
    unnamed temporary file in spill_folder."""

    def __init__(self, length: int | None = None, *, spill_folder: str | bytes | os.PathLike[str] | None = None,
                 memory_limit: int | None = None, code: bool = False) -> None: ...
    def update(self, data: Buffer, /) -> None:
        """Feeds the next piece. ValueError past the announced length or after digest(); OSError when a
        spill fails."""
    def digest(self) -> bytes:
        """The fingerprint once the input is whole, else ValueError."""
    def hexdigest(self) -> str:
        """digest() in hexadecimal digits."""
    def textdigest(self) -> str:
        """digest() in its text form (base64), as to_text(digest())."""
    def code_digest(self) -> bytes | None:
        """The code fingerprint (as hash_code) of a Hasher(code=True), or None for an input without code."""
    def copy(self) -> "Hasher":
        """A Hasher holding what this one was fed, fed and finished apart."""
    @property
    def length(self) -> int | None: ...
    @property
    def received(self) -> int: ...

def compare(a: Fingerprint, b: Fingerprint, /) -> int:
    """The score, 0 to 100, of two fingerprints, banded or plain, as the tool's compare."""

def compare_at_least(a: Fingerprint, b: Fingerprint, /, threshold: int) -> int | None:
    """compare(a, b) when at least threshold, else None."""

def match(a: Fingerprint, b: Fingerprint, /, threshold: int | None = None, *,
          significance: int | None = None) -> int | None:
    """compare(a, b) when the pair is a match (by default: score >= 44 and 6 deviations above chance), else None."""

def match_executables(a: Fingerprint, b: Fingerprint, /, a_code: Fingerprint | None = None,
                      b_code: Fingerprint | None = None) -> tuple[bool, int, int | None]:
    """(match, content score, code score) by the executables rule: content >= 32 with 16 deviations, or code
    >= 32 with 6 when both instruction streams are 4096 bytes or longer; the code score is None without both."""

def significance(a: Fingerprint, b: Fingerprint, /) -> int:
    """Standard deviations more bits the two filters share than unrelated inputs' would, rounded down."""

def containment(a: Buffer, b: Buffer, /) -> tuple[int, int, Literal["a", "b"] | None]:
    """(share, significance, inside): the percent of one side's features in the other's filter, and which side."""

@final
class Store:
    """A binary (.qvs) or text store of fingerprints; a context manager that unmaps on close."""

    def __init__(self, path: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> None: ...
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[tuple[str, bytes]]: ...
    def search(self, fingerprint: Fingerprint, threshold: int | None = None, *, significance: int | None = None,
               small: bool = False, limit: int | None = None, code: Fingerprint | None = None) -> list[tuple[int, str]]:
        """(score, path) of the matching records, best first, as the tool's match with -t, -s and --small
        (neither: the default rule, and the executables rule for records with code when code is given; a
        threshold alone: the score alone decides); the first limit of them."""
    def code(self, index: int, /) -> bytes | None:
        """The code fingerprint of record index (iteration order), or None."""
    def close(self) -> None: ...
    @property
    def closed(self) -> bool: ...
    def __enter__(self) -> "Store": ...
    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 traceback: TracebackType | None) -> bool: ...

@final
class StoreWriter:
    """Writes a binary store and its index, read by the tool, the service and Store; the store replaces
    what was at path only when closed whole (a block that raises drops it)."""

    def __init__(self, path: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> None: ...
    def add(self, fingerprint: Fingerprint, path: str | bytes | os.PathLike[str] | os.PathLike[bytes], /, *,
            code: Fingerprint | None = None) -> None:
        """Adds a record, with the code fingerprint of the same executable when given."""
    def close(self) -> None:
        """Writes the store and its index."""
    @property
    def closed(self) -> bool: ...
    def __enter__(self) -> "StoreWriter": ...
    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 traceback: TracebackType | None) -> bool: ...

def to_text(fingerprint: Fingerprint, /, path: str | bytes | os.PathLike[str] | None = None) -> str:
    """base64; with a path, the stored line ('qv2 FINGERPRINT PATH') the tool writes."""

def from_text(text: str, /, *, with_path: bool = False) -> bytes | tuple[bytes, str | None]:
    """The fingerprint of a text form (base64 or a stored line); with with_path, (fingerprint, path)."""

def cluster(source: Store | Sequence[Fingerprint], /, threshold: int | None = None, *, significance: int | None = None,
            small: bool = False) -> tuple[list[tuple[int, str, str]] | list[tuple[int, int, int]],
                                          list[list[str]] | list[list[int]]]:
    """Matching pairs (score, a, b) and the groups they join, as the tool's cluster with -t, -s and --small."""

class Client:
    """The search service (quorvelin serve) at url, with a bearer token when it requires one; each call gives the
    server's JSON answer, a refusal raises ServerError. Files go as raw bytes: a buffer with its length, a binary
    file object in chunks."""

    url: str
    token: str | None
    timeout: float
    def __init__(self, url: str, token: str | None = None, *, timeout: float = 60.0) -> None: ...
    def similar(self, data: Buffer | BinaryIO | None = None, *, fingerprint: Fingerprint | None = None,
                threshold: int | None = None, significance: int | None = None, limit: int | None = None,
                offset: int | None = None, small: bool = False, containment: bool = False) -> dict[str, Any]:
        """The records similar to a file's bytes or to a fingerprint, best first (answer["results"]); limit and
        offset choose a page, answer["total"] counts them all."""
    def hash(self, data: Buffer | BinaryIO, name: str | None = None) -> dict[str, Any]:
        """The fingerprint of a file's bytes, made by the server: fingerprint, line, band, length."""
    def compare(self, a: Fingerprint, b: Fingerprint) -> int:
        """The score of two fingerprints."""
    def add(self, fingerprint: Fingerprint | None = None, path: str | os.PathLike[str] | None = None, *,
            data: Buffer | BinaryIO | None = None, sha256: str | None = None,
            tags: dict[str, Any] | None = None) -> dict[str, Any]:
        """Adds an item (needs a write token): a fingerprint with its path, or a file's bytes with its path, with
        its SHA-256 (computed by the server for a file) and tags; the same item present gives its id and
        "existed": True."""
    def get(self, id: int) -> dict[str, Any]:
        """An item by the id searches give: its record, and its sha256 and tags when it has them."""
    def delete(self, id: int) -> dict[str, Any]:
        """Deletes an item (needs a write token): {"deleted": id}; ServerError 404 when unknown or deleted."""
    def items(self, *, after: int | None = None, limit: int | None = None) -> dict[str, Any]:
        """A page of the items in the order of their ids: items, total, and next (the after of the next page)."""
    def bulk_similar(self, fingerprints: Iterable[Fingerprint], *, threshold: int | None = None,
                     significance: int | None = None, limit: int | None = None, offset: int | None = None,
                     small: bool = False, containment: bool = False) -> Iterator[dict[str, Any]]:
        """Many queries in one request: an answer line for each fingerprint, in order, as they are streamed."""
    def bulk_add(self, items: Iterable[dict[str, Any]]) -> Iterator[dict[str, Any]]:
        """Many items added in one request (needs a write token): an answer line for each, in order."""
    def stats(self) -> dict[str, Any]:
        """What the server serves and how its requests went."""
    def health(self) -> dict[str, Any]:
        """{"status": "ok"} once the stores are loaded."""

class ServerError(Exception):
    """The server refused a request or failed at it: its HTTP status and its reason. Connection failures are
    OSError, as urllib raises them."""

    status: int
    message: str
    def __init__(self, status: int, message: str) -> None: ...
