"""The asyncio frame streams under asyncio.run: frames once each, the loop never blocked, no
thread per stream, cancellation that loses nothing, and clean closes."""

from __future__ import annotations

import asyncio
import threading
import time
import uuid
from collections.abc import Iterator
from typing import Any

import pytest

from lumo_sdk.redis import (
    AsyncFrameStream,
    AsyncFrameStreamSet,
    LumoData,
    PayloadFormatError,
    RedisWrapper,
    gen_redis_key_local,
)
from lumo_sdk.redis.aio import StreamClosedError
from lumo_sdk.redis.frame_reader import FrameReader


def payload(frame_id: int) -> dict[str, Any]:
    return {"meta": {"source": {"frame_id": frame_id}, "ts": time.time()}, "frame": None}


def new_key() -> str:
    return gen_redis_key_local(f"aio-{uuid.uuid4().hex[:10]}")


def reader_on(store: RedisWrapper, key: str) -> Any:
    return FrameReader(store, key, LumoData("cam-1"))


def threads_named(prefix: str) -> list[threading.Thread]:
    return [t for t in threading.enumerate() if t.name.startswith(prefix) and t.is_alive()]


@pytest.fixture(params=[False, True], ids=["polling", "waiting"])
def store(request: pytest.FixtureRequest, redis_url: str) -> Iterator[RedisWrapper]:
    wrapper = RedisWrapper(redis_url, client_cache=request.param)
    yield wrapper
    wrapper.close()


async def produce(url: str, key: str, frame_ids: range, every: float) -> None:
    """A producer on the loop (its writes in a thread), as a web app next to the streams."""
    with RedisWrapper(url) as writer:
        for frame_id in frame_ids:
            await asyncio.sleep(every)
            await asyncio.to_thread(writer.write_lumo_data, key, payload(frame_id))


def test_many_streams_read_concurrently_each_frame_once(
    store: RedisWrapper, redis_url: str
) -> None:
    keys = [new_key() for _ in range(8)]

    async def consume(stream: AsyncFrameStream, taken: asyncio.Queue[int]) -> list[int]:
        got = []
        for _ in range(4):
            got.append((await stream.read(timeout=30)).frame_id)
            taken.put_nowait(got[-1])
        return got

    async def produce_in_step(key: str, taken: asyncio.Queue[int]) -> None:
        # the next frame once the last one was handed out: a stream hands out the latest
        # frame, and a loaded machine could let two writes come between two reads
        with RedisWrapper(redis_url) as writer:
            for frame_id in range(4):
                await asyncio.to_thread(writer.write_lumo_data, key, payload(frame_id))
                await asyncio.wait_for(taken.get(), 30)

    before = set(threading.enumerate())

    async def main() -> list[list[int]]:
        streams = [AsyncFrameStream(reader_on(store, key)) for key in keys]
        queues: list[asyncio.Queue[int]] = [asyncio.Queue() for _ in keys]
        consumers = [consume(stream, queue) for stream, queue in zip(streams, queues)]
        producers = [produce_in_step(key, queue) for key, queue in zip(keys, queues)]
        got = await asyncio.gather(*consumers, *producers)
        # the cache's listener wakes the waiting streams: no thread of their own, waiting or
        # polling (the loop's executor runs the polls)
        started = set(threading.enumerate()) - before
        assert [t.name for t in started if not t.name.startswith("asyncio")] == []
        for stream in streams:
            await stream.aclose()
        return [list(frame_ids) for frame_ids in got[: len(keys)] if frame_ids is not None]

    assert asyncio.run(main()) == [[0, 1, 2, 3]] * len(keys)


def watched(store: RedisWrapper, key: str) -> bool:
    return bool(store.client_cache._link.entries.watchers.watched(key))  # type: ignore[union-attr]


@pytest.mark.parametrize("ends", ["aclose", "dropped"])
def test_a_waiting_stream_watches_its_key_until_it_ends(
    redis_url: str, ends: str, request: pytest.FixtureRequest
) -> None:
    import gc

    store = RedisWrapper(redis_url, client_cache=True)
    request.addfinalizer(store.close)
    key = new_key()

    async def main() -> None:
        stream: AsyncFrameStream | None = AsyncFrameStream(reader_on(store, key))
        assert stream is not None and not watched(store, key)  # nothing before the first wait
        writer = asyncio.create_task(produce(redis_url, key, range(1), 0.2))
        frame = await stream.read(timeout=5)
        assert frame.frame_id == 0 and watched(store, key)
        await writer
        if ends == "aclose":
            await stream.aclose()
        stream = None
        gc.collect()
        assert not watched(store, key)

    asyncio.run(main())


def test_a_waiting_read_leaves_the_loop_free(store: RedisWrapper) -> None:
    async def main() -> int:
        ticks = 0

        async def tick() -> None:
            nonlocal ticks
            while True:
                await asyncio.sleep(0.01)
                ticks += 1

        ticker = asyncio.create_task(tick())
        async with AsyncFrameStream(reader_on(store, new_key())) as stream:
            with pytest.raises(TimeoutError, match="no new frame"):
                await stream.read(timeout=0.5)
        ticker.cancel()
        return ticks

    # a read that blocked the loop would leave the ticker one tick at most
    assert asyncio.run(main()) >= 5


