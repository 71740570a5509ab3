"""RedisWrapper(client_cache=True) and wait_for_change on real servers: repeat reads answered
from memory, every kind of change seen, faults that empty the cache, a racing producer, and
the same reader answers as over a plain wrapper."""

from __future__ import annotations

import contextlib
import gc
import os
import signal
import threading
import time
import uuid
from collections.abc import Iterator
from typing import Any, Callable, NamedTuple

import numpy as np
import orjson
import pytest
import redis
from topology_fixtures import Cluster, SentinelSet

from lumo_sdk.redis import LumoData, PayloadFormatError, PayloadTooLargeError, RedisWrapper
from lumo_sdk.redis._cache.client import ClientCache
from lumo_sdk.redis._cache.data import DataConnection
from lumo_sdk.redis.frame_reader import FrameReader
from lumo_sdk.redis.payload.parse import loads_split
from lumo_sdk.redis.poller import FramePoller
from lumo_sdk.redis.server import EmbeddedRedis

SOCKET_TIMEOUT = 0.5
INTERVAL = 0.25
FAST = {"socket_timeout": SOCKET_TIMEOUT, "socket_connect_timeout": 0.5}
# a loaded machine gets this much on top of each bound
SLACK = 1.0


def payload(frame_id: int, **extra: Any) -> dict[str, Any]:
    return {
        "meta": {
            "ts": 1_000.0 + frame_id,
            "source": {"frame_id": frame_id, "src_id": "cam"},
            "shape": [2, 2, 3],
        },
        "frame": "A" * 16,  # a 2 x 2 x 3 RAW image
        "boxes": [{"x": 1, "labels": ["a"]}],
        **extra,
    }


def calls(client: redis.Redis, command: str) -> int:
    stats = client.info("commandstats").get(f"cmdstat_{command}", {})
    return int(stats.get("calls", 0))


def caching(url: str, **options: Any) -> RedisWrapper:
    return RedisWrapper(url, client_cache=True, cache_check_interval=INTERVAL, **options)


def settle(wrapper: RedisWrapper, key: str) -> set[str]:
    """Wait for the invalidation of a change just made by another connection."""
    return wrapper.wait_for_change([key], timeout=2.0)


@pytest.fixture(scope="module")
def redis_url() -> Iterator[str]:
    """A server of this module's own: its tests count the server's GETs, which nothing of
    another module (a thread or process still finishing) may add to."""
    own = EmbeddedRedis()
    own.start()
    try:
        yield own.url
    finally:
        own.stop()


@pytest.fixture
def cached(redis_url: str) -> Iterator[RedisWrapper]:
    wrapper = caching(redis_url)
    yield wrapper
    wrapper.close()


def test_repeat_read_is_answered_from_memory_as_a_fresh_copy(
    cached: RedisWrapper, admin: redis.Redis, stream_key: str
) -> None:
    stored = payload(1)
    admin.set(stream_key, orjson.dumps(stored))
    assert cached.read_lumo_data(stream_key) == stored
    gets = calls(admin, "get")
    data = LumoData("copy-check")
    for _ in range(20):
        answer = cached.read_lumo_data(stream_key)
        assert type(answer) is dict and answer == stored
        # what a caller, the reader or parse_lumo_data may do to an answer
        answer["meta"]["ts"] = -1
        answer["meta"]["source"]["frame_id"] = -1
        answer["meta"]["shape"].append(9)
        answer["boxes"][0]["labels"].append("z")
        answer["frame"] = "changed"
        record = data.parse_lumo_data(data=cached.read_lumo_data(stream_key), encoder="raw")
        record["meta"]["source"].clear()
    assert calls(admin, "get") == gets, "a repeat read of an unchanged key went to the server"
    assert cached.read_lumo_data(stream_key) == stored


def test_a_fresh_read_answers_every_write_that_completed_before_it(
    cached: RedisWrapper, admin: redis.Redis, stream_key: str
) -> None:
    admin.set(stream_key, orjson.dumps(payload(0)))
    assert cached.read_lumo_data(stream_key) == payload(0)  # kept
    with cached.prefetched({stream_key: orjson.dumps(payload(-1))}):
        assert cached.read_lumo_data(stream_key, fresh=True) == payload(0)  # not the prefetched
    for n in range(1, 100):
        # right after another connection's SET the invalidation may still be on its way: a
        # plain read may answer the payload before; a fresh one never does
        admin.set(stream_key, orjson.dumps(payload(n)))
        assert cached.read_lumo_data(stream_key, fresh=True) == payload(n)
    settle(cached, stream_key)
    assert cached.read_lumo_data(stream_key) == payload(99)


class Change(NamedTuple):
    name: str
    apply: Callable[[redis.Redis, RedisWrapper, str], None]
    after: dict[str, Any] | None


