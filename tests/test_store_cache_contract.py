"""One contract for both tracked caches: the same cases over a single server's ClientCache
and a real Cluster's ClusterCache, each through a wrapper made with ``client_cache=True``."""

from __future__ import annotations

import threading
import uuid
from collections.abc import Iterator
from typing import Any

import orjson
import pytest
from test_client_cache import payload
from topology_fixtures import Cluster, running, wait_for

from lumo_sdk.redis import PayloadFormatError, RedisWrapper
from lumo_sdk.redis._cache.client import ClientCache
from lumo_sdk.redis._cache.store_cache import StoreCache
from lumo_sdk.redis._cache.waiters import Waiter
from lumo_sdk.redis._cluster.cache import ClusterCache

FAST = {"socket_timeout": 0.5, "socket_connect_timeout": 0.5}
INTERVAL = 0.25
# bounds on waits that end on an event; reached only when the event never comes
EVENT_BOUND = 10.0


@pytest.fixture(scope="module")
def cluster_url() -> Iterator[str]:
    with running(Cluster()) as topology:
        yield topology.url()


@pytest.fixture(params=["server", "cluster"])
def url(request: pytest.FixtureRequest) -> str:
    if request.param == "server":
        return str(request.getfixturevalue("redis_url"))
    return str(request.getfixturevalue("cluster_url"))


def open_cache(url: str) -> RedisWrapper:
    store = RedisWrapper(url, client_cache=True, cache_check_interval=INTERVAL, **FAST)
    cache = store.client_cache
    assert cache is not None
    wait_for("the cache's link up", cache.link_alive, EVENT_BOUND)
    return store


@pytest.fixture
def store(url: str) -> Iterator[RedisWrapper]:
    wrapper = open_cache(url)
    yield wrapper
    wrapper.close()


@pytest.fixture
def cache(store: RedisWrapper) -> StoreCache:
    assert store.client_cache is not None
    return store.client_cache


@pytest.fixture
def writer(url: str) -> Iterator[Any]:
    """Another connection's client (a plain wrapper's), for the writes a cache must see."""
    wrapper = RedisWrapper(url, **FAST)
    yield wrapper.client
    wrapper.close()


def new_key(name: str) -> str:
    return f"lumo:frames:contract-{name}-{uuid.uuid4().hex[:8]}"


def test_each_topology_gets_its_cache(url: str, cache: StoreCache) -> None:
    expected = ClusterCache if "cluster" in url else ClientCache
    assert type(cache) is expected


def test_a_missing_key_reads_none(cache: StoreCache) -> None:
    key = new_key("missing")
    assert cache.read(key) is None
    assert cache.read(key) is None
    assert cache.read_many([key]) == [None]


def test_a_hit_after_a_miss_answers_the_same_payload_afresh(cache: StoreCache, writer: Any) -> None:
    key = new_key("hit")
    writer.set(key, orjson.dumps(payload(1)))
    first = cache.read(key)
    assert first == payload(1)
    first["meta"]["ts"] = 0.0  # a caller's change reaches no later answer
    first["boxes"].append({"x": 2})
    second = cache.read(key)
    assert second == payload(1)
    assert second is not first


def test_another_connections_set_makes_the_next_read_fresh(cache: StoreCache, writer: Any) -> None:
    key = new_key("fresh")
    writer.set(key, orjson.dumps(payload(1)))
    assert cache.read(key) == payload(1)
    assert cache.read(key) == payload(1)
    writer.set(key, orjson.dumps(payload(2)))
    assert key in cache.wait([key], EVENT_BOUND)
    assert cache.read(key) == payload(2)


def test_read_many_answers_in_the_order_asked(cache: StoreCache, writer: Any) -> None:
    keys = [new_key(f"many{i}") for i in range(6)]
    for i, key in enumerate(keys[:4]):
        writer.set(key, orjson.dumps(payload(i)))
    writer.set(keys[4], b"{not json")
    cache.read(keys[2])  # one answered from memory among the misses
    asked = [keys[3], keys[5], keys[0], keys[4], keys[2], keys[1], keys[3]]
    answers = cache.read_many(asked)
    assert answers[:3] == [payload(3), None, payload(0)]
    assert isinstance(answers[3], PayloadFormatError)
    assert answers[4:] == [payload(2), payload(1), payload(3)]


def test_a_wait_is_woken_by_a_change(cache: StoreCache, writer: Any) -> None:
    key = new_key("wait")
    writer.set(key, orjson.dumps(payload(1)))
    cache.read(key)
    # whether the SET comes before the wait begins or during it, the wait answers the key
    setter = threading.Thread(target=writer.set, args=(key, orjson.dumps(payload(2))))
    setter.start()
    try:
        assert cache.wait([key], EVENT_BOUND) == {key}
    finally:
        setter.join()
    assert cache.read(key) == payload(2)


def test_a_sleep_is_woken_by_a_change(cache: StoreCache, writer: Any) -> None:
    key = new_key("sleep")
    writer.set(key, orjson.dumps(payload(1)))
    cache.read(key)
    waiter = Waiter()
    cache.watch([key], waiter)
    try:
        writer.set(key, orjson.dumps(payload(2)))
        assert cache.sleep(waiter, EVENT_BOUND)
        told = waiter.take()
        assert told is None or key in told
    finally:
        cache.unwatch([key], waiter)
    assert cache.read(key) == payload(2)


def test_close_ends_a_wait(url: str, writer: Any) -> None:
    key = new_key("close")
    writer.set(key, orjson.dumps(payload(1)))
    store = open_cache(url)
    cache = store.client_cache
    assert cache is not None
    cache.read(key)
    ended: list[BaseException] = []

    def wait() -> None:
        try:
            cache.wait([key], 60)
        except RuntimeError as exc:
            ended.append(exc)

    waiting = threading.Thread(target=wait)
    waiting.start()
    # before the wait begins or during it, a closed cache refuses it
    store.close()
    waiting.join(EVENT_BOUND)
    assert not waiting.is_alive()
    assert len(ended) == 1 and "closed" in str(ended[0])


@pytest.mark.parametrize(
    "spoil",
    [
        pytest.param(lambda w, k: w.set(k, b"{not json"), id="bad-payload"),
        pytest.param(lambda w, k: w.rpush(k, b"x"), id="another-type"),
    ],
)
def test_a_failed_read_is_not_kept_past_the_keys_change(
    cache: StoreCache, writer: Any, spoil: Any
) -> None:
    key = new_key("error")
    spoil(writer, key)
    with pytest.raises(Exception) as first:
        cache.read(key)
    with pytest.raises(type(first.value)):
        cache.read(key)
    [answer] = cache.read_many([key])
    assert type(answer) is type(first.value)
    writer.delete(key)
    writer.set(key, orjson.dumps(payload(7)))
    assert key in cache.wait([key], EVENT_BOUND)
    assert cache.read(key) == payload(7)
