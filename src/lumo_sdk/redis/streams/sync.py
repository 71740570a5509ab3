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

from typing import Any, Callable, TypeVar

from ..checks import check_timeout
from .core import Fetch, Look, Pause, Sleep, Step, Steps, advance
from .fronts import StreamFront, StreamSetFront
from .state import (
    KeyWatch,
    StreamClosedError,
    StreamFrame,
    StreamLostError,
    deadline_of,
)

__all__ = ["FrameStream", "FrameStreamSet", "StreamClosedError", "StreamFrame", "StreamLostError"]

_Self = TypeVar("_Self", bound="_Blocking")


class _Blocking:
    """Iteration and ``with`` for a blocking stream: each next frame is a read, and a close
    ends the iteration and the block."""

    def read(self, timeout: float | None = None) -> StreamFrame:
        raise NotImplementedError

    def close(self) -> None:
        raise NotImplementedError

    def __iter__(self: _Self) -> _Self:
        return self

    def __next__(self) -> StreamFrame:
        """The next new frame, however long it takes; the iteration ends on :meth:`close`."""
        try:
            return self.read()
        except StreamClosedError:
            raise StopIteration from None

    def __enter__(self: _Self) -> _Self:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()


class FrameStream(_Blocking, StreamFront):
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
            is more than this many seconds old; they count in ``skipped``. A frame without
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
        decode_ahead: how many new frames may decode at once (1: each decodes within the
            read that hands it out). Above 1 the stream reads on while earlier frames still
            decode, on threads of its own: a read that waited hands out the oldest frame whose
            decode ended, one that finds several ended the newest, the older dropped (counted
            in ``dropped``); frames still leave in order, each once, none older than one handed
            out before. For
            a stream whose frames take longer to decode than they take to come (4K on few
            cores); it needs a :class:`~lumo_sdk.redis.frame_reader.FrameReader` that does not
            redefine ``receive_metadata``.
    """

    @property
    def _watch(self) -> KeyWatch | None:
        return self._core.watch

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
        steps = self._core.read(timeout)
        with self._core.reading:
            return _run(steps, self._do)

    def close(self) -> None:
        """End the stream: a read that waits raises :class:`StreamClosedError` (an iteration
        ends) at once. The reader and its store are left as they are."""
        self._core.close()

    def _do(self, step: Step) -> Any:
        """One step of a read, on this thread."""
        if isinstance(step, Fetch):
            return step.run()
        if isinstance(step, Sleep):
            return step.watch.sleep(step.seconds)  # the cache's waiter, woken by a close too
        if isinstance(step, Pause):
            return self._core.stir.wait(step.seconds)  # a close, or a decode ahead that ended
        assert isinstance(step, Look)
        return step.watch.look()


def _run(steps: Steps, do: Callable[[Step], Any]) -> StreamFrame:
    """Drive a read's steps to its frame, each done by ``do``; its errors go back into it."""
    step = advance(steps)
    while not isinstance(step, StreamFrame):
        step = advance(steps, *_outcome(do, step))
    return step


def _outcome(do: Callable[[Step], Any], step: Step) -> tuple[Any, Exception | None]:
    try:
        return do(step), None
    except Exception as exc:
        return None, exc


class FrameStreamSet(_Blocking, StreamSetFront):
    """The new frames of many streams, read together by a
    :class:`~lumo_sdk.redis.poller.FramePoller`: :meth:`read` hands out each new frame, with
    its stream's key and reader, as it arrives; :meth:`read_batch` the latest new frame of
    every stream that changed.

    Args:
        streams: the streams' readers (a poller is made for them, with ``threads``, and closed
            with the set), or a :class:`~lumo_sdk.redis.poller.FramePoller` of your own (left
            open), or the streams' :class:`~lumo_sdk.redis.sharded_poller.StreamDef`
            descriptions, spread over worker processes (see ``processes``).
        max_age: as for :class:`FrameStream`, per stream.
        retry_for: as for :class:`FrameStream`, per stream: a stream whose server stays lost
            this long has its :class:`StreamLostError` handed out in its frame's place and is
            asked again; the other streams go on.
        max_poll_interval: as for :class:`FrameStream`.
        on_error: as for :class:`FrameStream`, called with the key of the stream at fault.
        threads: the threads of the poller that the set makes (see
            :class:`~lumo_sdk.redis.poller.FramePoller`); only with readers, not with a poller
            of your own.
        processes: spread the streams over this many worker processes (a
            :class:`~lumo_sdk.redis.sharded_poller.ShardedPoller` that the set makes and
            closes), so that decodes are not held to one process's GIL. The streams must
            then be ``StreamDef`` descriptions (each worker builds its own readers and
            connections); given descriptions without ``processes``, one worker per CPU that
            this process may use, at most one per stream. A frame's ``reader`` is then its
            ``StreamDef``; its image views shared memory (see ``ShardedPoller``).

    When every reader's store is a :class:`RedisWrapper` made with ``client_cache=True``,
    each cycle first sleeps until a key changes (the poller's ``timeout``); otherwise every
    cycle reads every stream and an idle set polls with the growing pause of
    :class:`FrameStream`. Frames and errors are handed out in the order in which they came:
    an error is raised by the call that would hand out an item in its place.
    """

    def read(self, timeout: float | None = None) -> StreamFrame:
        """The next new frame of any stream, as :meth:`FrameStream.read` for one: blocks until
        one arrives or ``timeout`` passes (:class:`TimeoutError`).

        Raises:
            TimeoutError: no new frame within ``timeout``; the message names the keys.
            StreamLostError: a stream's server stayed unreachable for longer than
                ``retry_for``, raised in the place of that stream's frame.
            PayloadError: a stream's payload or frame cannot be used, unless ``on_error``
                takes it; the stream goes on at the next read.
            StreamClosedError, RuntimeError, redis.AuthenticationError, ValueError: as for
                :meth:`FrameStream.read` (another thread reads the set, say).
        """
        seconds = check_timeout(timeout)
        core = self._core
        core.check_open()
        with core.reading:
            if not core.fill(deadline_of(seconds)):
                raise core.timed_out(seconds)
            return core.take_one()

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
        core = self._core
        core.check_open()
        with core.reading:
            return core.take_batch() if core.fill(deadline_of(seconds)) else []

    def close(self) -> None:
        """End the set: a read that waits raises :class:`StreamClosedError` at once; a poller
        that the set made is closed once no cycle runs."""
        self._core.close()
