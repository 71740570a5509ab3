"""Waiter and WaiterIndex: the inbox of one waiting consumer and the key -> waiters index."""

from __future__ import annotations

import threading
import time

from lumo_sdk.redis._cache.waiters import Waiter, WaiterIndex


def test_notify_collects_keys_until_taken() -> None:
    w = Waiter()
    assert not w.wait(0)
    w.notify(["a"])
    w.notify(["b", "a"])
    assert w.wait(0)
    assert w.take() == {"a", "b"}
    assert not w.wait(0)
    assert w.take() == set()


def test_everything_wins_over_keys_until_taken() -> None:
    w = Waiter()
    w.notify(["a"])
    w.notify(None)
    w.notify(["b"])
    assert w.take() is None
    assert w.take() == set()


def test_an_empty_notification_does_not_wake() -> None:
    w = Waiter()
    w.notify([])
    assert not w.wait(0)


def test_wait_wakes_for_a_notification_from_another_thread() -> None:
    w = Waiter()
    timer = threading.Timer(0.05, w.notify, args=(["k"],))
    start = time.monotonic()
    timer.start()
    assert w.wait(5.0)
    assert time.monotonic() - start < 4.0
    assert w.take() == {"k"}


def test_index_tells_only_the_waiters_of_the_keys_named() -> None:
    index = WaiterIndex()
    a, b, both = Waiter(), Waiter(), Waiter()
    index.add(["x"], a)
    index.add(["y"], b)
    index.add(["x", "y"], both)
    index.notify(["x", "z"])
    assert a.take() == {"x"}
    assert b.take() == set()
    assert both.take() == {"x"}
    index.notify_all()
    assert a.take() is None and b.take() is None and both.take() is None


def test_index_counts_repeated_watches() -> None:
    index = WaiterIndex()
    w = Waiter()
    index.add(["x"], w)
    index.add(["x"], w)
    index.remove(["x"], w)
    index.notify(["x"])
    assert w.take() == {"x"}
    index.remove(["x"], w)
    index.notify(["x"])
    index.notify_all()
    assert w.take() == set()
    assert not index