CHANGES = [
    Change("SET", lambda a, w, k: a.set(k, orjson.dumps(payload(2))), payload(2)),
    Change("SET of the same bytes", lambda a, w, k: a.set(k, orjson.dumps(payload(1))), payload(1)),
    Change("DEL", lambda a, w, k: a.delete(k), None),
    Change("own write", lambda a, w, k: w.write_lumo_data(k, payload(3)), payload(3)),
    Change(
        "RENAME onto the key",
        lambda a, w, k: (a.set(k + "-x", orjson.dumps(payload(4))), a.rename(k + "-x", k)),
        payload(4),
    ),
    Change("PEXPIRE 1 ms", lambda a, w, k: (a.pexpire(k, 1), time.sleep(0.01)), None),
]


@pytest.mark.parametrize("change", CHANGES, ids=[c.name for c in CHANGES])
def test_every_change_wakes_the_wait_and_the_next_read_answers_it(
    cached: RedisWrapper, admin: redis.Redis, stream_key: str, change: Change
) -> None:
    admin.set(stream_key, orjson.dumps(payload(1)))
    assert cached.read_lumo_data(stream_key) == payload(1)
    assert cached.wait_for_change([stream_key], timeout=0) == set()
    change.apply(admin, cached, stream_key)
    assert settle(cached, stream_key) == {stream_key}
    assert cached.read_lumo_data(stream_key) == change.after
    # tracked again: the next change wakes the wait too
    assert cached.wait_for_change([stream_key], timeout=0) == set()
    admin.set(stream_key, orjson.dumps(payload(7)))
    assert settle(cached, stream_key) == {stream_key}
    assert cached.read_lumo_data(stream_key) == payload(7)


@pytest.fixture
def native_reads(monkeypatch: pytest.MonkeyPatch) -> list[int]:
    """The reads of one key as PTTL and GET read natively, counted as they go."""
    count = [0]
    native_get = DataConnection._native_get

    def counted(self: DataConnection, *args: Any) -> Any:
        count[0] += 1
        return native_get(self, *args)

    monkeypatch.setattr(DataConnection, "_native_get", counted)
    return count


def warmed(cache: Any, warm: bool) -> None:
    """With ``warm``, a read of another key first: the data connection's tracking is then
    confirmed, and a one-key read goes out as PTTL and GET, read natively."""
    if warm:
        assert cache.read(f"lumo:test:warm-{uuid.uuid4().hex[:8]}") is None


WARM = pytest.mark.parametrize(
    "warm", [False, True], ids=["first read", "PTTL and GET read natively"]
)


@WARM
def test_a_value_is_not_answered_past_its_expiry(
    cached: RedisWrapper, admin: redis.Redis, stream_key: str, warm: bool, native_reads: list[int]
) -> None:
    """The server announces an expiry only when it deletes the key (up to ~100 ms later, or
    much later among many keys with a TTL); the cached entry ends at the TTL itself."""
    assert cached.client_cache is not None
    warmed(cached.client_cache, warm)
    before = native_reads[0]
    admin.set(stream_key, orjson.dumps(payload(1)), px=300)
    start = time.monotonic()
    assert cached.read_lumo_data(stream_key) == payload(1)
    assert native_reads[0] - before == int(warm)
    assert cached.wait_for_change([stream_key], timeout=5.0) == {stream_key}
    assert time.monotonic() - start < 0.3 + SLACK
    while time.monotonic() - start < 0.31:
        time.sleep(0.01)
    assert cached.read_lumo_data(stream_key) is None


@contextlib.contextmanager
def changed_at_the_first_parse(
    redis_url: str, change: Callable[[], object] | None, key: str | None = None
) -> Iterator[ClientCache]:
    """A cache whose first parse (of ``key``, when given) makes ``change`` to the store (None:
    no change) and lets its invalidations arrive, after the round trip read the value and
    before it is kept."""
    raced: list[bool] = []

    def race(read: str) -> None:
        if change is not None and not raced and key in (None, read):
            raced.append(True)
            change()
            time.sleep(0.2)  # the invalidations arrive before the values are kept

    def parse(read: str, raw: bytes) -> dict[str, Any]:
        race(read)
        result: dict[str, Any] = orjson.loads(raw)
        return result

    def parse_split(read: str, before: bytes, key_at: int, text: str, after: bytes) -> Any:
        race(read)
        return loads_split(before, key_at, text, after)

    client = redis.Redis.from_url(redis_url)
    cache = ClientCache(client, parse, check_interval=INTERVAL, parse_split=parse_split)
    try:
        yield cache
    finally:
        cache.close()
        client.close()


@WARM
@pytest.mark.parametrize("frame", [16, 40_000], ids=["small", "frame text read apart"])
def test_an_invalidation_during_the_filling_read_keeps_the_value_out(
    redis_url: str,
    admin: redis.Redis,
    stream_key: str,
    warm: bool,
    frame: int,
    native_reads: list[int],
) -> None:
    """The key changes after the read that fills the cache and before the value is kept: the
    answer is the value read, and the next read must go to the server for the new one."""
    first, second = payload(1, frame="A" * frame), payload(2, frame="B" * frame)
    admin.set(stream_key, orjson.dumps(first))

    def change() -> None:
        admin.set(stream_key, orjson.dumps(second))

    with changed_at_the_first_parse(redis_url, change, stream_key) as cache:
        warmed(cache, warm)
        before = native_reads[0]
        assert cache.read(stream_key) == first
        assert native_reads[0] - before == int(warm)
        assert cache.read(stream_key) == second
        gets = calls(admin, "get")
        assert cache.read(stream_key) == second
        assert calls(admin, "get") == gets


