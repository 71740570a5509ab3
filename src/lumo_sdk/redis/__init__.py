"""Redis-backed frame exchange: the store client, stream data and the frame reader.

The frame reader itself is the extension module ``lumo_sdk.redis.frame_reader``; it is not
imported here, so that producers and tools that only write payloads load nothing native
beyond their own dependencies.

Each name below is imported from its module on first use, so that ``lumo_sdk.redis.urls``
(standard library only) can be imported without redis-py or numpy, as the command-line tool
does to build its help.
"""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from ._jpeg.codec import decode_jpeg, encode_jpeg
    from .aio import AsyncFrameStream, AsyncFrameStreamSet
    from .errors import (
        FrameDecodeError,
        ImageTooLargeError,
        PayloadError,
        PayloadFormatError,
        PayloadTooLargeError,
        PayloadWarning,
        UnsupportedEncoderError,
        UnsupportedVersionError,
    )
    from .lumo_data import LumoData
    from .redis_wrapper import RedisWrapper
    from .stream_state import StreamFrame
    from .streams import FrameStream, FrameStreamSet
    from .urls import gen_redis_key_local, mask_url, mask_urls_in, parse_redis_key
    from .utils import Encoder

_MODULES = {
    "AsyncFrameStream": "aio",
    "AsyncFrameStreamSet": "aio",
    "Encoder": "utils",
    "FrameDecodeError": "errors",
    "FrameStream": "streams",
    "FrameStreamSet": "streams",
    "ImageTooLargeError": "errors",
    "LumoData": "lumo_data",
    "PayloadError": "errors",
    "PayloadFormatError": "errors",
    "PayloadTooLargeError": "errors",
    "PayloadWarning": "errors",
    "RedisWrapper": "redis_wrapper",
    "StreamFrame": "stream_state",
    "UnsupportedEncoderError": "errors",
    "UnsupportedVersionError": "errors",
    "decode_jpeg": "_jpeg.codec",
    "encode_jpeg": "_jpeg.codec",
    "gen_redis_key_local": "urls",
    "mask_url": "urls",
    "mask_urls_in": "urls",
    "parse_redis_key": "urls",
}

__all__ = [
    "AsyncFrameStream",
    "AsyncFrameStreamSet",
    "Encoder",
    "FrameDecodeError",
    "FrameStream",
    "FrameStreamSet",
    "ImageTooLargeError",
    "LumoData",
    "PayloadError",
    "PayloadFormatError",
    "PayloadTooLargeError",
    "PayloadWarning",
    "RedisWrapper",
    "StreamFrame",
    "UnsupportedEncoderError",
    "UnsupportedVersionError",
    "decode_jpeg",
    "encode_jpeg",
    "gen_redis_key_local",
    "mask_url",
    "mask_urls_in",
    "parse_redis_key",
]


def __getattr__(name: str) -> Any:
    module = _MODULES.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(f".{module}", __name__), name)
    globals()[name] = value  # found directly from now on
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__))
