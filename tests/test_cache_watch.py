"""ClientCache.watch and unwatch on a real server: a waiter hears of its own keys' changes,
of expiries and of wholesale drops, and of nothing else."""

from __future__ import annotations

import os
import threading
import time
from collections.abc import Iterator

import orjson
import pytest
import redis

from lumo_sdk.redis import RedisWrapper
from lumo_sdk.redis._cache.waiters import Waiter

INTERVAL = 0.25


@pytest.fixture
def cached(redis_url: str) -> Iterator[RedisWrapper]:
    wrapper = RedisWrapper(redis_url, client_cache=True, cache_check_interval=INTERVAL)
    yield wrapper
    wrapper.close()


def value(n: int) -> bytes:
    return orjson.dumps({"meta": {"ts": float(n), "source": {"frame_id": n}}})


def test_watch_tells_unread_keys_at_once_then_only_what_changes(
    cached: RedisWrapper, admin: redis.Redis, stream_key: str
) -> None:
    mine, other = stream_key + ":mine", stream_key + ":other"
    admin.mset({mine: value(1), other: value(1)})
    cache = cached.client_cache
    assert cache is not None
    cached.read_lumo_data(other)
    w = Waiter()
    cache.watch([mine, other], w)
    assert w.wait(0) and w.take() == {mine}  # never read: changed
    cached.read_lumo_data(mine)
    admin.set(other, value(2))
    assert w.wait(2.0)
    assert w.take() == {other}
    cache.unwatch([mine, other], w)
    cached.read_lumo_data(other)
    admin.set(other, value(3))
    assert cached.wait_for_change([other], timeout=2.0) == {other}
    assert not w.wait(0)


def test_an_expiry_and_a_flush_are_told(
    cached: RedisWrapper, admin: redis.Redis, stream_key: str
) -> None:
    admin.set(stream_key, value(1), px=300)
    cache = cached.client_cache
    assert cache is not None
    cached.read_lumo_data(stream_key)
    w = Waiter()
    cache.watch([stream_key], w)
    assert not w.wait(0)
    assert w.wait(2.0)
    assert w.take() == {stream_key}
    admin.set(stream_key, value(2))
    cached.read_lumo_data(stream_key)
    cache.watch([stream_key], w)
    w.take()
    admin.flushdb()
    assert w.wait(2.0)
    assert w.take() in (None, {stream_key})


def test_close_tells_every_waiter(redis_url: str, stream_key: str) -> None:
    wrapper = RedisWrapper(redis_url, client_cache=True, cache_check_interval=INTERVAL)
    cache = wrapper.client_cache
    assert cache is not None
    w = Waiter()
    cache.watch([stream_key], w)
    w.take()
    wrapper.close()
    assert w.wait(0) and w.take() is None


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_a_forked_child_caches_nothing_and_its_waiters_are_told(
    cached: RedisWrapper, admin: redis.Redis, stream_key: str
) -> None:
    admin.set(stream_key, value(1))
    cache = cached.client_cache
    assert cache is not None
    cached.read_lumo_data(stream_key)
    w = Waiter()
    cache.watch([stream_key], w)
    assert w.take() == set()
    pid = os.fork()
    if pid == 0:  # the child: every check must hold, or it exits non-zero
        code = 1
        try:
            told = w.wait(0) and w.take() is None
            empty = len(cache) == 0 and not cache.link_alive()
            started = time.monotonic()
            handed_back = cached.wait_for_change([stream_key], timeout=5.0) == {stream_key}
            bounded = time.monotonic() - started < INTERVAL + 1.0
            code = 0 if told and empty and handed_back and bounded else 2
        finally:
            os._exit(code)
    _pid, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
    # the parent's cache is untouched
    assert len(cache) == 1 and not w.wait(0)


def test_an_invalidation_wakes_only_the_waiters_of_its_key(
    cached: RedisWrapper, admin: redis.Redis, stream_key: str
) -> None:
    keys = [f"{stream_key}:{i}" for i in range(64)]
    admin.mset({k: value(0) for k in keys})
    cache = cached.client_cache
    assert cache is not None
    waiters = [Waiter() for _ in keys]
    for key, w in zip(keys, waiters):
        cached.read_lumo_data(key)
        cache.watch([key], w)
        assert w.take() == set()
    admin.set(keys[7], value(1))
    assert waiters[7].wait(2.0) and waiters[7].take() == {keys[7]}
    assert cached.wait_for_change([keys[7]], timeout=0) == {keys[7]}  # applied by now
    assert [i for i, w in enumerate(waiters) if w.wait(0)] == []


