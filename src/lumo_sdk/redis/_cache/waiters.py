"""Waiting consumers of the client cache, and the index that finds the ones a change concerns.

A :class:`Waiter` is one consumer's inbox: the keys it has been told changed since it last
looked, and a wake-up. The cache calls :meth:`Waiter.notify` from whichever thread applies an
invalidation (the listener thread, usually); the consumer sleeps in :meth:`Waiter.wait` and
collects with :meth:`Waiter.take`. :class:`WaiterIndex` maps each key to the waiters watching
it, so that an invalidation costs work for the waiters of the keys it names, never for all.
"""

from __future__ import annotations

import threading
from collections.abc import Iterable
from typing import Callable

__all__ = ["Waiter", "WaiterIndex"]


class Waiter:
    """One waiting consumer: the keys it has been told changed since it last looked, and a
    wake-up. Thread-safe; :meth:`notify` is cheap and never blocks on I/O."""

    __slots__ = ("_alarm", "_alarm_thread", "_changed", "_everything", "_lock", "_woken")

    def __init__(self) -> None:
        self._lock = threading.Lock()
        # guarded by _lock
        self._changed: set[str] = set()
        self._everything = False
        # set whenever _changed or _everything holds something; cleared by take, under _lock
        self._woken = threading.Event()
        # while its thread sleeps on a socket, not on _woken: how to wake it, and the thread
        self._alarm: Callable[[], None] | None = None
        self._alarm_thread = 0

    def notify(self, keys: Iterable[str] | None) -> None:
        """Tell this waiter that ``keys`` changed; None: everything may have changed."""
        with self._lock:
            if keys is None:
                self._everything = True
                self._changed.clear()
            elif not self._everything:
                self._changed.update(keys)
                if not self._changed:
                    return
            self._woken.set()
            alarm = self._alarm
        # its own thread tells it while awake: no need to wake it
        if alarm is not None and threading.get_ident() != self._alarm_thread:
            alarm()

    def sleep_elsewhere(self, alarm: Callable[[], None] | None) -> None:
        """The calling thread sleeps on something else than :meth:`wait` (None: no more);
        :meth:`notify` from other threads calls ``alarm`` to wake it."""
        with self._lock:
            self._alarm = alarm
            self._alarm_thread = threading.get_ident()

    def take(self) -> set[str] | None:
        """The keys told since the last take (None: everything may have changed), cleared."""
        with self._lock:
            self._woken.clear()
            if self._everything:
                self._everything = False
                return None
            changed, self._changed = self._changed, set()
            return changed

    def wait(self, timeout: float | None) -> bool:
        """Sleep until notified (True) or ``timeout`` seconds pass (False); at once when
        something is pending already."""
        return self._woken.wait(timeout)

    def pending(self) -> bool:
        """Whether something was told since the last take."""
        return self._woken.is_set()

    def _forked(self) -> None:
        # in a forked child: a lock that a parent's thread held at the fork stays held
        self._lock = threading.Lock()
        self._woken = threading.Event()
        self._changed = set()
        self._everything = True
        self._woken.set()
        self._alarm = None  # the parent's


class WaiterIndex:
    """Key -> the waiters watching it. Not locked itself: its owner's lock guards it."""

    __slots__ = ("_by_key", "_count")

    def __init__(self) -> None:
        self._by_key: dict[str, dict[Waiter, int]] = {}
        self._count: dict[Waiter, int] = {}  # each waiter's watched keys, for notify_all

    def add(self, keys: Iterable[str], waiter: Waiter) -> None:
        by_key = self._by_key
        added = 0
        for key in keys:
            watchers = by_key.get(key)
            if watchers is None:
                by_key[key] = {waiter: 1}
            elif waiter in watchers:
                watchers[waiter] += 1
                continue
            else:
                watchers[waiter] = 1
            added += 1
        if added:
            self._count[waiter] = self._count.get(waiter, 0) + added

    def remove(self, keys: Iterable[str], waiter: Waiter) -> None:
        by_key = self._by_key
        removed = 0
        for key in keys:
            watchers = by_key.get(key)
            if watchers is None or waiter not in watchers:
                continue
            watchers[waiter] -= 1
            if watchers[waiter]:
                continue
            del watchers[waiter]
            if not watchers:
                del by_key[key]
            removed += 1
        left = self._count.get(waiter, 0) - removed
        if left > 0:
            self._count[waiter] = left
        else:
            self._count.pop(waiter, None)

    def watched(self, key: str) -> bool:
        return key in self._by_key

    def only(self, waiter: Waiter) -> bool:
        """Whether ``waiter`` is the one waiter watching anything."""
        return len(self._count) == 1 and waiter in self._count

    def __bool__(self) -> bool:
        return bool(self._count)

    def notify(self, keys: Iterable[str]) -> None:
        """Tell the waiters of ``keys`` which of them changed."""
        by_key = self._by_key
        told: dict[Waiter, list[str]] = {}
        for key in keys:
            watchers = by_key.get(key)
            if watchers is not None:
                for waiter in watchers:
                    told.setdefault(waiter, []).append(key)
        for waiter, changed in told.items():
            waiter.notify(changed)

    def forked(self) -> None:
        """In a forked child: every waiter's locks made anew, and everything told changed."""
        for waiter in self._count:
            waiter._forked()

    def notify_all(self) -> None:
        """Tell every waiter that everything may have changed."""
        for waiter in self._count:
            waiter.notify(None)


def check_waiter(waiter: object) -> None:
    """Refuse, naming its type, a ``waiter`` that is not a :class:`Waiter`."""
    if not isinstance(waiter, Waiter):
        raise TypeError(f"waiter must be a Waiter, got {type(waiter).__name__}")
