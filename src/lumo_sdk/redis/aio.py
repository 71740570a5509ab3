"""The frame streams for asyncio: ``await stream.read()`` and ``async for frame in stream``.

Nothing blocks the event loop, and no thread is started per stream:

- :class:`AsyncFrameStream` polls its reader on the loop's default executor (a poll is one GET
  and, for a new frame, one decode) and waits between polls on the loop itself. On a store made
  with ``client_cache=True`` its key is watched in the store's cache from its first wait until
  :meth:`~AsyncFrameStream.aclose`: the cache's listener thread wakes the stream when the key
  changes, and an idle stream costs nothing in between.
- :class:`AsyncFrameStreamSet` runs its :class:`~lumo_sdk.redis.streams.FrameStreamSet` on one
  worker thread of its own, for all its streams.

Like the blocking streams, each serves one reader at a time: a read while another task's read
of the same stream is under way raises RuntimeError naming the stream.

Cancelling a read (``asyncio.wait_for``, a client that went away) never loses a frame: a poll
already under way finishes off the loop and its frame is handed out by the next read. Close
the streams with ``aclose()`` or ``async with``::

    async with AsyncFrameStream(reader, max_age=1.0) as stream:
        async for frame in stream:
            await publish(frame.record)
"""

from __future__ import annotations

import asyncio
import collections
import functools
import math
import time
import weakref
from collections.abc import Iterable
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Callable, TypeVar

from .checks import check_timeout
from .poller.threaded import FramePoller
from .streams.state import (
    ErrorHandler,
    KeyWatch,
    SoleReader,
    StreamClosedError,
    StreamFrame,
    StreamLostError,
    check_error_handler,
    deadline_of,
    is_lost_server,
    take_latest,
    timed_out,
)
from .streams.sync import FrameStream, FrameStreamSet

__all__ = [
    "AsyncFrameStream",
    "AsyncFrameStreamSet",
    "StreamClosedError",
    "StreamFrame",
    "StreamLostError",
]

# The longest job of a set's worker thread: a closed or cancelled set frees it within this.
_JOB_SLICE = 0.1

T = TypeVar("T")


def _finite(seconds: float) -> float | None:
    return None if math.isinf(seconds) else seconds


def _resolve(future: asyncio.Future[None]) -> None:
    if not future.done():
        future.set_result(None)


async def _finish(future: asyncio.Future[Any] | None) -> None:
    """Wait, uncancelled, for a poll that a cancelled read left running."""
    if future is not None and not future.done():
        await asyncio.wait([future])


