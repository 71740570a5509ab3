"""The poller behind a :class:`~lumo_sdk.redis.streams.FrameStreamSet`: threads of this process
over readers, or worker processes over stream descriptions.

Readers and their connections belong to this process, so streams spread over worker processes
(``processes=N``) come as :class:`~lumo_sdk.redis.sharded_poller.StreamDef` descriptions, from
which each worker builds its own readers (a :class:`~lumo_sdk.redis.sharded_poller.ShardedPoller`).
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import TYPE_CHECKING, Any, Union

from ..poller.threaded import FramePoller
from .state import stream_key, waits_for_changes

if TYPE_CHECKING:
    from ..sharded_poller import ShardedPoller

__all__ = ["SetPoller", "is_sharded", "keys_of", "make_poller", "streams_of", "waits"]

SetPoller = Union[FramePoller, "ShardedPoller"]


def _is_def(item: object) -> bool:
    from ..poller.sharded_streams import StreamDef

    return isinstance(item, StreamDef)


def is_sharded(poller: SetPoller) -> bool:
    return not isinstance(poller, FramePoller)


def make_poller(
    streams: FramePoller | Iterable[Any], threads: int | None, processes: int | None
) -> tuple[SetPoller, bool]:
    """The set's poller and whether the set made it (and so closes it).

    Readers go to a :class:`FramePoller` with ``threads``; descriptions to a
    :class:`ShardedPoller` with ``processes`` workers (by default one per CPU this process may
    use, at most one per stream)."""
    if isinstance(streams, FramePoller):
        if threads is not None or processes is not None:
            what = "threads" if threads is not None else "processes"
            raise TypeError(f"{what} is for the poller that the set makes; yours has its own")
        return streams, False
    items = list(streams)
    described = [_is_def(item) for item in items]
    if processes is None and not any(described):
        return FramePoller(items, threads=threads), True
    if not all(described):
        index = described.index(False)
        raise TypeError(
            f"stream {index} ({items[index]!r}) is not a StreamDef: streams spread over worker "
            "processes are given as StreamDef descriptions, from which each worker builds its "
            "own reader (a reader and its connections cannot cross into another process)"
        )
    if threads is not None:
        raise TypeError("threads is for readers polled in this process, not with StreamDefs")
    if len({id(item) for item in items}) != len(items):
        raise ValueError("a StreamDef is given twice: each stream once")
    from ..sharded_poller import ShardedPoller

    return ShardedPoller(items, workers=processes), True


def streams_of(poller: SetPoller) -> tuple[Any, ...]:
    """The poller's readers, or its stream descriptions, in its answers' order."""
    return poller.readers if isinstance(poller, FramePoller) else poller.streams


def keys_of(poller: SetPoller) -> list[str]:
    if isinstance(poller, FramePoller):
        return [stream_key(reader) for reader in poller.readers]
    return [stream.redis_key for stream in poller.streams]


def waits(poller: SetPoller) -> bool:
    """Whether every stream's store tells changes, so that a cycle may sleep until one."""
    if isinstance(poller, FramePoller):
        return all(waits_for_changes(getattr(r, "_redis", None)) for r in poller.readers)
    return all(s.store_options.get("client_cache") is True for s in poller.streams)
