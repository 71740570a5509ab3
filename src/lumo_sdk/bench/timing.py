"""Timing of one case: calls timed one by one with the collector off, and the number of calls
per sample picked so that a sample takes about the time asked for."""

from __future__ import annotations

import gc
import time
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import Any, Callable

from .result import Case

__all__ = ["Timed", "no_gc", "time_calls"]

_MAX_CALLS = 100_000


def time_calls(call: Callable[[], Any], number: int, before: Callable[[], Any] | None) -> float:
    """Mean seconds per call over ``number`` calls, each timed alone."""
    clock = time.perf_counter
    total = 0.0
    for _ in range(number):
        if before is not None:
            before()
        start = clock()
        call()
        total += clock() - start
    return total / number


@contextmanager
def no_gc() -> Iterator[None]:
    """The collector off, after one collection: no collection pause inside a timed call.
    Once per round rather than per case, as a full collection costs tens of ms in a large
    process."""
    gc.collect()
    gc.disable()
    try:
        yield
    finally:
        gc.enable()


@dataclass
class Timed:
    """A case, the call it times (``before`` runs outside the timed region) and its samples."""

    case: Case
    call: Callable[[], Any]
    before: Callable[[], Any] | None = None
    number: int = 1
    samples: list[float] = field(default_factory=list)

    def calibrate(self, sample_seconds: float) -> None:
        """Pick the number of calls per sample that takes about ``sample_seconds``."""
        once = time_calls(self.call, 1, self.before)  # warms caches and connections too
        probe = time_calls(self.call, 3, self.before)
        per_call = max(min(once, probe), 1e-9)
        self.number = int(min(_MAX_CALLS, max(1, sample_seconds / per_call)))

    def sample(self) -> None:
        """Time one sample and keep it."""
        self.samples.append(time_calls(self.call, self.number, self.before))
