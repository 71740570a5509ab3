"""Poll many streams together: one pipelined round trip for all keys, decodes on a thread pool.

A container that serves dozens of cameras keeps one :class:`FrameReader` per stream, as a
container with one camera does, and hands them all to a :class:`FramePoller`::

    poller = FramePoller(readers)
    while True:
        for reader, answer in zip(poller.readers, poller.get_frames()):
            if isinstance(answer, Exception):
                log.warning("stream %s: %s", reader._redis_key, answer)
                continue
            is_new, frame = answer
            ...
"""

from __future__ import annotations

import functools
import os
import threading
from collections.abc import Iterable
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Callable, Optional, Union

import numpy as np

from .frame_reader import FrameReader
from .redis_wrapper import RedisWrapper

__all__ = ["FramePoller", "FrameResult", "MetadataResult"]

FrameResult = Union[tuple[bool, Optional[np.ndarray]], Exception]
MetadataResult = Union[tuple[bool, Optional[np.ndarray], Optional[dict]], Exception]

_READ_RAW = FrameReader.__dict__["_read_raw"]
_READ_LUMO_DATA = RedisWrapper.__dict__["read_lumo_data"]


def _default_threads() -> int:
    try:
        cpus = len(os.sched_getaffinity(0))
    except AttributeError:  # not on Linux
        cpus = os.cpu_count() or 1
    # two per CPU: while one thread parses a payload (holding the GIL), another decodes
    return min(32, 2 * max(1, cpus))


def _stock_read_raw(reader: object) -> bool:
    """Whether the reader reads its key with FrameReader's own ``_read_raw``, unreplaced."""
    try:
        if "_read_raw" in vars(reader):
            return False
    except TypeError:  # no instance dictionary: the stage cannot be handed over
        return False
    for klass in type(reader).__mro__:
        if "_read_raw" in klass.__dict__:
            return klass.__dict__["_read_raw"] is _READ_RAW
    return False


class _Prefetched:
    """Answers ``get`` from one round trip's values, as the store's client would have.

    Each value is let go once its last reader has taken it, so a cycle's payloads (tens of
    MB for dozens of HD streams) do not all stay in memory until the cycle ends.
    """

    def __init__(self, keys: list[str], values: list[Any], uses: dict[str, int]) -> None:
        self._entries = {key: [value, uses[key]] for key, value in zip(keys, values)}
        self._lock = threading.Lock()

    def get(self, key: str) -> Any:
        with self._lock:
            entry = self._entries[key]
            entry[1] -= 1
            if entry[1] == 0:
                del self._entries[key]
        value = entry[0]
        if isinstance(value, Exception):
            raise value
        return value


def _poll_one(reader: Any, operation: str, read: Callable[[], Any] | None) -> Any:
    if read is None:
        try:
            return getattr(reader, operation)()
        except Exception as exc:
            return exc
    reader._read_raw = read
    try:
        return getattr(reader, operation)()
    except Exception as exc:
        return exc
    finally:
        try:
            del reader._read_raw
        except AttributeError:  # the poll itself replaced or removed the stage
            pass


