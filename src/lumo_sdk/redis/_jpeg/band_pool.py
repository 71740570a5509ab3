"""Threads that stay up for the life of the process and decode the bands of many frames.

Each idle worker sleeps on a lock of its own, which the caller of a decode releases itself: all
the helpers of a frame wake at once. Through one shared queue each woken thread woke the next,
and on a machine whose idle cores sleep the last band began milliseconds after the first.
The caller of a decode takes bands itself, so that a frame never waits for a worker that is
busy with another caller's frame, and the pool needs one worker fewer than the bands. A frame
is cut into no more bands than its share of the idle workers, shared among the decodes under way:
while many frames decode at once (a poller over many streams), each on its own thread already
keeps the cores busy, and bands would only add their seams' work.
"""

from __future__ import annotations

import os
import threading
from collections.abc import Callable, Sequence

__all__ = ["BandPool", "shared_pool"]


class _Job:
    """One frame's bands: handed out one at a time to whoever asks first."""

    __slots__ = ("_left", "_lock", "_next", "done", "error", "tasks")

    def __init__(self, tasks: Sequence[Callable[[], None]]) -> None:
        self.tasks = tasks
        self._next = 0
        self._left = len(tasks)
        self._lock = threading.Lock()
        self.done = threading.Event()
        self.error: BaseException | None = None

    def _take(self) -> int:
        i = self._next
        if i >= len(self.tasks):
            return -1
        self._next = i + 1
        return i

    def work(self, free: Callable[[], None] | None = None) -> None:
        """Run bands until none is left to take; then call ``free``, before the caller can see
        the job done, so that its next frame finds this worker idle again."""
        with self._lock:
            i = self._take()
        if i < 0:
            if free is not None:
                free()
            return
        while True:
            try:
                self.tasks[i]()
            except BaseException as exc:  # handed to the caller, who raises it
                if self.error is None:
                    self.error = exc
            with self._lock:
                i = self._take()
                if i < 0 and free is not None:
                    free()
                self._left -= 1
                last = self._left == 0
            if last:
                self.done.set()
            if i < 0:
                return


class _Worker:
    """A pool thread's own wake-up: a lock it sleeps on, released by the caller that gives it a
    job. Each worker is woken by the caller directly, all of them at once, not one after the
    other through a shared queue (where each woken thread wakes the next)."""

    __slots__ = ("job", "wake")

    def __init__(self) -> None:
        self.wake = threading.Lock()
        self.wake.acquire()
        self.job: _Job | None = None


class BandPool:
    """Daemon threads, started as decodes first ask for them and kept."""

    def __init__(self) -> None:
        self._idle: list[_Worker] = []
        self._started = 0
        self._callers = 0
        self._lock = threading.Lock()

    def enter(self) -> None:
        """A decode begins: it shares the idle workers with the others under way."""
        with self._lock:
            self._callers += 1

    def leave(self) -> None:
        with self._lock:
            self._callers -= 1

    def helpers(self, wanted: int) -> int:
        """How many of ``wanted`` workers this decode may use: its share of the idle ones
        (starting them on first use)."""
        if self._started < wanted:
            with self._lock:
                while self._started < wanted:
                    self._started += 1
                    worker = _Worker()
                    self._idle.append(worker)
                    threading.Thread(
                        target=self._serve,
                        args=(worker,),
                        name=f"lumo-jpeg-band-{self._started}",
                        daemon=True,
                    ).start()
        return min(wanted, len(self._idle) // max(1, self._callers))

    def _serve(self, worker: _Worker) -> None:
        idle, lock = self._idle, self._lock

        def free() -> None:
            with lock:
                idle.append(worker)

        while True:
            worker.wake.acquire()
            job, worker.job = worker.job, None
            if job is not None:
                job.work(free)
            # the job's bands hold views of the frame: a frame from a pool goes back to it
            # only once nothing holds them
            del job

    def run(self, tasks: Sequence[Callable[[], None]], helpers: int) -> None:
        """Run every task on the calling thread and up to ``helpers`` workers; raise the first
        task's error."""
        job = _Job(tasks)
        want = min(helpers, len(tasks) - 1)
        with self._lock:
            taken = [self._idle.pop() for _ in range(min(want, len(self._idle)))]
            for worker in taken:
                worker.job = job
                worker.wake.release()
        job.work()
        job.done.wait()
        if taken:
            with self._lock:
                for worker in taken:
                    # a worker yet to wake took no band: it is idle again at once, not once
                    # the machine gets round to running it
                    if worker.job is job and worker.wake.acquire(blocking=False):
                        worker.job = None
                        self._idle.append(worker)
        # a worker woken late finds nothing left, and holds no band
        job.tasks = ()
        if job.error is not None:
            raise job.error


_shared: list[BandPool] = []
_shared_lock = threading.Lock()


def shared_pool() -> BandPool:
    """The process's pool: as many workers as the widest decode so far asked for, less one."""
    if not _shared:
        with _shared_lock:
            if not _shared:
                _shared.append(BandPool())
    return _shared[0]


def _forget_pool() -> None:
    # a forked child has none of its parent's threads
    global _shared_lock
    _shared.clear()
    _shared_lock = threading.Lock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_pool)
