"""FrameStream(decode_ahead=N), and AsyncFrameStream's, against a real server and real JPEGs:
frames leave in the order they came, each once, none older than one already handed out, each
with its own image."""

from __future__ import annotations

import asyncio
import base64
import threading
import uuid
from collections.abc import Iterator
from typing import Any, NamedTuple

import numpy as np
import pytest

from lumo_sdk.redis import (
    AsyncFrameStream,
    FrameDecodeError,
    FrameStream,
    LumoData,
    RedisWrapper,
    gen_redis_key_local,
)
from lumo_sdk.redis.frame_reader import FrameReader
from lumo_sdk.redis.streams import StreamClosedError

# a safety bound for a broken stream, never reached by a working one
_STUCK = 30.0


def new_key() -> str:
    return gen_redis_key_local(f"ahead-{uuid.uuid4().hex[:10]}")


def level_of(frame_id: int) -> int:
    """The grey level of frame ``frame_id``'s image: each frame's pixels tell which it is."""
    return 20 + (frame_id * 7) % 200


def image_of(frame_id: int) -> np.ndarray:
    return np.full((240, 320, 3), level_of(frame_id), np.uint8)


@pytest.fixture(params=[False, True], ids=["polling", "waiting"])
def store(request: pytest.FixtureRequest, redis_url: str) -> Iterator[RedisWrapper]:
    wrapper = RedisWrapper(redis_url, client_cache=request.param)
    yield wrapper
    wrapper.close()


class HeldData(LumoData):
    """LumoData whose decode of one frame waits until the test lets it go, and that tells when
    each frame's decode began and ended."""

    def __init__(self, held: int) -> None:
        super().__init__("cam-1")
        self.held = held
        self.started = threading.Event()
        self.release = threading.Event()
        self.begun = {i: threading.Event() for i in range(1, 10)}
        self.decoded = {i: threading.Event() for i in range(1, 10)}

    def parse_lumo_data(self, data: Any, *args: Any, **kwargs: Any) -> dict[str, Any]:
        frame_id = data["meta"]["source"]["frame_id"]
        self.begun[frame_id].set()
        if frame_id == self.held:
            self.started.set()
            assert self.release.wait(_STUCK)
        try:
            return super().parse_lumo_data(data, *args, **kwargs)
        finally:
            self.decoded[frame_id].set()


def read_on_a_thread(stream: FrameStream) -> tuple[threading.Thread, list[Any]]:
    """``stream.read()`` on a thread of its own; the list gets its frame_id or its error."""
    got: list[Any] = []

    def read() -> None:
        try:
            got.append(stream.read(timeout=_STUCK).frame_id)
        except Exception as exc:
            got.append(exc)

    thread = threading.Thread(target=read)
    thread.start()
    return thread, got


@pytest.mark.parametrize("depth", [2, 4])
def test_frames_leave_in_order_each_once_with_their_own_image(
    store: RedisWrapper, redis_wrapper: RedisWrapper, depth: int
) -> None:
    key, data, last = new_key(), LumoData("cam-1"), 60
    payloads = [data.create_lumo_data(image_of(i), ts=float(i), frame_id=i) for i in range(1, 61)]
    stream = FrameStream(FrameReader(store, key, data), decode_ahead=depth)

    def produce() -> None:
        for p in payloads:  # as fast as the server takes them: decodes overlap
            redis_wrapper.write_lumo_data(key, p)

    producer = threading.Thread(target=produce)
    producer.start()
    seen: list[int] = []
    try:
        while not seen or seen[-1] != last:
            frame = stream.read(timeout=_STUCK)
            seen.append(frame.frame_id)
            assert frame.ts == float(frame.frame_id)
            assert frame.image is not None and frame.image.shape == (240, 320, 3)
            assert abs(int(frame.image.mean().round()) - level_of(frame.frame_id)) <= 1
    finally:
        producer.join()
        stream.close()
    assert seen == sorted(set(seen))  # in order, each once, none older than one before it


def write(redis_wrapper: RedisWrapper, key: str, data: LumoData, frame_id: int) -> None:
    redis_wrapper.write_lumo_data(key, data.create_lumo_data(image_of(frame_id), frame_id=frame_id))


