"""FrameStream and FrameStreamSet against real servers: each new frame handed out once, blocking
until it comes, through waits for changes or polls, bad payloads and lost servers."""

from __future__ import annotations

import math
import threading
import time
import uuid
import warnings
from collections.abc import Iterator
from typing import Any

import numpy as np
import pytest
import redis

from lumo_sdk.redis import (
    FrameStream,
    FrameStreamSet,
    LumoData,
    PayloadFormatError,
    PayloadWarning,
    RedisWrapper,
    gen_redis_key_local,
)
from lumo_sdk.redis.frame_reader import FrameReader
from lumo_sdk.redis.poller import FramePoller
from lumo_sdk.redis.server import EmbeddedRedis
from lumo_sdk.redis.streams import StreamClosedError, StreamLostError

IMAGE = np.full((16, 24, 3), 200, np.uint8)


def payload(frame_id: int, ts: float | None = None) -> dict[str, Any]:
    """A payload without an image: cheap, and enough for everything but the decode."""
    meta: dict[str, Any] = {"source": {"frame_id": frame_id}}
    if ts is not None:
        meta["ts"] = ts
    return {"meta": meta, "frame": None}


def new_key() -> str:
    return gen_redis_key_local(f"stream-{uuid.uuid4().hex[:10]}")


@pytest.fixture(params=[False, True], ids=["polling", "waiting"])
def store(request: pytest.FixtureRequest, redis_url: str) -> Iterator[RedisWrapper]:
    wrapper = RedisWrapper(redis_url, client_cache=request.param)
    yield wrapper
    wrapper.close()


def reader_on(store: RedisWrapper, key: str) -> Any:
    return FrameReader(store, key, LumoData("cam-1"))


def write_later(url: str, key: str, data: dict[str, Any], delay: float) -> threading.Thread:
    def write() -> None:
        time.sleep(delay)
        with RedisWrapper(url) as writer:
            writer.write_lumo_data(key, data)

    thread = threading.Thread(target=write)
    thread.start()
    return thread


def read_after_write(
    stream: FrameStream, writer: RedisWrapper, key: str, data: dict[str, Any]
) -> int:
    """The frame_id that ``stream.read`` answers once ``data`` is written."""
    writer.write_lumo_data(key, data)
    return stream.read(timeout=5).frame_id


def read_while_written(
    stream: FrameStream, url: str, key: str, data: dict[str, Any], delay: float
) -> int:
    """The frame_id that ``stream.read`` answers while ``data`` is written ``delay`` s later."""
    writer = write_later(url, key, data, delay)
    try:
        return stream.read(timeout=10).frame_id
    finally:
        writer.join()


def test_each_new_frame_once_with_its_image_and_metadata(
    store: RedisWrapper, redis_wrapper: RedisWrapper
) -> None:
    key = new_key()
    data = LumoData("cam-1")
    stream = FrameStream(FrameReader(store, key, data))
    assert stream.waits_for_changes is (store.client_cache is not None)
    redis_wrapper.write_lumo_data(
        key, data.create_lumo_data(IMAGE, ts=123.5, frame_id=7, results={"boxes": [1, 2]})
    )
    frame = stream.read(timeout=5)
    assert (frame.key, frame.frame_id, frame.ts, frame.reader) == (key, 7, 123.5, stream.reader)
    assert frame.image is not None and frame.image.shape == IMAGE.shape
    assert frame.record["boxes"] == [1, 2]
    # the same payload is never handed out twice
    with pytest.raises(TimeoutError, match=f"no new frame under key '{key}' within 0.2 s"):
        stream.read(timeout=0.2)
    assert read_after_write(stream, redis_wrapper, key, payload(8)) == 8


def test_read_blocks_until_a_newer_frame_arrives(
    store: RedisWrapper, redis_wrapper: RedisWrapper, redis_url: str
) -> None:
    key = new_key()
    redis_wrapper.write_lumo_data(key, payload(1))
    stream = FrameStream(reader_on(store, key))
    assert stream.read(timeout=0).frame_id == 1  # a zero timeout still looks once
    assert read_while_written(stream, redis_url, key, payload(2), 0.3) == 2