class AsyncFrameStream:
    """:class:`~lumo_sdk.redis.streams.FrameStream` for asyncio: the same arguments, with
    :meth:`read` a coroutine and the stream an asynchronous iterator."""

    def __init__(
        self,
        reader: Any,
        *,
        max_age: float | None = None,
        retry_for: float | None = 30.0,
        max_poll_interval: float = 0.05,
        on_error: ErrorHandler | None = None,
    ) -> None:
        # the blocking stream holds the state; its errors come back here to be handled
        self._stream = FrameStream(
            reader, max_age=max_age, retry_for=retry_for, max_poll_interval=max_poll_interval
        )
        self.key = self._stream.key
        self.reader = reader
        self._on_error = check_error_handler(on_error)
        self._pending: collections.deque[StreamFrame] = collections.deque()
        self._inflight: asyncio.Future[StreamFrame | None] | None = None
        self._closed = False
        self._reading = SoleReader(f"AsyncFrameStream for key {self.key!r}", self._check_open)
        self._watch: KeyWatch | None = None  # the key in its cache, from the first wait
        self._wake: asyncio.Future[None] | None = None  # resolved by aclose() to end a wait

    @property
    def skipped(self) -> int:
        return self._stream.skipped

    @property
    def waits_for_changes(self) -> bool:
        return self._stream.waits_for_changes

    def __repr__(self) -> str:
        return f"Async{self._stream!r}"

    async def read(self, timeout: float | None = None) -> StreamFrame:
        """The next new frame, as :meth:`FrameStream.read`, without blocking the loop.

        Raises:
            TimeoutError: no new frame within ``timeout``.
            StreamClosedError: the stream was closed, before or during the read.
            RuntimeError: another task is reading the stream at the same time.
            StreamLostError: the server stayed unreachable for longer than ``retry_for``.
            PayloadError: the payload or its frame cannot be used, unless ``on_error`` takes it.
        """
        seconds = check_timeout(timeout)
        deadline = deadline_of(seconds)
        look_now = True
        with self._reading:
            while True:
                await _finish(self._inflight)
                if self._pending:
                    return self._pending.popleft()
                self._check_open()
                due = await self._turn(deadline, look_now)
                self._check_open()  # a close wakes the wait
                if due:
                    frame = await self._poll(deadline)
                    if frame is not None:
                        return frame
                elif time.monotonic() >= deadline:
                    raise timed_out(self.key, seconds, self._stream._pacer.outage)
                look_now = False

    def __aiter__(self) -> AsyncFrameStream:
        return self

    async def __anext__(self) -> StreamFrame:
        try:
            return await self.read()
        except StreamClosedError:
            raise StopAsyncIteration from None

    async def aclose(self) -> None:
        """End the stream: later reads raise :class:`StreamClosedError`; a poll under way is
        waited for; its key is no longer watched."""
        self._closed = True
        if self._wake is not None:
            _resolve(self._wake)
        await _finish(self._inflight)
        if self._watch is not None:
            self._watch.close()

    async def __aenter__(self) -> AsyncFrameStream:
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        await self.aclose()

    # -- one look ----------------------------------------------------------------------------

    def _check_open(self) -> None:
        if self._closed:
            raise StreamClosedError(f"AsyncFrameStream for key {self.key!r} is closed")

    async def _turn(self, deadline: float, look_now: bool) -> bool:
        pacer = self._stream._pacer
        now = time.monotonic()
        self._wake = asyncio.get_running_loop().create_future()
        try:
            if pacer.wait_change:
                return await self._changed(max(0.0, deadline - now))
            if look_now and pacer.outage.since is None:
                return True
            until = min(pacer.next_poll, deadline)
            if until > now:
                await asyncio.wait([self._wake], timeout=until - now)
            return time.monotonic() >= pacer.next_poll
        finally:
            self._wake = None

    async def _changed(self, timeout: float) -> bool:
        """Whether the key may have changed, once it did, ``timeout`` seconds passed or the
        stream's wake-up was resolved by :meth:`aclose`."""
        assert self._wake is not None
        watch = self._key_watch()
        if watch.take():
            return True
        loop = asyncio.get_running_loop()
        if timeout > 0:
            bound = watch.bound(timeout)
            done, _ = await asyncio.wait([self._wake], timeout=_finite(bound))
            if watch.take():
                return True
            if done or bound >= timeout or watch.told_of_loss():
                return False
        try:
            return await loop.run_in_executor(None, watch.look)
        except Exception as exc:
            if not is_lost_server(exc):
                raise
            self._stream._pacer.lost(self.key, exc, time.monotonic())
            return False

    def _wake_soon(self) -> None:
        """Resolve the stream's wake-up on its loop; called from the cache's listener thread
        on a change of the key."""
        future = self._wake
        if future is not None:
            try:
                future.get_loop().call_soon_threadsafe(_resolve, future)
            except RuntimeError:  # that loop is closed; its stream is gone
                pass

    def _key_watch(self) -> KeyWatch:
        if self._watch is None:
            stream = weakref.ref(self)  # the waiter holds no strong link to the stream

            def wake() -> None:
                current = stream()
                if current is not None:
                    current._wake_soon()

            self._watch = KeyWatch(self._stream._store, self.key, wake)
            # a stream dropped without aclose() stops watching all the same
            weakref.finalize(self, self._watch.close)
        return self._watch

    async def _poll(self, deadline: float) -> StreamFrame | None:
        loop = asyncio.get_running_loop()
        future = loop.run_in_executor(None, self._stream._poll, deadline)
        self._inflight = future
        try:
            return await asyncio.shield(future)
        except asyncio.CancelledError:
            future.add_done_callback(self._keep)
            raise
        except StreamLostError:
            raise
        except Exception as exc:
            if self._on_error is None:
                raise
            self._on_error(self.key, exc)
            return None
        finally:
            if future.done():
                self._inflight = None

    def _keep(self, future: asyncio.Future[StreamFrame | None]) -> None:
        """The frame of a poll whose read was cancelled, for the next read."""
        if not future.cancelled() and future.exception() is None:
            frame = future.result()
            if frame is not None:
                self._pending.append(frame)


