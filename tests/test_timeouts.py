"""One rule for every timeout, interval and age in seconds, at every entry point that takes one."""

from __future__ import annotations

import asyncio
import math
import re
import threading
import uuid
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from fractions import Fraction
from typing import Any

import numpy as np
import pytest

from lumo_sdk.redis import LumoData, RedisWrapper
from lumo_sdk.redis.aio import AsyncFrameStream, AsyncFrameStreamSet
from lumo_sdk.redis.checks import FOREVER_FROM
from lumo_sdk.redis.frame_reader import FrameReader
from lumo_sdk.redis.poller import FramePoller
from lumo_sdk.redis.server import EmbeddedRedis
from lumo_sdk.redis.sharded_poller import ShardedPoller, StreamDef
from lumo_sdk.redis.streams import FrameStream, FrameStreamSet


@dataclass
class Setup:
    url: str
    store: RedisWrapper
    data: list[LumoData]
    poller: FramePoller
    sharded: ShardedPoller
    ts: float = 0.0

    def reader(self, index: int = 0) -> FrameReader:
        return FrameReader(self.store, self.data[index].redis_key, self.data[index])

    def write(self, index: int = 0) -> None:
        self.ts += 1.0
        frame = np.full((8, 8, 3), int(self.ts) % 256, np.uint8)
        data = self.data[index]
        self.store.write_lumo_data(data.redis_key, data.create_lumo_data(frame, ts=self.ts))


@pytest.fixture(scope="module")
def setup(redis_url: str) -> Iterator[Setup]:
    store = RedisWrapper(redis_url, client_cache=True)
    data = [LumoData(f"timeouts-{uuid.uuid4().hex[:8]}-{i}") for i in range(2)]
    defs = [StreamDef(redis_url, d.src_id, store_options={"client_cache": True}) for d in data]
    readers = [FrameReader(store, d.redis_key, d) for d in data]
    with FramePoller(readers) as poller, ShardedPoller(defs, workers=2) as sharded:
        made = Setup(redis_url, store, data, poller, sharded)
        for index in range(len(data)):
            made.write(index)
        yield made
    store.close()


def run(coroutine: Any) -> Any:
    return asyncio.run(coroutine)


async def async_read(setup: Setup, value: object) -> Any:
    stream = AsyncFrameStream(setup.reader())
    try:
        return await stream.read(timeout=value)  # type: ignore[arg-type]
    finally:
        await stream.aclose()


async def async_set_read(setup: Setup, value: object, batch: bool) -> Any:
    streams = AsyncFrameStreamSet([setup.reader(0), setup.reader(1)])
    try:
        if batch:
            return await streams.read_batch(timeout=value)  # type: ignore[arg-type]
        return await streams.read(timeout=value)  # type: ignore[arg-type]
    finally:
        await streams.aclose()


def stream_read(setup: Setup, value: object) -> Any:
    with FrameStream(setup.reader()) as stream:
        return stream.read(timeout=value)  # type: ignore[arg-type]


def set_read(setup: Setup, value: object, batch: bool) -> Any:
    with FrameStreamSet([setup.reader(0), setup.reader(1)]) as streams:
        if batch:
            return streams.read_batch(timeout=value)  # type: ignore[arg-type]
        return streams.read(timeout=value)  # type: ignore[arg-type]


def made(factory: Callable[[], Any]) -> Any:
    """Make it and close it: the constructor's check is what counts."""
    made = factory()
    closing = getattr(made, "close", None)
    if closing is not None:
        closing()
    return made


Call = Callable[[Setup, Any], Any]

