"""FramePoller against a real redis-server: the same answers as the readers polled one by one."""

from __future__ import annotations

import threading
import uuid
from collections.abc import Iterator
from typing import Any

import numpy as np
import orjson
import pytest
import redis
from reader_model import PyFrameReader

from lumo_sdk.redis import LumoData, RedisWrapper, gen_redis_key_local
from lumo_sdk.redis.frame_reader import FrameReader
from lumo_sdk.redis.poller import FramePoller
from lumo_sdk.redis.server import EmbeddedRedis

MAX_BYTES = 16_384


def image(seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    return np.repeat(rng.integers(0, 255, (8, 8, 3), dtype=np.uint8), 4, axis=0)


@pytest.fixture
def store(redis_url: str) -> Iterator[RedisWrapper]:
    wrapper = RedisWrapper(redis_url, max_payload_bytes=MAX_BYTES)
    yield wrapper
    wrapper.close()


def streams(n: int) -> list[LumoData]:
    tag = uuid.uuid4().hex[:8]
    return [LumoData(f"poll-{tag}-{i}") for i in range(n)]


def same(a: Any, b: Any) -> bool:
    """Two answers are the same: equal flags, equal frames and records, or equal errors."""
    if isinstance(a, Exception) or isinstance(b, Exception):
        return type(a) is type(b) and str(a) == str(b)
    if len(a) != len(b) or a[0] is not b[0]:
        return False
    for x, y in zip(a[1:], b[1:]):
        if isinstance(x, dict) and isinstance(y, dict):
            if x.keys() != y.keys() or not all(same((True, x[k]), (True, y[k])) for k in x):
                return False
        elif isinstance(x, np.ndarray) or isinstance(y, np.ndarray):
            if not (isinstance(x, np.ndarray) and isinstance(y, np.ndarray)):
                return False
            if x.shape != y.shape or not np.array_equal(x, y):
                return False
        elif x != y:
            return False
    return True


def position(reader: Any) -> tuple[Any, Any]:
    return reader._last_ts, reader._last_frame_id


# What each stream's key holds at each of four cycles: "new" is a new frame, "same" leaves the
# key as it is, the others put a bad or odd value there.
SCRIPT = [
    ["new", "same", "same", "new"],
    ["new", "new", "new", "new"],
    ["missing", "new", "same", "missing"],
    ["new", "not-json", "same", "new"],
    ["new", "json-array", "new", "same"],
    ["new", "too-large", "same", "new"],
    ["new", "corrupt-jpeg", "same", "new"],
    ["no-meta", "no-meta", "new", "same"],
    ["new", "meta-not-a-mapping", "new", "same"],
    ["new", "wrong-type", "wrong-type", "new"],
    ["same-ts-other-image", "same-ts-other-image", "new", "same"],
    ["new", "delete", "new", "delete"],
]


def apply(step: str, store: RedisWrapper, data: LumoData, cycle: int, index: int) -> None:
    key = data.redis_key
    client = store.client
    payload = data.create_lumo_data(image(cycle * 100 + index), ts=float(cycle), frame_id=index)
    if step == "new":
        store.write_lumo_data(key, payload)
    elif step in ("missing", "delete"):
        client.delete(key)
    elif step == "not-json":
        client.set(key, b'{"meta": {"ts": 1')
    elif step == "json-array":
        client.set(key, b"[1, 2, 3]")
    elif step == "too-large":
        payload["padding"] = "x" * MAX_BYTES
        client.set(key, orjson.dumps(payload))
    elif step == "corrupt-jpeg":
        payload["frame"] = payload["frame"][:40]
        store.write_lumo_data(key, payload)
    elif step == "no-meta":
        del payload["meta"]
        store.write_lumo_data(key, payload)
    elif step == "meta-not-a-mapping":
        payload["meta"] = [1, 2]
        store.write_lumo_data(key, payload)
    elif step == "wrong-type":
        client.delete(key)
        client.hset(key, "field", "value")
    elif step == "same-ts-other-image":
        payload["meta"]["ts"] = 0.5
        store.write_lumo_data(key, payload)
    elif step != "same":
        raise AssertionError(step)


@pytest.mark.parametrize("threads", [1, 2, 4])
@pytest.mark.parametrize("operation", ["get_frame", "receive_metadata"])
def test_answers_equal_sequential_polls(store: RedisWrapper, threads: int, operation: str) -> None:
    data = streams(len(SCRIPT))
    sequential = [FrameReader(store, d.redis_key, d) for d in data]
    pooled = [FrameReader(store, d.redis_key, d) for d in data]
    with FramePoller(pooled, threads=threads) as poller:
        cycle_of = poller.get_frames if operation == "get_frame" else poller.receive_metadata
        for cycle in range(len(SCRIPT[0])):
            for index, (steps, d) in enumerate(zip(SCRIPT, data)):
                apply(steps[cycle], store, d, cycle, index)
            # twice per store state: the second cycle sees every frame as a repeat
            for _ in range(2):
                expected = []
                for reader in sequential:
                    try:
                        expected.append(getattr(reader, operation)())
                    except Exception as exc:
                        expected.append(exc)
                got = cycle_of()
                assert len(got) == len(expected)
                for index, (g, e) in enumerate(zip(got, expected)):
                    assert same(g, e), (cycle, index, SCRIPT[index][cycle], g, e)
                assert [position(r) for r in pooled] == [position(r) for r in sequential]
    # the cycle's hand-over stage is gone: the readers are as they were made
    assert all("_read_raw" not in vars(r) for r in pooled)
    kinds = {type(a).__name__ for a in got}
    assert "tuple" in kinds


def test_one_round_trip_per_store_each_key_once(store: RedisWrapper, redis_url: str) -> None:
    calls: list[list[str]] = []

    class CountingWrapper(RedisWrapper):
        def read_many_raw(self, redis_keys: list[str]) -> list[Any]:
            calls.append(list(redis_keys))
            return super().read_many_raw(redis_keys)

    data = streams(6)
    counting = CountingWrapper(redis_url)
    for d in data:
        store.write_lumo_data(d.redis_key, d.create_lumo_data(image(1)))
    # two readers on the first key (another data manager: another colorspace)
    readers = [FrameReader(counting, d.redis_key, d) for d in data]
    readers.append(FrameReader(counting, data[0].redis_key, LumoData("other", colorspace="RGB")))
    try:
        with FramePoller(readers, threads=2) as poller:
            counting.client.config_resetstat()
            answers = poller.get_frames()
            stats = counting.client.info("commandstats")
    finally:
        counting.close()
    assert calls == [[d.redis_key for d in data]]
    # the server saw one GET per distinct key, and nothing else read them
    assert stats["cmdstat_get"]["calls"] == len(data)
    assert all(a[0] is True and a[1] is not None for a in answers)
    assert np.array_equal(answers[-1][1], answers[0][1][:, :, ::-1])


def test_readers_with_their_own_read_stage_read_for_themselves(store: RedisWrapper) -> None:
    data = streams(4)
    for d in data:
        store.write_lumo_data(d.redis_key, d.create_lumo_data(image(2)))
    replaced = FrameReader(store, data[1].redis_key, data[1])
    seen: list[str] = []

    def read_raw() -> Any:
        seen.append("own stage")
        return {"meta": {"ts": 7}, "frame": None}

    replaced._read_raw = read_raw
    plain_store = FrameReader(store, data[2].redis_key, data[2])
    plain_store._redis = type("Store", (), {"read_lumo_data": store.read_lumo_data})()
    readers = [
        FrameReader(store, data[0].redis_key, data[0]),
        replaced,
        plain_store,
        PyFrameReader(store, data[3].redis_key, data[3]),
    ]
    with FramePoller(readers, threads=2) as poller:
        first = poller.get_frames()
        second = poller.get_frames()
    assert [a[0] for a in first] == [True, True, True, True]
    assert first[1] == (True, None)
    assert seen == ["own stage", "own stage"]
    assert replaced._read_raw is read_raw
    assert np.array_equal(first[3][1], first[0][1])
    assert second == [(False, None)] * 4


def test_a_store_down_fails_only_its_own_streams(store: RedisWrapper) -> None:
    dead = EmbeddedRedis().start()
    down = RedisWrapper(dead.url, socket_timeout=1.0, socket_connect_timeout=1.0)
    dead.stop()
    data = streams(6)
    for d in data:
        store.write_lumo_data(d.redis_key, d.create_lumo_data(image(3)))
    store.client.set(data[2].redis_key, b"\xff not json")
    readers = [FrameReader(down if i % 2 else store, d.redis_key, d) for i, d in enumerate(data)]
    try:
        with FramePoller(readers, threads=3) as poller:
            answers = poller.get_frames()
    finally:
        down.close()
    for i, answer in enumerate(answers):
        if i % 2:
            assert isinstance(answer, redis.ConnectionError), answer
            assert position(readers[i]) == (None, None)
        elif i == 2:
            assert isinstance(answer, ValueError) and data[2].redis_key in str(answer)
        else:
            assert answer[0] is True and answer[1].shape == (32, 8, 3)
    # the error is the one the reader's poll raised, with the reader's frames on its traceback
    tb = answers[1].__traceback__
    names = []
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    assert "_poll_one" in names


def test_a_failed_decode_is_not_offered_again(store: RedisWrapper) -> None:
    data = streams(3)
    for d in data:
        payload = d.create_lumo_data(image(4), ts=1.0)
        if d is data[1]:
            payload["frame"] = "!!!!"
        store.write_lumo_data(d.redis_key, payload)
    readers = [FrameReader(store, d.redis_key, d) for d in data]
    with FramePoller(readers, threads=2) as poller:
        first = poller.receive_metadata()
        second = poller.receive_metadata()
    assert isinstance(first[1], ValueError) and "base64" in str(first[1])
    assert first[0][0] is True and first[0][2]["meta"]["ts"] == 1.0
    assert second == [(False, None, None)] * 3


@pytest.mark.parametrize("threads", [1, 4])
def test_new_frames_are_decoded_on_the_pool(store: RedisWrapper, threads: int) -> None:
    decoded_on: list[str] = []

    class Recording(LumoData):
        def parse_lumo_data(self, **kwargs: Any) -> dict[str, Any]:
            decoded_on.append(threading.current_thread().name)
            return super().parse_lumo_data(**kwargs)

    data = [Recording(f"pool-{uuid.uuid4().hex[:8]}-{i}") for i in range(8)]
    for d in data:
        store.write_lumo_data(d.redis_key, d.create_lumo_data(image(5)))
    with FramePoller([FrameReader(store, d.redis_key, d) for d in data], threads=threads) as p:
        assert p.threads == threads
        assert all(a[0] for a in p.get_frames())
    assert len(decoded_on) == len(data)
    if threads == 1:
        assert set(decoded_on) == {threading.current_thread().name}
    else:
        assert all(name.startswith("lumo-poller") for name in decoded_on)


@pytest.mark.parametrize("threads", [0, -1, True, 2.0, "2"])
def test_threads_must_be_a_positive_int(threads: Any) -> None:
    with pytest.raises(ValueError, match="threads must be a positive int"):
        FramePoller([], threads=threads)


def test_a_reader_given_twice_is_refused(redis_wrapper: RedisWrapper) -> None:
    reader = FrameReader(redis_wrapper, gen_redis_key_local("twice"), LumoData("twice"))
    with pytest.raises(ValueError, match=r"reader 1 .* is given twice"):
        FramePoller([reader, reader])


def test_no_readers_no_round_trip() -> None:
    with FramePoller([], threads=2) as poller:
        assert poller.get_frames() == []
        assert len(poller) == 0