def test_a_missing_key_times_out_and_the_first_frame_wakes_the_reader(
    store: RedisWrapper, redis_url: str
) -> None:
    key = new_key()
    stream = FrameStream(reader_on(store, key))
    with pytest.raises(TimeoutError):
        stream.read(timeout=0.1)
    assert read_while_written(stream, redis_url, key, payload(1), 0.2) == 1


def test_a_stream_alone_on_its_cache_reads_the_invalidations_on_its_own_thread(
    redis_url: str, redis_wrapper: RedisWrapper
) -> None:
    """The cache's one waiter: its change wakes its thread alone, with no hand-off from the
    listener thread."""
    key = new_key()
    redis_wrapper.write_lumo_data(key, payload(1))
    with RedisWrapper(redis_url, client_cache=True) as store:
        stream = FrameStream(reader_on(store, key))
        assert stream.read(timeout=0).frame_id == 1
        link = store.client_cache._link
        got: list[int] = []
        waiting = threading.Thread(target=lambda: got.append(stream.read(timeout=30).frame_id))
        waiting.start()
        try:
            claimed = threading.Event()
            for _ in range(3000):  # until the waiting thread is the listener's reader
                if link.reader is not None:
                    claimed.set()
                    break
                claimed.wait(0.01)
            assert link.reader is stream._watch.waiter
            redis_wrapper.write_lumo_data(key, payload(2))
        finally:
            waiting.join(30)
            stream.close()
        assert got == [2]
        assert link.reader is None  # the listener thread reads again


@pytest.mark.parametrize(
    ("ts_ago", "handed_out"),
    [(None, True), (0.0, True), (60.0, False)],
    ids=["no-ts-is-kept", "fresh", "older-than-max-age"],
)
def test_max_age_skips_old_frames(
    store: RedisWrapper, redis_wrapper: RedisWrapper, ts_ago: float | None, handed_out: bool
) -> None:
    key = new_key()
    stream = FrameStream(reader_on(store, key), max_age=5.0)
    ts = None if ts_ago is None else time.time() - ts_ago
    redis_wrapper.write_lumo_data(key, payload(1, ts))
    if handed_out:
        assert stream.read(timeout=5).frame_id == 1
        assert stream.skipped == 0
    else:
        with pytest.raises(TimeoutError):
            stream.read(timeout=0.3)
        assert stream.skipped == 1
        # the next fresh frame comes through
        assert read_after_write(stream, redis_wrapper, key, payload(2, time.time())) == 2


@pytest.mark.parametrize("as_set", [False, True], ids=["stream", "set"])
@pytest.mark.parametrize(
    ("make_ts", "told"),
    [
        (lambda: time.time() * 1000, "looks like milliseconds"),
        (lambda: str(time.time()), "ts is a string"),
        (lambda: time.time(), None),
    ],
    ids=["milliseconds", "string", "seconds"],
)
def test_an_implausible_ts_is_told_once_per_stream_and_its_frames_kept(
    redis_wrapper: RedisWrapper, as_set: bool, make_ts: Any, told: str | None
) -> None:
    key = new_key()
    reader = reader_on(redis_wrapper, key)
    stream: Any = (
        FrameStreamSet([reader], max_age=5.0) if as_set else FrameStream(reader, max_age=5.0)
    )
    with stream, warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for frame_id in (1, 2, 3):
            ts = make_ts()
            # max_age cannot age them
            assert read_after_write(stream, redis_wrapper, key, payload(frame_id, ts)) == frame_id
    said = [str(w.message) for w in caught if issubclass(w.category, PayloadWarning)]
    if told is None:
        assert said == []
    else:
        assert len(said) == 1 and told in said[0] and repr(key) in said[0]


def test_a_bad_payload_is_raised_and_the_stream_goes_on(
    store: RedisWrapper, redis_wrapper: RedisWrapper
) -> None:
    key = new_key()
    stream = FrameStream(reader_on(store, key))
    redis_wrapper.client.set(key, b"not json")
    with pytest.raises(PayloadFormatError, match=key):
        stream.read(timeout=5)
    assert read_after_write(stream, redis_wrapper, key, payload(3)) == 3


