"""Threads that stay up for the life of the process and decode the bands of many frames.

The caller of a decode takes bands itself, so that a frame never waits for a worker that is
busy with another caller's frame, and the pool needs one worker fewer than the bands. A frame
is cut into no more bands than its share of the idle workers, shared among the decodes under way:
while many frames decode at once (a poller over many streams), each on its own thread already
keeps the cores busy, and bands would only add their seams' work.
"""

from __future__ import annotations

import os
import queue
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

    def work(self, free: Callable[[], None] | None = None) -> None:
        """Run bands until none is left to take; then call ``free``, before the caller can see
        the job done, so that its next frame finds this worker idle again."""
        while True:
            with self._lock:
                i = self._next
                if i < len(self.tasks):
                    self._next = i + 1
            if i >= len(self.tasks):
                if free is not None:
                    free()
                return
            try:
                self.tasks[i]()
            except BaseException as exc:  # handed to the caller, who raises it
                if self.error is None:
                    self.error = exc
            with self._lock:
                self._left -= 1
                last = self._left == 0
            if last:
                if free is not None:
                    free()
                self.done.set()
                return


class BandPool:
    """Daemon threads, started as decodes first ask for them and kept."""

    def __init__(self) -> None:
        self._queue: queue.SimpleQueue[_Job] = queue.SimpleQueue()
        self._started = 0
        self._idle = 0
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
                    self._idle += 1
                    threading.Thread(
                        target=self._serve, name=f"lumo-jpeg-band-{self._started}", daemon=True
                    ).start()
        return min(wanted, self._idle // max(1, self._callers))

    def _free(self) -> None:
        with self._lock:
            self._idle += 1

    def _serve(self) -> None:
        get, lock, free = self._queue.get, self._lock, self._free
        while True:
            job = get()
            with lock:
                self._idle -= 1
            job.work(free)
            # the job's bands hold views of the frame: a frame from a pool goes back to it
            # only once nothing holds them
            del job

    def run(self, tasks: Sequence[Callable[[], None]], helpers: int) -> None:
        """Run every task on the calling thread and up to ``helpers`` workers; raise the first
        task's error."""
        job = _Job(tasks)
        for _ in range(min(helpers, len(tasks) - 1)):
            self._queue.put(job)
        job.work()
        job.done.wait()
        # a worker yet to take its copy from the queue finds nothing left, and holds no band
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
