"""The one core of the frame streams: every state and every decision, for the blocking streams
(:mod:`.sync`) and the asyncio ones (:mod:`.aio`) alike; those only do the waiting.

A read of one stream is a generator of steps (:meth:`StreamCore.read`): it yields what must be
waited for or asked (:class:`Fetch`, :class:`Sleep`, :class:`Pause`, :class:`Look`), is sent
the answer (or thrown the error) and returns the frame. The blocking stream does each step on
the calling thread; the asyncio stream awaits it on the loop, the blocking calls on the loop's
executor. A set of streams is read by its poller, a blocking call: :meth:`SetCore.fill` runs
on the caller's thread or on the asyncio set's worker thread, and both hand out what it queued.
"""

from __future__ import annotations

import collections
import math
import threading
import time
import weakref
from collections.abc import Generator
from typing import Any, Callable, NamedTuple, Union

from .._wire.call_deadline import call_deadline
from ..checks import check_timeout
from ..poller.threaded import FramePoller
from .decode_ahead import AheadDecodes, check_decode_ahead
from .processes import SetPoller, is_sharded, keys_of, make_poller, streams_of, waits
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

# The longest pause of a set whose servers are lost before it looks whether a cache's link is
# back (a close() ends it at once).
_WAIT_SLICE = 0.1


class Fetch(NamedTuple):
    """Poll the reader once (:meth:`run`, blocking); send its answer, or throw its error.
    ``started``: when the poll was asked for, what a frame's pacing counts from."""

    reader: Any
    deadline: float
    started: float

    def run(self) -> Any:
        """The reader's one poll, its round trip ended by ``deadline`` (or one check interval
        after it) whatever the server does. It holds no link to the stream's core: an executor's
        thread may keep the call a moment after its answer, and a stream dropped meanwhile
        must stop watching its key all the same."""
        with call_deadline(self.deadline):
            return self.reader.receive_metadata()


class Sleep(NamedTuple):
    """Wait until the watched key is told changed, the stream is closed or ``seconds`` pass
    (None: no limit)."""

    watch: KeyWatch
    seconds: float | None


class Pause(NamedTuple):
    """Wait ``seconds``, unless the stream is closed first."""

    seconds: float


class Look(NamedTuple):
    """Ask the store whether the watched key changed (:meth:`KeyWatch.look`, blocking); send
    its answer, or throw its error."""

    watch: KeyWatch


class StreamOptions(NamedTuple):
    """What the caller asked of a stream or a set (see the arguments of
    :class:`~lumo_sdk.redis.streams.FrameStream`), checked by the core that takes them."""

    max_age: float | None
    retry_for: float | None
    max_poll_interval: float
    on_error: ErrorHandler | None


Step = Union[Fetch, Sleep, Pause, Look]
Steps = Generator[Step, Any, StreamFrame]


def advance(steps: Steps, answer: Any = None, error: Exception | None = None) -> Step | StreamFrame:
    """The read's next step, given the last step's answer (or the error it raised); the read's
    frame once it is done. The read's own errors are raised."""
    try:
        return steps.send(answer) if error is None else steps.throw(error)
    except StopIteration as done:
        frame: StreamFrame = done.value
        return frame