def test_on_error_takes_bad_payloads_and_the_read_goes_on(
    store: RedisWrapper, redis_wrapper: RedisWrapper, redis_url: str
) -> None:
    key = new_key()
    seen: list[tuple[str, type[Exception]]] = []
    stream = FrameStream(reader_on(store, key), on_error=lambda k, exc: seen.append((k, type(exc))))
    redis_wrapper.client.set(key, b"[1, 2]")
    assert read_while_written(stream, redis_url, key, payload(4), 0.3) == 4
    assert seen == [(key, PayloadFormatError)]


def test_iteration_ends_when_another_thread_closes_the_stream(
    store: RedisWrapper, redis_wrapper: RedisWrapper
) -> None:
    key = new_key()
    redis_wrapper.write_lumo_data(key, payload(1))
    stream = FrameStream(reader_on(store, key))
    got: list[int] = []
    closer = threading.Timer(0.3, stream.close)
    closer.start()
    for frame in stream:  # would block for ever without the close
        got.append(frame.frame_id)
    closer.join()
    assert got == [1]
    with pytest.raises(StreamClosedError, match=key):
        stream.read(timeout=0)


@pytest.mark.parametrize("client_cache", [False, True], ids=["polling", "waiting"])
def test_a_restarted_server_is_retried_and_the_stream_goes_on(
    server: EmbeddedRedis, client_cache: bool
) -> None:
    key = new_key()
    with RedisWrapper(server.url, client_cache=client_cache, socket_timeout=1.0) as store:
        store.write_lumo_data(key, payload(1))
        stream = FrameStream(reader_on(store, key), retry_for=30)
        assert stream.read(timeout=5).frame_id == 1
        server.kill()
        with pytest.raises(TimeoutError, match="the server is unreachable"):
            stream.read(timeout=0.5)
        server.restart()  # keeps nothing: the key comes back with the producer
        with RedisWrapper(server.url) as producer:
            producer.write_lumo_data(key, payload(2))
        assert stream.read(timeout=20).frame_id == 2


def test_a_server_lost_past_retry_for_ends_the_read(server: EmbeddedRedis) -> None:
    key = new_key()
    with RedisWrapper(server.url) as store:
        stream = FrameStream(reader_on(store, key), retry_for=0.5)
        server.kill()
        started = time.monotonic()
        with pytest.raises(StreamLostError, match="unreachable for") as caught:
            stream.read()
        assert time.monotonic() - started < 10
        assert isinstance(caught.value, redis.ConnectionError)
        assert isinstance(caught.value.__cause__, (redis.ConnectionError, OSError))


def test_a_refused_password_is_raised_at_once_not_retried() -> None:
    with EmbeddedRedis(extra_args=["--requirepass", "right-one"]) as server:
        url = server.url.replace("redis://", "redis://:wrong-one@")
        with RedisWrapper(url) as store:
            stream = FrameStream(reader_on(store, new_key()), retry_for=60)
            with pytest.raises(redis.AuthenticationError):
                stream.read(timeout=30)


class _NoKey:
    def receive_metadata(self) -> Any:
        return (False, None, None)


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        ({"max_age": -1}, ValueError, "max_age must be None or a number of seconds >= 0"),
        ({"max_age": "1"}, TypeError, "max_age must be None or a number"),
        ({"retry_for": float("nan")}, ValueError, "retry_for must be"),
        ({"max_poll_interval": 0}, ValueError, "max_poll_interval must be a number of seconds > 0"),
        ({"max_poll_interval": None}, TypeError, "max_poll_interval must be"),
        ({"on_error": 3}, TypeError, "on_error must be None or a callable, got int"),
    ],
)
def test_arguments_are_checked(
    redis_wrapper: RedisWrapper, kwargs: dict[str, Any], error: type[Exception], message: str
) -> None:
    reader = reader_on(redis_wrapper, new_key())
    with pytest.raises(error, match=message):
        FrameStream(reader, **kwargs)
    with pytest.raises(error, match=message):
        FrameStreamSet([reader], **kwargs)


