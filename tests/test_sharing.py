"""Who may use a stream or a poller at once, and what close() from elsewhere does to a read.

A stream (blocking or asyncio, one stream or a set) serves one reader at a time: a second read
while one runs is refused with RuntimeError naming the stream. close() from another thread or
task ends a read that waits, whatever its timeout, and every later read raises the closed
error. A FramePoller may be shared (its cycles run one at a time); its close() ends a waiting
cycle too, ``timeout=math.inf`` included, and later cycles raise RuntimeError.
"""

from __future__ import annotations

import asyncio
import math
import threading
import uuid
from collections.abc import Iterator
from typing import Any, Callable

import pytest
from reader_fakes import FakeData

from lumo_sdk.redis import (
    AsyncFrameStream,
    AsyncFrameStreamSet,
    FrameStream,
    FrameStreamSet,
    LumoData,
    RedisWrapper,
    gen_redis_key_local,
)
from lumo_sdk.redis.frame_reader import FrameReader
from lumo_sdk.redis.poller import FramePoller
from lumo_sdk.redis.streams import StreamClosedError

BOUND = 30.0  # how long a read that close() must end may take before the test gives up


def new_key() -> str:
    return gen_redis_key_local(f"share-{uuid.uuid4().hex[:10]}")


class GateStore:
    """A store whose read holds the reading thread until the test lets it go: the read is
    then certainly under way."""

    def __init__(self) -> None:
        self.entered = threading.Event()
        self.release = threading.Event()

    def read_lumo_data(self, redis_key: str) -> Any:
        self.entered.set()
        assert self.release.wait(BOUND)
        return None


def gated_reader(store: GateStore) -> Any:
    return FrameReader(store, new_key(), FakeData())


def sync_stream(reader: Any) -> FrameStream:
    return FrameStream(reader, retry_for=None)


def sync_set(reader: Any) -> FrameStreamSet:
    return FrameStreamSet([reader], threads=1, retry_for=None)


@pytest.mark.parametrize("make", [sync_stream, sync_set], ids=["FrameStream", "FrameStreamSet"])
def test_a_second_reader_of_a_stream_is_refused_naming_it(make: Callable[[Any], Any]) -> None:
    store = GateStore()
    reader = gated_reader(store)
    stream = make(reader)
    outcome: list[BaseException] = []

    def read_first() -> None:
        try:
            stream.read(timeout=0.05)
        except BaseException as exc:
            outcome.append(exc)

    first = threading.Thread(target=read_first)
    first.start()
    assert store.entered.wait(BOUND)
    with pytest.raises(RuntimeError, match=f"{type(stream).__name__}.*another thread or task"):
        stream.read(timeout=0)
    store.release.set()
    first.join(BOUND)
    assert not first.is_alive() and [type(e) for e in outcome] == [TimeoutError]
    # one after another, from any thread, is fine
    with pytest.raises(TimeoutError):
        stream.read(timeout=0)
    stream.close()
    with pytest.raises(StreamClosedError):
        stream.read(timeout=0)


@pytest.mark.parametrize(
    "make",
    [
        lambda reader: AsyncFrameStream(reader, retry_for=None),
        lambda reader: AsyncFrameStreamSet([reader], threads=1, retry_for=None),
    ],
    ids=["AsyncFrameStream", "AsyncFrameStreamSet"],
)
def test_a_second_task_reading_an_async_stream_is_refused_naming_it(
    make: Callable[[Any], Any],
) -> None:
    store = GateStore()

    async def main() -> None:
        stream = make(gated_reader(store))
        first = asyncio.ensure_future(stream.read(timeout=BOUND))
        assert await asyncio.to_thread(store.entered.wait, BOUND)
        with pytest.raises(RuntimeError, match=f"{type(stream).__name__}.*another thread or task"):
            await stream.read(timeout=0)
        closing = asyncio.ensure_future(stream.aclose())
        store.release.set()
        with pytest.raises(StreamClosedError):
            await first
        await closing
        with pytest.raises(StreamClosedError):
            await stream.read(timeout=0)

    asyncio.run(main())