class AsyncFrameStreamSet:
    """:class:`~lumo_sdk.redis.streams.FrameStreamSet` for asyncio: the same arguments; its
    cycles run on one worker thread of its own, never on the loop."""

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
        self._set = FrameStreamSet(
            streams,
            max_age=max_age,
            retry_for=retry_for,
            max_poll_interval=max_poll_interval,
            on_error=on_error,
            threads=threads,
        )
        self._worker = ThreadPoolExecutor(1, thread_name_prefix="lumo-stream-set")
        self._pending: collections.deque[StreamFrame | Exception] = collections.deque()
        self._inflight: asyncio.Future[Any] | None = None
        self._closed = False
        self._reading = SoleReader(f"AsyncFrameStreamSet of {len(self)} streams", self._check_open)

    @property
    def keys(self) -> list[str]:
        return self._set.keys

    @property
    def poller(self) -> FramePoller:
        return self._set.poller

    @property
    def skipped(self) -> int:
        return self._set.skipped

    def __len__(self) -> int:
        return len(self._set)

    def __repr__(self) -> str:
        return f"Async{self._set!r}"

    async def read(self, timeout: float | None = None) -> StreamFrame:
        """The next new frame of any stream, as :meth:`FrameStreamSet.read`.

        Raises:
            TimeoutError: no new frame within ``timeout``.
            StreamClosedError: the set was closed, before or during the read.
            RuntimeError: another task is reading the set at the same time.
            StreamLostError: every stream's server stayed unreachable for longer than
                ``retry_for``.
            PayloadError: a stream's payload or frame cannot be used, unless ``on_error``
                takes it.
        """
        seconds = check_timeout(timeout)
        deadline = deadline_of(seconds)
        with self._reading:
            while True:
                await _finish(self._inflight)
                if self._pending:
                    item = self._pending.popleft()
                    if isinstance(item, Exception):
                        raise item
                    return item
                frames = await self._job(self._set.read_batch, deadline)
                if frames:
                    self._pending.extend(frames)
                elif time.monotonic() >= deadline:
                    raise timed_out(", ".join(self.keys), seconds, self._set._pacer.outage)

    async def read_batch(self, timeout: float | None = None) -> list[StreamFrame]:
        """The latest new frame of every stream that changed, as
        :meth:`FrameStreamSet.read_batch`.

        Raises:
            StreamClosedError: the set was closed, before or during the read.
            RuntimeError: another task is reading the set at the same time.
            StreamLostError: every stream's server stayed unreachable for longer than
                ``retry_for``.
            PayloadError: a stream's payload or frame cannot be used, unless ``on_error``
                takes it.
        """
        seconds = check_timeout(timeout)
        deadline = deadline_of(seconds)
        with self._reading:
            while True:
                await _finish(self._inflight)
                if self._pending:
                    return take_latest(self._pending, self._set._index)
                frames: list[StreamFrame] = await self._job(self._set.read_batch, deadline)
                if frames or time.monotonic() >= deadline:
                    return frames

    def __aiter__(self) -> AsyncFrameStreamSet:
        return self

    async def __anext__(self) -> StreamFrame:
        try:
            return await self.read()
        except StreamClosedError:
            raise StopAsyncIteration from None

    async def aclose(self) -> None:
        """End the set: later reads raise :class:`StreamClosedError`; the worker thread ends
        once its current cycle has, and a poller that the set made is closed."""
        self._closed = True
        self._set.close()
        await _finish(self._inflight)
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, functools.partial(self._worker.shutdown, wait=True))
        self._set.close()

    async def __aenter__(self) -> AsyncFrameStreamSet:
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        await self.aclose()

    def _check_open(self) -> None:
        if self._closed:
            raise StreamClosedError(f"AsyncFrameStreamSet of {len(self)} streams is closed")

    async def _job(self, call: Callable[[float], list[StreamFrame]], deadline: float) -> Any:
        """One slice of waiting on the worker thread; what it read survives a cancellation."""
        self._check_open()
        slice_ = min(_JOB_SLICE, max(0.0, deadline - time.monotonic()))
        loop = asyncio.get_running_loop()
        future = loop.run_in_executor(self._worker, call, slice_)
        self._inflight = future
        try:
            return await asyncio.shield(future)
        except asyncio.CancelledError:
            future.add_done_callback(self._keep)
            raise
        finally:
            if future.done():
                self._inflight = None

    def _keep(self, future: asyncio.Future[Any]) -> None:
        if future.cancelled():
            return
        error = future.exception()
        if error is None:
            self._pending.extend(future.result())
        elif isinstance(error, Exception) and not isinstance(error, StreamClosedError):
            self._pending.append(error)