def test_read_timeout_is_checked(redis_wrapper: RedisWrapper) -> None:
    stream = FrameStream(reader_on(redis_wrapper, new_key()))
    with pytest.raises(ValueError, match="timeout must be None or a number of seconds >= 0"):
        stream.read(timeout=-1)
    with pytest.raises(TypeError, match="timeout must be"):
        stream.read(timeout=True)  # type: ignore[arg-type]


def test_a_reader_without_a_key_is_refused() -> None:
    with pytest.raises(TypeError, match="has no str _redis_key"):
        FrameStream(_NoKey())


# -- many streams ----------------------------------------------------------------------------


def test_set_hands_out_each_new_frame_with_its_stream(
    store: RedisWrapper, redis_wrapper: RedisWrapper
) -> None:
    keys = [new_key() for _ in range(3)]
    readers = [reader_on(store, key) for key in keys]
    with FrameStreamSet(readers) as streams:
        assert streams.waits_for_changes is (store.client_cache is not None)
        assert streams.keys == keys
        redis_wrapper.write_lumo_data(keys[0], payload(1))
        redis_wrapper.write_lumo_data(keys[2], payload(5))
        got = {
            (f.key, f.frame_id, f.reader is readers[keys.index(f.key)])
            for f in (streams.read(timeout=5), streams.read(timeout=5))
        }
        assert got == {(keys[0], 1, True), (keys[2], 5, True)}
        with pytest.raises(TimeoutError):
            streams.read(timeout=0.2)


def test_set_batch_is_the_latest_of_every_stream_that_changed(
    store: RedisWrapper, redis_wrapper: RedisWrapper
) -> None:
    keys = [new_key() for _ in range(3)]
    with FrameStreamSet([reader_on(store, key) for key in keys]) as streams:
        assert streams.read_batch(timeout=0.1) == []
        redis_wrapper.write_lumo_data(keys[2], payload(1))
        redis_wrapper.write_lumo_data(keys[2], payload(2))  # replaces 1 before any read
        redis_wrapper.write_lumo_data(keys[0], payload(9))
        batch = streams.read_batch(timeout=5)
        # a cycle may land between the writes: gather until both streams are in
        deadline = time.monotonic() + 5
        while {f.key for f in batch} != {keys[0], keys[2]} and time.monotonic() < deadline:
            batch += streams.read_batch(timeout=1)
        latest = {f.key: f.frame_id for f in batch}
        assert latest == {keys[0]: 9, keys[2]: 2}
        assert streams.read_batch(timeout=0.2) == []


def test_set_skips_frames_older_than_max_age(
    store: RedisWrapper, redis_wrapper: RedisWrapper
) -> None:
    old, fresh = new_key(), new_key()
    with FrameStreamSet([reader_on(store, old), reader_on(store, fresh)], max_age=5) as streams:
        redis_wrapper.write_lumo_data(old, payload(1, time.time() - 60))
        redis_wrapper.write_lumo_data(fresh, payload(2, time.time()))
        assert streams.read(timeout=5).key == fresh
        with pytest.raises(TimeoutError):
            streams.read(timeout=0.3)
        assert streams.skipped == 1


def test_set_raises_a_bad_stream_in_its_place_and_keeps_the_others(
    store: RedisWrapper, redis_wrapper: RedisWrapper
) -> None:
    good, bad = new_key(), new_key()
    with FrameStreamSet([reader_on(store, good), reader_on(store, bad)]) as streams:
        redis_wrapper.write_lumo_data(good, payload(1))
        redis_wrapper.client.set(bad, b"{")
        answers: list[Any] = []
        for _ in range(2):
            try:
                answers.append(streams.read(timeout=5).frame_id)
            except PayloadFormatError as exc:
                answers.append(str(exc))
        assert 1 in answers
        assert any(isinstance(a, str) and bad in a for a in answers)


