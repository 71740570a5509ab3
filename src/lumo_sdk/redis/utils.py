"""Encoder names and stream key helpers."""

from __future__ import annotations

import unicodedata

__all__ = ["JPEG_MAGIC", "KEY_PREFIX", "KEY_SEPARATOR", "Encoder", "gen_redis_key_local"]

KEY_PREFIX = "lumo"
KEY_SEPARATOR = ":"
# Start of image and the first marker's 0xFF: every JPEG file begins with these bytes.
JPEG_MAGIC = b"\xff\xd8\xff"


class Encoder:
    """Names of the image encodings a producer may use.

    Plain ``str`` class attributes rather than an ``Enum``: the frame reader checks at import
    that ``Encoder.JPG`` is exactly a ``str``, and the names travel as text in payloads.
    """

    JPG = "jpg"
    PNG = "png"
    RAW = "raw"

    ALL = (JPG, PNG, RAW)


def _check_key_part(name: str, value: object) -> str:
    if type(value) is not str:
        raise TypeError(f"{name} must be a str, got {type(value).__name__}")
    if not value:
        raise ValueError(f"{name} must not be empty")
    for ch in value:
        if ch == KEY_SEPARATOR:
            raise ValueError(f"{name} {value!r} must not contain the key separator {ch!r}")
        if ch.isspace() or unicodedata.category(ch) in ("Cc", "Cf"):
            raise ValueError(
                f"{name} {value!r} must not contain white space or control characters "
                f"(found U+{ord(ch):04X})"
            )
    return value


def gen_redis_key_local(src_id: str, module: str = "frames") -> str:
    """Return the key of one stream, for example ``"lumo:frames:cam-1"``.

    Each part must be a non-empty ``str`` without the separator ``":"``, white space or control
    characters, so that distinct ``(src_id, module)`` pairs never map to the same key.
    """
    _check_key_part("src_id", src_id)
    _check_key_part("module", module)
    return KEY_SEPARATOR.join((KEY_PREFIX, module, src_id))