def test_cancelled_reads_lose_and_repeat_no_frame(store: RedisWrapper, redis_url: str) -> None:
    key = new_key()

    async def main() -> list[int]:
        got: list[int] = []
        async with AsyncFrameStream(reader_on(store, key)) as stream:
            producer = asyncio.create_task(produce(redis_url, key, range(20), 0.02))
            while not got or got[-1] != 19:
                try:
                    frame = await asyncio.wait_for(stream.read(), 0.005)
                except asyncio.TimeoutError:
                    continue  # cancelled mid-wait or mid-poll
                got.append(frame.frame_id)
            await producer
        return got

    got = asyncio.run(asyncio.wait_for(main(), 30))
    assert got == sorted(set(got))  # newer each time, never twice
    assert got[-1] == 19


def test_async_for_ends_on_aclose_from_another_task(store: RedisWrapper) -> None:
    key = new_key()
    store.write_lumo_data(key, payload(1))

    async def main() -> list[int]:
        stream = AsyncFrameStream(reader_on(store, key))
        asyncio.get_running_loop().call_later(0.2, lambda: asyncio.ensure_future(stream.aclose()))
        got = [frame.frame_id async for frame in stream]
        with pytest.raises(StreamClosedError):
            await stream.read(timeout=0)
        return got

    assert asyncio.run(asyncio.wait_for(main(), 10)) == [1]


def test_on_error_in_async_streams(store: RedisWrapper, redis_url: str) -> None:
    key = new_key()
    store.client.set(key, b"nope")

    async def main() -> tuple[int, list[str]]:
        seen: list[str] = []
        async with AsyncFrameStream(reader_on(store, key)) as raising:
            with pytest.raises(PayloadFormatError, match=key):
                await raising.read(timeout=5)
        stream = AsyncFrameStream(reader_on(store, key), on_error=lambda k, exc: seen.append(k))
        async with stream:
            producer = asyncio.create_task(produce(redis_url, key, range(5, 6), 0.2))
            frame = await stream.read(timeout=10)
            await producer
        return frame.frame_id, seen

    assert asyncio.run(main()) == (5, [key])


class HeldReader:
    """A reader whose polls wait until the test lets them go, to cancel a read mid-poll."""

    def __init__(self, reader: Any) -> None:
        self._redis = reader._redis
        self._redis_key = reader._redis_key
        self._reader = reader
        self.polling = threading.Event()
        self.go = threading.Event()

    def receive_metadata(self) -> Any:
        self.polling.set()
        assert self.go.wait(30)
        return self._reader.receive_metadata()


def test_a_cancelled_reads_poll_error_is_raised_by_the_next_read(store: RedisWrapper) -> None:
    key = new_key()
    store.client.set(key, b"nope")
    reader = HeldReader(reader_on(store, key))

    async def main() -> None:
        async with AsyncFrameStream(reader) as stream:
            task = asyncio.create_task(stream.read(timeout=10))
            assert await asyncio.to_thread(reader.polling.wait, 30)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            reader.go.set()
            # the error the cancelled poll met is the next read's, not lost with the read
            with pytest.raises(PayloadFormatError, match=key):
                await stream.read(timeout=5)

    asyncio.run(asyncio.wait_for(main(), 30))


def test_set_batches_and_iterates_on_one_worker_thread(store: RedisWrapper, redis_url: str) -> None:
    keys = [new_key() for _ in range(5)]

    async def main() -> tuple[dict[str, int], list[int]]:
        async with AsyncFrameStreamSet([reader_on(store, key) for key in keys]) as streams:
            assert await streams.read_batch(timeout=0.1) == []
            await asyncio.gather(*(produce(redis_url, key, range(1), 0) for key in keys[:3]))
            latest: dict[str, int] = {}
            deadline = time.monotonic() + 10
            while len(latest) < 3 and time.monotonic() < deadline:
                for frame in await streams.read_batch(timeout=1):
                    latest[frame.key] = frame.frame_id
            assert len(threads_named("lumo-stream-set")) == 1
            producer = asyncio.create_task(produce(redis_url, keys[4], range(1, 4), 0.05))
            got: list[int] = []
            async for frame in streams:
                assert frame.key == keys[4]
                got.append(frame.frame_id)
                if frame.frame_id == 3:
                    break
            await producer
        return latest, got

    latest, got = asyncio.run(asyncio.wait_for(main(), 30))
    assert latest == {key: 0 for key in keys[:3]}
    assert got == sorted(set(got)) and got[-1] == 3
    assert threads_named("lumo-stream-set") == []


def test_set_read_times_out_and_survives_cancellation(store: RedisWrapper, redis_url: str) -> None:
    key = new_key()

    async def main() -> int:
        async with AsyncFrameStreamSet([reader_on(store, key)]) as streams:
            with pytest.raises(TimeoutError, match=key):
                await streams.read(timeout=0.2)
            for frame_id in (7, 8):
                task = asyncio.create_task(streams.read())
                await asyncio.sleep(0.05)  # the worker waits in its slice
                await asyncio.to_thread(store.write_lumo_data, key, payload(frame_id))
                task.cancel()  # perhaps with the frame read, on its way back to the loop
                try:
                    got = await task
                except asyncio.CancelledError:
                    got = await streams.read(timeout=5)
                assert got.frame_id == frame_id
            with pytest.raises(TimeoutError):  # and never handed out twice
                await streams.read(timeout=0.3)
            return got.frame_id

    assert asyncio.run(main()) == 8