def test_set_keeps_serving_streams_whose_server_answers(
    redis_url: str, server: EmbeddedRedis
) -> None:
    alive_key, lost_key = new_key(), new_key()
    with RedisWrapper(redis_url) as alive, RedisWrapper(server.url) as doomed:
        streams = FrameStreamSet(
            [reader_on(alive, alive_key), reader_on(doomed, lost_key)], retry_for=0.5
        )
        server.kill()
        answers: list[Any] = []
        for frame_id in range(1, 4):
            alive.write_lumo_data(alive_key, payload(frame_id))
            while True:
                try:
                    answers.append(streams.read(timeout=5).frame_id)
                    break
                except StreamLostError as exc:
                    answers.append(exc)
            time.sleep(0.3)
        # a lost stream is given up on each retry_for, and asked again
        with pytest.raises(StreamLostError) as caught:
            streams.read(timeout=5)
        answers.append(caught.value)
        streams.close()
        assert [a for a in answers if isinstance(a, int)] == [1, 2, 3]
        lost = [a for a in answers if isinstance(a, StreamLostError)]
        assert lost and all(lost_key in str(a) for a in lost)


def test_set_closes_the_poller_it_made_but_not_one_given(redis_wrapper: RedisWrapper) -> None:
    poller = FramePoller([reader_on(redis_wrapper, new_key())], threads=2)
    with FrameStreamSet(poller) as streams:
        assert streams.poller is poller
    assert poller.get_frames() == [(False, None)]  # still usable
    poller.close()
    with pytest.raises(TypeError, match="threads"):
        FrameStreamSet(FramePoller([]), threads=2)
    with pytest.raises(ValueError, match="at least one reader"):
        FrameStreamSet([])


def test_a_waiting_set_sleeps_in_one_cycle_until_the_change(
    redis_url: str, redis_wrapper: RedisWrapper
) -> None:
    """No cycles on a clock while nothing changes: one wait, which the change (or a close)
    ends."""
    key = new_key()
    redis_wrapper.write_lumo_data(key, payload(1))
    cycles: list[float] = []

    class CountingPoller(FramePoller):
        def _receive_changes(self, timeout: float) -> Any:
            cycles.append(timeout)
            return super()._receive_changes(timeout)

    with RedisWrapper(redis_url, client_cache=True) as cached:
        poller = CountingPoller([reader_on(cached, key)])
        with FrameStreamSet(poller) as streams:
            assert streams.read(timeout=5).frame_id == 1
            cycles.clear()
            writer = write_later(redis_url, key, payload(2), 0.5)
            try:
                assert streams.read(timeout=30).frame_id == 2
            finally:
                writer.join()
            assert len(cycles) == 1 and cycles[0] > 20
            closer = threading.Timer(0.2, streams.close)
            closer.start()
            with pytest.raises(StreamClosedError):
                streams.read(timeout=math.inf)
            closer.join()
            assert len(cycles) == 2
        poller.close()


def test_set_read_ends_when_another_thread_closes_it(
    store: RedisWrapper,
) -> None:
    streams = FrameStreamSet([reader_on(store, new_key())])
    closer = threading.Timer(0.2, streams.close)
    closer.start()
    assert list(streams) == []
    closer.join()
    with pytest.raises(StreamClosedError):
        streams.read_batch(timeout=0)


@pytest.mark.parametrize(
    ("limit", "failures_at", "pauses"),
    [
        # doubling from 0.1 s up to 5 s, for ever without a limit
        (None, [0.0, 0.1, 0.3, 0.7, 1.5, 3.1, 6.3, 11.3], [0.1, 0.2, 0.4, 0.8, 1.6, 3.2, 5.0, 5.0]),
        # never past the limit, then given up (and started over by the next failure)
        (1.0, [0.0, 0.1, 0.3, 0.7, 1.0, 1.2], [0.1, 0.2, 0.4, 0.3, None, 0.1]),
    ],
)
def test_a_lost_servers_pauses_double_up_to_a_ceiling_within_the_limit(
    limit: float | None, failures_at: list[float], pauses: list[float | None]
) -> None:
    from lumo_sdk.redis.streams.backoff import Backoff

    backoff = Backoff(limit)
    got = [backoff.lost(now=t) for t in failures_at]
    assert got == pytest.approx(pauses)
    assert backoff.answered() is True and backoff.answered() is False