@pytest.fixture
def cached(redis_url: str) -> Iterator[RedisWrapper]:
    with RedisWrapper(redis_url, client_cache=True) as wrapper:
        yield wrapper


def _quiet_stream(store: RedisWrapper) -> tuple[Any, Any]:
    """A reader on a key that holds one frame and never changes after it."""
    key = new_key()
    data = LumoData("cam-1")
    store.write_lumo_data(key, data.create_lumo_data(_image(), ts=1.0, frame_id=1))
    return FrameReader(store, key, data), key


def _image() -> Any:
    import numpy as np

    return np.zeros((8, 8, 3), np.uint8)


def _blocked_stream_read(store: RedisWrapper) -> tuple[Callable[[], Any], Callable[[], None]]:
    reader, _ = _quiet_stream(store)
    stream = FrameStream(reader)
    stream.read(timeout=5)  # the one frame: the next read waits for ever
    return (lambda: stream.read()), stream.close


def _blocked_set_read(store: RedisWrapper) -> tuple[Callable[[], Any], Callable[[], None]]:
    reader, _ = _quiet_stream(store)
    streams = FrameStreamSet([reader], threads=1)
    streams.read(timeout=5)
    return (lambda: streams.read_batch()), streams.close


def _blocked_poller_cycle(
    store: RedisWrapper, timeout: float
) -> tuple[Callable[[], Any], Callable[[], None]]:
    reader, _ = _quiet_stream(store)
    poller = FramePoller([reader], threads=2)
    assert poller.get_frames(timeout=5)[0][0]  # the first waiting cycle polls every stream
    return (lambda: poller.get_frames(timeout=timeout)), poller.close


BLOCKED: dict[str, Callable[[RedisWrapper], tuple[Callable[[], Any], Callable[[], None]]]] = {
    "FrameStream.read()": _blocked_stream_read,
    "FrameStreamSet.read_batch()": _blocked_set_read,
    "FramePoller.get_frames(inf)": lambda store: _blocked_poller_cycle(store, math.inf),
    "FramePoller.get_frames(1 h)": lambda store: _blocked_poller_cycle(store, 3600.0),
}
CLOSED = (StreamClosedError, RuntimeError)  # a stream's closed error is a RuntimeError too


@pytest.mark.parametrize("blocked", list(BLOCKED), ids=list(BLOCKED))
def test_close_from_another_thread_ends_a_waiting_read_and_later_reads(
    cached: RedisWrapper, blocked: str
) -> None:
    read, close = BLOCKED[blocked](cached)
    outcome: list[BaseException] = []
    started = threading.Event()

    def run() -> None:
        started.set()
        try:
            read()
        except BaseException as exc:
            outcome.append(exc)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    assert started.wait(BOUND)
    close()  # whether the read is already waiting or not: it must end
    thread.join(BOUND)
    assert not thread.is_alive(), f"{blocked} still waits after close()"
    assert len(outcome) == 1 and isinstance(outcome[0], CLOSED), outcome
    assert "closed" in str(outcome[0])
    with pytest.raises(CLOSED, match="closed"):
        read()
    close()  # a second close is harmless


def test_a_closed_poller_refuses_every_kind_of_cycle(cached: RedisWrapper) -> None:
    reader, _ = _quiet_stream(cached)
    poller = FramePoller([reader], threads=2)
    assert poller.get_frames()[0][0]
    poller.close()
    for timeout in (None, 0, 1.0, math.inf):
        with pytest.raises(RuntimeError, match=r"FramePoller\(1 readers.* is closed"):
            poller.get_frames(timeout=timeout)
        with pytest.raises(RuntimeError, match="is closed"):
            poller.receive_metadata(timeout=timeout)