class FramePoller:
    """Polls many readers in one cycle and answers, per reader, what its own poll would.

    Args:
        readers: the streams' readers, each at most once. They stay ordinary readers: they may
            still be polled on their own between cycles (not during one), and their stream
            positions are theirs.
        threads: how many threads run the cycle's polls, and so the decodes of new frames;
            by default two per CPU that this process may use
            (at most 32). 1 runs everything on the
            caller's thread.

    A cycle (:meth:`get_frames` or :meth:`receive_metadata`):

    1. Reads every reader's ``_redis`` and ``_redis_key``. The keys of readers that share a
       :class:`RedisWrapper` are read with one :meth:`RedisWrapper.read_many_raw`: one
       pipelined round trip, one per node on a cluster, each key once.
    2. Polls each reader with its own ``get_frame`` or ``receive_metadata``, its ``_read_raw``
       handing over the prefetched payload: :meth:`RedisWrapper.read_lumo_data` runs on it
       (size limit, JSON parse, object check), then the reader's own duplicate check and
       decode run as in any poll. So the answers and stream positions are those of the same
       readers polled one after another. The polls run on the thread pool, which decodes new
       frames in parallel (the JPEG decoder releases the GIL); a reader is polled by one
       thread at a time.

    A reader whose ``_read_raw`` is its own (a specialised reader, or one whose stage was
    replaced), or whose store is not a :class:`RedisWrapper`, is polled as it is, reading
    its key itself.

    Errors are answered per stream, never raised: where a reader's own poll would have
    raised, its element of the answer is that exception (with its traceback), and every other
    stream still gets its frame. A payload that is too large, not JSON or not decodable fails
    only its stream; a failed round trip (a server down, a timeout) fails each stream of that
    store with the same error, and the streams of other stores go on. As in any poll, a
    stream whose decode failed has its position advanced and does not offer that frame again.
    """

    def __init__(self, readers: Iterable[Any], *, threads: int | None = None) -> None:
        self._readers = tuple(readers)
        seen: set[int] = set()
        for index, reader in enumerate(self._readers):
            if id(reader) in seen:
                raise ValueError(f"reader {index} ({reader!r}) is given twice")
            seen.add(id(reader))
        if threads is None:
            threads = _default_threads()
        if isinstance(threads, bool) or not isinstance(threads, int) or threads < 1:
            raise ValueError(f"threads must be a positive int, got {threads!r}")
        self.threads = threads
        self._pool: ThreadPoolExecutor | None = None
        if threads > 1:
            self._pool = ThreadPoolExecutor(threads, thread_name_prefix="lumo-poller")

    @property
    def readers(self) -> tuple[Any, ...]:
        return self._readers

    def __len__(self) -> int:
        return len(self._readers)

    def __repr__(self) -> str:
        return f"FramePoller({len(self._readers)} readers, threads={self.threads})"

    def get_frames(self) -> list[FrameResult]:
        """Per reader, in order: what its ``get_frame()`` answers, or the exception it raises."""
        return self._cycle("get_frame")

    def receive_metadata(self) -> list[MetadataResult]:
        """Per reader, in order: what its ``receive_metadata()`` answers, or its exception."""
        return self._cycle("receive_metadata")

    def close(self) -> None:
        """Stop the thread pool; the readers and their stores are left as they are."""
        if self._pool is not None:
            self._pool.shutdown(wait=True)
            self._pool = None

    def __enter__(self) -> FramePoller:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def _prefetch(self) -> list[Callable[[], Any] | None]:
        """One read per reader (None: the reader reads itself), from one round trip per store."""
        reads: list[Callable[[], Any] | None] = [None] * len(self._readers)
        groups: dict[int, tuple[RedisWrapper, list[tuple[int, str]]]] = {}
        for index, reader in enumerate(self._readers):
            if not _stock_read_raw(reader):
                continue
            try:
                store = reader._redis
                key = reader._redis_key
            except AttributeError:
                continue  # its own poll reports it
            if (
                not isinstance(store, RedisWrapper)
                or type(key) is not str
                or getattr(type(store), "read_lumo_data", None) is not _READ_LUMO_DATA
            ):
                continue
            groups.setdefault(id(store), (store, []))[1].append((index, key))
        for store, members in groups.values():
            uses: dict[str, int] = {}
            for _, key in members:
                uses[key] = uses.get(key, 0) + 1
            keys = list(uses)
            try:
                values = store.read_many_raw(keys)
                if len(values) != len(keys):
                    raise RuntimeError(
                        f"read_many_raw answered {len(values)} values for {len(keys)} keys"
                    )
            except Exception as exc:
                # every stream of this store fails as its own read would have
                values = [exc] * len(keys)
            view = RedisWrapper(client=_Prefetched(keys, values, uses))
            del values
            view.max_payload_bytes = store.max_payload_bytes
            for index, key in members:
                reads[index] = functools.partial(view.read_lumo_data, redis_key=key)
        return reads

    def _cycle(self, operation: str) -> list[Any]:
        reads = self._prefetch()
        readers = self._readers
        if self._pool is None:
            return [_poll_one(r, operation, read) for r, read in zip(readers, reads)]
        return list(self._pool.map(_poll_one, readers, [operation] * len(readers), reads))
