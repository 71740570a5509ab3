"""Frame streams: each new frame handed out once, blocking until one arrives.

Lives here: the one core of every stream, its state and its decisions (``core``, on the plain
parts in ``state`` and the pause between reconnects in ``backoff``), what the two forms of a
stream share besides their reads (``fronts``: the arguments, the figures), a set's poller
(``processes``: threads or worker processes), a stream's decodes ahead of its reads
(``decode_ahead``), and two thin adapters that only wait: the
blocking streams (``sync``: :class:`FrameStream`, :class:`FrameStreamSet`) and the asyncio
ones (``aio``: :class:`AsyncFrameStream`, :class:`AsyncFrameStreamSet`, also importable as
``lumo_sdk.redis.aio``).

May import: ``lumo_sdk.redis``'s top modules, ``poller`` and ``_cache`` (its waiters).
"""

from __future__ import annotations

from typing import TYPE_CHECKING

from ..._lazy import lazy_names

if TYPE_CHECKING:
    from .sync import FrameStream, FrameStreamSet, StreamClosedError, StreamFrame, StreamLostError

__all__ = ["FrameStream", "FrameStreamSet", "StreamClosedError", "StreamFrame", "StreamLostError"]

__getattr__, __dir__ = lazy_names(__name__, dict.fromkeys(__all__, "sync"), globals())