# -- many keys in one read ------------------------------------------------------------------


@pytest.fixture
def trips(monkeypatch: pytest.MonkeyPatch) -> list[int]:
    """The round trips on the cache's data connections from now on, counted as they go."""
    count = [0]
    exchange = DataConnection._exchange

    def counted(conn: Any, commands: list[tuple[Any, ...]]) -> list[Any]:
        count[0] += 1
        return exchange(conn, commands)

    monkeypatch.setattr(DataConnection, "_exchange", staticmethod(counted))
    return count


def many_keys(n: int) -> list[str]:
    tag = uuid.uuid4().hex[:8]
    return [f"lumo:many-{tag}:{i}" for i in range(n)]


class Slot(NamedTuple):
    name: str
    stored: bytes | None  # None: the key is missing; b"list": a list, not a string
    answer: Any  # the payload, or the exception type


OVERSIZED = b'{"frame": "' + b"A" * 100_000 + b'"}'
SLOTS = [
    Slot("payload", orjson.dumps(payload(1)), payload(1)),
    Slot("missing", None, None),
    Slot("not JSON", b"{nope", PayloadFormatError),
    Slot("oversized, refused from its header", OVERSIZED, PayloadTooLargeError),
    Slot("over the limit, under the header floor", OVERSIZED[:2000], PayloadTooLargeError),
    Slot("wrong type", b"list", redis.ResponseError),
    Slot("another payload", orjson.dumps(payload(2)), payload(2)),
]


@pytest.mark.parametrize("slot", SLOTS, ids=[s.name for s in SLOTS])
def test_a_key_read_natively_answers_as_in_a_batch(
    redis_url: str, admin: redis.Redis, slot: Slot, native_reads: list[int]
) -> None:
    """A one-key read on a connection whose tracking is confirmed (PTTL and GET read
    natively) answers each kind of value as read_many does, and keeps the answer: the
    repeat read goes to no server."""
    [key] = many_keys(1)
    if slot.stored == b"list":
        admin.rpush(key, "x")
    elif slot.stored is not None:
        admin.set(key, slot.stored)

    def check() -> None:
        if isinstance(slot.answer, type):
            with pytest.raises(slot.answer) as caught:
                cache.read(key)
            if slot.answer is not redis.ResponseError:
                assert key in str(caught.value)
        else:
            assert cache.read(key) == slot.answer

    with caching(redis_url, max_payload_bytes=1000) as wrapper:
        cache = wrapper.client_cache
        assert cache is not None
        warmed(cache, True)
        before = native_reads[0]
        check()
        assert native_reads[0] == before + 1
        gets = calls(admin, "get")
        check()
        assert calls(admin, "get") == gets
        assert wrapper.wait_for_change([key], timeout=0) == set()
        admin.set(key, orjson.dumps(payload(3)))
        assert settle(wrapper, key) == {key}
        assert cache.read(key) == payload(3)
    admin.delete(key)


@pytest.mark.parametrize("oversized", [False, True], ids=["one round trip", "oversized value"])
def test_read_many_answers_each_key_in_its_own_slot(
    redis_url: str, admin: redis.Redis, oversized: bool, trips: list[int]
) -> None:
    slots = [s for s in SLOTS if oversized or s.stored is not OVERSIZED]
    keys = many_keys(len(slots))
    for slot, key in zip(slots, keys):
        if slot.stored == b"list":
            admin.rpush(key, "x")
        elif slot.stored is not None:
            admin.set(key, slot.stored)

    def check(answers: list[Any]) -> None:
        assert len(answers) == len(slots)
        for slot, key, answer in zip(slots, keys, answers):
            if isinstance(slot.answer, type):
                assert isinstance(answer, slot.answer), slot.name
                if slot.answer is not redis.ResponseError:
                    assert key in str(answer), slot.name
            else:
                assert answer == slot.answer, slot.name

    with caching(redis_url, max_payload_bytes=1000) as wrapper:
        cache = wrapper.client_cache
        assert cache is not None
        before = trips[0]
        check(cache.read_many(keys))
        if not oversized:
            assert trips[0] == before + 1
        # unchanged: every key answered again from memory, a bad one with its error
        gets = calls(admin, "get")
        check(cache.read_many(keys))
        assert calls(admin, "get") == gets
        # not handed back by every wait, which would make a consumer spin on them
        assert wrapper.wait_for_change(keys, timeout=0) == set()
        a, b = cache.read_many([keys[0], keys[0]])
        assert a == b == payload(1) and a is not b
        admin.set(keys[0], orjson.dumps(payload(3)))
        assert settle(wrapper, keys[0]) == {keys[0]}
        assert cache.read_many(keys)[0] == payload(3)
    admin.delete(*keys)