# entry point: the argument's name, and a call that hands it the value
ENTRY_POINTS: dict[str, tuple[str, Call]] = {
    "FrameStream.read": ("timeout", stream_read),
    "FrameStreamSet.read": ("timeout", lambda s, v: set_read(s, v, batch=False)),
    "FrameStreamSet.read_batch": ("timeout", lambda s, v: set_read(s, v, batch=True)),
    "FramePoller.get_frames": ("timeout", lambda s, v: s.poller.get_frames(timeout=v)),
    "FramePoller.receive_metadata": (
        "timeout",
        lambda s, v: s.poller.receive_metadata(timeout=v),
    ),
    "ShardedPoller.get_frames": ("timeout", lambda s, v: s.sharded.get_frames(timeout=v)),
    "ShardedPoller.receive_metadata": (
        "timeout",
        lambda s, v: s.sharded.receive_metadata(timeout=v),
    ),
    "RedisWrapper.wait_for_change": (
        "timeout",
        lambda s, v: s.store.wait_for_change([s.data[0].redis_key], timeout=v),
    ),
    "AsyncFrameStream.read": ("timeout", lambda s, v: run(async_read(s, v))),
    "AsyncFrameStreamSet.read": ("timeout", lambda s, v: run(async_set_read(s, v, False))),
    "AsyncFrameStreamSet.read_batch": ("timeout", lambda s, v: run(async_set_read(s, v, True))),
    "FrameStream(max_age)": (
        "max_age",
        lambda s, v: made(lambda: FrameStream(s.reader(), max_age=v)),
    ),
    "FrameStream(retry_for)": (
        "retry_for",
        lambda s, v: made(lambda: FrameStream(s.reader(), retry_for=v)),
    ),
    "FrameStream(max_poll_interval)": (
        "max_poll_interval",
        lambda s, v: made(lambda: FrameStream(s.reader(), max_poll_interval=v)),
    ),
    "FrameStreamSet(max_age)": (
        "max_age",
        lambda s, v: made(lambda: FrameStreamSet([s.reader()], max_age=v)),
    ),
    "FrameStreamSet(retry_for)": (
        "retry_for",
        lambda s, v: made(lambda: FrameStreamSet([s.reader()], retry_for=v)),
    ),
    "FrameStreamSet(max_poll_interval)": (
        "max_poll_interval",
        lambda s, v: made(lambda: FrameStreamSet([s.reader()], max_poll_interval=v)),
    ),
    "AsyncFrameStream(max_age)": (
        "max_age",
        lambda s, v: AsyncFrameStream(s.reader(), max_age=v),
    ),
    "RedisWrapper(socket_timeout)": (
        "socket_timeout",
        lambda s, v: made(lambda: RedisWrapper(s.url, socket_timeout=v)),
    ),
    "RedisWrapper(socket_connect_timeout)": (
        "socket_connect_timeout",
        lambda s, v: made(lambda: RedisWrapper(s.url, socket_connect_timeout=v)),
    ),
    "RedisWrapper(cache_check_interval)": (
        "cache_check_interval",
        lambda s, v: made(lambda: RedisWrapper(s.url, client_cache=True, cache_check_interval=v)),
    ),
    "ShardedPoller(cycle_timeout)": (
        "cycle_timeout",
        lambda s, v: made(lambda: ShardedPoller([], cycle_timeout=v)),
    ),
    "ShardedPoller(start_timeout)": (
        "start_timeout",
        lambda s, v: made(lambda: ShardedPoller([], start_timeout=v)),
    ),
    "EmbeddedRedis(startup_timeout)": (
        "startup_timeout",
        lambda s, v: EmbeddedRedis(startup_timeout=v),
    ),
}

BAD_VALUES: list[tuple[Any, type[Exception]]] = [
    (True, TypeError),
    ("1", TypeError),
    (b"1", TypeError),
    (1j, TypeError),
    ([1.0], TypeError),
    (float("nan"), ValueError),
    (-1, ValueError),
    (-0.001, ValueError),
    (-math.inf, ValueError),
]


def pids(setup: Setup) -> list[int]:
    return [w.process.pid for w in setup.sharded._workers]


