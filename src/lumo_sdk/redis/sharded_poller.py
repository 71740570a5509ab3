"""Poll many streams on worker processes: the decodes of new frames past one process's GIL.

A :class:`ShardedPoller` spreads the streams over worker processes; each worker makes its
own connections and readers from the streams' descriptions (:class:`StreamDef`), polls them
with a :class:`~lumo_sdk.redis.poller.FramePoller` of its own and decodes JPEG frames
straight into shared memory, which the arrays it answers view::

    streams = [StreamDef(url, f"cam-{i}") for i in range(64)]
    with ShardedPoller(streams, workers=8) as poller:
        while True:
            for stream, answer in zip(poller.streams, poller.get_frames(timeout=1.0)):
                ...

The answers, and the errors per stream, are those of the thread poller on the same streams.

How one cycle flows (the messages are ``poller/sharded_messages.py``'s)::

    caller's process                                     worker k (its share of the streams)
    ----------------                                     -----------------------------------
    get_frames(timeout) / receive_metadata(timeout)
      | Cycle(operation, timeout, freed slots, rewind)
      +-------------------------- pipe --------------->  FramePoller over its own readers:
      |                                                    one round trip per store, then
      |                                                    each new JPEG decoded into a free
      |                                                    slot of an arena (shared memory)
      | Answers(per stream SharedAnswer(is_new, slot ref, record) | ValueAnswer(...) |
      |  ErrorAnswer(packed exception), arenas announced, arenas dropped, created, positions)
      +<------------------------- pipe ----------------+
      | a new arena mapped once (its /dev/shm name removed at once)
      v
    one answer per stream, in the streams' order: each frame a view of its slot
      | the caller drops a frame (its last view goes)
      v
    the slot noted free; it travels with the next Cycle(...) to its worker,
    which decodes later frames into it. StopWait() ends a worker's waiting cycle
    early, Release(slots) frees the slots of an answer come too late, Close()
    ends the worker.
"""

from __future__ import annotations

import contextlib
import math
import multiprocessing
import os
import secrets
import threading
import time
import weakref
from collections.abc import Iterable
from multiprocessing.connection import Connection, wait
from typing import Any

from .checks import check_seconds, check_timeout, wait_seconds
from .poller.sharded_memory import FrameViews, Segment, segment_name
from .poller.sharded_messages import (
    Answers,
    Close,
    Cycle,
    ErrorAnswer,
    Failed,
    Raised,
    Ready,
    Release,
    SharedAnswer,
    StopWait,
    StreamAnswer,
    ToWorker,
)
from .poller.sharded_streams import StreamDef, unpack_exception
from .poller.sharded_worker import run
from .poller.threaded import FrameResult, MetadataResult

__all__ = ["ShardedPoller", "StreamDef", "WorkerError"]

_OPERATIONS = ("get_frame", "receive_metadata")
# how long a closing worker gets to end by itself, then after SIGTERM, before SIGKILL
_CLOSE_GRACE = 2.0
# how long after a waiting cycle's timeout (or after another worker answered) a worker may
# take to answer what it has before the cycle answers without it: room for a burst of
# decodes, and paid once per freeze (a worker left behind is not waited for again)
ANSWER_GRACE = 1.0


class WorkerError(RuntimeError):
    """A stream's worker process ended or stopped answering during a cycle."""


def _wait_for(deadline: float) -> float | None:
    return wait_seconds(deadline, time.monotonic())


def _new_token() -> str:
    """What sets this poller's shared memory names apart from every other's."""
    return secrets.token_hex(4)


def _default_workers() -> int:
    try:
        cpus = len(os.sched_getaffinity(0))
    except AttributeError:  # not on Linux
        cpus = os.cpu_count() or 1
    return max(1, cpus)


