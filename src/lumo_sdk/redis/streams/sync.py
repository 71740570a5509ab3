"""Blocking reads of new frames: each frame handed out once, the call blocking until one comes.

:class:`FrameStream` serves one :class:`~lumo_sdk.redis.frame_reader.FrameReader`,
:class:`FrameStreamSet` many readers through a :class:`~lumo_sdk.redis.poller.FramePoller`::

    stream = FrameStream(FrameReader(redis, key, LumoData("cam-1")), max_age=1.0)
    for frame in stream:                        # blocks until a frame newer than the last
        detector.run(frame.image)

The readers stay ordinary readers: the streams call their ``receive_metadata()`` and change
nothing of them. Make one stream per reader (two streams of one reader would share its frames
between them). A stream serves one reader at a time: a read while another thread's read runs
raises RuntimeError naming the stream (reads one after another may come from any thread).
``close()`` may be called from any thread and ends a read that waits; every later read raises
:class:`StreamClosedError`.
"""

from __future__ import annotations

import collections
import math
import threading
import time
import weakref
from collections.abc import Iterable, Iterator
from typing import Any, Union

from .._wire.call_deadline import call_deadline
from ..checks import check_timeout
from ..poller.threaded import FramePoller
from .state import (
    AgeFilter,
    ErrorHandler,
    KeyWatch,
    Outage,
    Pacer,
    RepeatedErrors,
    SoleReader,
    StreamClosedError,
    StreamFrame,
    StreamLostError,
    check_error_handler,
    check_interval,
    deadline_of,
    frame_from,
    is_lost_server,
    stream_key,
    take_latest,
    timed_out,
    waits_for_changes,
)

__all__ = ["FrameStream", "FrameStreamSet", "StreamClosedError", "StreamFrame", "StreamLostError"]

# The longest pause of a set whose servers are lost before it looks whether a cache's link is
# back (a close() ends it at once).
_WAIT_SLICE = 0.1


