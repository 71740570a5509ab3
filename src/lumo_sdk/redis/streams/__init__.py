"""Frame streams: each new frame handed out once, blocking until one arrives.

Lives here: the blocking streams (``sync``: :class:`FrameStream`, :class:`FrameStreamSet`),
the state they and the asyncio streams (:mod:`lumo_sdk.redis.aio`) drive (``state``), and the
pause between reconnects (``backoff``).

May import: ``lumo_sdk.redis``'s top modules, ``poller`` and ``_cache`` (its waiters).
"""

from __future__ import annotations

from typing import TYPE_CHECKING

from ..._lazy import lazy_names

if TYPE_CHECKING:
    from .sync import FrameStream, FrameStreamSet, StreamClosedError, StreamFrame, StreamLostError

__all__ = ["FrameStream", "FrameStreamSet", "StreamClosedError", "StreamFrame", "StreamLostError"]

__getattr__, __dir__ = lazy_names(__name__, dict.fromkeys(__all__, "sync"), globals())
