"""Threads that stay up for the life of the process and decode the bands of many frames.

The caller of a decode takes bands itself, so that a frame never waits for a worker that is
busy with another caller's frame, and the pool needs one worker fewer than the bands.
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

    def work(self) -> None:
        """Run bands until none is left to take."""
        while True:
            with self._lock:
                i = self._next
                if i >= len(self.tasks):
                    return
                self._next = i + 1
            try:
                self.tasks[i]()
            except BaseException as exc:  # handed to the caller, who raises it
                if self.error is None:
                    self.error = exc
            with self._lock:
                self._left -= 1
                last = self._left == 0
            if last:
                self.done.set()


class BandPool:
    """Daemon threads, started as decodes first ask for them and kept."""

    def __init__(self) -> None:
        self._queue: queue.SimpleQueue[_Job] = queue.SimpleQueue()
        self._started = 0
        self._lock = threading.Lock()

    def _start(self, workers: int) -> None:
        with self._lock:
            while self._started < workers:
                self._started += 1
                threading.Thread(
                    target=self._serve, name=f"lumo-jpeg-band-{self._started}", daemon=True
                ).start()

    def _serve(self) -> None:
        get = self._queue.get
        while True:
            get().work()

    def run(self, tasks: Sequence[Callable[[], None]]) -> None:
        """Run every task, the calling thread among the workers; raise the first task's error."""
        helpers = len(tasks) - 1
        if self._started < helpers:
            self._start(helpers)
        job = _Job(tasks)
        for _ in range(helpers):
            self._queue.put(job)
        job.work()
        job.done.wait()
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
    _shared.clear()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_pool)
