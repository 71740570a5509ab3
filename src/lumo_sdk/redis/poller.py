"""Poll many streams together: one pipelined round trip per store, decodes on a thread pool.

A container that serves dozens of cameras keeps one :class:`FrameReader` per stream, as a
container with one camera does, and hands them all to a :class:`FramePoller`::

    poller = FramePoller(readers)
    while True:
        for reader, answer in zip(poller.readers, poller.get_frames(timeout=1.0)):
            if isinstance(answer, Exception):
                log.warning("stream %s: %s", reader._redis_key, answer)
                continue
            is_new, frame = answer
            ...

A reader is polled by one caller at a time: while a cycle runs, poll its readers only from
the cycle itself (a collaborator that polls a reader during a cycle gets a normal answer,
read from the store), and never from another thread.
"""

from __future__ import annotations

import contextlib
import itertools
import os
import threading
import time
from collections.abc import Iterable, Iterator
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Optional, Union

import numpy as np

from .frame_reader import FrameReader  # type: ignore[import-untyped, unused-ignore]
from .lumo_data import FramePool, decoding_into
from .redis_wrapper import RedisWrapper

__all__ = ["FramePoller", "FrameResult", "MetadataResult"]

FrameResult = Union[tuple[bool, Optional["np.ndarray[Any, Any]"]], Exception]
MetadataResult = Union[
    tuple[bool, Optional["np.ndarray[Any, Any]"], Optional[dict[str, Any]]], Exception
]

_READ_RAW = FrameReader.__dict__["_read_raw"]
_STORE_OPERATIONS = {
    name: RedisWrapper.__dict__[name] for name in ("read_lumo_data", "prefetched", "read_many_raw")
}
_NEGATIVE = {"get_frame": (False, None), "receive_metadata": (False, None, None)}
# With readers on several stores, a cycle that waits for a change blocks on one store at a
# time for this long, then looks at the others.
_WAIT_SLICE = 0.01
_UNSET = object()
_NOT_READ = object()

# Readers taking part in a running cycle, by id, and the threads running cycles or their polls:
# a reader is polled by one caller at a time.
_claims = threading.Condition()
_claimed: dict[int, FramePoller] = {}
_in_cycle = threading.local()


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
    except TypeError:  # no instance dictionary
        return False
    for klass in type(reader).__mro__:
        if "_read_raw" in klass.__dict__:
            return klass.__dict__["_read_raw"] is _READ_RAW
    return False


def _prefetchable(store: object) -> bool:
    """A RedisWrapper whose reads answer prefetched values (no read replaced in a subclass)."""
    if not isinstance(store, RedisWrapper):
        return False
    klass = type(store)
    return all(
        getattr(klass, name, None) is stock
        for name, stock in _STORE_OPERATIONS.items()
        if name != "read_many_raw"
    )


def _cached(store: RedisWrapper) -> bool:
    """Whether the store was made with ``client_cache=True``."""
    return getattr(store, "_cache", None) is not None


def _position(reader: object) -> tuple[object, object]:
    try:
        return getattr(reader, "_last_ts", _UNSET), getattr(reader, "_last_frame_id", _UNSET)
    except Exception:  # its own poll reports it; a new object matches no later look
        return object(), object()


class _Poll:
    """One reader's poll in a cycle: the reader, and where its payload comes from."""

    __slots__ = ("key", "position", "reader", "store", "value")

    def __init__(
        self,
        reader: Any,
        store: RedisWrapper | None = None,
        key: str = "",
        position: tuple[object, object] | None = None,
    ) -> None:
        self.reader = reader
        self.store = store  # None: the reader reads for itself
        self.key = key
        self.value: Any = None
        # the stream position before the payload was fetched: a reader that someone else
        # polled since then must not be handed an older payload than it has seen
        self.position = position

    def run(self, operation: str) -> Any:
        reader, store = self.reader, self.store
        try:
            if store is None or not _same_position(_position(reader), self.position):
                self.value = None
                return getattr(reader, operation)()
            with store.prefetched({self.key: self.value}):
                self.value = None  # from here the store's context holds it, until it is read
                return getattr(reader, operation)()
        except Exception as exc:
            return exc


def _same_position(a: tuple[object, object], b: tuple[object, object] | None) -> bool:
    return b is not None and a[0] is b[0] and a[1] is b[1]


