"""The frame streams for asyncio: ``await stream.read()`` and ``async for frame in stream``
(imported from ``lumo_sdk.redis``, or ``lumo_sdk.redis.aio``).

Nothing blocks the event loop, and no thread is started per stream:

- :class:`AsyncFrameStream` polls its reader on the loop's default executor (a poll is one GET
  and, for a new frame, one decode) and waits between polls on the loop itself. On a store made
  with ``client_cache=True`` its key is watched in the store's cache from its first wait until
  :meth:`~AsyncFrameStream.aclose`: the cache's listener thread wakes the stream when the key
  changes, and an idle stream costs nothing in between.
- :class:`AsyncFrameStreamSet` runs the cycles of its
  :class:`~lumo_sdk.redis.poller.FramePoller` (or of its worker processes) from one thread of
  its own, for all its streams.

Both drive the same core as the blocking streams (:mod:`lumo_sdk.redis.streams.core`), which
holds their state and makes every decision: here is only how they wait.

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
import functools
import time
from concurrent.futures import Executor, ThreadPoolExecutor
from typing import Any, Callable, TypeVar

from ..checks import check_timeout
from .core import Fetch, Look, Pause, SetCore, Sleep, Step, StreamCore, advance
from .fronts import StreamFront, StreamSetFront
from .state import StreamClosedError, StreamFrame, StreamLostError, deadline_of

__all__ = [
    "AsyncFrameStream",
    "AsyncFrameStreamSet",
    "StreamClosedError",
    "StreamFrame",
    "StreamLostError",
]

# The longest job of a set's worker thread: a closed or cancelled set frees it within this.
_JOB_SLICE = 0.1


def _resolve(future: asyncio.Future[None]) -> None:
    if not future.done():
        future.set_result(None)


class _LoopWake:
    """The future that a read of an asyncio stream waits on, resolved from any thread (the
    cache's listener on a change of the key, a close)."""

    __slots__ = ("_future",)

    def __init__(self) -> None:
        self._future: asyncio.Future[None] | None = None

    async def wait(self, seconds: float | None, ready: Callable[[], bool]) -> None:
        """Wait until woken or ``seconds`` pass; at once when ``ready()`` already holds (it is
        asked once the future is there, so that a wake-up just before is not missed)."""
        future = self._future = asyncio.get_running_loop().create_future()
        try:
            if not ready():
                await asyncio.wait([future], timeout=seconds)
        finally:
            self._future = None

    def wake(self) -> None:
        future = self._future
        if future is not None:
            try:
                future.get_loop().call_soon_threadsafe(_resolve, future)
            except RuntimeError:  # that loop is closed; its stream is gone
                pass


class _OffLoop:
    """The blocking call that a read runs off the loop. A cancelled read leaves it running (it
    is never cut off mid-way) and the next read, or the close, waits for it first."""

    __slots__ = ("_future",)

    def __init__(self) -> None:
        self._future: asyncio.Future[Any] | None = None

    async def finish(self) -> None:
        """Wait, uncancelled, for a call that a cancelled read left running."""
        future = self._future
        if future is not None and not future.done():
            await asyncio.wait([future])

    async def run(
        self,
        executor: Executor | None,
        call: Callable[..., Any],
        *args: Any,
        cancelled: Callable[[asyncio.Future[Any]], None],
    ) -> Any:
        """``call(*args)`` on ``executor``; when the read is cancelled, ``cancelled`` is given
        the call's future once it is done."""
        future = asyncio.get_running_loop().run_in_executor(executor, call, *args)
        self._future = future
        try:
            return await asyncio.shield(future)
        except asyncio.CancelledError:
            future.add_done_callback(cancelled)
            raise
        finally:
            if future.done():
                self._future = None


_Self = TypeVar("_Self", bound="_Awaiting")


class _Awaiting:
    """Asynchronous iteration and ``async with`` for an asyncio stream: each next frame is a
    read, and a close ends the iteration and the block."""

    async def read(self, timeout: float | None = None) -> StreamFrame:
        raise NotImplementedError

    async def aclose(self) -> None:
        raise NotImplementedError

    def __aiter__(self: _Self) -> _Self:
        return self

    async def __anext__(self) -> StreamFrame:
        try:
            return await self.read()
        except StreamClosedError:
            raise StopAsyncIteration from None

    async def __aenter__(self: _Self) -> _Self:
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        await self.aclose()


class AsyncFrameStream(_Awaiting, StreamFront):
    """:class:`~lumo_sdk.redis.streams.FrameStream` for asyncio: the same arguments, with
    :meth:`read` a coroutine and the stream an asynchronous iterator."""

    def _waker(self) -> Callable[[], None]:
        # made before the core, which is given how to end a wait on the loop
        self._wake = _LoopWake()
        self._polling = _OffLoop()
        return self._wake.wake

    async def read(self, timeout: float | None = None) -> StreamFrame:
        """The next new frame, as :meth:`FrameStream.read`, without blocking the loop.

        Raises:
            TimeoutError: no new frame within ``timeout``.
            StreamClosedError: the stream was closed, before or during the read.
            RuntimeError: another task is reading the stream at the same time.
            StreamLostError: the server stayed unreachable for longer than ``retry_for``.
            PayloadError: the payload or its frame cannot be used, unless ``on_error`` takes it.
        """
        steps = self._core.read(timeout)
        with self._core.reading:
            await self._polling.finish()
            step = advance(steps)
            while not isinstance(step, StreamFrame):
                step = advance(steps, *await self._outcome(step))
            return step

    async def aclose(self) -> None:
        """End the stream: later reads raise :class:`StreamClosedError`; a poll under way is
        waited for; its key is no longer watched."""
        self._core.close()
        await self._polling.finish()

    async def _outcome(self, step: Step) -> tuple[Any, Exception | None]:
        try:
            return await self._do(step), None
        except Exception as exc:
            return None, exc

    async def _do(self, step: Step) -> Any:
        """One step of a read, awaited on the loop; the blocking ones on its executor."""
        core = self._core
        if isinstance(step, Fetch):
            keep = functools.partial(_keep, core, step.started)
            return await self._polling.run(None, step.run, cancelled=keep)
        if isinstance(step, Sleep):
            told = step.watch.waiter.pending
            return await self._wake.wait(step.seconds, lambda: told() or core.closed.is_set())
        if isinstance(step, Pause):  # a close, or a decode ahead that ended, ends it
            return await self._wake.wait(step.seconds, core.stir.is_set)
        assert isinstance(step, Look)
        return await asyncio.get_running_loop().run_in_executor(None, step.watch.look)


def _keep(core: StreamCore, started: float, future: asyncio.Future[Any]) -> None:
    """The poll of a cancelled read, settled for the next read."""
    if not future.cancelled():
        core.keep(started, future.result)


class AsyncFrameStreamSet(_Awaiting, StreamSetFront):
    """:class:`~lumo_sdk.redis.streams.FrameStreamSet` for asyncio: the same arguments; its
    cycles run on one worker thread of its own, never on the loop."""

    def _made(self) -> None:
        self._worker = ThreadPoolExecutor(1, thread_name_prefix="lumo-stream-set")
        self._cycles = _OffLoop()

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
        with self._core.reading:
            if not await self._fill(deadline_of(seconds)):
                raise self._core.timed_out(seconds)
            return self._core.take_one()

    async def read_batch(self, timeout: float | None = None) -> list[StreamFrame]:
        """The latest new frame of every stream that changed, as
        :meth:`FrameStreamSet.read_batch`: an empty list when none came within ``timeout``.

        Raises:
            StreamClosedError, RuntimeError, StreamLostError, PayloadError: as :meth:`read`
                does.
        """
        seconds = check_timeout(timeout)
        with self._core.reading:
            return self._core.take_batch() if await self._fill(deadline_of(seconds)) else []

    async def aclose(self) -> None:
        """End the set: later reads raise :class:`StreamClosedError`; the worker thread ends
        once its current cycle has, and a poller that the set made is closed."""
        self._core.close()
        await self._cycles.finish()
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, functools.partial(self._worker.shutdown, wait=True))

    async def _fill(self, deadline: float) -> bool:
        """Run slices of cycles until something waits to be handed out (True) or ``deadline``
        (False)."""
        while not await self._filled(deadline):
            if time.monotonic() >= deadline:
                return False
        return True

    async def _filled(self, deadline: float) -> bool:
        """Whether something waits to be handed out, after at most one slice of cycles on the
        worker thread; what a cancelled read's slice queued stays queued."""
        await self._cycles.finish()
        core = self._core
        if core.queue:
            return True
        core.check_open()
        until = min(deadline, time.monotonic() + _JOB_SLICE)
        filled: bool = await self._cycles.run(
            self._worker, core.fill, until, cancelled=functools.partial(_keep_failure, core)
        )
        return filled


def _keep_failure(core: SetCore, future: asyncio.Future[Any]) -> None:
    error = None if future.cancelled() else future.exception()
    if error is not None:
        core.keep_failure(error)