class FrameStream:
    """The new frames of one stream, each handed out once: :meth:`read` blocks until a frame
    newer than the last one it handed out arrives, and iterating blocks for each next one.

    Args:
        reader: the stream's :class:`~lumo_sdk.redis.frame_reader.FrameReader` (or any reader
            with ``receive_metadata()`` and ``_redis_key``). Its store decides how the stream
            waits: on a :class:`RedisWrapper` made with ``client_cache=True`` it sleeps until
            the key changes (:meth:`RedisWrapper.wait_for_change`, no polling); on any other it
            polls, 1 ms after a poll that found nothing new, then twice as long each time up to
            ``max_poll_interval``.
        max_age: skip frames whose ``ts`` (a ``time.time()`` value written by the producer)
            is more than this many seconds old; they count in :attr:`skipped`. A frame without
            a numeric ``ts``, or whose ``ts`` lies in the future (milliseconds written as
            seconds, say), cannot be aged and is kept; a stream whose ``ts`` is not plausible
            seconds (a string, or more than a day ahead) says so once, as a
            :class:`~lumo_sdk.redis.errors.PayloadWarning`. None (the default): keep every
            frame.
        retry_for: while the server cannot be reached, ask it again after 0.1 s, then twice as
            long each time (at most 5 s), for this many seconds in all; then the read raises
            :class:`StreamLostError`. None: retry for ever. A wrong password is raised at once.
        max_poll_interval: the longest pause between polls of a store without change tracking.
        on_error: called as ``on_error(key, exc)`` for a payload or frame that cannot be used
            (too large, not JSON, not decodable), and the stream goes on with the next frame.
            None (the default): the read raises it; the stream stays usable and the next read
            goes on from the next frame. A bad payload that stays in the store is reported
            once, not at every poll.
    """

    def __init__(
        self,
        reader: Any,
        *,
        max_age: float | None = None,
        retry_for: float | None = 30.0,
        max_poll_interval: float = 0.05,
        on_error: ErrorHandler | None = None,
    ) -> None:
        self.key = stream_key(reader)
        self.reader = reader
        self._store: Any = getattr(reader, "_redis", None)
        self._ages = AgeFilter(max_age)
        self._pacer = Pacer(
            waits=waits_for_changes(self._store),
            retry_for=check_timeout(retry_for, "retry_for"),
            max_poll_interval=check_interval(max_poll_interval),
        )
        self._on_error = check_error_handler(on_error)
        self._errors = RepeatedErrors()
        self._closed = threading.Event()
        self._reading = SoleReader(f"FrameStream for key {self.key!r}", self._check_open)
        self._watch: KeyWatch | None = None  # the key in its cache, from the first wait

    @property
    def max_age(self) -> float | None:
        return self._ages.max_age

    @property
    def skipped(self) -> int:
        """How many new frames were skipped for being older than ``max_age``."""
        return self._ages.skipped

    @property
    def waits_for_changes(self) -> bool:
        """True when the stream sleeps until its key changes, False when it polls."""
        return self._pacer.waits

    def __repr__(self) -> str:
        how = "waiting for changes" if self._pacer.waits else "polling"
        return f"FrameStream({self.key!r}, {how}, max_age={self.max_age!r})"

    def read(self, timeout: float | None = None) -> StreamFrame:
        """The next new frame: one newer than the last that this stream handed out.

        Blocks until it arrives, or ``timeout`` seconds (None: no limit) pass, which raises
        :class:`TimeoutError`; ``timeout=0`` looks once, without waiting. Raises
        :class:`StreamClosedError` once :meth:`close` was called.

        Raises:
            TimeoutError: no new frame within ``timeout``; the message names the key.
            StreamClosedError: the stream was closed, before or during the read.
            RuntimeError: another thread is reading the stream at the same time.
            StreamLostError: the server stayed unreachable for longer than ``retry_for``
                (a ``redis.ConnectionError``; the last try's error is its ``__cause__``).
            redis.AuthenticationError: the server refused the credentials (not retried).
            PayloadError: the payload or its frame cannot be used (its subclasses say
                why), unless ``on_error`` takes it; the stream goes on at the next read.
            ValueError: ``timeout`` is negative or not a number.
        """
        seconds = check_timeout(timeout)
        deadline = deadline_of(seconds)
        look_now = True  # every read looks at least once, a zero timeout included
        self._check_open()
        with self._reading:
            while True:
                self._check_open()
                if self._turn(deadline, look_now):
                    frame = self._poll(deadline)
                    if frame is not None:
                        return frame
                elif time.monotonic() >= deadline:
                    raise timed_out(self.key, seconds, self._pacer.outage)
                look_now = False

    def __iter__(self) -> Iterator[StreamFrame]:
        return self

    def __next__(self) -> StreamFrame:
        """The next new frame, however long it takes; the iteration ends on :meth:`close`."""
        try:
            return self.read()
        except StreamClosedError:
            raise StopIteration from None

    def close(self) -> None:
        """End the stream: a read that waits raises :class:`StreamClosedError` (an iteration
        ends) at once. The reader and its store are left as they are."""
        self._closed.set()
        watch = self._watch
        if watch is not None:
            watch.wake()
            watch.close()

    def __enter__(self) -> FrameStream:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    # -- one look ----------------------------------------------------------------------------

    def _check_open(self) -> None:
        if self._closed.is_set():
            raise StreamClosedError(f"FrameStream for key {self.key!r} is closed")

    def _turn(self, deadline: float, look_now: bool) -> bool:
        """Wait until a poll is due (True), or at most until ``deadline`` (False)."""
        pacer = self._pacer
        now = time.monotonic()
        if pacer.wait_change:
            return self._changed(max(0.0, deadline - now))
        if look_now and pacer.outage.since is None:
            return True
        return _pause(self._closed, pacer.next_poll, deadline)

    def _changed(self, timeout: float) -> bool:
        """Sleep until the key may have changed (True) or ``timeout`` passed (False)."""
        watch = self._key_watch()
        if watch.take():
            return True
        if timeout > 0:
            bound = watch.bound(timeout)
            if watch.sleep(None if math.isinf(bound) else bound) and watch.take():
                return True  # a change, or a close that woke the sleep
            if bound >= timeout or self._closed.is_set() or watch.told_of_loss():
                return False
        try:
            return watch.look()
        except Exception as exc:
            if not is_lost_server(exc):
                raise
            self._pacer.lost(self.key, exc, time.monotonic())
            return False

    def _key_watch(self) -> KeyWatch:
        watch = self._watch
        if watch is None:
            watch = self._watch = KeyWatch(self._store, self.key)
            # a stream dropped without close() stops watching all the same
            weakref.finalize(self, watch.close)
            if self._closed.is_set():  # a close that came meanwhile did not see the watch
                watch.wake()
        return watch

    def _poll(self, deadline: float = math.inf) -> StreamFrame | None:
        """One poll of the reader: its new frame, or None for nothing (new) to hand out; its
        round trip ends by ``deadline`` (or one check interval after it), whatever the server
        does."""
        now = time.monotonic()
        try:
            with call_deadline(deadline):
                answer = self.reader.receive_metadata()
        except Exception as exc:
            if is_lost_server(exc):
                self._pacer.lost(self.key, exc, now)  # raises once retry_for has passed
                return None
            self._pacer.got_nothing(now)
            if not self._errors.is_new(exc):
                return None
            if self._on_error is None:
                raise
            self._on_error(self.key, exc)
            return None
        self._errors.clear()
        frame = frame_from(self.reader, self.key, answer)
        if frame is None:
            self._pacer.got_nothing(now)
            return None
        self._pacer.got_frame(now)
        return None if self._ages.too_old(frame) else frame


