"""Poll many streams together: one pipelined round trip per store, decodes on a thread pool.

A container that serves dozens of cameras keeps one
:class:`~lumo_sdk.redis.frame_reader.FrameReader` per stream, as a
container with one camera does, and hands them all to a :class:`FramePoller`::

    poller = FramePoller(readers)
    while True:
        for reader, answer in zip(poller.readers, poller.get_frames(timeout=1.0)):
            if isinstance(answer, Exception):
                log.warning("stream %s: %s", reader._redis_key, answer)
                continue
            is_new, frame = answer
            ...

What the poller relies on in a reader and its store is written down in
:mod:`lumo_sdk.redis.poller.seam`: a reader's polls, the store and key it reads, and its stream
position; a store that reads many keys in one round trip and hands each payload over with
``prefetched``. Wrappers such as :class:`~lumo_sdk.metrics.InstrumentedReader` forward it.

A reader is polled by one caller at a time: while a cycle runs, poll its readers only from
the cycle itself (a collaborator that polls a reader during a cycle gets a normal answer,
read from the store), and never from another thread.
"""

from __future__ import annotations

import contextlib
import itertools
import math
import os
import threading
import time
import weakref
from collections.abc import Iterable, Iterator
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Callable, Optional, Union

import numpy as np

from .._wire.call_deadline import call_deadline
from ..checks import check_timeout
from ..frame_pool import FramePool, decoding_into
from .fetch import Group, NewFirst, Poll, fetch, group_readers, polls_of
from .seam import check_pollable
from .watch import Watch

__all__ = ["FramePoller", "FrameResult", "MetadataResult"]

FrameResult = Union[tuple[bool, Optional["np.ndarray[Any, Any]"]], Exception]
MetadataResult = Union[
    tuple[bool, Optional["np.ndarray[Any, Any]"], Optional[dict[str, Any]]], Exception
]

# a cycle's answers: one per reader, or only the polled readers' by their index
_Answers = Union[list[Any], dict[int, Any]]

_NEGATIVE = {"get_frame": (False, None), "receive_metadata": (False, None, None)}


class _Claims:
    """Which pollers share readers, and which run a cycle: pollers that share a reader never
    run cycles at the same time. Each poller's overlaps are found once, when it is made; one
    condition guards all of it, so no poller looks into another."""

    def __init__(self) -> None:
        self._changed = threading.Condition()
        self._readers: weakref.WeakKeyDictionary[FramePoller, frozenset[int]] = (
            weakref.WeakKeyDictionary()
        )
        self._overlaps: weakref.WeakKeyDictionary[FramePoller, weakref.WeakSet[FramePoller]] = (
            weakref.WeakKeyDictionary()
        )
        self._busy: weakref.WeakSet[FramePoller] = weakref.WeakSet()

    def register(self, poller: FramePoller) -> None:
        ids = frozenset(id(r) for r in poller.readers)
        with self._changed:
            overlaps: weakref.WeakSet[FramePoller] = weakref.WeakSet()
            for other, theirs in list(self._readers.items()):
                if not ids.isdisjoint(theirs):
                    overlaps.add(other)
                    self._overlaps[other].add(poller)
            self._readers[poller] = ids
            self._overlaps[poller] = overlaps

    def take(self, poller: FramePoller, check_open: Callable[[], None]) -> None:
        """Wait until neither ``poller`` nor one it shares readers with runs a cycle, then
        mark it running (``check_open`` first, under the same lock)."""
        with self._changed:
            while poller in self._busy or any(o in self._busy for o in self._overlaps[poller]):
                self._changed.wait()
            check_open()
            self._busy.add(poller)

    def give_back(self, poller: FramePoller) -> None:
        with self._changed:
            self._busy.discard(poller)
            self._changed.notify_all()

    def wait_idle(self, poller: FramePoller) -> None:
        """Wait until ``poller`` runs no cycle (at once on a thread inside one of its cycles)."""
        with self._changed:
            while poller in self._busy and not getattr(_in_cycle, "depth", 0):
                self._changed.wait()


_claims = _Claims()
# the depth of cycles and their polls on this thread: a cycle does not start inside one
_in_cycle = threading.local()


def _usable_cpus() -> int:
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:  # not on Linux
        return os.cpu_count() or 1


def _default_threads() -> int:
    # two per CPU: while one thread parses a payload (holding the GIL), another decodes
    return min(32, 2 * _usable_cpus())


