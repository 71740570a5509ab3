"""A waiting poller's changes: each store's keys watched once, and only what changed taken.

The keys of every store are handed to its cache's ``watch`` once, with a :class:`Waiter` of
their own; the cache tells that waiter which keys the server invalidated (None: everything
may have changed), from its listener thread. A cycle takes each store's changed keys and
sleeps on one wake-up shared by the stores' waiters while there are none, so that an idle
cycle costs the number of stores, not of streams.
"""

from __future__ import annotations

import contextlib
import math
import threading
import time
from collections.abc import Iterable
from typing import TYPE_CHECKING, Any

from .._cache.waiters import Waiter
from .fetch import Group

if TYPE_CHECKING:
    from .._cache.store_cache import StoreCache

__all__ = ["Watch"]

# how soon keys whose round trip failed are read again, for a cache that does not say
_RETRY_INTERVAL = 0.5


class _StoreWaiter(Waiter):
    """A store's waiter that also sets the poller's shared wake-up."""

    __slots__ = ("_wake",)

    def __init__(self, wake: threading.Event) -> None:
        super().__init__()
        self._wake = wake

    def notify(self, keys: Iterable[str] | None) -> None:
        super().notify(keys)
        self._wake.set()


class _Watched:
    __slots__ = ("cache", "group", "retry", "waiter")

    def __init__(self, group: Group, cache: StoreCache, waiter: _StoreWaiter) -> None:
        self.group = group
        self.cache = cache
        self.waiter = waiter
        # keys whose round trip failed: read again at the next cycle, after its wait (a
        # store that is down is tried once per cycle, not in a busy loop)
        self.retry: set[str] = set()


class Watch:
    """The changed keys of each store, from the caches' invalidations.

    ``groups`` must be on stores made with ``client_cache=True``; the first :meth:`changes`
    answers every key, so that the first waiting cycle polls every stream.
    """

    def __init__(self, groups: list[Group]) -> None:
        self._wake = threading.Event()
        self._stores: list[_Watched] = []
        self._first = True
        self._closed = False
        self._interrupted = False  # by interrupt(), until a changes() returns
        self._retrying = False  # some store has keys to read again
        try:
            for group in groups:
                cache = group.store.client_cache
                if cache is None:  # the poller refuses such a store first
                    raise RuntimeError(f"the store {group.store!r} has no client cache to watch")
                watched = _Watched(group, cache, _StoreWaiter(self._wake))
                cache.watch(list(group.readers_of), watched.waiter)
                self._stores.append(watched)
        except BaseException:
            self.close()
            raise

    def close(self) -> None:
        """Stop watching, and end a :meth:`changes` that waits (from any thread); a cache
        already closed is left as it is."""
        self._closed = True
        self._wake.set()
        stores, self._stores = self._stores, []
        for watched in stores:
            with contextlib.suppress(Exception):
                watched.cache.unwatch(list(watched.group.readers_of), watched.waiter)

    def interrupt(self) -> None:
        """End a :meth:`changes` that waits now, or the next one at once (from any thread)."""
        self._interrupted = True
        self._wake.set()

    def quiet(self) -> bool:
        """Whether a :meth:`changes` whose deadline has passed would answer nothing: no key
        told changed, none to read again, no first answer, close or interrupt due."""
        # the shared wake-up is set by every notify since the last changes() began, so
        # while it is clear no waiter holds keys that changes() has not taken
        if self._first or self._closed or self._interrupted or self._wake.is_set():
            return False
        return not self._retrying

    def retry(self, group: Group, keys: Iterable[str]) -> None:
        for watched in self._stores:
            if watched.group is group:
                watched.retry.update(keys)
                self._retrying = bool(watched.retry) or self._retrying

    def changes(self, deadline: float) -> list[tuple[Group, list[str]]]:
        """Each store's keys that changed since the last call, once any did or ``deadline``
        (a ``time.monotonic()`` instant, or infinity) passed, or :meth:`close` or
        :meth:`interrupt` was called; with the keys to read again."""
        if self._first:
            # every key is read now: what watch() told so far is covered by that read
            self._first = False
            self._take()
            return [(w.group, list(w.group.readers_of)) for w in self._stores]
        until = self._bound(deadline)
        while True:
            self._wake.clear()  # before the takes: a notify after them wakes the wait
            changed = self._take()
            now = time.monotonic()
            if changed or now >= until or self._closed or self._interrupted:
                break
            self._wake.wait(None if math.isinf(until) else until - now)
        self._interrupted = False
        return self._with_retries(changed)

    def _take(self) -> dict[int, set[str]]:
        changed: dict[int, set[str]] = {}
        for i, watched in enumerate(self._stores):
            keys = watched.waiter.take()
            if keys is None:
                changed[i] = set(watched.group.readers_of)
            elif keys:
                changed[i] = keys
        return changed

    def _bound(self, deadline: float) -> float:
        """How long a wait may last: the deadline, or while a store is being read again, its
        cache's check interval (a down server is tried again at that pace, as its cache
        tries its link)."""
        intervals = [_check_interval(w.cache) for w in self._stores if w.retry]
        if not intervals:
            return deadline
        return min(deadline, time.monotonic() + min(intervals))

    def _with_retries(self, changed: dict[int, set[str]]) -> list[tuple[Group, list[str]]]:
        answer: list[tuple[Group, list[str]]] = []
        self._retrying = False  # each store's retries are taken now
        for i, watched in enumerate(self._stores):
            keys = changed.get(i, set())
            if watched.retry:
                keys |= watched.retry
                watched.retry = set()
            if keys:
                readers_of = watched.group.readers_of
                answer.append((watched.group, [k for k in keys if k in readers_of]))
        return answer


def _check_interval(cache: Any) -> float:
    interval = getattr(cache, "check_interval", None)
    if isinstance(interval, (int, float)) and 0 < interval < math.inf:
        return float(interval)
    return _RETRY_INTERVAL
