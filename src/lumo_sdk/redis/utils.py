"""Encoder names, and the stream key helpers (defined with the URLs in :mod:`.urls`)."""

from __future__ import annotations

from .urls import KEY_PREFIX, KEY_SEPARATOR, gen_redis_key_local, parse_redis_key

__all__ = [
    "COLORSPACES",
    "JPEG_MAGIC",
    "KEY_PREFIX",
    "KEY_SEPARATOR",
    "Encoder",
    "gen_redis_key_local",
    "parse_redis_key",
]

# The channel orders a decoded frame may come in ("GRAY": one channel).
COLORSPACES = ("BGR", "RGB", "GRAY")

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

    AUTO = "auto"
    """Not an encoding: a reader made with it decodes each payload with the encoder that the
    payload's ``meta.encoder`` names (JPEG when it names none), where a reader of one encoder
    refuses a payload that names another."""
