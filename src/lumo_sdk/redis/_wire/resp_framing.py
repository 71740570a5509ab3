"""The RESP framing rule that every reader of the store client applies, and its limits.

A reply is read as hiredis reads it, whichever reader takes it off the socket (the native
GET, the store client's Python reader, the reply guard under redis-py's parser, the client
cache's own reader) and however TCP splits it:

- a line ends at its CR, which an LF must follow; a line holds no other CR or LF;
- a length or a count is ``-1`` or decimal digits, without a sign, a space or a leading
  zero (``0`` itself aside), within 64 bits; an integer reply is read the same way with an
  optional minus sign; anything else (``$007``, ``$+5``, ``$ 5``, ``$-2``) is refused;
- a line is refused once more than :data:`MAX_LINE` bytes of it (its CRLF not counted) have
  arrived, the same whether it came in one receive or in many.
"""

from __future__ import annotations

from typing import Union

__all__ = [
    "MAX_ELEMENTS",
    "MAX_LINE",
    "bad_line",
    "length_of",
    "line_over",
    "strict_int",
]

MAX_LINE = 64 * 1024  # a simple, error or header line: the server's are a few hundred bytes
MAX_ELEMENTS = 1 << 20  # of one array, map, set or push

Bytes = Union[bytes, bytearray, memoryview]

_INT64 = 1 << 63


def strict_int(text: Bytes) -> int | None:
    """The integer that ``text`` spells as hiredis reads one (an optional minus sign, then
    digits without a leading zero, within 64 bits); None for anything else."""
    digits = text[1:] if text[:1] == b"-" else text
    # bytes.isdigit() is ASCII-only: no sign, space or other digits pass it
    if not digits or not bytes(digits).isdigit():
        return None
    if digits[0] == 0x30 and (len(digits) > 1 or len(digits) != len(text)):
        return None  # "007", "-0"
    value = int(bytes(text))
    return value if -_INT64 <= value < _INT64 else None


def length_of(text: Bytes) -> int | None:
    """A bulk string's length or an aggregate's count (``-1``: null); None where hiredis
    refuses it (malformed, or below -1)."""
    if text == b"-1":
        return -1
    value = strict_int(text)
    return value if value is not None and value >= 0 else None


def bad_line(line: Bytes) -> bool:
    """Whether a line (without its CRLF) holds a CR or an LF of its own."""
    return b"\r" in line or b"\n" in line


def line_over(pending: int, ends_with_cr: bool, limit: int = MAX_LINE) -> bool:
    """Whether a line of which ``pending`` bytes arrived with no LF yet is past ``limit``:
    a CR last may be the start of its CRLF, so it is not counted."""
    return pending - ends_with_cr > limit
