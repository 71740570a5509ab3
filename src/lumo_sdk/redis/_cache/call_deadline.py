"""The deadline of the consumer's call that a store round trip runs for, on this thread.

A frame stream's ``read(timeout=...)`` bounds the whole call, whatever the server does: a server
that froze (SIGSTOP, ``DEBUG SLEEP``) must not hold it for the socket timeout. The call sets its
deadline here; the client cache's data connection bounds each round trip made meanwhile by the
time left, but never below one check interval (a healthy server answers within that, and a
round trip cut short closes its connection and drops what it tracked).
"""

from __future__ import annotations

import contextlib
import math
import threading
import time
from collections.abc import Iterator

__all__ = ["call_deadline", "time_left"]

_local = threading.local()


@contextlib.contextmanager
def call_deadline(deadline: float) -> Iterator[None]:
    """Round trips on this thread end by ``deadline`` (``time.monotonic()``), or the sooner
    deadline of an enclosing call."""
    previous: float = getattr(_local, "deadline", math.inf)
    _local.deadline = min(previous, deadline)
    try:
        yield
    finally:
        _local.deadline = previous


def time_left() -> float:
    """Seconds until this thread's call deadline (infinity: none)."""
    deadline: float = getattr(_local, "deadline", math.inf)
    return deadline if deadline == math.inf else deadline - time.monotonic()