class Frame2Held(NamedTuple):
    key: str
    data: HeldData
    stream: FrameStream
    reading: threading.Thread
    got: list[Any]


@pytest.fixture
def frame_2_held(store: RedisWrapper, redis_wrapper: RedisWrapper) -> Iterator[Frame2Held]:
    """A stream (three decodes at once) that handed out frame 1 and whose read on a thread
    waits for frame 2, held in its decode until ``data.release`` is set."""
    key, data = new_key(), HeldData(held=2)
    stream = FrameStream(FrameReader(store, key, data), decode_ahead=3)
    try:
        write(redis_wrapper, key, data, 1)
        assert stream.read(timeout=_STUCK).frame_id == 1
        write(redis_wrapper, key, data, 2)
        reading, got = read_on_a_thread(stream)
        assert data.started.wait(_STUCK)  # frame 2 read and decoding
        yield Frame2Held(key, data, stream, reading, got)
    finally:
        data.release.set()
        stream.close()


def test_a_newer_frame_decoded_first_waits_for_the_older_and_both_go_out(
    frame_2_held: Frame2Held, redis_wrapper: RedisWrapper
) -> None:
    key, data, stream, reading, got = frame_2_held
    write(redis_wrapper, key, data, 3)
    assert data.decoded[3].wait(_STUCK)  # frame 3 decoded while frame 2 still decodes
    assert got == []  # frame 3 waits for frame 2
    data.release.set()
    reading.join()
    assert got == [2]  # the read waited: the older first, its work not thrown away
    assert stream.read(timeout=_STUCK).frame_id == 3  # then the newer, decoded already
    assert stream.dropped == 0
    write(redis_wrapper, key, data, 4)
    assert stream.read(timeout=_STUCK).frame_id == 4


def test_a_read_that_finds_several_decoded_hands_out_the_newest(
    frame_2_held: Frame2Held, redis_wrapper: RedisWrapper
) -> None:
    key, data, stream, reading, got = frame_2_held
    for frame_id in (3, 4):  # read and decoded behind the held frame 2
        write(redis_wrapper, key, data, frame_id)
        assert data.begun[frame_id].wait(_STUCK)
    assert data.decoded[3].wait(_STUCK) and data.decoded[4].wait(_STUCK)
    data.release.set()
    reading.join()
    assert got == [2]
    # the caller comes back to frames 3 and 4 both decoded: the newest, 3 passed over
    assert stream.read(timeout=_STUCK).frame_id == 4
    assert stream.dropped == 1


def test_close_ends_a_read_that_waits_for_a_decode(
    store: RedisWrapper, redis_wrapper: RedisWrapper
) -> None:
    key, data = new_key(), HeldData(held=1)
    stream = FrameStream(FrameReader(store, key, data), decode_ahead=2)
    redis_wrapper.write_lumo_data(key, data.create_lumo_data(image_of(1), frame_id=1))
    reading, got = read_on_a_thread(stream)
    try:
        assert data.started.wait(_STUCK)
        stream.close()
        reading.join()
    finally:
        data.release.set()
    assert len(got) == 1 and isinstance(got[0], StreamClosedError)
    with pytest.raises(StreamClosedError, match=key):
        stream.read(timeout=0)


def corrupt_payload(data: LumoData, frame_id: int) -> dict[str, Any]:
    payload = data.create_lumo_data(image_of(frame_id), frame_id=frame_id)
    payload["frame"] = base64.b64encode(b"\xff\xd8" + bytes(64)).decode()  # no JPEG after SOI
    return payload


