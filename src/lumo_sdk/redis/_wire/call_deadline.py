"""The deadline of the consumer's call that a store round trip runs for, on this thread.

A frame stream's ``read(timeout=...)`` bounds the whole call, whatever the server does: a server
that froze (SIGSTOP, ``DEBUG SLEEP``) must not hold it for the socket timeout. The call sets its
deadline here; each round trip made meanwhile is bounded by the time left, but never below a
least time: one check interval on the client cache's data connection (a healthy server answers
within that, and a round trip cut short closes its connection and drops what it tracked),
``LEAST_ROUND_TRIP`` on the store's own GETs.

A read through redis-py's client (a cluster's, a sentinel's) is more than one round trip when
a node fails: the cluster client sends a pipeline's failed commands again one by one and asks
the nodes for the slot map after each. Such a read runs inside :func:`cut_round_trips`: every
command sent for it ends by one moment, the deadline or ``LEAST_ROUND_TRIP`` after the read
began when that is later, and a command sent past it fails at once, so the whole read, its
retries included, ends then.
"""

from __future__ import annotations

import contextlib
import math
import socket
import threading
import time
from collections.abc import Iterator

__all__ = [
    "LEAST_ROUND_TRIP",
    "bounded",
    "call_deadline",
    "cut_round_trips",
    "round_trip_cut",
    "socket_bounded",
    "time_left",
]

# a round trip cut by a call's deadline is still given this long: a healthy server answers
# within it with room to spare, so a short timeout does not cut every read of a slow link
LEAST_ROUND_TRIP = 0.5

_local = threading.local()


class _CallDeadline:
    """What :func:`call_deadline` enters: a class, not a generator, as every poll enters one."""

    __slots__ = ("_deadline", "_previous")

    def __init__(self, deadline: float) -> None:
        self._deadline = deadline
        self._previous = math.inf

    def __enter__(self) -> None:
        previous: float = getattr(_local, "deadline", math.inf)
        self._previous = previous
        _local.deadline = min(previous, self._deadline)

    def __exit__(self, *exc_info: object) -> None:
        _local.deadline = self._previous


def call_deadline(deadline: float) -> contextlib.AbstractContextManager[None]:
    """Round trips on this thread end by ``deadline`` (``time.monotonic()``), or the sooner
    deadline of an enclosing call."""
    return _CallDeadline(deadline)


def time_left() -> float:
    """Seconds until this thread's call deadline (infinity: none)."""
    deadline: float = getattr(_local, "deadline", math.inf)
    return deadline if deadline == math.inf else deadline - time.monotonic()


def bounded(own: float | None, least: float) -> float | None:
    """The timeout of a round trip made now: ``own`` (the socket's), or the time left to this
    thread's call deadline when that is sooner, but at least ``least``."""
    left = time_left()
    if left == math.inf:
        return own
    left = max(left, least)
    return left if own is None or left < own else own


@contextlib.contextmanager
def socket_bounded(sock: socket.socket | None, least: float) -> Iterator[None]:
    """``sock``'s timeout as :func:`bounded` says while inside, its own again after (unless a
    failure closed it meanwhile)."""
    own = None if sock is None else sock.gettimeout()
    timeout = bounded(own, least)
    if sock is None or timeout == own:
        yield
        return
    sock.settimeout(timeout)
    try:
        yield
    finally:
        if sock.fileno() >= 0:
            sock.settimeout(own)


@contextlib.contextmanager
def cut_round_trips(least: float = LEAST_ROUND_TRIP) -> Iterator[None]:
    """Inside, every command sent on the wrapper's connections on this thread ends by this
    thread's call deadline, or ``least`` from now when that is later (see the module's text);
    no bound without a call deadline."""
    left = time_left()
    previous: float | None = getattr(_local, "cut", None)
    if left == math.inf:
        yield
        return
    cut = time.monotonic() + max(left, least)
    _local.cut = cut if previous is None else min(previous, cut)
    try:
        yield
    finally:
        _local.cut = previous


def round_trip_cut() -> float | None:
    """When the commands sent now must have their replies (``time.monotonic()``), or None."""
    cut: float | None = getattr(_local, "cut", None)
    return cut