class Race(NamedTuple):
    name: str
    apply: Callable[[redis.Redis, list[str]], None]
    after: dict[str, Any] | None


RACES = [
    Race("SET", lambda a, keys: a.mset({k: orjson.dumps(payload(2)) for k in keys}), payload(2)),
    Race("DEL", lambda a, keys: a.delete(*keys), None),
    Race("FLUSHALL", lambda a, keys: a.flushall(), None),
]


@pytest.mark.parametrize("race", RACES, ids=[r.name for r in RACES])
@pytest.mark.parametrize("deferred", [False, True], ids=["read_many", "fetch_many"])
def test_keys_changed_after_the_pipeline_are_kept_out(
    redis_url: str, admin: redis.Redis, race: Race, deferred: bool
) -> None:
    """Every key changes after the round trip read it and before it is kept: each answers
    the value read, and the next read goes to the server for the new one."""
    keys = many_keys(3)
    admin.mset({k: orjson.dumps(payload(1)) for k in keys})
    change = None if deferred else lambda: race.apply(admin, keys)
    try:
        with changed_at_the_first_parse(redis_url, change) as cache:
            if deferred:
                fetched = cache.fetch_many(keys)
                assert not any(f.from_memory for f in fetched)
                race.apply(admin, keys)
                time.sleep(0.2)
                assert [f.take() for f in fetched] == [payload(1)] * 3
                with pytest.raises(RuntimeError, match="once"):
                    fetched[0].take()
            else:
                assert cache.read_many(keys) == [payload(1)] * 3
            gets = calls(admin, "get")
            assert cache.read_many(keys) == [race.after] * 3
            assert calls(admin, "get") == gets + 3
            assert cache.read_many(keys) == [race.after] * 3
            assert calls(admin, "get") == gets + 3
    finally:
        admin.delete(*keys)


def test_read_many_under_a_racing_producer(redis_url: str, admin: redis.Redis) -> None:
    """Writers at 200 Hz on several keys; waits and many-key reads report, per key, only
    frame ids the server held, in order, and the last ones within one wait."""
    keys = many_keys(8)
    wrapper = caching(redis_url)
    cache = wrapper.client_cache
    assert cache is not None
    written: dict[str, list[int]] = {k: [] for k in keys}
    stop = threading.Event()

    def write() -> None:
        producer = redis.Redis.from_url(redis_url)
        period, start = 1 / 200, time.monotonic()
        for i in range(1, 501):
            if stop.is_set() or time.monotonic() - start > 2.5:
                break
            # a different subset of keys each time, so that reads see some from memory
            chosen = keys[i % 3 :: 2]
            producer.mset({k: orjson.dumps(payload(i)) for k in chosen})
            for k in chosen:
                written[k].append(i)
            time.sleep(max(0.0, start + i * period - time.monotonic()))
        producer.close()

    writer = threading.Thread(target=write)
    reported: dict[str, list[int]] = {k: [] for k in keys}

    def read() -> None:
        for key, answer in zip(keys, cache.read_many(keys)):
            if answer is not None:
                frame_id = answer["meta"]["source"]["frame_id"]
                if not reported[key] or reported[key][-1] != frame_id:
                    reported[key].append(frame_id)

    try:
        writer.start()
        while writer.is_alive():
            wrapper.wait_for_change(keys, timeout=1.0)
            read()
        writer.join()
        wrapper.wait_for_change(keys, timeout=1.0)
        read()
        assert wrapper.wait_for_change(keys, timeout=0) == set()
    finally:
        stop.set()
        writer.join()
        wrapper.close()
        admin.delete(*keys)
    assert sum(map(len, written.values())) > 300
    for key in keys:
        assert set(reported[key]) <= set(written[key]), "a frame the server never held"
        assert reported[key] == sorted(set(reported[key])), "frames out of order"
        assert reported[key][-1] == written[key][-1], "the last frame was not reported"


def test_a_poller_reads_a_cached_store_in_one_round_trip(
    cached: RedisWrapper, admin: redis.Redis, trips: list[int]
) -> None:
    data = [LumoData(f"many-poll-{uuid.uuid4().hex[:8]}-{i}") for i in range(6)]
    for d in data:
        admin.set(d.redis_key, orjson.dumps(jpeg_payload(d, 1)))
    readers = [FrameReader(cached, d.redis_key, d) for d in data]
    with FramePoller(readers, threads=3) as poller:
        assert all(a[0] for a in poller.get_frames())
        before, gets = trips[0], calls(admin, "get")
        assert poller.get_frames() == [(False, None)] * 6  # from memory
        assert (trips[0], calls(admin, "get")) == (before, gets)
        changed = [1, 2, 4]
        admin.mset({data[i].redis_key: orjson.dumps(jpeg_payload(data[i], 2)) for i in changed})
        keys = [data[i].redis_key for i in changed]
        while cached.wait_for_change(keys, timeout=2.0) != set(keys):
            pass
        for operation in (poller.get_frames, lambda: poller.get_frames(timeout=1.0)):
            answers = operation()
            assert [a[0] for a in answers] == [i in changed for i in range(6)]
            # one round trip; the unchanged keys too, if messages were coming in right then
            assert trips[0] == before + 1
            assert calls(admin, "get") - gets in (3, 6)
            before, gets = trips[0], calls(admin, "get")
            admin.mset({data[i].redis_key: orjson.dumps(jpeg_payload(data[i], 3)) for i in changed})
            while cached.wait_for_change(keys, timeout=2.0) != set(keys):
                pass
    assert all("_read_raw" not in vars(r) for r in readers if hasattr(r, "__dict__"))
    admin.delete(*(d.redis_key for d in data))