class _Worker:
    """The caller's side of one worker process: its streams, pipe and mapped segments."""

    def __init__(self, number: int, slots: list[int], token: str) -> None:
        self.number = number
        self.slots = slots
        self.token = token
        self.starts = 0
        self.process: Any = None
        self.conn: Connection | None = None
        self.views = FrameViews()
        self.created = 0  # segments the worker said it has made, so far
        self.awaiting = False  # a cycle was handed over and its answer not yet read
        self.late_since: float | None = None  # when a cycle went on without its answer

    @property
    def prefix(self) -> str:
        return f"lm{self.token}_{self.number}_{self.starts}"

    def describe(self) -> str:
        pid = getattr(self.process, "pid", None)
        return f"worker {self.number} (pid {pid})"

    def start(self, context: Any, streams: list[StreamDef], positions: list[Any]) -> None:
        self.starts += 1
        self.created = 0
        parent, child = context.Pipe()
        self.process = context.Process(
            target=run,
            args=(child, self.prefix, streams, positions, 1),
            name=f"lumo-shard-{self.number}",
            daemon=True,
        )
        self.process.start()
        child.close()
        self.conn = parent

    def stop(self, hung: bool = False) -> None:
        """End the process: asked first, then SIGTERM, then SIGKILL (at once if ``hung``);
        its names unlinked."""
        process, conn = self.process, self.conn
        self.process = self.conn = None
        self.awaiting = False
        self.late_since = None
        if process is None:
            return
        if hung:
            process.kill()
        elif conn is not None:
            with contextlib.suppress(OSError, ValueError):
                conn.send(Close())
        process.join(_CLOSE_GRACE)
        if process.is_alive():
            process.terminate()
            process.join(_CLOSE_GRACE)
        if process.is_alive():
            process.kill()
            process.join(_CLOSE_GRACE)
        if conn is not None:
            conn.close()
        self.remove_leftovers()
        # the frames handed out stay valid on their own mappings; the next start's arenas
        # are numbered afresh
        self.views.close()
        self.views = FrameViews()

    def remove_leftovers(self) -> None:
        """Names of segments that an ended worker made and nobody mapped: those it had made
        by its last answer, and at most one new one per stream since."""
        for number in range(self.created + len(self.slots) + 2):
            try:
                segment = Segment(segment_name(self.prefix, number))
            except (FileNotFoundError, ValueError):
                continue
            with contextlib.suppress(FileNotFoundError):
                segment.unlink()
            segment.close()


def _shutdown(workers: list[_Worker], owner: int) -> None:
    if os.getpid() != owner:
        return  # a forked child's exit: the workers are its parent's
    # all asked first, so that they end together rather than one after another
    for worker in workers:
        if worker.conn is not None:
            with contextlib.suppress(OSError, ValueError):
                worker.conn.send(Close())
    for worker in workers:
        worker.stop()


# The pollers alive in this process, for the fork hook below.
_live: weakref.WeakSet[ShardedPoller] = weakref.WeakSet()


def _forget_workers_after_fork() -> None:
    """In a forked child, the workers are the parent's: multiprocessing's own exit handler
    would otherwise SIGTERM them (it ends the daemon children it knows of) when the child
    exits."""
    for poller in list(_live):
        for worker in poller._workers:
            if worker.process is not None:
                multiprocessing.process._children.discard(worker.process)  # type: ignore[attr-defined]


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_workers_after_fork)


