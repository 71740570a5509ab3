"""Errors raised by the store client and the stream data object.

All of them are ``ValueError`` subclasses, so code that already guards a poll with
``except ValueError`` keeps working; the subclasses let a container tell a payload that is
too big from one that is corrupt.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

if TYPE_CHECKING:
    import orjson

__all__ = [
    "FrameDecodeError",
    "ImageTooLargeError",
    "PayloadError",
    "PayloadFormatError",
    "PayloadTooLargeError",
    "PayloadWarning",
    "UnsupportedEncoderError",
    "UnsupportedVersionError",
    "json_error_message",
    "json_kind",
    "naming_key",
    "reply_kind",
    "wrong_reply",
]


class PayloadError(ValueError):
    """A stored payload cannot be used; the message names the key or stream and what was found."""


class PayloadFormatError(PayloadError):
    """The payload is not JSON, not a JSON object, or lacks the layout producers agree on."""


class PayloadTooLargeError(PayloadError):
    """The payload is longer than the client's ``max_payload_bytes``."""


class FrameDecodeError(PayloadError):
    """The image in a payload is invalid base64, truncated, corrupt or of the wrong shape."""


class ImageTooLargeError(FrameDecodeError):
    """The image has more pixels than the stream's ``max_pixels``; nothing was decoded."""


class PayloadWarning(UserWarning):
    """A stream's payloads can be read but break a part of their layout that readers rely on
    (a ``ts`` that is not plausible seconds since the epoch, so ``max_age`` cannot age them).
    Given once per stream, through :mod:`warnings`; the message names the key and the value."""


class UnsupportedEncoderError(ValueError):
    """An encoder identifier that this SDK cannot encode or decode."""


class UnsupportedVersionError(ValueError):
    """A payload layout version that this SDK does not know."""


# -- messages naming what a stored value or a reply was ------------------------------


def wrong_reply(redis_key: str, kind: str) -> PayloadFormatError:
    return PayloadFormatError(
        f"the server answered the GET of key {redis_key!r} with {kind}, not a stored string"
    )


def naming_key(exc: BaseException, redis_key: str) -> None:
    """Make the message of ``exc`` name ``redis_key``, the key being read when it was raised,
    unless it names it already; the caller raises it again, the same object of the same type."""
    if exc.args and isinstance(exc.args[0], str) and repr(redis_key) not in exc.args[0]:
        exc.args = (f"{exc.args[0].rstrip('.')} (reading key {redis_key!r})", *exc.args[1:])


def reply_kind(value: object) -> str:
    if isinstance(value, bool):
        return "a boolean"
    if isinstance(value, int):
        return f"the integer {value}"
    if isinstance(value, float):
        return f"the double {value!r}"
    if isinstance(value, dict):
        return "a map"
    if isinstance(value, (list, tuple, set)):
        return f"an aggregate of {len(value)} elements"
    return f"a {type(value).__name__}"


def json_kind(value: object) -> str:
    if isinstance(value, list):
        return "array"
    if isinstance(value, str):
        return "string"
    if isinstance(value, bool):
        return "boolean"
    if isinstance(value, (int, float)):
        return "number"
    return "null" if value is None else type(value).__name__


def json_error_message(key: str, found: bytes, exc: orjson.JSONDecodeError) -> str:
    """The message for ``exc``, raised by the parse of the payload under ``key``; ``found``:
    the bytes around where it failed."""
    return (
        f"payload under key {key!r} is not valid JSON: {exc.msg} at line {exc.lineno} "
        f"column {exc.colno} (byte {exc.pos}), near {found!r}"
    )