def test_wait_sleeps_on_many_unchanged_keys_and_wakes_for_one(
    cached: RedisWrapper, admin: redis.Redis
) -> None:
    keys = [f"lumo:wait-{uuid.uuid4().hex[:8]}:{i}" for i in range(1000)]
    admin.mset({k: orjson.dumps(payload(i)) for i, k in enumerate(keys)})
    assert cached.wait_for_change(keys, timeout=0) == set(keys)  # never read
    for key in keys:
        cached.read_lumo_data(key)
    before = {c: calls(admin, c) for c in ("get", "pttl", "client|tracking")}
    start = time.monotonic()
    assert cached.wait_for_change(keys, timeout=0.5) == set()
    elapsed = time.monotonic() - start
    assert 0.5 <= elapsed < 0.5 + SLACK
    assert {c: calls(admin, c) for c in before} == before, "the wait read keys"

    woke: list[tuple[set[str], float]] = []
    waiter = threading.Thread(
        target=lambda: woke.append((cached.wait_for_change(keys, timeout=5.0), time.monotonic()))
    )
    waiter.start()
    time.sleep(0.1)
    written = time.monotonic()
    admin.set(keys[500], orjson.dumps(payload(-1)))
    waiter.join(10)
    assert woke and woke[0][0] == {keys[500]}
    assert woke[0][1] - written < SLACK
    admin.delete(*keys)


def test_waits_of_two_threads_each_wake_for_their_own_key(
    cached: RedisWrapper, admin: redis.Redis
) -> None:
    """One wait reads the listener itself; when it returns, the other must still be woken."""
    keys = many_keys(2)
    admin.mset({k: orjson.dumps(payload(1)) for k in keys})
    for key in keys:
        cached.read_lumo_data(key)
    woke: dict[str, set[str]] = {}
    waiters = [
        threading.Thread(target=lambda k=k: woke.update({k: cached.wait_for_change([k], 10.0)}))
        for k in keys
    ]
    for waiter in waiters:
        waiter.start()
    time.sleep(0.1)  # both asleep
    for key, waiter in zip(keys, waiters):
        admin.set(key, orjson.dumps(payload(2)))
        waiter.join(5.0)
        assert woke.get(key) == {key}
    admin.delete(*keys)


def test_invalidations_that_arrive_together_are_all_seen(
    cached: RedisWrapper, admin: redis.Redis
) -> None:
    """One write of several keys: their messages arrive in one read of the socket, and a
    wait for the second sees it at once, after the first one's wait returned."""
    keys = many_keys(4)
    admin.mset({k: orjson.dumps(payload(1)) for k in keys})
    for _ in range(5):
        for key in keys:
            cached.read_lumo_data(key)
        assert cached.wait_for_change(keys, timeout=0) == set()
        admin.mset({k: orjson.dumps(payload(2)) for k in keys})
        assert keys[0] in cached.wait_for_change(keys[:1], timeout=2.0)
        for key in keys[1:]:
            assert cached.wait_for_change([key], timeout=0) == {key}
    admin.delete(*keys)


@pytest.mark.parametrize(
    ("keys", "timeout", "error"),
    [
        ([b"bytes-key"], 1.0, TypeError),
        ("lumo:k", 1.0, TypeError),  # one key, not a list of one-letter keys
        (["k"], -1, ValueError),
        (["k"], float("nan"), ValueError),
        (["k"], "1", TypeError),
        (["k"], True, TypeError),
    ],
)
def test_wait_arguments(cached: RedisWrapper, keys: Any, timeout: Any, error: Any) -> None:
    with pytest.raises(error):
        cached.wait_for_change(keys, timeout)


def test_wait_needs_the_cache(redis_url: str) -> None:
    with RedisWrapper(redis_url) as plain, pytest.raises(RuntimeError, match="client_cache=True"):
        plain.wait_for_change(["k"], timeout=0)


@pytest.mark.parametrize(
    ("options", "error"),
    [
        ({"client_cache": 1}, TypeError),
        ({"client_cache": True, "cache_check_interval": 0}, ValueError),
        ({"client_cache": True, "cache_check_interval": -1.0}, ValueError),
        ({"client_cache": True, "cache_check_interval": float("inf")}, ValueError),
        ({"client_cache": True, "cache_check_interval": float("nan")}, ValueError),
        ({"client_cache": True, "cache_check_interval": "1"}, TypeError),
    ],
)
def test_cache_options_are_checked(redis_url: str, options: dict[str, Any], error: Any) -> None:
    with pytest.raises(error):
        RedisWrapper(redis_url, **options)