class StreamCore:
    """The state of one frame stream and what it decides; ``name`` names the stream's class in
    its messages. ``wake`` (optional) ends a wait that sleeps elsewhere than on the stream's
    own primitives (an event loop's): it is called, from any thread, on a change of the
    watched key and on :meth:`close`."""

    def __init__(
        self,
        name: str,
        reader: Any,
        options: StreamOptions,
        *,
        wake: Callable[[], None] | None = None,
        decode_ahead: int = 1,
    ) -> None:
        self.name = name
        self.key = stream_key(reader)
        self.reader = reader
        self.store: Any = getattr(reader, "_redis", None)
        self.ages = AgeFilter(options.max_age)
        self.pacer = Pacer(
            waits=waits_for_changes(self.store),
            retry_for=check_timeout(options.retry_for, "retry_for"),
            max_poll_interval=check_interval(options.max_poll_interval),
        )
        self.on_error = check_error_handler(options.on_error)
        self.errors = RepeatedErrors()
        self.closed = threading.Event()
        self.reading = SoleReader(f"{name} for key {self.key!r}", self.check_open)
        self.watch: KeyWatch | None = None  # the key in its cache, from the first wait
        # what a cancelled read's poll brought back, for the next read: frames and errors
        self.pending: collections.deque[StreamFrame | Exception] = collections.deque()
        self._wake = wake
        # set by a close, and by a decode ahead that ended: either ends a Pause
        self.stir = threading.Event()
        depth = check_decode_ahead(decode_ahead, reader)
        self.ahead = AheadDecodes(reader, depth, self._decoded) if depth > 1 else None

    def __repr__(self) -> str:
        how = "waiting for changes" if self.pacer.waits else "polling"
        return f"{self.name}({self.key!r}, {how}, max_age={self.ages.max_age!r})"

    def check_open(self) -> None:
        if self.closed.is_set():
            raise StreamClosedError(f"{self.name} for key {self.key!r} is closed")

    def close(self) -> None:
        """End the stream: a wait ends at once and every later read raises
        :class:`StreamClosedError`."""
        self.closed.set()
        self.stir.set()
        if self.ahead is not None:
            self.ahead.close()
        watch = self.watch
        if watch is not None:
            watch.wake()
            watch.close()
        if self._wake is not None:
            self._wake()

    def read(self, timeout: float | None) -> Steps:
        """The steps of one read, which returns the next new frame (see
        :meth:`FrameStream.read`); ``timeout`` is checked, and counted, from now."""
        seconds = check_timeout(timeout)
        return self._read(seconds, deadline_of(seconds))

    def keep(self, started: float, outcome: Callable[[], Any]) -> None:
        """Settle a poll whose read was cancelled (``outcome`` gives its answer or raises its
        error): what it brings is handed out by the next read."""
        if self.ahead is not None:
            self._keep_read(self.ahead, started, outcome)
            return
        try:
            try:
                answer = outcome()
            except Exception as exc:
                frame = self._failed(started, exc)
            else:
                frame = self._answered(started, answer)
        except Exception as exc:
            self.pending.append(exc)
            return
        if frame is not None:
            self.pending.append(frame)

    # -- one read ----------------------------------------------------------------------------

    def _read(self, seconds: float | None, deadline: float) -> Steps:
        if self.ahead is not None:
            return (yield from self._read_ahead(self.ahead, seconds, deadline))
        look_now = True  # every read looks at least once, a zero timeout included
        while True:
            if self.pending:
                item = self.pending.popleft()
                if isinstance(item, Exception):
                    raise item
                return item
            self.check_open()
            due = yield from self._turn(deadline, look_now)
            self.check_open()  # a close ends the wait
            if due:
                frame = yield from self._poll(deadline)
                if frame is not None:
                    return frame
            # a key told changed again and again (its cluster master not confirmed, its server
            # silent) is polled until the deadline, not past it
            if time.monotonic() >= deadline:
                raise timed_out(self.key, seconds, self.pacer.outage)
            look_now = False

    def _turn(self, deadline: float, look_now: bool) -> Generator[Step, Any, bool]:
        """Wait until a poll is due (True), or at most until ``deadline`` (False)."""
        pacer = self.pacer
        now = time.monotonic()
        if pacer.wait_change:
            return (yield from self._changed(max(0.0, deadline - now)))
        if look_now and pacer.outage.since is None:
            return True
        until = min(pacer.next_poll, deadline)
        if until > now:
            yield Pause(until - now)
        return time.monotonic() >= pacer.next_poll

    def _changed(self, timeout: float) -> Generator[Step, Any, bool]:
        """Sleep until the key may have changed (True) or ``timeout`` passed (False)."""
        watch = self._key_watch()
        if watch.take():
            return True
        if timeout > 0:
            bound = watch.bound(timeout)
            yield Sleep(watch, None if math.isinf(bound) else bound)
            if watch.take():
                return True  # a change, or a close that woke the sleep
            if bound >= timeout or self.closed.is_set() or watch.told_of_loss():
                return False
        try:
            return bool((yield Look(watch)))
        except Exception as exc:
            if not is_lost_server(exc):
                raise
            self.pacer.lost(self.key, exc, time.monotonic())
            return False

    def _key_watch(self) -> KeyWatch:
        watch = self.watch
        if watch is None:
            watch = self.watch = KeyWatch(self.store, self.key, self._wake)
            # a stream dropped without close() stops watching all the same
            weakref.finalize(self, watch.close)
            if self.closed.is_set():  # a close that came meanwhile did not see the watch
                watch.wake()
        return watch

    def _poll(self, deadline: float) -> Generator[Step, Any, StreamFrame | None]:
        """One poll of the reader: its new frame, or None for nothing (new) to hand out."""
        started = time.monotonic()
        try:
            answer = yield Fetch(self.reader, deadline, started)
        except Exception as exc:
            return self._failed(started, exc)
        return self._answered(started, answer)

    def _failed(self, started: float, exc: Exception) -> StreamFrame | None:
        if is_lost_server(exc):
            self.pacer.lost(self.key, exc, started)  # raises once retry_for has passed
            return None
        self.pacer.got_nothing(started)
        if self.errors.is_new(exc):
            if self.on_error is None:
                raise exc
            self.on_error(self.key, exc)
        return None

    def _answered(self, started: float, answer: Any) -> StreamFrame | None:
        self.errors.clear()
        frame = frame_from(self.reader, self.key, answer)
        if frame is None:
            self.pacer.got_nothing(started)
            return None
        self.pacer.got_frame(started)
        return None if self.ages.too_old(frame) else frame

    # -- decoding ahead (decode_ahead above 1) -----------------------------------------------

    def _decoded(self) -> None:
        # called on a decoding thread: a read that waits for a change or a pause looks again
        self.stir.set()
        watch = self.watch
        if watch is not None:
            watch.wake()
        if self._wake is not None:
            self._wake()

    def _keep_read(self, ahead: AheadDecodes, started: float, outcome: Callable[[], Any]) -> None:
        # a cancelled read's read and check: its payload decodes all the same
        try:
            try:
                raw = outcome()
            except Exception as exc:
                self._failed(started, exc)
            else:
                self._read_new(ahead, started, raw)
        except Exception as exc:
            self.pending.append(exc)

    def _read_ahead(self, ahead: AheadDecodes, seconds: float | None, deadline: float) -> Steps:
        look_now = True
        waited = False  # whether the read found nothing to hand out at its first look
        while True:
            if self.pending:  # a cancelled read's error
                item = self.pending.popleft()
                if isinstance(item, Exception):
                    raise item
                return item
            self.check_open()
            self.stir.clear()
            frame = self._take_decoded(ahead, waited)
            if frame is not None:
                return frame
            waited = True
            now = time.monotonic()
            if ahead.full:  # the store's next payload waits until a decode ends
                if now >= deadline:
                    raise timed_out(self.key, seconds, self.pacer.outage)
                yield Pause(min(deadline - now, _WAIT_SLICE))  # a decode's end stops it
                continue
            due = yield from self._turn(deadline, look_now)
            self.check_open()
            if due:
                started = time.monotonic()
                try:
                    raw = yield Fetch(ahead, deadline, started)  # the read and check alone
                except Exception as exc:
                    self._failed(started, exc)
                else:
                    self._read_new(ahead, started, raw)
            elif time.monotonic() >= deadline:
                raise timed_out(self.key, seconds, self.pacer.outage)
            look_now = False

    def _read_new(self, ahead: AheadDecodes, started: float, raw: Any) -> None:
        self.errors.clear()
        if raw is None:
            self.pacer.got_nothing(started)
            return
        self.pacer.got_frame(started)
        ahead.submit(raw)

    def _take_decoded(self, ahead: AheadDecodes, waited: bool) -> StreamFrame | None:
        """The frame of the decodes that ended to hand out; None for none yet, one too old,
        or one whose error went to ``on_error``."""
        try:
            decoded = ahead.take(waited)
        except Exception as exc:
            return self._failed(time.monotonic(), exc)
        if decoded is None:
            return None
        image, record = decoded
        frame = frame_from(self.reader, self.key, (True, image, record))
        if frame is None or self.ages.too_old(frame):
            return None
        return frame