class FramePoller:
    """Polls many readers in one cycle and answers, per reader, what its own poll would.

    Args:
        readers: the streams' readers, each at most once, each with a ``get_frame()`` and a
            ``receive_metadata()`` (anything else is refused here, naming it). They stay
            ordinary readers, with their own stream positions, and may be polled on their
            own between cycles. A reader is polled by one caller at a time: a cycle never
            polls a reader that another cycle (of this poller or of another) is polling, but
            it cannot stop your own threads from doing so, so do not poll a poller's readers
            from other threads while it runs a cycle.
        threads: how many threads run the cycle's polls, and so the decodes of new frames;
            by default two per CPU that this process may use (at most 32). 1 runs everything
            on the caller's thread.
        reuse_buffers: decode the JPEG frames of readers whose :class:`LumoData` has no
            ``frame_pool`` of its own into memory that the poller reuses (a
            :class:`~lumo_sdk.redis.frame_pool.FramePool` shared by its streams). A frame
            handed out is never written again while you hold it or any view of it; once you
            let go of it, its memory goes to a later frame, or back to the system beyond
            what the pool keeps free: one block per thread, or, where the last cycle's new
            frames came while you still held earlier ones (a caller keeping the latest
            frame of each stream), one per such new frame, for the frames they replace.
            The poller's memory is what you hold plus that.

    A cycle (:meth:`get_frames` or :meth:`receive_metadata`):

    1. Reads the keys of the readers that share a store in one round trip: the store's
       ``fetch_many`` (one pipelined round trip, one per node on a cluster, each key once; on
       a single server a payload byte for byte the one its key held at the last cycle is
       answered from that cycle's parse, neither copied nor parsed again), or for a store
       made with ``client_cache=True`` its cache's ``fetch_many`` (unchanged keys answered
       from memory, the others read in one round trip that also tracks them).
    2. Polls each reader with its own ``get_frame`` or ``receive_metadata`` on a thread of
       the pool, inside its store's ``prefetched`` for its key: the reader calls
       ``read_lumo_data`` on its store as in any poll, and that answers the fetched
       payload (size limit, JSON parse, object check). The reader's own duplicate check and
       decode then run as in any poll, so the answers and stream positions are those of
       the same readers polled one after another. Nothing of the readers is changed; a
       reader is polled by one thread at a time, once per cycle.

    A reader without a store that reads many keys (see :mod:`lumo_sdk.redis.poller.seam`)
    is polled as it is, reading for itself. So is a reader that something else polled
    between the round trip and its turn: its payload is read again.

    Errors are answered per stream, never raised: where a reader's own poll would have
    raised, its element of the answer is that exception, with that poll's traceback, and
    every other stream still gets its frame. A payload that is too large, not JSON or not
    decodable fails only its stream; a failed round trip (a server down, a timeout) fails
    each stream of that store with an exception of its own, chained to the round trip's
    error, and the streams of other stores go on. As in any poll, a stream whose decode
    failed has its position advanced and does not offer that frame again.

    Cycles do not nest: one started on a thread that is running a cycle, or one of its
    polls (a collaborator calling the poller), raises RuntimeError; one started on
    another thread waits until the pollers it shares readers with are done.
    """

    def __init__(
        self,
        readers: Iterable[Any],
        *,
        threads: int | None = None,
        reuse_buffers: bool = True,
    ) -> None:
        self._readers = tuple(readers)
        check_pollable(self._readers)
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
        # the frames held are the caller's; the pool keeps one free block per thread, for
        # the new frames of a cycle decoded while the caller still holds the previous ones
        self._frames = FramePool(threads) if reuse_buffers else None
        self._negatives = {op: [answer] * len(self._readers) for op, answer in _NEGATIVE.items()}
        self._order = NewFirst()
        # a waiting cycle's state, made at the first one: each store's keys watched once
        self._watch: Watch | None = None
        self._own: list[int] = []  # readers polled as they are, at every waiting cycle
        self._unwatch: weakref.finalize[[], FramePoller] | None = None
        self._closed = False
        _claims.register(self)

    @property
    def readers(self) -> tuple[Any, ...]:
        return self._readers

    @property
    def frame_pool(self) -> FramePool | None:
        """The pool the poller decodes frames into (None with ``reuse_buffers=False``): its
        ``len`` is the free blocks it keeps (see ``reuse_buffers``), and ``held`` the blocks
        that frames handed out still hold."""
        return self._frames

    def __len__(self) -> int:
        return len(self._readers)

    def __repr__(self) -> str:
        return f"FramePoller({len(self._readers)} readers, threads={self.threads})"

    def get_frames(self, timeout: float | None = None) -> list[FrameResult]:
        """Per reader, in order: what its ``get_frame()`` answers, or the exception it raises.

        ``timeout`` (seconds, ``math.inf`` for no bound): wait until the key of at least one
        stream changes, or the timeout passes, and then read and poll only the streams whose
        keys changed, answering ``(False, None)`` for the others without reading or visiting
        them: an idle cycle costs the number of stores, not of streams. The stores must be
        made with ``client_cache=True`` (else RuntimeError): their caches tell the changed
        keys. The first such cycle polls every stream; it takes each reader's store and key
        for all later waiting cycles (make a new poller after changing them). A stream
        whose last poll failed is not polled again until its key changes, except after a
        failed round trip, which is tried again at the next cycle (at least every check
        interval of the store's cache). Readers polled as they are (see the class) are
        polled at every cycle, after the wait. None (the default): no wait, every stream is
        read and polled.

        Raises:
            RuntimeError: a cycle with a timeout on a store without ``client_cache=True``;
                a cycle started from within a running one (a collaborator calling the
                poller); the poller is closed, before or during the wait.
            ValueError: ``timeout`` is negative or not a number.

        A stream's own error (a lost server, a bad payload) is not raised: it is that
        stream's answer, in its place in the list.
        """
        return self._cycle("get_frame", timeout)

    def receive_metadata(self, timeout: float | None = None) -> list[MetadataResult]:
        """Per reader, in order: what its ``receive_metadata()`` answers, or its exception;
        ``timeout`` as for :meth:`get_frames`, with ``(False, None, None)`` for streams whose
        keys did not change. A stream's own error is its answer, as there.

        Raises:
            RuntimeError, ValueError: as :meth:`get_frames` does.
        """
        return self._cycle("receive_metadata", timeout)

    def _receive_changes(self, timeout: float) -> list[tuple[int, MetadataResult]]:
        """A waiting :meth:`receive_metadata` cycle that answers only the streams it polled,
        as ``(index, answer)`` pairs in the readers' order: what a caller of many idle
        streams walks is what changed, not every stream."""
        if timeout == 0 and self._quiet():
            return []  # what the cycle would answer, without claiming the readers
        return self._cycle("receive_metadata", timeout, sparse=True)

    def _quiet(self) -> bool:
        """Whether a waiting cycle whose timeout has passed would poll nothing: no stream's
        key told changed or to be read again, no reader polled as it is."""
        watch = self._watch
        return watch is not None and not self._own and not self._closed and watch.quiet()

    def interrupt(self) -> None:
        """End a cycle of this poller that waits for a change now, from any thread: it reads
        what changed so far (often nothing) and returns; the poller stays open. A cycle that
        starts waiting after it, before any returned, returns at once."""
        watch = self._watch
        if watch is not None:
            watch.interrupt()

    def close(self) -> None:
        """Stop the thread pool and the watching; the readers and stores are left as they are.

        May be called from any thread: a cycle that waits for a change (any ``timeout``,
        ``math.inf`` included) ends at once with RuntimeError, one that reads is let finish,
        and every later cycle raises RuntimeError."""
        self._closed = True  # seen by a cycle that starts, under the claims' lock
        if self._unwatch is not None:
            self._unwatch()  # wakes a waiting cycle
        # a cycle of this poller on another thread ends before the pool does
        _claims.wait_idle(self)
        self._unwatch, self._watch = None, None
        pool, self._pool = self._pool, None
        if pool is not None:
            pool.shutdown(wait=True)

    def __enter__(self) -> FramePoller:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    # -- one cycle ---------------------------------------------------------------------------

    def _cycle(self, operation: str, timeout: float | None, sparse: bool = False) -> list[Any]:
        deadline = None
        if timeout is not None:
            seconds = check_timeout(timeout)
            deadline = math.inf if seconds is None else time.monotonic() + seconds
        with self._claim(), call_deadline(math.inf if deadline is None else deadline):
            if not self._readers:
                return []  # no stream to wait for: as ShardedPoller answers
            if deadline is None:
                answers: _Answers = [None] * len(self._readers)
                polls = self._every_poll()
            else:
                polls = self._changed_polls(deadline)
                answers = {} if sparse else list(self._negatives[operation])
            self._run(self._order.order(polls), operation, answers)
            if isinstance(answers, dict):
                return sorted(answers.items())
            return answers

    @contextlib.contextmanager
    def _claim(self) -> Iterator[None]:
        if getattr(_in_cycle, "depth", 0):
            raise RuntimeError(
                "FramePoller: a cycle was started from within a running cycle (a collaborator "
                "called the poller); a reader is polled by one caller at a time"
            )
        _claims.take(self, self._check_open)
        _in_cycle.depth = 1
        try:
            yield
        finally:
            _in_cycle.depth = 0
            _claims.give_back(self)

    def _check_open(self) -> None:
        if self._closed:
            raise RuntimeError(f"{self!r} is closed")

    def _every_poll(self) -> list[Poll]:
        """Every reader's poll, the payloads of each store fetched in one round trip."""
        groups, own = group_readers(self._readers)
        polls = [Poll(i, self._readers[i]) for i in own]
        for group in groups:
            keys = list(group.readers_of)
            values, _failed = fetch(group.store, keys)
            polls += polls_of(group, keys, values, self._readers)
        return polls

    def _changed_polls(self, deadline: float) -> list[Poll]:
        """The polls of the streams whose keys changed, once any did or ``deadline`` passed."""
        watch = self._watch if self._watch is not None else self._start_watch()
        changes = watch.changes(deadline)
        self._check_open()  # a close() ended the wait
        polls = [Poll(i, self._readers[i]) for i in self._own]
        for group, keys in changes:
            values, failed = fetch(group.store, keys)
            if failed:
                watch.retry(group, keys)
            polls += polls_of(group, keys, values, self._readers)
        return polls

    def _start_watch(self) -> Watch:
        groups, own = group_readers(self._readers)
        if not groups:
            raise RuntimeError(
                "a cycle with a timeout waits for a change of the streams' keys, but no "
                "reader reads through a store that reads many keys (each is polled as it is)"
            )
        for group in groups:
            _check_cached(group)
        watch = Watch(groups)
        self._watch, self._own = watch, own
        self._unwatch = weakref.finalize(self, watch.close)
        return watch

    def _run(self, polls: list[Poll], operation: str, answers: _Answers) -> None:
        frames = self._frames
        if frames is not None:
            held, taken = frames.held, frames.taken
            try:
                self._poll_all(polls, operation, answers, frames)
            finally:
                # A caller that keeps the latest frame of each stream lets go of one earlier
                # frame per new one: keep that many free blocks for the next cycle's frames,
                # rather than unmapping them and mapping (and faulting in) new ones. Only
                # frames that replace frames held at the start count, so a burst that the
                # caller drops whole goes back to the system.
                new = frames.taken - taken
                frames.keep(max(self.threads, min(new, held)))
            return
        self._poll_all(polls, operation, answers, frames)

    def _poll_all(
        self, polls: list[Poll], operation: str, answers: _Answers, frames: FramePool | None
    ) -> None:
        # As many frames decoding at once as there are cores: each decodes on its own thread.
        # A frame cut into bands for the shared band pool would then only queue behind the
        # others' bands (16 new 720p frames on 8 cores: a cycle 1.5x the process floor with
        # bands, 1.2x without). Fewer, and the idle cores take bands.
        concurrent = min(self.threads, self._order.likely_new) if self._pool is not None else 1
        decode_threads = 1 if concurrent >= _usable_cpus() else None

        def work(queue: Iterator[Poll]) -> None:
            # each thread takes the next poll when it is free: one hand-off per thread, not
            # per stream, and no thread idles while another has several decodes queued
            _in_cycle.depth = getattr(_in_cycle, "depth", 0) + 1
            try:
                with decoding_into(frames, threads=decode_threads):
                    for poll in queue:
                        answers[poll.index] = poll.run(operation)
            finally:
                _in_cycle.depth -= 1

        queue = _Shared(polls)
        del polls
        if self._pool is None or len(queue) <= 1:
            work(queue)
            return
        # the calling thread takes polls too: a cycle of a few new frames (many streams,
        # few changing) starts its first decode without a hand-off to a pool thread
        helpers = min(self.threads, len(queue)) - 1
        futures = [self._pool.submit(work, queue) for _ in range(helpers)]
        try:
            work(queue)
        finally:
            for future in futures:
                future.result()


def _check_cached(group: Group) -> None:
    cache = group.store.client_cache
    if cache is None or not callable(getattr(cache, "watch", None)):
        index = group.first_reader()
        raise RuntimeError(
            f"a cycle with a timeout waits for changes that a client cache tells, which needs "
            f"client_cache=True; the store of reader {index} ({group.store!r}) has none"
        )


class _Shared:
    """An iterator that several threads take items from, each item once."""

    def __init__(self, items: list[Poll]) -> None:
        self._items: list[Poll | None] = list(items)
        self._next = itertools.count()
        self._length = len(items)

    def __len__(self) -> int:
        return self._length

    def __iter__(self) -> Iterator[Poll]:
        return self

    def __next__(self) -> Poll:
        i = next(self._next)  # atomic: itertools.count holds the GIL for its increment
        if i >= self._length:
            raise StopIteration
        item = self._items[i]
        self._items[i] = None  # the poll's payload goes once its poll is done
        assert item is not None
        return item