class FramePoller:
    """Polls many readers in one cycle and answers, per reader, what its own poll would.

    Args:
        readers: the streams' readers, each at most once. They stay ordinary readers, with
            their own stream positions, and may be polled on their own between cycles. A
            reader is polled by one caller at a time: a cycle never polls a reader that
            another cycle (of this poller or of another) is polling, but it cannot stop
            your own threads from doing so, so do not poll a poller's readers from other
            threads while it runs a cycle.
        threads: how many threads run the cycle's polls, and so the decodes of new frames;
            by default two per CPU that this process may use (at most 32). 1 runs everything
            on the caller's thread.
        reuse_buffers: decode the JPEG frames of readers whose :class:`LumoData` has no
            ``frame_pool`` of its own into memory that the poller reuses (a
            :class:`~lumo_sdk.redis.lumo_data.FramePool` shared by its streams). A frame
            handed out is never written again while you hold it or any view of it; its
            memory goes to a later frame only once you have let go of it. This saves the
            allocator's page faults of a fresh multi-megabyte array per new frame.

    A cycle (:meth:`get_frames` or :meth:`receive_metadata`):

    1. Reads every reader's ``_redis`` and ``_redis_key``. The keys of readers that share a
       :class:`RedisWrapper` are read with one :meth:`RedisWrapper.read_many_raw`: one
       pipelined round trip, one per node on a cluster, each key once. Readers of a store
       made with ``client_cache=True`` read through its cache themselves instead (the cache
       answers an unchanged key from memory, and has to see each read to track the key).
    2. Polls each reader with its own ``get_frame`` or ``receive_metadata`` on a thread of
       the pool, inside its store's :meth:`RedisWrapper.prefetched` for its key: the reader
       calls ``read_lumo_data`` on its store as in any poll, and that answers the fetched
       payload (size limit, JSON parse, object check). The reader's own duplicate check and
       decode then run as in any poll, so the answers and stream positions are those of
       the same readers polled one after another. Nothing of the readers is changed; a
       reader is polled by one thread at a time, once per cycle.

    A reader whose ``_read_raw`` is its own (a specialised reader, or one whose stage was
    replaced), or whose store is not a :class:`RedisWrapper` (or one whose reads a subclass
    replaced), is polled as it is, reading for itself. So is a reader that something else
    polled between the round trip and its turn: its payload is read again.

    Errors are answered per stream, never raised: where a reader's own poll would have
    raised, its element of the answer is that exception, with that poll's traceback, and
    every other stream still gets its frame. A payload that is too large, not JSON or not
    decodable fails only its stream; a failed round trip (a server down, a timeout) fails
    each stream of that store with an exception of its own, chained to the round trip's
    error, and the streams of other stores go on. As in any poll, a stream whose decode
    failed has its position advanced and does not offer that frame again.

    Cycles do not nest: one started on a thread that is running a cycle, or one of its
    polls (a collaborator calling the poller), raises RuntimeError; one started on
    another thread waits until the readers it shares with a running cycle are free.
    """

    def __init__(
        self,
        readers: Iterable[Any],
        *,
        threads: int | None = None,
        reuse_buffers: bool = True,
    ) -> None:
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
        if type(reuse_buffers) is not bool:
            raise ValueError(f"reuse_buffers must be True or False, got {reuse_buffers!r}")
        self.threads = threads
        self._pool: ThreadPoolExecutor | None = None
        if threads > 1:
            self._pool = ThreadPoolExecutor(threads, thread_name_prefix="lumo-poller")
        # enough for the latest frame of every stream held by the caller, plus a cycle's new
        # frames decoded while those are still held
        self._frames = FramePool(2 * len(self._readers) + threads) if reuse_buffers else None
        self._watching = False  # a cycle that waits reads everything first, then only changes
        self._sizes: dict[str, int] = {}

    @property
    def readers(self) -> tuple[Any, ...]:
        return self._readers

    def __len__(self) -> int:
        return len(self._readers)

    def __repr__(self) -> str:
        return f"FramePoller({len(self._readers)} readers, threads={self.threads})"

    def get_frames(self, timeout: float | None = None) -> list[FrameResult]:
        """Per reader, in order: what its ``get_frame()`` answers, or the exception it raises.

        ``timeout`` (seconds): first wait until the key of at least one stream changes, or
        the timeout passes, through the stores' :meth:`RedisWrapper.wait_for_change` (so
        every store must be made with ``client_cache=True``, else RuntimeError); then read
        and poll only the streams whose keys changed, and answer ``(False, None)`` for the
        others without reading them. A stream whose last poll failed is not polled again
        until its key changes. The first such cycle reads every stream. With several
        stores, the wait blocks on one at a time for 10 ms, so a change is seen within about
        that. Readers polled as they are (see the class) are polled at every cycle, after
        the wait. None (the default): no wait, every stream is read and polled.
        """
        return self._cycle("get_frame", timeout)

    def receive_metadata(self, timeout: float | None = None) -> list[MetadataResult]:
        """Per reader, in order: what its ``receive_metadata()`` answers, or its exception;
        ``timeout`` as for :meth:`get_frames`, with ``(False, None, None)`` for streams whose
        keys did not change."""
        return self._cycle("receive_metadata", timeout)

    def close(self) -> None:
        """Stop the thread pool; the readers and their stores are left as they are."""
        if self._pool is not None:
            self._pool.shutdown(wait=True)
            self._pool = None

    def __enter__(self) -> FramePoller:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    # -- one cycle ---------------------------------------------------------------------------

    def _cycle(self, operation: str, timeout: float | None) -> list[Any]:
        if timeout is not None and (
            isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or timeout < 0
        ):
            raise ValueError(f"timeout must be a number of seconds >= 0 or None, got {timeout!r}")
        with self._claim():
            answers: list[Any] = [None] * len(self._readers)
            polls = self._plan(operation, timeout, answers)
            self._run(polls, operation, answers)
            return answers

    @contextlib.contextmanager
    def _claim(self) -> Iterator[None]:
        if getattr(_in_cycle, "depth", 0):
            raise RuntimeError(
                "FramePoller: a cycle was started from within a running cycle (a collaborator "
                "called the poller); a reader is polled by one caller at a time"
            )
        ids = [id(r) for r in self._readers]
        with _claims:
            while any(i in _claimed for i in ids):
                _claims.wait()
            for i in ids:
                _claimed[i] = self
        _in_cycle.depth = 1
        try:
            yield
        finally:
            _in_cycle.depth = 0
            with _claims:
                for i in ids:
                    del _claimed[i]
                _claims.notify_all()

    def _plan(self, operation: str, timeout: float | None, answers: list[Any]) -> list[_Poll]:
        """Each reader's poll, its payload fetched: one round trip per store."""
        polls: list[_Poll] = []
        groups: dict[int, tuple[RedisWrapper, list[tuple[int, str]]]] = {}
        positions: dict[int, tuple[object, object]] = {}
        for index, reader in enumerate(self._readers):
            store = key = None
            try:
                if _stock_read_raw(reader):
                    store = getattr(reader, "_redis", None)
                    key = getattr(reader, "_redis_key", None)
            except Exception:
                pass  # its own poll reports it
            if type(key) is not str or not isinstance(store, RedisWrapper):
                polls.append(_Poll(reader))  # its own poll reports what is missing
                continue
            if not _prefetchable(store):
                polls.append(_Poll(reader))
                continue
            if timeout is not None and not _cached(store):
                raise RuntimeError(
                    f"a cycle with a timeout waits with RedisWrapper.wait_for_change, which "
                    f"needs client_cache=True; the store of reader {index} ({store!r}) has none"
                )
            groups.setdefault(id(store), (store, []))[1].append((index, key))
            positions[index] = _position(reader)
        changed: dict[int, set[str] | BaseException] = {}
        if timeout is not None:
            if self._watching:
                changed = self._wait(list(groups.values()), timeout)
            self._watching = True
        for group_id, (store, members) in groups.items():
            keys = list(dict.fromkeys(key for _, key in members))
            change = changed.get(group_id)
            if isinstance(change, set):
                keys = [key for key in keys if key in change]
            fetched: dict[str, Any]
            if isinstance(change, BaseException):
                # each stream's read raises its own exception, chained to this one
                fetched = dict.fromkeys(keys, change)
            elif _cached(store):
                # the store's cache answers unchanged keys from memory, and must see each
                # read to track its key: the readers read for themselves
                fetched = dict.fromkeys(keys, _UNSET)
            else:
                values: list[Any]
                try:
                    values = store.read_many_raw(keys) if keys else []
                    if len(values) != len(keys):
                        raise RuntimeError(
                            f"read_many_raw answered {len(values)} values for {len(keys)} keys"
                        )
                except Exception as exc:
                    values = [exc] * len(keys)
                fetched = dict(zip(keys, values))
                del values
            for index, key in members:
                value = fetched.get(key, _NOT_READ)
                if value is _NOT_READ:
                    answers[index] = _NEGATIVE[operation]
                elif value is _UNSET:
                    polls.append(_Poll(self._readers[index]))
                else:
                    poll = _Poll(self._readers[index], store, key, positions[index])
                    poll.value = value
                    polls.append(poll)
        # likely new frames first (their payload changed size), so that their decodes start
        # while the repeats are parsed
        sizes = self._sizes

        def resized(poll: _Poll) -> bool:
            if poll.store is None:
                return True
            value = poll.value
            size = len(value) if type(value) is bytes else -1
            return sizes.get(poll.key) != size

        ordered = sorted(polls, key=resized, reverse=True)
        for poll in polls:
            if poll.store is not None:
                value = poll.value
                sizes[poll.key] = len(value) if type(value) is bytes else -1
        return ordered

    def _wait(
        self, groups: list[tuple[RedisWrapper, list[tuple[int, str]]]], timeout: float
    ) -> dict[int, set[str] | BaseException]:
        """The keys of each store that changed, once any did or ``timeout`` passed."""
        watched = [(store, list(dict.fromkeys(k for _, k in members))) for store, members in groups]
        changed: dict[int, set[str] | BaseException] = {id(s): set() for s, _ in watched}
        if not watched:
            return changed

        def look(store: RedisWrapper, keys: list[str], wait: float) -> bool:
            try:
                found = set(getattr(store, "wait_for_change")(keys, timeout=wait))  # noqa: B009
            except Exception as exc:
                changed[id(store)] = exc
                return True
            changed[id(store)] = found
            return bool(found)

        if len(watched) == 1:
            look(*watched[0], timeout)
            return changed
        deadline = time.monotonic() + timeout
        for turn in itertools.count():
            # a quick look at every store, then a short wait on one of them, in turn
            if any([look(store, keys, 0) for store, keys in watched]):
                return changed
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return changed
            store, keys = watched[turn % len(watched)]
            if look(store, keys, min(_WAIT_SLICE, remaining)):
                for other, other_keys in watched:
                    if other is not store:
                        look(other, other_keys, 0)
                return changed
        raise AssertionError("unreachable")

    def _run(self, polls: list[_Poll], operation: str, answers: list[Any]) -> None:
        index_of = {id(r): i for i, r in enumerate(self._readers)}
        frames = self._frames

        def work(queue: Iterator[_Poll]) -> None:
            # each thread takes the next poll when it is free: one hand-off per thread, not
            # per stream, and no thread idles while another has several decodes queued
            _in_cycle.depth = getattr(_in_cycle, "depth", 0) + 1
            try:
                with decoding_into(frames):
                    for poll in queue:
                        answers[index_of[id(poll.reader)]] = poll.run(operation)
            finally:
                _in_cycle.depth -= 1

        queue = _Shared(polls)
        del polls
        if self._pool is None or len(queue) <= 1:
            work(queue)
            return
        futures = [self._pool.submit(work, queue) for _ in range(min(self.threads, len(queue)))]
        for future in futures:
            future.result()


class _Shared:
    """An iterator that several threads take items from, each item once."""

    def __init__(self, items: list[_Poll]) -> None:
        self._items: list[_Poll | None] = list(items)
        self._next = itertools.count()
        self._length = len(items)

    def __len__(self) -> int:
        return self._length

    def __iter__(self) -> Iterator[_Poll]:
        return self

    def __next__(self) -> _Poll:
        i = next(self._next)  # atomic: itertools.count holds the GIL for its increment
        if i >= self._length:
            raise StopIteration
        item = self._items[i]
        self._items[i] = None  # the poll's payload goes once its poll is done
        assert item is not None
        return item
