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
import importlib.abc
import importlib.machinery
import sys
from collections.abc import Sequence
from types import ModuleType
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from ._jpeg.codec import decode_jpeg, encode_jpeg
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
    from .streams.aio import AsyncFrameStream, AsyncFrameStreamSet
    from .streams.state import StreamFrame
    from .streams.sync import FrameStream, FrameStreamSet
    from .urls import gen_redis_key_local, mask_url, mask_urls_in, parse_redis_key
    from .utils import Encoder

_MODULES = {
    "AsyncFrameStream": "streams.aio",
    "AsyncFrameStreamSet": "streams.aio",
    "Encoder": "utils",
    "FrameDecodeError": "errors",
    "FrameStream": "streams.sync",
    "FrameStreamSet": "streams.sync",
    "ImageTooLargeError": "errors",
    "LumoData": "lumo_data",
    "PayloadError": "errors",
    "PayloadFormatError": "errors",
    "PayloadTooLargeError": "errors",
    "PayloadWarning": "errors",
    "RedisWrapper": "redis_wrapper",
    "StreamFrame": "streams.state",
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


# Where each module of the first, flat layout went: ``import lumo_sdk.redis.cache_link`` and the
# like still work and give the module itself (the same object, so patching it patches the code).
_MOVED = {
    "_cache_hit": "_cache._cache_hit",
    "_payload_text": "_wire._payload_text",
    "aio": "streams.aio",
    "backoff": "streams.backoff",
    "cache_data": "_cache.data",
    "cache_entries": "_cache.entries",
    "cache_fetch": "_cache.fetch",
    "cache_inbox": "_cache.inbox",
    "cache_link": "_cache.link",
    "cache_replies": "_wire.cache_replies",
    "cache_waiters": "_cache.waiters",
    "client_cache": "_cache.client",
    "cluster_cache": "_cluster.cache",
    "cluster_masters": "_cluster.masters",
    "cluster_slots": "_cluster.slots",
    "direct_gets": "_wire.direct_gets",
    "payload_parse": "payload.parse",
    "poller_fetch": "poller.fetch",
    "poller_seam": "poller.seam",
    "poller_watch": "poller.watch",
    "replies": "_wire.replies",
    "resp_framing": "_wire.resp_framing",
    "sharded_memory": "poller.sharded_memory",
    "sharded_streams": "poller.sharded_streams",
    "sharded_worker": "poller.sharded_worker",
    "stream_state": "streams.state",
    "topology": "_cluster.topology",
}


class _MovedModules(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    """Answers an old module path with the module that lives at its new one."""

    def find_spec(
        self,
        fullname: str,
        path: Sequence[str] | None,
        target: ModuleType | None = None,
    ) -> importlib.machinery.ModuleSpec | None:
        package, _, name = fullname.rpartition(".")
        if package != __name__ or name not in _MOVED:
            return None
        return importlib.machinery.ModuleSpec(fullname, self)

    def create_module(self, spec: importlib.machinery.ModuleSpec) -> None:
        return None  # the usual empty module, replaced below

    def exec_module(self, module: ModuleType) -> None:
        name = module.__name__.rpartition(".")[2]
        # the import system takes whatever sys.modules holds under the name once this returns
        sys.modules[module.__name__] = importlib.import_module(f".{_MOVED[name]}", __name__)


if not any(isinstance(finder, _MovedModules) for finder in sys.meta_path):
    sys.meta_path.append(_MovedModules())