_Item = Union[StreamFrame, Exception]


class SetCore:
    """The state of a set of frame streams read by one :class:`FramePoller`, and its cycles:
    :meth:`fill` (blocking) queues the new frames and errors that the reads hand out."""

    def __init__(
        self,
        name: str,
        streams: FramePoller | Any,
        options: StreamOptions,
        *,
        threads: int | None,
        processes: int | None,
    ) -> None:
        self.poller: SetPoller
        self.poller, self.owns_poller = make_poller(streams, threads, processes)
        readers = streams_of(self.poller)
        if not readers:
            self._close_poller()
            raise ValueError(f"{name} needs at least one reader")
        self.readers = readers
        self.label = name
        self.name = f"{name} of {len(readers)} streams"
        self.keys = keys_of(self.poller)
        self.index = {id(reader): i for i, reader in enumerate(readers)}
        self.ages = AgeFilter(options.max_age)
        retry = check_timeout(options.retry_for, "retry_for")
        # the set's own outage only paces the cycles; each stream gives up on its own
        self.pacer = Pacer(
            waits=waits(self.poller),
            retry_for=None,
            max_poll_interval=check_interval(options.max_poll_interval),
        )
        self._outages = [Outage(retry) for _ in readers]
        self._errors = [RepeatedErrors() for _ in readers]
        self._lost: set[int] = set()  # the streams whose last answer was a lost server
        self._on_error = check_error_handler(options.on_error)
        self.queue: collections.deque[_Item] = collections.deque()
        self.closed = threading.Event()
        # held by the caller whose read hands out the queue
        self.reading = SoleReader(self.name, self.check_open)
        self._cycling = threading.Lock()  # held by a fill while it runs cycles

    def __repr__(self) -> str:
        how = "waiting for changes" if self.pacer.waits else "polling"
        return f"{self.label}({len(self.keys)} streams, {how})"

    def check_open(self) -> None:
        if self.closed.is_set():
            raise StreamClosedError(f"{self.name} is closed")

    def close(self) -> None:
        """End the set: a fill ends at once; a poller that the set made is closed once no
        cycle runs."""
        self.closed.set()
        poller = self.poller
        if isinstance(poller, FramePoller):
            poller.interrupt()
        elif self.owns_poller:
            poller.close()  # ends a cycle's wait on the workers at once
        self._close_poller_if_idle()

    def timed_out(self, seconds: float | None) -> TimeoutError:
        return timed_out(", ".join(self.keys), seconds, self.pacer.outage)

    def take_one(self) -> StreamFrame:
        """The queue's first item, taken off it; an error is raised."""
        item = self.queue.popleft()
        if isinstance(item, Exception):
            raise item
        return item

    def take_batch(self) -> list[StreamFrame]:
        """The latest frame of each stream at the head of the queue (see :func:`take_latest`)."""
        return take_latest(self.queue, self.index)

    def keep_failure(self, error: BaseException) -> None:
        """The error of a fill whose read was cancelled, for the next read (a close is not)."""
        if isinstance(error, Exception) and not isinstance(error, StreamClosedError):
            self.queue.append(error)

    def fill(self, deadline: float) -> bool:
        """Run cycles until something waits to be handed out (True) or ``deadline`` (False)."""
        look_now = True
        self.check_open()
        if not self.queue and self._idle_now(deadline):
            return False  # what a cycle would find: nothing told changed
        try:
            with self._cycling, call_deadline(deadline):
                while not self.queue:
                    self.check_open()
                    if not self._cycle(deadline, look_now) and time.monotonic() >= deadline:
                        return False
                    look_now = False
                return True
        finally:
            if self.closed.is_set():  # a close while the cycles ran left the poller to us
                self._close_poller_if_idle()

    # -- cycles ------------------------------------------------------------------------------

    def _close_poller(self) -> None:
        if self.owns_poller:
            self.poller.close()

    def _close_poller_if_idle(self) -> None:
        if self._cycling.acquire(blocking=False):
            try:
                self._close_poller()
            finally:
                self._cycling.release()

    def _idle_now(self, deadline: float) -> bool:
        """Whether a look at its ``deadline`` (a zero timeout) would find nothing: the set
        waits for changes, no server is lost and the poller was told of no change."""
        poller = self.poller
        return (
            self.pacer.waits
            and self.pacer.outage.since is None
            and isinstance(poller, FramePoller)
            and poller._quiet()
            and time.monotonic() >= deadline
        )

    def _cycle(self, deadline: float, look_now: bool) -> bool:
        """One cycle of the poller once one is due; False when ``deadline`` came first."""
        pacer = self.pacer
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
            self._take(self._changes(wait), time.monotonic())
            return True
        if not (look_now and not lost) and not self._pause(pacer.next_poll, deadline):
            return False
        self._take(self._changes(None), time.monotonic())
        return True

    def _changes(self, wait: float | None) -> list[tuple[int, Any]]:
        """The answers of the streams a cycle polled, as ``(index, answer)``; with ``wait``
        (seconds), after sleeping until a change."""
        poller = self.poller
        if isinstance(poller, FramePoller):
            if wait is None:
                return list(enumerate(poller.receive_metadata()))
            return poller._receive_changes(wait)
        try:
            answers = poller.receive_metadata(timeout=wait)
        except RuntimeError:
            self.check_open()  # a close() ended the workers' wait
            raise
        return list(enumerate(answers))

    def _pause(self, until: float, deadline: float) -> bool:
        """Sleep until ``until`` (True) or ``deadline`` if that comes first (False); a close
        ends the sleep at once."""
        now = time.monotonic()
        if until <= now:
            return True
        if self.closed.wait(min(until, deadline) - now):
            return False
        return time.monotonic() >= until

    def _pause_lost(self, deadline: float) -> bool:
        """While every stream's server is lost: the pause before the next try (True: try
        now, False: ``deadline`` came first), cut short once a cache's link is back (its
        server answers again), so that fresh frames do not wait out the backoff."""
        until = self.pacer.next_poll
        while True:
            now = time.monotonic()
            if now >= until or self._server_back():
                return True
            if now >= deadline:
                return False
            if self.closed.wait(min(until, deadline, now + _WAIT_SLICE) - now):
                return False

    def _server_back(self) -> bool:
        if is_sharded(self.poller):
            return False  # the workers' caches are theirs: their backoff paces the tries
        stores = {id(s): s for s in (getattr(r, "_redis", None) for r in self.readers)}
        for store in stores.values():
            cache = getattr(store, "client_cache", None)
            if cache is not None and cache.link_alive():
                return True
        return False

    def _take(self, answers: list[tuple[int, Any]], now: float) -> None:
        """Queue the new frames and errors of the streams a cycle polled (``(index, answer)``
        pairs); pace the next cycle."""
        readers = self.readers
        new = 0
        last_lost: Exception | None = None
        for index, answer in answers:
            key = self.keys[index]
            outage = self._outages[index]
            if isinstance(answer, Exception) and is_lost_server(answer):
                last_lost = answer
                self._lost.add(index)
                try:
                    outage.failed(key, answer, now)
                except StreamLostError as exc:
                    self.queue.append(exc)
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
                if not self.ages.too_old(frame):
                    self.queue.append(frame)
        if last_lost is not None and len(self._lost) == len(self.keys):
            # every stream's server is gone: ask again after a pause; with some streams
            # still answering, no pause holds their frames back
            self.pacer.lost(", ".join(self.keys), last_lost, now)
        elif new:
            self.pacer.got_frame(now)
        else:
            self.pacer.got_nothing(now)

    def _bad(self, key: str, exc: Exception) -> None:
        if self._on_error is None:
            self.queue.append(exc)
        else:
            self._on_error(key, exc)