@pytest.mark.parametrize("with_handler", [False, True], ids=["raised", "on_error"])
def test_a_frame_that_cannot_be_decoded_is_told_and_the_stream_goes_on(
    store: RedisWrapper, redis_wrapper: RedisWrapper, with_handler: bool
) -> None:
    key, data = new_key(), LumoData("cam-1")
    told: list[type[Exception]] = []
    was_told = threading.Event()

    def handler(k: str, exc: Exception) -> None:
        told.append(type(exc))
        was_told.set()

    stream = FrameStream(
        FrameReader(store, key, data), decode_ahead=2, on_error=handler if with_handler else None
    )
    try:
        redis_wrapper.write_lumo_data(key, corrupt_payload(data, 1))
        if with_handler:
            reading, got = read_on_a_thread(stream)
            assert was_told.wait(_STUCK)  # the read goes on waiting
            redis_wrapper.write_lumo_data(key, data.create_lumo_data(image_of(2), frame_id=2))
            reading.join()
            assert got == [2] and told == [FrameDecodeError]
        else:
            with pytest.raises(FrameDecodeError, match=r"frame 1 .*not a readable JPEG"):
                stream.read(timeout=_STUCK)
            redis_wrapper.write_lumo_data(key, data.create_lumo_data(image_of(2), frame_id=2))
            assert stream.read(timeout=_STUCK).frame_id == 2
    finally:
        stream.close()


class OwnPoll(FrameReader):
    def receive_metadata(self) -> Any:
        return super().receive_metadata()


@pytest.mark.parametrize("depth", [0, 17, True, 2.0, "2"])
def test_decode_ahead_is_checked(redis_wrapper: RedisWrapper, depth: Any) -> None:
    reader = FrameReader(redis_wrapper, new_key(), LumoData("cam-1"))
    with pytest.raises(ValueError, match=r"decode_ahead must be an integer within 1\.\.16"):
        FrameStream(reader, decode_ahead=depth)


def test_decode_ahead_refuses_a_reader_with_a_poll_of_its_own(redis_wrapper: RedisWrapper) -> None:
    reader = OwnPoll(redis_wrapper, new_key(), LumoData("cam-1"))
    with pytest.raises(ValueError, match=r"FrameReader whose receive_metadata is its own.*OwnPoll"):
        FrameStream(reader, decode_ahead=2)
    FrameStream(reader, decode_ahead=1).close()  # its own poll, as ever


def test_the_asyncio_stream_decodes_ahead_in_order_each_once(
    store: RedisWrapper, redis_wrapper: RedisWrapper
) -> None:
    key, data, last = new_key(), LumoData("cam-1"), 30
    payloads = [data.create_lumo_data(image_of(i), frame_id=i) for i in range(1, last + 1)]

    async def consume() -> list[int]:
        seen: list[int] = []
        async with AsyncFrameStream(FrameReader(store, key, data), decode_ahead=3) as stream:
            while not seen or seen[-1] != last:
                frame = await stream.read(timeout=_STUCK)
                assert frame.image is not None
                assert abs(int(frame.image.mean().round()) - level_of(frame.frame_id)) <= 1
                seen.append(frame.frame_id)
        return seen

    def produce() -> None:
        for p in payloads:
            redis_wrapper.write_lumo_data(key, p)

    producer = threading.Thread(target=produce)
    producer.start()
    try:
        seen = asyncio.run(consume())
    finally:
        producer.join()
    assert seen == sorted(set(seen))


class HeldRead(FrameReader):
    """A reader whose first payload read waits until the test lets it go."""

    def __init__(self, *args: Any) -> None:
        super().__init__(*args)
        self.entered = threading.Event()
        self.release = threading.Event()

    def _read_raw(self) -> Any:
        if not self.release.is_set():
            self.entered.set()
            assert self.release.wait(_STUCK)
        return super()._read_raw()


def test_a_cancelled_asyncio_read_keeps_the_frame_it_read_for_the_next(
    store: RedisWrapper, redis_wrapper: RedisWrapper
) -> None:
    key, data = new_key(), LumoData("cam-1")
    reader = HeldRead(store, key, data)
    redis_wrapper.write_lumo_data(key, data.create_lumo_data(image_of(1), frame_id=1))

    async def run() -> int:
        async with AsyncFrameStream(reader, decode_ahead=2) as stream:
            first = asyncio.ensure_future(stream.read(timeout=_STUCK))
            loop = asyncio.get_running_loop()
            assert await loop.run_in_executor(None, reader.entered.wait, _STUCK)
            first.cancel()  # while its read of the payload is under way
            with pytest.raises(asyncio.CancelledError):
                await first
            reader.release.set()
            return (await stream.read(timeout=_STUCK)).frame_id

    try:
        assert asyncio.run(run()) == 1
    finally:
        reader.release.set()
