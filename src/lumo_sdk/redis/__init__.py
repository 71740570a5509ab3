"""Redis-backed frame exchange: the store client, stream data and the frame reader.

The frame reader itself is the extension module ``lumo_sdk.redis.frame_reader``; it is not
imported here, so that producers and tools that only write payloads load nothing native
beyond their own dependencies.
"""

from .errors import (
    FrameDecodeError,
    ImageTooLargeError,
    PayloadError,
    PayloadFormatError,
    PayloadTooLargeError,
    UnsupportedEncoderError,
    UnsupportedVersionError,
)
from .lumo_data import LumoData
from .redis_wrapper import RedisWrapper
from .urls import gen_redis_key_local, mask_url, mask_urls_in, parse_redis_key
from .utils import Encoder

__all__ = [
    "Encoder",
    "FrameDecodeError",
    "ImageTooLargeError",
    "LumoData",
    "PayloadError",
    "PayloadFormatError",
    "PayloadTooLargeError",
    "RedisWrapper",
    "UnsupportedEncoderError",
    "UnsupportedVersionError",
    "gen_redis_key_local",
    "mask_url",
    "mask_urls_in",
    "parse_redis_key",
]
