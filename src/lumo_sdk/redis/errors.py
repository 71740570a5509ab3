"""Errors raised by the store client and the stream data object.

All of them are ``ValueError`` subclasses, so code that already guards a poll with
``except ValueError`` keeps working; the subclasses let a container tell a payload that is
too big from one that is corrupt.
"""

from __future__ import annotations

__all__ = [
    "FrameDecodeError",
    "ImageTooLargeError",
    "PayloadError",
    "PayloadFormatError",
    "PayloadTooLargeError",
    "UnsupportedEncoderError",
    "UnsupportedVersionError",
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


class UnsupportedEncoderError(ValueError):
    """An encoder identifier that this SDK cannot encode or decode."""


class UnsupportedVersionError(ValueError):
    """A payload layout version that this SDK does not know."""