@pytest.mark.parametrize(
    ("stored", "error"),
    [
        (b"{not json", PayloadFormatError),
        (b'{"meta": [1]}', PayloadFormatError),
        (b'{"frame": "' + b"A" * 2000 + b'"}', PayloadTooLargeError),
        (b'{"frame": "' + b"A" * 100_000 + b'"}', PayloadTooLargeError),
    ],
    ids=["not JSON", "bad meta", "too large", "too large, refused unread"],
)
def test_a_bad_payload_fails_each_read_and_counts_as_read(
    redis_url: str, admin: redis.Redis, stream_key: str, stored: bytes, error: Any
) -> None:
    with caching(redis_url, max_payload_bytes=1000) as wrapper:
        admin.set(stream_key, stored)
        for _ in range(2):
            with pytest.raises(error, match=stream_key):
                wrapper.read_lumo_data(stream_key)
        # not handed back by every wait, which would make a consumer spin on it
        assert wrapper.wait_for_change([stream_key], timeout=0.1) == set()
        admin.set(stream_key, orjson.dumps(payload(1)))
        assert settle(wrapper, stream_key) == {stream_key}
        assert wrapper.read_lumo_data(stream_key) == payload(1)


ACL_PASSWORD = "acl-Secret-9"
CACHE_COMMANDS = (
    "+get +pttl +ping +subscribe +client|id +client|list +client|setname +client|tracking "
    "resetchannels &__redis__:invalidate"
)


@pytest.mark.parametrize(
    "rules",
    ["+get", CACHE_COMMANDS.replace("+client|tracking ", ""), CACHE_COMMANDS],
    ids=["GET only", "no CLIENT TRACKING", "all it needs"],
)
def test_an_acl_user_without_the_tracking_commands_is_refused_by_name(
    redis_url: str, admin: redis.Redis, stream_key: str, rules: str
) -> None:
    user = f"cache-{uuid.uuid4().hex[:6]}"
    admin.execute_command(
        "ACL", "SETUSER", user, "on", f">{ACL_PASSWORD}", "~lumo:*", *rules.split()
    )
    url = redis_url.replace("redis://", f"redis://{user}:{ACL_PASSWORD}@")
    try:
        if rules != CACHE_COMMANDS:
            with pytest.raises(RuntimeError, match=r"needs Redis 6\.2") as refused:
                caching(url)
            assert ACL_PASSWORD not in str(refused.value)
            return
        with caching(url) as wrapper:
            admin.set(stream_key, orjson.dumps(payload(1)))
            assert wrapper.read_lumo_data(stream_key) == payload(1)
            gets = calls(admin, "get")
            assert wrapper.read_lumo_data(stream_key) == payload(1)
            assert calls(admin, "get") == gets
    finally:
        admin.execute_command("ACL", "DELUSER", user)


def _listener_threads() -> int:
    return sum(t.name == "lumo-cache-invalidations" for t in threading.enumerate())


def test_close_and_collection_stop_the_listener(redis_url: str) -> None:
    before = _listener_threads()
    wrapper = caching(redis_url)
    assert _listener_threads() == before + 1
    wrapper.close()
    assert _listener_threads() == before
    with pytest.raises(RuntimeError, match="closed"):
        wrapper.wait_for_change(["k"], timeout=0)

    caching(redis_url)  # dropped without close
    gc.collect()
    deadline = time.monotonic() + 2 * INTERVAL + SLACK
    while _listener_threads() > before and time.monotonic() < deadline:
        time.sleep(0.02)
    assert _listener_threads() == before


# -- faults: each empties the cache; no stale answer after it, bounded failures, recovery --


class Fault(NamedTuple):
    name: str
    start: Callable[[EmbeddedRedis, redis.Redis], None]
    fails: bool  # reads fail until end()
    end: Callable[[EmbeddedRedis, redis.Redis], None]
    kept: bool  # the server still holds the value after end()


def _kill_listener(s: EmbeddedRedis, admin: redis.Redis) -> None:
    assert admin.client_kill_filter(_type="pubsub") >= 1
    # the change that the killed listener would have carried
    admin.set("lumo:fault:key", orjson.dumps(payload(5)))


def _kill_data(s: EmbeddedRedis, admin: redis.Redis) -> None:
    # the connections that the keys were read (and are tracked) over, as the server's idle
    # timeout would close them; the server says nothing to the listener
    assert admin.client_kill_filter(_type="normal") >= 1
    admin.set("lumo:fault:key", orjson.dumps(payload(5)))


def _signal(sig: signal.Signals) -> Callable[[EmbeddedRedis, redis.Redis], None]:
    def send(s: EmbeddedRedis, admin: redis.Redis) -> None:
        assert s.process is not None
        os.kill(s.process.pid, sig)

    return send


def _nothing(s: EmbeddedRedis, admin: redis.Redis) -> None:
    pass