def test_threads_waiting_on_keys_of_their_own_each_see_every_write(
    cached: RedisWrapper, admin: redis.Redis, stream_key: str
) -> None:
    keys = [f"{stream_key}:{i}" for i in range(16)]
    admin.mset({k: value(0) for k in keys})
    seen = {k: threading.Condition() for k in keys}
    last = dict.fromkeys(keys, 0)
    stop = threading.Event()

    def consume(key: str) -> None:
        while not stop.is_set():
            cached.wait_for_change([key], timeout=0.5)
            answer = cached.read_lumo_data(key)
            assert answer is not None
            with seen[key]:
                last[key] = answer["meta"]["source"]["frame_id"]
                seen[key].notify_all()

    threads = [threading.Thread(target=consume, args=(k,), daemon=True) for k in keys]
    for thread in threads:
        thread.start()
    try:
        for n in range(1, 6):
            for key in keys:
                admin.set(key, value(n))
            for key in keys:
                with seen[key]:
                    assert seen[key].wait_for(lambda k=key, n=n: last[k] == n, timeout=5.0), (
                        key,
                        n,
                    )
    finally:
        stop.set()
        for thread in threads:
            thread.join(5.0)


def test_the_one_waiter_reads_the_listener_itself_and_still_tells_the_others(
    cached: RedisWrapper, admin: redis.Redis, stream_key: str
) -> None:
    """A lone wait_for_change reads the invalidations on its own thread; a waiter that comes
    meanwhile is told of its key by it, and the link's PINGs stay answered the while."""
    mine, theirs = stream_key + ":mine", stream_key + ":theirs"
    admin.mset({mine: value(1), theirs: value(1)})
    cache = cached.client_cache
    assert cache is not None
    link = cache._link
    cached.read_lumo_data(mine)
    cached.read_lumo_data(theirs)
    readers: list[object] = []
    answers: list[set[str]] = []

    def wait() -> None:
        answers.append(cached.wait_for_change([mine], timeout=10.0))

    thread = threading.Thread(target=wait)
    thread.start()
    deadline = time.monotonic() + 2.0
    while link.reader is None and time.monotonic() < deadline:
        time.sleep(0.005)
    readers.append(link.reader)
    other = Waiter()
    cache.watch([theirs], other)
    time.sleep(3 * INTERVAL)  # PONGs read by the waiting thread keep the link alive
    assert cache.link_alive()
    admin.set(theirs, value(2))
    assert other.wait(2.0) and other.take() == {theirs}
    assert thread.is_alive()
    admin.set(mine, value(2))
    thread.join(5.0)
    assert answers == [{mine}] and readers[0] is not None
    assert link.reader is None
    cache.unwatch([theirs], other)


def test_close_ends_the_wait_of_a_thread_that_reads_the_listener(
    redis_url: str, admin: redis.Redis, stream_key: str
) -> None:
    wrapper = RedisWrapper(redis_url, client_cache=True, cache_check_interval=INTERVAL)
    admin.set(stream_key, value(1))
    wrapper.read_lumo_data(stream_key)
    errors: list[BaseException] = []

    def wait() -> None:
        try:
            wrapper.wait_for_change([stream_key], timeout=30.0)
        except BaseException as exc:
            errors.append(exc)

    thread = threading.Thread(target=wait)
    thread.start()
    cache = wrapper.client_cache
    assert cache is not None
    deadline = time.monotonic() + 2.0
    while cache._link.reader is None and time.monotonic() < deadline:
        time.sleep(0.005)
    assert cache._link.reader is not None
    started = time.monotonic()
    wrapper.close()
    thread.join(5.0)
    assert not thread.is_alive() and time.monotonic() - started < 3.0
    assert len(errors) == 1 and "closed" in str(errors[0])


def test_a_waiter_that_comes_after_a_reader_let_go_is_told_at_once(
    redis_url: str, admin: redis.Redis, stream_key: str
) -> None:
    """A lone wait reads the listener itself and, done, lets go without waking the listener
    thread, which takes the socket back at its next turn (half a check interval: a minute
    here). A waiter that sleeps on its own event meanwhile wakes it, so it and a watcher that
    never sleeps are told of their key's change when it comes, not a minute later."""
    wrapper = RedisWrapper(redis_url, client_cache=True, cache_check_interval=120.0)
    mine, theirs = stream_key + ":mine", stream_key + ":theirs"
    admin.mset({mine: value(1), theirs: value(1)})
    cache = wrapper.client_cache
    assert cache is not None
    link = cache._link
    wrapper.read_lumo_data(mine)
    wrapper.read_lumo_data(theirs)
    answers: list[set[str]] = []

    def wait(key: str) -> threading.Thread:
        thread = threading.Thread(
            target=lambda: answers.append(wrapper.wait_for_change([key], timeout=None)),
            daemon=True,
        )
        thread.start()
        return thread

    try:
        first = wait(mine)
        deadline = time.monotonic() + 5.0
        while link.reader is None and time.monotonic() < deadline:
            time.sleep(0.005)
        assert link.reader is not None
        admin.set(mine, value(2))
        first.join(10.0)
        assert answers == [{mine}] and link.reader is None
        watcher = Waiter()  # two waiters: neither reads the listener
        cache.watch([theirs], watcher)
        second = wait(theirs)
        admin.set(theirs, value(2))
        assert watcher.wait(20.0) and watcher.take() == {theirs}
        second.join(20.0)
        assert answers == [{mine}, {theirs}]
        cache.unwatch([theirs], watcher)
    finally:
        wrapper.close()
