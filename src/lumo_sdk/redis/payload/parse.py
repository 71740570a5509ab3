"""The payload parse: orjson's answer, without running the JSON parser over the frame text.

A payload is a small JSON object around one long string, the base64 text of the image. The
parse splits the bytes at that string: the members before it and those after it are parsed
by orjson as two small objects, and the string itself, once its span is known to hold no
escape, no control character and nothing outside ASCII, is made into a ``str`` in one copy.
Where any of that does not hold (no top-level ``"frame"`` string, escapes in it, unusual
whitespace, a nested ``"frame"``, bad JSON anywhere), the whole payload goes to orjson, so
that the answer, the key order and the errors are exactly ``orjson.loads``'s.

orjson reads an integer outside 64 bits as a float; the stream position (``meta.ts``,
``meta.source.frame_id``) is compared exactly, so a payload whose position came out as such a
float is parsed again by the standard library's parser, which keeps integers exact (the rare
payload pays for it, the others one look at their position).
"""

from __future__ import annotations

import json
from typing import Any, Union

import orjson

from .._wire._payload_text import frame_text
from .layout import FRAME, FRAME_ID, META, SOURCE, TS

__all__ = ["loads_payload", "loads_split"]

Buffer = Union[bytes, bytearray]

_KEY = b'"' + FRAME.encode() + b'"'
_WHITESPACE = b" \t\r\n"  # JSON's, and nothing else that bytes.strip would take
_SPACES = frozenset(_WHITESPACE)
_SMALLEST_SHORTCUT = 4096  # below this the whole parse costs no more than the split


def loads_payload(data: Buffer, start: int = 0, end: int | None = None) -> Any:
    """``orjson.loads(data[start:end])``: the same answer and the same errors, by the split
    parse where it applies."""
    if end is None:
        end = len(data)
    if end - start >= _SMALLEST_SHORTCUT:
        found = _split(data, start, end)
        if found is not None:
            return found if not _inexact(found) else _exactly(bytes(data[start:end]))
    if start == 0 and end == len(data):
        value = orjson.loads(data)
    else:
        with memoryview(data) as view:
            value = orjson.loads(view[start:end])
    return value if not _inexact(value) else _exactly(bytes(data[start:end]))


def loads_split(before: bytes, key_at: int, text: str, after: bytes) -> Any:
    """``orjson.loads(before + text + after)`` for a payload already split at its frame text:
    ``before`` ends with the frame's key (at ``key_at``, its first occurrence) and the text's
    opening quote, ``text`` is plain and ``after`` starts with its closing quote."""
    head = _head(before, 0, key_at)
    tail = None if head is None else _tail(after, 1, len(after))
    if head is None or tail is None:
        value = orjson.loads(before + text.encode("ascii") + after)
    else:
        head[FRAME] = text
        head.update(tail)
        value = head
    return value if not _inexact(value) else _exactly(before + text.encode("ascii") + after)


# orjson reads an integer as a float from here: above 64 bits unsigned, below 64 bits signed
# (the first one below rounds to -2**63 itself)
_ABOVE = float(2**64)
_BELOW = -float(2**63)


def _inexact(payload: Any) -> bool:
    """Whether a stream position in ``payload`` may be an integer that orjson made a float."""
    meta = payload.get(META) if type(payload) is dict else None
    if type(meta) is not dict:
        return False
    ts = meta.get(TS)
    if type(ts) is float and not _BELOW < ts < _ABOVE:
        return True
    source = meta.get(SOURCE)
    frame_id = source.get(FRAME_ID) if type(source) is dict else None
    return type(frame_id) is float and not _BELOW < frame_id < _ABOVE


def _exactly(raw: bytes) -> Any:
    """``raw`` (JSON that orjson read) parsed with its integers exact: the standard library
    reads the same values as orjson but for those."""
    try:
        return json.loads(raw)
    except ValueError as exc:  # an integer longer than Python converts (sys.int_info)
        raise orjson.JSONDecodeError(str(exc), raw.decode("utf-8", "replace"), 0) from None


def _split(data: Buffer, start: int, end: int) -> dict[str, Any] | None:
    """The payload read as three parts, or None where the shortcut does not apply."""
    key_at = data.find(_KEY, start, end)
    if key_at < 0:
        return None
    head = _head(data, start, key_at)
    if head is None:
        return None
    text_at = key_at + len(_KEY)
    if data.startswith(b':"', text_at, end):  # as orjson and json.dumps write it
        text_at += 2
    else:
        text_at = _after(data, _after(data, text_at, end, b":"), end, b'"')
        if text_at < 0:
            return None
    found = _frame_text(data, text_at, end)
    if found is None:
        return None
    text, text_end = found
    tail = _tail(data, text_end + 1, end)
    if tail is None:
        return None
    # orjson keeps a repeated key at its first place with its last value: so does update
    head[FRAME] = text
    head.update(tail)
    return head


def _head(data: Buffer, start: int, key_at: int) -> dict[str, Any] | None:
    """The members before the frame's key, when that key is a member of the top object."""
    i = key_at
    while i > start and data[i - 1] in _SPACES:
        i -= 1
    if i == start:
        return None
    opener = data[i - 1]
    if opener == ord("{"):
        return {} if not data[start : i - 1].strip(_WHITESPACE) else None
    if opener != ord(","):
        return None
    # closed where the comma stood: an object only when the key sat at the top level
    return _members(data[start : i - 1] + b"}")


def _tail(data: Buffer, at: int, end: int) -> dict[str, Any] | None:
    """The members after the frame's text, when the object goes on or ends there."""
    at = _skip_spaces(data, at, end)
    if at >= end:
        return None
    if data[at] == ord("}"):
        return {} if not data[at + 1 : end].strip(_WHITESPACE) else None
    if data[at] != ord(","):
        return None
    return _members(b"{" + data[at + 1 : end])


def _members(text: bytes | bytearray) -> dict[str, Any] | None:
    """``text`` as a non-empty JSON object (an empty one would hide a stray comma)."""
    try:
        value = orjson.loads(text)
    except orjson.JSONDecodeError:
        return None
    return value if type(value) is dict and value else None


def _frame_text(data: Buffer, at: int, end: int) -> tuple[str, int] | None:
    """The string that starts at ``at`` and where its closing quote is, when JSON would read
    its bytes as they are."""
    found: tuple[str, int] | None = frame_text(data, at, end)
    return found


def _skip_spaces(data: Buffer, at: int, end: int) -> int:
    while at < end and data[at] in _SPACES:
        at += 1
    return at


def _after(data: Buffer, at: int, end: int, token: bytes) -> int:
    """Where the stream goes on past optional whitespace and ``token``; -1 if not there."""
    if at < 0:
        return -1
    at = _skip_spaces(data, at, end)
    return at + 1 if at < end and data[at] == token[0] else -1