FAULTS = [
    Fault("SIGKILL and restart", lambda s, a: s.kill(), True, lambda s, a: s.restart(), False),
    Fault("SIGSTOP and SIGCONT", _signal(signal.SIGSTOP), True, _signal(signal.SIGCONT), True),
    Fault("CLIENT KILL of the listener, then a write", _kill_listener, False, _nothing, True),
    Fault("CLIENT KILL of the data connections, then a write", _kill_data, False, _nothing, True),
    Fault("FLUSHALL", lambda s, a: a.flushall(), False, _nothing, False),
    Fault("FLUSHDB ASYNC", lambda s, a: a.flushdb(asynchronous=True), False, _nothing, False),
]


@pytest.mark.parametrize("fault", FAULTS, ids=[f.name for f in FAULTS])
def test_a_fault_empties_the_cache_and_the_same_objects_recover(
    server: EmbeddedRedis, fault: Fault
) -> None:
    key = "lumo:fault:key"
    admin = redis.Redis.from_url(server.url, **FAST)
    wrapper = caching(server.url, **FAST)
    data = LumoData("fault")
    reader = FrameReader(wrapper, key, data)
    try:
        admin.set(key, orjson.dumps(payload(1)))
        assert wrapper.read_lumo_data(key) == payload(1)
        assert wrapper.read_lumo_data(key) == payload(1)  # from memory
        fault.start(server, admin)
        started = time.monotonic()
        if fault.fails:
            with pytest.raises((redis.ConnectionError, redis.TimeoutError)):
                while time.monotonic() - started < 5.0:
                    wrapper.read_lumo_data(key)
            assert time.monotonic() - started < SOCKET_TIMEOUT + INTERVAL + SLACK
            cache = wrapper.client_cache
            assert cache is not None
            with pytest.raises((redis.ConnectionError, redis.TimeoutError)):
                cache.read_many([key, "lumo:fault:other"])
            # the wait hands the key back for the caller to read, within the link check
            began = time.monotonic()
            assert wrapper.wait_for_change([key], timeout=10.0) == {key}
            assert time.monotonic() - began < 2 * INTERVAL + SLACK
        fault.end(server, admin)
        recovered = time.monotonic()
        # the fault's invalidation (or the listener's loss) has reached us once the wait says so
        assert wrapper.wait_for_change([key], timeout=10.0) == {key}
        while True:
            try:
                answer = wrapper.read_lumo_data(key)
                break
            except (redis.ConnectionError, redis.TimeoutError):
                assert time.monotonic() - recovered < 10.0, "no recovery"
                time.sleep(0.05)
        expected = (
            (payload(5) if "CLIENT KILL" in fault.name else payload(1)) if fault.kept else None
        )
        assert answer == expected, "a stale answer after the fault"
        # tracking works again on the same wrapper and reader
        cache = wrapper.client_cache
        assert cache is not None
        while not cache.link_alive():
            assert time.monotonic() - recovered < 10.0, "the listener did not come back"
            time.sleep(0.02)
        assert wrapper.read_lumo_data(key) == expected
        gets = calls(admin, "get")
        for _ in range(5):
            assert wrapper.read_lumo_data(key) == expected
            assert cache.read_many([key]) == [expected]
        assert calls(admin, "get") == gets
        admin.set(key, orjson.dumps(jpeg_payload(data, 9)))
        assert settle(wrapper, key) == {key}
        is_new, frame, record = reader.receive_metadata()
        assert is_new and frame is not None and record["meta"]["source"]["frame_id"] == 9
    finally:
        wrapper.close()
        admin.close()


def test_sentinel_failover_empties_the_cache() -> None:
    sentinel_set = SentinelSet()
    try:
        sentinel_set.start()
        url = sentinel_set.url()
        key = "lumo:failover:key"
        producer = RedisWrapper(url, **FAST)
        wrapper = caching(url, **FAST)
        producer.write_lumo_data(key, payload(1))
        assert wrapper.read_lumo_data(key) == payload(1)
        assert producer.client.execute_command("WAIT", 1, 5000) >= 1
        sentinel_set.master.kill()
        killed = time.monotonic()
        while True:  # the first write that the promoted replica takes
            assert time.monotonic() - killed < 60, "no failover"
            try:
                producer.write_lumo_data(key, payload(2))
                break
            except redis.RedisError:
                time.sleep(0.05)
        # no invalidation came from the old master: only the emptied cache gives the new value
        while True:
            assert time.monotonic() - killed < 60, "no recovery"
            try:
                wrapper.wait_for_change([key], timeout=1.0)
                answer = wrapper.read_lumo_data(key)
                break
            except redis.RedisError:
                time.sleep(0.05)
        assert answer == payload(2)
        producer.write_lumo_data(key, payload(3))
        assert settle(wrapper, key) == {key}
        assert wrapper.read_lumo_data(key) == payload(3)
        wrapper.close()
        producer.close()
    finally:
        sentinel_set.stop()