class ShardedPoller:
    """Polls streams on worker processes and answers, per stream, what its reader's poll
    would, as :class:`~lumo_sdk.redis.poller.FramePoller` does for readers in this process.

    Args:
        streams: the streams' descriptions, each a :class:`StreamDef`; each worker builds
            their stores and readers itself (readers and connections cannot cross
            processes). Streams are dealt to the workers in turn (stream ``i`` to worker
            ``i % workers``), so that streams next to each other, which often change
            together, land on different workers.
        workers: how many worker processes; by default one per CPU that this process may
            use, at most one per stream.
        start_method: ``"spawn"`` (the default) or ``"forkserver"``. ``"fork"`` is refused: a
            forked child would share this process's sockets and locks.
        start_timeout: seconds a worker may take to start and build its readers.
        cycle_timeout: seconds a worker may take to answer a cycle, on top of the cycle's
            own ``timeout``. A worker that does not answer in time is stopped, and one that
            ends during a cycle is noticed at once; its streams answer a
            :class:`WorkerError` for that cycle, and it is started again at the next one,
            its streams resuming where they were.

    ``timeout`` works as for the thread poller: every store must then be made with
    ``client_cache=True`` (in the streams' ``store_options``). Such a cycle answers by its
    timeout plus ``ANSWER_GRACE`` (1 s) whatever a worker does: a worker still silent then
    is left behind, its streams answering a :class:`WorkerError` until it answers again
    (its late answer dropped, its streams resuming where this process has them), and is
    stopped once silent for ``cycle_timeout``.

    Frames are arrays over shared memory: a frame is never written again while you hold it,
    any view of it, ``frame.base`` or ``frame.base.base``; its slot is reused for a later
    frame of its worker once you have let go of all of them. PNG and RAW frames, and JPEG
    frames decoded elsewhere, are copied across.

    A poller belongs to the process that made it: a forked child cannot use it
    (``RuntimeError``), and its exit leaves the workers alone.

    One cycle runs at a time; a cycle started from another thread waits for the running
    one. Close the poller (or use it as a context manager): its workers end and their
    shared memory goes with the last frame you hold. Ctrl-C in the caller's process does
    not reach the workers (they ignore SIGINT and end on the close that follows); a caller
    that dies without closing closes their pipes, and they end by themselves.
    """

    def __init__(
        self,
        streams: Iterable[StreamDef],
        *,
        workers: int | None = None,
        start_method: str = "spawn",
        start_timeout: float = 60.0,
        cycle_timeout: float = 30.0,
    ) -> None:
        self._streams = tuple(streams)
        for index, stream in enumerate(self._streams):
            if not isinstance(stream, StreamDef):
                raise TypeError(f"stream {index} must be a StreamDef, got {stream!r}")
            stream.check(index)
        if workers is None:
            workers = _default_workers()
        if isinstance(workers, bool) or not isinstance(workers, int) or workers < 1:
            raise ValueError(f"workers must be a positive int, got {workers!r}")
        if start_method not in ("spawn", "forkserver"):
            raise ValueError(
                f"start_method must be 'spawn' or 'forkserver', got {start_method!r} (a forked "
                "worker would share this process's connections)"
            )
        self._start_timeout = check_seconds(start_timeout, "start_timeout", positive=True)
        self._cycle_timeout = check_seconds(cycle_timeout, "cycle_timeout", positive=True)
        self._context = multiprocessing.get_context(start_method)
        self._positions: list[tuple[Any, Any]] = [(None, None)] * len(self._streams)
        count = min(workers, len(self._streams))  # no streams, no workers
        token = _new_token()
        self._workers = [
            _Worker(k, list(range(k, len(self._streams), count)), token) for k in range(count)
        ]
        self._lock = threading.Lock()
        self._closed = False
        # close() from another thread rings this: a cycle waiting on its workers ends at once
        self._woken, self._wake = multiprocessing.Pipe(duplex=False)
        self._owner = os.getpid()
        self._finalizer = weakref.finalize(self, _shutdown, self._workers, self._owner)
        _live.add(self)
        try:
            self._start_all()
        except BaseException:
            self.close()
            raise

    @property
    def streams(self) -> tuple[StreamDef, ...]:
        return self._streams

    @property
    def workers(self) -> int:
        return len(self._workers)

    def __len__(self) -> int:
        return len(self._streams)

    def __repr__(self) -> str:
        return f"ShardedPoller({len(self._streams)} streams, workers={len(self._workers)})"

    def get_frames(self, timeout: float | None = None) -> list[FrameResult]:
        """Per stream, in order: what its reader's ``get_frame()`` answers, or the exception
        it raises; ``timeout`` as for :meth:`~lumo_sdk.redis.poller.FramePoller.get_frames`.

        Raises:
            RuntimeError: a cycle with a timeout on a stream without
                ``store_options['client_cache']=True``; the poller is closed, before or during
                the cycle, or belongs to the process this one was forked from.
            WorkerError: a worker process died or stopped answering within
                ``cycle_timeout``.
            ValueError: ``timeout`` is negative or not a number.

        A stream's own error is its answer, in its place in the list.
        """
        return self._cycle("get_frame", timeout)

    def receive_metadata(self, timeout: float | None = None) -> list[MetadataResult]:
        """Per stream, in order: what its reader's ``receive_metadata()`` answers, or its
        exception; ``timeout`` as for
        :meth:`~lumo_sdk.redis.poller.FramePoller.receive_metadata`. A stream's own error is
        its answer, in its place in the list.

        Raises:
            RuntimeError, WorkerError, ValueError: as :meth:`get_frames` does.
        """
        return self._cycle("receive_metadata", timeout)

    def close(self) -> None:
        """End the workers (bounded: asked, then SIGTERM, then SIGKILL). May be called from
        any thread: a cycle that waits for a change (any ``timeout``, ``math.inf`` included)
        ends at once with RuntimeError, one that reads is let finish (within
        ``cycle_timeout``), and every later cycle raises RuntimeError. In a forked child,
        the parent's workers are left alone."""
        self._closed = True
        if os.getpid() != self._owner:
            return
        with contextlib.suppress(OSError, ValueError):
            self._wake.send_bytes(b"")  # ends a cycle's wait on its workers
        with self._lock:
            self._finalizer()
            self._wake.close()
            self._woken.close()

    def __enter__(self) -> ShardedPoller:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    # -- workers -----------------------------------------------------------------------------

    def _start(self, worker: _Worker) -> None:
        streams = [self._streams[i] for i in worker.slots]
        worker.start(self._context, streams, [self._positions[i] for i in worker.slots])

    def _start_all(self) -> None:
        for worker in self._workers:
            self._start(worker)
        deadline = time.monotonic() + self._start_timeout
        for worker in self._workers:
            self._await_ready(worker, deadline)

    def _await_ready(self, worker: _Worker, deadline: float) -> None:
        """Wait for the worker's word that its readers are built; raise what it met."""
        assert worker.conn is not None
        ready = wait([worker.conn, worker.process.sentinel], _wait_for(deadline))
        message: Any = None
        if worker.conn in ready or worker.conn.poll():
            with contextlib.suppress(EOFError, OSError):
                message = worker.conn.recv()
        if isinstance(message, Ready):
            return
        worker.stop()
        if isinstance(message, Failed):
            raise unpack_exception(message.error)
        raise WorkerError(
            f"{worker.describe()} did not start within {self._start_timeout:g} s"
            if not ready
            else f"{worker.describe()} ended while starting"
        )

    # -- one cycle ---------------------------------------------------------------------------

    def _cycle(self, operation: str, timeout: float | None) -> list[Any]:
        if timeout is not None:
            seconds = check_timeout(timeout)
            timeout = math.inf if seconds is None else seconds
            self._check_open()  # a closed poller says so before what a wait would need
            for index, stream in enumerate(self._streams):
                if stream.store_options.get("client_cache") is not True:
                    raise RuntimeError(
                        f"a cycle with a timeout waits with RedisWrapper.wait_for_change, which "
                        f"needs client_cache=True; stream {index} ({stream!r}) has no "
                        "store_options['client_cache']=True"
                    )
        if os.getpid() != self._owner:
            raise RuntimeError(
                f"ShardedPoller: this poller belongs to process {self._owner}, and its workers "
                f"answer that process only; make a poller of its own in this forked child "
                f"(process {os.getpid()})"
            )
        with self._lock:
            self._check_open()
            answers: list[Any] = [None] * len(self._streams)
            try:
                raised = self._exchange(operation, timeout, answers)
            except BaseException:
                # interrupted (Ctrl-C) with answers still on their way: a worker whose
                # answer was not read starts afresh, so no cycle reads another's answer
                for worker in self._workers:
                    if worker.awaiting:
                        worker.stop()
                raise
            if raised is not None:
                raise raised
            return answers

    def _check_open(self) -> None:
        if self._closed:
            raise RuntimeError(f"{self!r} is closed")

    def _exchange(
        self, operation: str, timeout: float | None, answers: list[Any]
    ) -> BaseException | None:
        pending: dict[Connection, _Worker] = {}
        for worker in self._workers:
            failure = self._send(worker, operation, timeout)
            if failure is not None:
                self._fail(worker, *failure, answers)
            else:
                assert worker.conn is not None
                pending[worker.conn] = worker
        now = time.monotonic()
        hung_at = now + (timeout or 0.0) + self._cycle_timeout
        # A waiting cycle answers by its timeout: from then on (or from the first worker's
        # answer) each worker has ANSWER_GRACE to answer what it has, else it is left behind
        answer_by = math.inf if timeout is None else now + timeout + ANSWER_GRACE
        raised: BaseException | None = None
        stopped_waiting = timeout is None
        while pending:
            sentinels = {w.process.sentinel: w for w in pending.values()}
            ready = self._wait([*pending, *sentinels], min(hung_at, answer_by), timeout)
            if not ready:
                for worker in pending.values():
                    if time.monotonic() >= hung_at:
                        why = f"did not answer within {self._cycle_timeout:g} s"
                        self._fail(worker, why, "kill", answers)
                    else:
                        self._leave_behind(worker, answers)
                break
            for worker in {
                id(w): w for w in self._ready_workers(ready, pending, sentinels)
            }.values():
                assert worker.conn is not None
                del pending[worker.conn]
                outcome = self._receive(worker, operation, answers)
                if isinstance(outcome, BaseException):
                    raised = raised or outcome
                elif outcome is not None:
                    self._fail(worker, outcome, "stop", answers)
            if not stopped_waiting:
                # one worker answered: the others answer what they have now
                stopped_waiting = True
                answer_by = min(answer_by, time.monotonic() + ANSWER_GRACE)
                for other in pending.values():
                    self._post(other, StopWait())
        return raised

    def _wait(self, objects: list[Any], deadline: float, timeout: float | None) -> list[Any]:
        """Those of ``objects`` ready by ``deadline``. A waiting cycle (``timeout`` given)
        raises RuntimeError once close() rang, and then stops the workers still awaited; a
        reading one is let finish, as the thread poller's is."""
        if timeout is None:
            return wait(objects, _wait_for(deadline))
        ready = wait([*objects, self._woken], _wait_for(deadline))
        if self._woken in ready:
            raise RuntimeError(f"{self!r} is closed")
        return ready

    def _leave_behind(self, worker: _Worker, answers: list[Any]) -> None:
        """A worker still busy when its cycle had to answer (frozen, or far behind): its
        streams answer an error; its answer, when it comes, is dropped, and its readers
        go back to where this process has them."""
        worker.late_since = time.monotonic()
        who = worker.describe()
        for slot in worker.slots:
            answers[slot] = WorkerError(
                f"stream {slot} ({self._streams[slot].redis_key!r}): {who} did not answer "
                f"within {ANSWER_GRACE:g} s of the cycle's end (its timeout, or another worker's "
                "answer); its streams resume where they were once it answers"
            )

    @staticmethod
    def _ready_workers(
        ready: list[Any], pending: dict[Connection, _Worker], sentinels: dict[Any, _Worker]
    ) -> list[_Worker]:
        return [pending[r] if r in pending else sentinels[r] for r in ready]

    def _send(
        self, worker: _Worker, operation: str, timeout: float | None
    ) -> tuple[str, str] | None:
        """Hand the worker its cycle; a worker that ended since is started again first.
        Else why it cannot take one, and how it is failed (see :meth:`_fail`)."""
        rewind = None
        if worker.late_since is not None:
            assert worker.conn is not None
            if worker.conn.poll():
                self._drop_late_answer(worker)
                rewind = [self._positions[i] for i in worker.slots]
            elif worker.process.is_alive():
                if time.monotonic() - worker.late_since < self._cycle_timeout:
                    return "has not answered its last cycle yet", "keep"
                return f"did not answer within {self._cycle_timeout:g} s", "kill"
        if worker.process is None or not worker.process.is_alive():
            if worker.process is not None:
                worker.stop()
            try:
                self._start(worker)
                self._await_ready(worker, time.monotonic() + self._start_timeout)
            except Exception as exc:
                return f"could not be started again ({type(exc).__name__}: {exc})", "stop"
            rewind = None  # a new worker starts from the positions it was given
        freed = worker.views.freed()
        if not self._post(worker, Cycle(operation, timeout, freed, rewind)):
            return "ended before the cycle", "stop"
        worker.awaiting = True
        return None

    def _drop_late_answer(self, worker: _Worker) -> None:
        """Read a late answer and drop it: its arenas mapped (their names go), its slots
        given back at once."""
        assert worker.conn is not None
        worker.late_since = None
        worker.awaiting = False
        try:
            message = worker.conn.recv()
        except (EOFError, OSError):
            return  # ended: started again below
        if not isinstance(message, Answers):
            return
        worker.created = message.created
        for announce in message.announced:
            worker.views.attach(announce)
        worker.views.forget(message.dropped)
        refs = [item.ref for item in message.answers if isinstance(item, SharedAnswer)]
        self._post(worker, Release([(ref.arena, ref.slot) for ref in refs]))

    @staticmethod
    def _post(worker: _Worker, message: ToWorker) -> bool:
        try:
            assert worker.conn is not None
            worker.conn.send(message)
            return True
        except (OSError, ValueError):
            return False

    def _receive(
        self, worker: _Worker, operation: str, answers: list[Any]
    ) -> BaseException | str | None:
        """Take the worker's answer into ``answers``: None, a failure's words, or the
        exception that the whole cycle raised."""
        assert worker.conn is not None
        try:
            message = worker.conn.recv()
            worker.awaiting = False
        except (EOFError, OSError):
            code = worker.process.exitcode if worker.process is not None else None
            return f"ended during the cycle (exit code {code})"
        if isinstance(message, Raised):
            return unpack_exception(message.error)
        assert isinstance(message, Answers), message
        worker.created = message.created
        views = worker.views
        for announce in message.announced:
            views.attach(announce)
        views.forget(message.dropped)
        for slot, item, position in zip(worker.slots, message.answers, message.positions):
            self._positions[slot] = position
            answers[slot] = self._decode(views, item, operation)
        return None

    @staticmethod
    def _decode(views: FrameViews, item: StreamAnswer, operation: str) -> Any:
        if isinstance(item, ErrorAnswer):
            return unpack_exception(item.error)
        frame = views.frame(item.ref) if isinstance(item, SharedAnswer) else item.frame
        record = item.record
        if item.in_record:
            assert record is not None
            record["frame"] = frame
        return (item.is_new, frame) if operation == "get_frame" else (item.is_new, frame, record)

    def _fail(self, worker: _Worker, why: str, how: str, answers: list[Any]) -> None:
        """Each of the worker's streams answers an error of its own. ``how``: ``"stop"``
        (ended or broken: stopped, started again at the next cycle), ``"kill"`` (hangs: the
        same, killed at once) or ``"keep"`` (late: left running, to catch up)."""
        who = worker.describe()
        if how != "keep":
            worker.stop(hung=how == "kill")
        for slot in worker.slots:
            answers[slot] = WorkerError(
                f"stream {slot} ({self._streams[slot].redis_key!r}): {who} {why}; it is "
                "started again at the next cycle"
            )
