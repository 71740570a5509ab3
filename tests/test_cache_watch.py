"""ClientCache.watch and unwatch on a real server: a waiter hears of its own keys' changes,
of expiries and of wholesale drops, and of nothing else."""

from __future__ import annotations

from collections.abc import Iterator

import orjson
import pytest
import redis

from lumo_sdk.redis import RedisWrapper
from lumo_sdk.redis.cache_waiters import Waiter

INTERVAL = 0.25


@pytest.fixture
def admin(redis_url: str) -> Iterator[redis.Redis]:
    client = redis.Redis.from_url(redis_url)
    yield client
    client.close()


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