def test_cluster_is_refused_by_name() -> None:
    cluster = Cluster()
    try:
        cluster.start()
        # one server's cache refuses a cluster client; the wrapper gives a cluster one per master
        with (
            RedisWrapper(cluster.url(), **FAST) as store,
            pytest.raises(ValueError, match="Cluster"),
        ):
            ClientCache(store.client, store._parse_payload, check_interval=0.5)
    finally:
        cluster.stop()


# -- the reader over a caching wrapper ------------------------------------------------------


H, W = 16, 24


def jpeg_payload(data: LumoData, frame_id: int, ts: float | None = None) -> dict[str, Any]:
    image = np.full((H, W, 3), (frame_id * 37) % 200 + 20, dtype=np.uint8)
    ts = 1_000.0 + frame_id if ts is None else ts
    return data.create_lumo_data(image, ts=ts, frame_id=frame_id, quality=95)


def test_racing_producer(redis_url: str) -> None:
    """A writer at 200 Hz; a waiting reader reports frames the server held, in order, and
    the last one within one wait after the writer stops."""
    data = LumoData(f"race-{uuid.uuid4().hex[:8]}")
    producer = RedisWrapper(redis_url)
    wrapper = caching(redis_url)
    reader = FrameReader(wrapper, data.redis_key, data)
    payloads = {i: jpeg_payload(data, i) for i in range(1, 501)}
    written: list[int] = []
    stop = threading.Event()

    def write() -> None:
        period, start = 1 / 200, time.monotonic()
        for i in payloads:
            if stop.is_set() or time.monotonic() - start > 2.5:
                break
            producer.write_lumo_data(data.redis_key, payloads[i])
            written.append(i)
            time.sleep(max(0.0, start + len(written) * period - time.monotonic()))

    writer = threading.Thread(target=write)
    reported: list[int] = []
    try:
        writer.start()
        while writer.is_alive():
            wrapper.wait_for_change([data.redis_key], timeout=1.0)
            is_new, frame, record = reader.receive_metadata()
            if is_new:
                frame_id = record["meta"]["source"]["frame_id"]
                assert frame is not None
                assert abs(float(frame.mean()) - ((frame_id * 37) % 200 + 20)) < 3
                reported.append(frame_id)
        writer.join()
        wrapper.wait_for_change([data.redis_key], timeout=1.0)
        is_new, _frame, record = reader.receive_metadata()
        if is_new:
            reported.append(record["meta"]["source"]["frame_id"])
    finally:
        stop.set()
        writer.join()
        producer.close()
        wrapper.close()
    assert len(written) > 300
    assert set(reported) <= set(written), "a frame the server never held"
    assert reported == sorted(set(reported)), "frames out of order or twice"
    assert reported[-1] == written[-1], "the last frame was not reported after one wait"


def comparable(value: Any) -> Any:
    """``value`` with its arrays replaced by their shape and pixels, for ``==``."""
    if isinstance(value, np.ndarray):
        return ("array", value.shape, value.tobytes())
    if isinstance(value, dict):
        return {k: comparable(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [comparable(v) for v in value]
    return value


def test_reader_answers_as_over_a_plain_wrapper(redis_url: str, admin: redis.Redis) -> None:
    data = LumoData(f"diff-{uuid.uuid4().hex[:8]}")
    key = data.redis_key
    plain = RedisWrapper(redis_url, max_payload_bytes=100_000)
    cached = caching(redis_url, max_payload_bytes=100_000)
    readers = [FrameReader(w, key, data) for w in (plain, cached)]
    a, b = jpeg_payload(data, 1), jpeg_payload(data, 2)
    same_frame_new_ts = jpeg_payload(data, 2, ts=5.0)

    def store(value: Any) -> Callable[[], Any]:
        return lambda: admin.set(key, value if isinstance(value, bytes) else orjson.dumps(value))

    script: list[tuple[str, Callable[[], Any] | None]] = [
        ("missing", None),
        ("first frame", store(a)),
        ("repeat", None),
        ("same bytes again", store(a)),
        ("next frame", store(b)),
        ("same frame_id, new ts", store(same_frame_new_ts)),
        ("not JSON", store(b"{nope")),
        ("repeat of a bad payload", None),
        ("too large", store(b'{"frame": "' + b"A" * 200_000 + b'"}')),
        ("back to the first", store(a)),
        ("deleted", lambda: admin.delete(key)),
        ("written again", store(b)),
    ]

    def poll(reader: FrameReader, operation: str) -> Any:
        try:
            answer = getattr(reader, operation)()
        except Exception as exc:
            return type(exc), str(exc)
        return comparable(answer)

    try:
        for step, change in script:
            if change is not None:
                change()
                assert settle(cached, key) == {key}, step
            else:
                unread = {key} if step == "missing" else set()
                assert cached.wait_for_change([key], timeout=0) == unread, step
            for operation in ("receive_metadata", "get_frame", "receive_metadata"):
                answers = [poll(r, operation) for r in readers]
                assert answers[0] == answers[1], f"{step}: {operation}"
            assert readers[0]._last_frame_id == readers[1]._last_frame_id, step
    finally:
        plain.close()
        cached.close()
        admin.delete(key)