def _pause(closed: threading.Event, until: float, deadline: float) -> bool:
    """Sleep until ``until`` (True) or ``deadline`` if that comes first (False); a close
    ends the sleep at once."""
    now = time.monotonic()
    if until <= now:
        return True
    if closed.wait(min(until, deadline) - now):
        return False
    return time.monotonic() >= until


_Item = Union[StreamFrame, Exception]


class FrameStreamSet:
    """The new frames of many streams, read together by a
    :class:`~lumo_sdk.redis.poller.FramePoller`: :meth:`read` hands out each new frame, with
    its stream's key and reader, as it arrives; :meth:`read_batch` the latest new frame of
    every stream that changed.

    Args:
        streams: the streams' readers (a poller is made for them, with ``threads``, and closed
            with the set), or a :class:`FramePoller` of your own (left open).
        max_age: as for :class:`FrameStream`, per stream.
        retry_for: as for :class:`FrameStream`, per stream: a stream whose server stays lost
            this long has its :class:`StreamLostError` handed out in its frame's place and is
            asked again; the other streams go on.
        max_poll_interval: as for :class:`FrameStream`.
        on_error: as for :class:`FrameStream`, called with the key of the stream at fault.
        threads: the threads of the poller that the set makes (see :class:`FramePoller`);
            only with readers, not with a poller of your own.

    When every reader's store is a :class:`RedisWrapper` made with ``client_cache=True``,
    each cycle first sleeps until a key changes (the poller's ``timeout``); otherwise every
    cycle reads every stream and an idle set polls with the growing pause of
    :class:`FrameStream`. Frames and errors are handed out in the order in which they came:
    an error is raised by the call that would hand out an item in its place.
    """

    def __init__(
        self,
        streams: FramePoller | Iterable[Any],
        *,
        max_age: float | None = None,
        retry_for: float | None = 30.0,
        max_poll_interval: float = 0.05,
        on_error: ErrorHandler | None = None,
        threads: int | None = None,
    ) -> None:
        self._owns_poller = not isinstance(streams, FramePoller)
        if isinstance(streams, FramePoller):
            if threads is not None:
                raise TypeError("threads is for the poller that the set makes; yours has its own")
            self.poller = streams
        else:
            self.poller = FramePoller(streams, threads=threads)
        readers = self.poller.readers
        if not readers:
            self._close_poller()
            raise ValueError("FrameStreamSet needs at least one reader")
        self._keys = [stream_key(reader) for reader in readers]
        self._index = {id(reader): i for i, reader in enumerate(readers)}
        self._ages = AgeFilter(max_age)
        retry = check_timeout(retry_for, "retry_for")
        waits = all(waits_for_changes(getattr(reader, "_redis", None)) for reader in readers)
        # the set's own outage only paces the cycles; each stream gives up on its own
        self._pacer = Pacer(
            waits=waits, retry_for=None, max_poll_interval=check_interval(max_poll_interval)
        )
        self._outages = [Outage(retry) for _ in readers]
        self._errors = [RepeatedErrors() for _ in readers]
        self._lost: set[int] = set()  # the streams whose last answer was a lost server
        self._on_error = check_error_handler(on_error)
        self._queue: collections.deque[_Item] = collections.deque()
        self._closed = threading.Event()
        # held by the caller whose read runs a cycle
        self._reading = SoleReader(f"FrameStreamSet of {len(self._keys)} streams", self._check_open)

    @property
    def keys(self) -> list[str]:
        """The streams' keys, in the order of the poller's readers."""
        return list(self._keys)

    @property
    def skipped(self) -> int:
        """How many new frames were skipped for being older than ``max_age``."""
        return self._ages.skipped

    @property
    def waits_for_changes(self) -> bool:
        return self._pacer.waits

    def __len__(self) -> int:
        return len(self._keys)

    def __repr__(self) -> str:
        how = "waiting for changes" if self._pacer.waits else "polling"
        return f"FrameStreamSet({len(self._keys)} streams, {how})"

    def read(self, timeout: float | None = None) -> StreamFrame:
        """The next new frame of any stream, as :meth:`FrameStream.read` for one: blocks until
        one arrives or ``timeout`` passes (:class:`TimeoutError`).

        Raises:
            TimeoutError: no new frame within ``timeout``; the message names the keys.
            StreamClosedError: the stream was closed, before or during the read.
            RuntimeError: another thread is reading the set at the same time.
            StreamLostError: the server stayed unreachable for longer than ``retry_for``
                (a ``redis.ConnectionError``; the last try's error is its ``__cause__``).
            redis.AuthenticationError: the server refused the credentials (not retried).
            PayloadError: a stream's payload or frame cannot be used (its subclasses say
                why), unless ``on_error`` takes it; the stream goes on at the next read.
            ValueError: ``timeout`` is negative or not a number.
        """
        seconds = check_timeout(timeout)
        if not self._fill(deadline_of(seconds)):
            raise timed_out(", ".join(self._keys), seconds, self._pacer.outage)
        item = self._queue.popleft()
        if isinstance(item, Exception):
            raise item
        return item

    def read_batch(self, timeout: float | None = None) -> list[StreamFrame]:
        """The latest new frame of every stream that changed, in the order of the readers.

        Waits until at least one stream has a new frame, at most ``timeout`` seconds (None: no
        limit), and answers an empty list when none came. An error waiting in the order of
        frames is raised instead, by itself; the frames after it come with the next call.

        Raises:
            StreamClosedError: the set was closed, before or during the read.
            RuntimeError: another thread is reading the set at the same time.
            StreamLostError: every stream's server stayed unreachable for longer than
                ``retry_for``.
            PayloadError: a stream's payload or frame cannot be used, unless ``on_error``
                takes it; the other streams' frames come with the next call.
            ValueError: ``timeout`` is negative or not a number.
        """
        seconds = check_timeout(timeout)
        if not self._fill(deadline_of(seconds)):
            return []
        return take_latest(self._queue, self._index)

    def __iter__(self) -> Iterator[StreamFrame]:
        return self

    def __next__(self) -> StreamFrame:
        try:
            return self.read()
        except StreamClosedError:
            raise StopIteration from None

    def close(self) -> None:
        """End the set: a read that waits raises :class:`StreamClosedError` at once; a poller
        that the set made is closed once no cycle runs."""
        self._closed.set()
        self.poller.interrupt()
        if self._reading.hold_if_idle():
            try:
                self._close_poller()
            finally:
                self._reading.release()

    def __enter__(self) -> FrameStreamSet:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    # -- cycles ------------------------------------------------------------------------------

    def _close_poller(self) -> None:
        if self._owns_poller:
            self.poller.close()

    def _check_open(self) -> None:
        if self._closed.is_set():
            raise StreamClosedError(f"FrameStreamSet of {len(self._keys)} streams is closed")

    def _fill(self, deadline: float) -> bool:
        """Run cycles until something waits to be handed out (True) or ``deadline`` (False)."""
        look_now = True
        self._check_open()
        if not self._queue and self._idle_now(deadline):
            with self._reading:
                self._check_open()
                return False  # what a cycle would find: nothing told changed
        with self._reading, call_deadline(deadline):
            try:
                while not self._queue:
                    self._check_open()
                    if not self._cycle(deadline, look_now) and time.monotonic() >= deadline:
                        return False
                    look_now = False
                return True
            finally:
                if self._closed.is_set():
                    self._close_poller()

    def _idle_now(self, deadline: float) -> bool:
        """Whether a look at its ``deadline`` (a zero timeout) would find nothing: the set
        waits for changes, no server is lost and the poller was told of no change."""
        poller = self.poller
        return (
            self._pacer.waits
            and self._pacer.outage.since is None
            and isinstance(poller, FramePoller)
            and poller._quiet()
            and time.monotonic() >= deadline
        )

    def _cycle(self, deadline: float, look_now: bool) -> bool:
        """One cycle of the poller once one is due; False when ``deadline`` came first."""
        pacer = self._pacer
        now = time.monotonic()
        if now >= deadline and not look_now:
            return False
        lost = pacer.outage.since is not None
        if pacer.waits:
            if lost and not self._pause_lost(deadline):
                return False
            # until a change or the deadline: a close() interrupts the wait; only the
            # streams polled are answered, so an idle stream costs the cycle nothing
            wait = max(0.0, deadline - time.monotonic())
            self._take(self.poller._receive_changes(wait), time.monotonic())
            return True
        if not (look_now and not lost) and not _pause(self._closed, pacer.next_poll, deadline):
            return False
        self._take(list(enumerate(self.poller.receive_metadata())), time.monotonic())
        return True

    def _pause_lost(self, deadline: float) -> bool:
        """While every stream's server is lost: the pause before the next try (True: try
        now, False: ``deadline`` came first), cut short once a cache's link is back (its
        server answers again), so that fresh frames do not wait out the backoff."""
        until = self._pacer.next_poll
        while True:
            now = time.monotonic()
            if now >= until or self._server_back():
                return True
            if now >= deadline:
                return False
            if self._closed.wait(min(until, deadline, now + _WAIT_SLICE) - now):
                return False

    def _server_back(self) -> bool:
        stores = {id(s): s for s in (getattr(r, "_redis", None) for r in self.poller.readers)}
        for store in stores.values():
            cache = getattr(store, "client_cache", None)
            if cache is not None and cache.link_alive():
                return True
        return False

    def _take(self, answers: list[tuple[int, Any]], now: float) -> None:
        """Queue the new frames and errors of the streams a cycle polled (``(index, answer)``
        pairs); pace the next cycle."""
        readers = self.poller.readers
        new = 0
        last_lost: Exception | None = None
        for index, answer in answers:
            key = self._keys[index]
            outage = self._outages[index]
            if isinstance(answer, Exception) and is_lost_server(answer):
                last_lost = answer
                self._lost.add(index)
                try:
                    outage.failed(key, answer, now)
                except StreamLostError as exc:
                    self._queue.append(exc)
                continue
            if outage.since is not None or outage.last_error is not None:
                outage.answered()
            self._lost.discard(index)
            if isinstance(answer, Exception):
                if self._errors[index].is_new(answer):
                    self._bad(key, answer)
                continue
            self._errors[index].clear()
            frame = frame_from(readers[index], key, answer)
            if frame is not None:
                new += 1
                if not self._ages.too_old(frame):
                    self._queue.append(frame)
        if last_lost is not None and len(self._lost) == len(self._keys):
            # every stream's server is gone: ask again after a pause; with some streams
            # still answering, no pause holds their frames back
            self._pacer.lost(", ".join(self._keys), last_lost, now)
        elif new:
            self._pacer.got_frame(now)
        else:
            self._pacer.got_nothing(now)

    def _bad(self, key: str, exc: Exception) -> None:
        if self._on_error is None:
            self._queue.append(exc)
        else:
            self._on_error(key, exc)