@pytest.mark.parametrize(("value", "error"), BAD_VALUES, ids=repr)
@pytest.mark.parametrize("entry", ENTRY_POINTS)
def test_a_bad_value_is_refused_by_one_rule_naming_the_argument(
    setup: Setup, entry: str, value: Any, error: type[Exception]
) -> None:
    name, call = ENTRY_POINTS[entry]
    before = pids(setup)
    with pytest.raises(error) as caught:
        call(setup, value)
    assert re.match(rf"{name} must be (None or )?a number of seconds [>=]", str(caught.value))
    # nothing harmed: the same workers answer, the thread poller still cycles
    assert pids(setup) == before and all(p.process.is_alive() for p in setup.sharded._workers)
    assert len(setup.sharded.get_frames()) == len(setup.data)
    assert len(setup.poller.get_frames()) == len(setup.data)


@pytest.mark.parametrize("value", [Fraction(1, 2), np.float64(0.5), np.int64(1)], ids=repr)
def test_any_real_number_is_taken(setup: Setup, value: Any) -> None:
    assert len(setup.sharded.get_frames(timeout=value)) == len(setup.data)
    assert len(setup.poller.get_frames(timeout=value)) == len(setup.data)
    made(lambda: FrameStream(setup.reader(), max_age=value, max_poll_interval=value))


# entry point: a call that answers whether something new came
WAITS: dict[str, Callable[[Setup, Any], bool]] = {
    "FrameStream.read": lambda s, v: s.stream.read(timeout=v) is not None,
    "FrameStreamSet.read_batch": lambda s, v: len(s.streams.read_batch(timeout=v)) == 1,
    "FramePoller.get_frames": lambda s, v: s.poller.get_frames(timeout=v)[0][0],
    "ShardedPoller.get_frames": lambda s, v: s.sharded.get_frames(timeout=v)[0][0],
    "ShardedPoller.receive_metadata": lambda s, v: s.sharded.receive_metadata(timeout=v)[0][0],
    "RedisWrapper.wait_for_change": lambda s, v: bool(
        s.store.wait_for_change([s.data[0].redis_key], timeout=v)
    ),
    "AsyncFrameStream.read": lambda s, v: run(async_read(s, v)) is not None,
}


@pytest.mark.parametrize("value", [math.inf, FOREVER_FROM, 1e10, 1e300], ids=repr)
@pytest.mark.parametrize("entry", WAITS)
def test_a_timeout_past_any_clock_waits_for_the_change(
    setup: Setup, entry: str, value: float
) -> None:
    with FrameStream(setup.reader()) as stream, FrameStreamSet([setup.reader()]) as streams:
        setup.stream, setup.streams = stream, streams  # type: ignore[attr-defined]
        for drain in (stream.read, streams.read_batch):
            drain(timeout=0)
        setup.poller.get_frames(timeout=0)
        setup.sharded.get_frames(timeout=0)
        before = pids(setup)
        if entry == "AsyncFrameStream.read":
            setup.write()  # a new stream reads the latest frame first
        write = threading.Timer(0.1, setup.write)
        write.start()
        try:
            answer = WAITS[entry](setup, value)
        finally:
            write.join()
        assert answer is True
        assert pids(setup) == before


@pytest.mark.parametrize(
    "options",
    [
        {"socket_timeout": math.inf},
        {"socket_connect_timeout": 1e12},
        {"socket_timeout": FOREVER_FROM, "client_cache": True},
    ],
)
def test_no_bound_on_a_socket_is_none_to_the_client(
    redis_url: str, options: dict[str, Any]
) -> None:
    with RedisWrapper(redis_url, **options) as store:
        assert store.client.ping()
        kwargs = store.client.connection_pool.connection_kwargs
        for name in options.keys() & {"socket_timeout", "socket_connect_timeout"}:
            assert kwargs[name] is None


def test_a_check_interval_cannot_be_unbounded(redis_url: str) -> None:
    with pytest.raises(ValueError, match=r"cache_check_interval .* trusts its memory"):
        RedisWrapper(redis_url, client_cache=True, cache_check_interval=math.inf)
