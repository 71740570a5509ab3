"""FramePoller against a real redis-server: the same answers as the readers polled one by one."""

from __future__ import annotations

import math
import threading
import time
import traceback
import uuid
from collections.abc import Iterator
from typing import Any

import numpy as np
import orjson
import pytest
import redis
from reader_model import PyFrameReader

from lumo_sdk.metrics import InstrumentedReader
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


def test_the_poller_changes_nothing_of_the_readers(store: RedisWrapper) -> None:
    changed: list[str] = []

    class Watched(FrameReader):  # type: ignore[misc]
        def __setattr__(self, name: str, value: Any) -> None:
            changed.append(name)
            super().__setattr__(name, value)

        def __delattr__(self, name: str) -> None:
            changed.append(f"del {name}")
            super().__delattr__(name)

    data = streams(3)
    for d in data:
        store.write_lumo_data(d.redis_key, d.create_lumo_data(image(9), ts=1.0))
    readers = [Watched(store, d.redis_key, d) for d in data]
    changed.clear()
    with FramePoller(readers, threads=2) as poller:
        assert all(a[0] for a in poller.get_frames())
    # only the readers' own duplicate checks moved their stream positions
    assert sorted(set(changed)) == ["_last_frame_id", "_last_ts"]


def test_one_round_trip_per_store_each_key_once(store: RedisWrapper, redis_url: str) -> None:
    calls: list[list[str]] = []

    class CountingWrapper(RedisWrapper):
        def fetch_many(self, redis_keys: list[str]) -> list[Any]:
            calls.append(list(redis_keys))
            return super().fetch_many(redis_keys)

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
    # each stream has its own exception, with its own poll's traceback, chained to the one
    # failed round trip
    errors = [answers[i] for i in (1, 3, 5)]
    assert len({id(e) for e in errors}) == 3
    assert errors[0].__cause__ is errors[1].__cause__ is errors[2].__cause__
    assert isinstance(errors[0].__cause__, redis.ConnectionError)
    for error in errors:
        names = [frame.f_code.co_name for frame, _ in traceback.walk_tb(error.__traceback__)]
        assert names.count("lumo_sdk.redis.frame_reader.FrameReader.get_frame") == 1, names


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
    caller = threading.current_thread().name
    on_pool = threading.Event()

    class Recording(LumoData):
        def parse_lumo_data(self, **kwargs: Any) -> dict[str, Any]:
            name = threading.current_thread().name
            decoded_on.append(name)
            if name != caller:
                on_pool.set()
            elif threads > 1:
                # the calling thread takes polls too; while it is held here the pool's
                # threads must take the others
                assert on_pool.wait(30), "no poll ran on the pool's threads"
            return super().parse_lumo_data(**kwargs)

    data = [Recording(f"pool-{uuid.uuid4().hex[:8]}-{i}") for i in range(8)]
    for d in data:
        store.write_lumo_data(d.redis_key, d.create_lumo_data(image(5)))
    with FramePoller([FrameReader(store, d.redis_key, d) for d in data], threads=threads) as p:
        assert p.threads == threads
        assert all(a[0] for a in p.get_frames())
    assert len(decoded_on) == len(data)
    if threads == 1:
        assert set(decoded_on) == {caller}
    else:
        assert on_pool.is_set()
        assert all(name.startswith("lumo-poller") or name == caller for name in decoded_on)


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


class Nested(LumoData):
    """Runs ``during`` once, inside its first decode: a collaborator that polls mid-cycle."""

    def __init__(self, src_id: str) -> None:
        super().__init__(src_id)
        self.during: Any = None
        self.answers: list[Any] = []

    def parse_lumo_data(self, **kwargs: Any) -> dict[str, Any]:
        during, self.during = self.during, None
        if during is not None:
            try:
                self.answers.append(during())
            except Exception as exc:
                self.answers.append(exc)
        return super().parse_lumo_data(**kwargs)


@pytest.mark.parametrize(
    ("nested", "expected"),
    [
        # the same reader: its payload was taken, so it reads the store and sees a repeat
        ("same-reader", (False, None)),
        # another reader of the cycle, whose key got a newer frame since the round trip: it
        # gets that frame, and the cycle does not hand it the older one afterwards
        ("other-reader", (True, "newer")),
        ("the-poller", RuntimeError),
    ],
)
def test_a_poll_from_inside_a_collaborator_during_a_cycle(
    store: RedisWrapper, nested: str, expected: Any
) -> None:
    tag = uuid.uuid4().hex[:8]
    data = [Nested(f"nest-{tag}-0"), LumoData(f"nest-{tag}-1")]
    for d in data:
        store.write_lumo_data(d.redis_key, d.create_lumo_data(image(6), ts=1.0))
    readers = [FrameReader(store, d.redis_key, d) for d in data]
    newer = data[1].create_lumo_data(image(7), ts=2.0)
    with FramePoller(readers, threads=1) as poller:

        def during() -> Any:
            if nested == "same-reader":
                return readers[0].get_frame()
            if nested == "other-reader":
                store.write_lumo_data(data[1].redis_key, newer)
                return readers[1].get_frame()
            return poller.get_frames()

        data[0].during = during
        answers = poller.get_frames()
        again = poller.get_frames()
    (got,) = data[0].answers
    if expected is RuntimeError:
        assert isinstance(got, RuntimeError) and "within a running cycle" in str(got)
    else:
        assert got[0] is expected[0]
    # every frame is handed out as new exactly once, and no stream goes back
    assert answers[0][0] is True and answers[0][1] is not None
    if nested == "other-reader":
        assert answers[1] == (False, None)
        assert position(readers[1]) == (2.0, 1)
    else:
        assert answers[1][0] is True
    assert again == [(False, None)] * 2


class Overlaps(LumoData):
    """Records how many polls of its stream run at once."""

    def __init__(self, src_id: str) -> None:
        super().__init__(src_id)
        self.lock = threading.Lock()
        self.running = 0
        self.most = 0

    def parse_lumo_data(self, **kwargs: Any) -> dict[str, Any]:
        with self.lock:
            self.running += 1
            self.most = max(self.most, self.running)
        try:
            time.sleep(0.002)  # widens the window in which a second poll would overlap
            return super().parse_lumo_data(**kwargs)
        finally:
            with self.lock:
                self.running -= 1


@pytest.mark.parametrize("pollers", ["one-poller-two-threads", "two-pollers-sharing-readers"])
def test_a_reader_is_never_polled_by_two_threads_at_once(store: RedisWrapper, pollers: str) -> None:
    tag = uuid.uuid4().hex[:8]
    data = [Overlaps(f"overlap-{tag}-{i}") for i in range(4)]
    readers = [FrameReader(store, d.redis_key, d) for d in data]
    shared = FramePoller(readers, threads=2)
    second = shared if pollers == "one-poller-two-threads" else FramePoller(readers, threads=2)
    new_frames: list[tuple[int, Any]] = []
    errors: list[Any] = []
    stop = threading.Event()

    def consume(poller: FramePoller) -> None:
        while not stop.is_set():
            for i, answer in enumerate(poller.get_frames()):
                if isinstance(answer, Exception):
                    errors.append(answer)
                elif answer[0]:
                    new_frames.append((i, position(readers[i])))

    threads = [threading.Thread(target=consume, args=(p,)) for p in (shared, second)]
    for t in threads:
        t.start()
    try:
        for frame_id in range(30):
            for d in data:
                store.write_lumo_data(d.redis_key, d.create_lumo_data(image(8), ts=1.0 + frame_id))
            time.sleep(0.005)
    finally:
        stop.set()
        for t in threads:
            t.join()
        shared.close()
        second.close()
    assert errors == []
    assert all(d.most == 1 for d in data)
    # no frame was handed out as new twice
    assert len(new_frames) == len(set(new_frames))


@pytest.fixture
def cached(redis_url: str) -> Iterator[RedisWrapper]:
    wrapper = RedisWrapper(redis_url, client_cache=True)
    yield wrapper
    wrapper.close()


def gets(store: RedisWrapper) -> int:
    stats = store.client.info("commandstats")
    return int(stats.get("cmdstat_get", {}).get("calls", 0))


@pytest.mark.parametrize("operation", ["get_frames", "receive_metadata"])
def test_a_waiting_cycle_reads_only_the_streams_that_changed(
    cached: RedisWrapper, operation: str
) -> None:
    data = streams(6)
    for d in data:
        cached.write_lumo_data(d.redis_key, d.create_lumo_data(image(10), ts=1.0))
    readers = [FrameReader(cached, d.redis_key, d) for d in data]
    negative = (False, None) if operation == "get_frames" else (False, None, None)
    with FramePoller(readers, threads=2) as poller:
        cycle = getattr(poller, operation)
        assert all(a[0] for a in cycle(timeout=1.0))  # the first cycle reads every stream
        cached.client.config_resetstat()
        start = time.monotonic()
        assert cycle(timeout=0.2) == [negative] * 6  # nothing changed: the timeout passes
        assert time.monotonic() - start >= 0.15
        assert gets(cached) == 0
        for i in (1, 4):
            cached.write_lumo_data(data[i].redis_key, data[i].create_lumo_data(image(11), ts=2.0))
        new: list[int] = []
        for _ in range(10):  # the two invalidations may wake two cycles
            for i, answer in enumerate(cycle(timeout=10.0)):
                if answer[0]:
                    new.append(i)
                else:
                    assert answer == negative
            if len(new) == 2:
                break
        assert sorted(new) == [1, 4]
        assert gets(cached) == 2
        assert [position(r) for r in readers] == [
            (2.0, 1) if i in (1, 4) else (1.0, 0) for i in range(6)
        ]


def test_a_waiting_cycle_wakes_for_a_change_on_any_store(
    cached: RedisWrapper, redis_url: str
) -> None:
    other = RedisWrapper(redis_url, client_cache=True)
    data = streams(4)
    stores = [cached, other, cached, other]
    for d in data:
        cached.write_lumo_data(d.redis_key, d.create_lumo_data(image(12), ts=1.0))
    readers = [FrameReader(s, d.redis_key, d) for s, d in zip(stores, data)]
    try:
        with FramePoller(readers, threads=2) as poller:
            poller.get_frames(timeout=1.0)
            timer = threading.Timer(
                0.1,
                lambda: cached.write_lumo_data(
                    data[3].redis_key, data[3].create_lumo_data(image(13), ts=2.0)
                ),
            )
            timer.start()
            start = time.monotonic()
            answers = poller.get_frames(timeout=10.0)
            timer.join()
    finally:
        other.close()
    assert time.monotonic() - start < 5.0
    assert [a[0] for a in answers] == [False, False, False, True]


def test_a_waiting_cycle_needs_a_client_cache(store: RedisWrapper) -> None:
    data = streams(2)
    readers = [FrameReader(store, d.redis_key, d) for d in data]
    with FramePoller(readers, threads=1) as poller:
        with pytest.raises(RuntimeError, match=r"client_cache=True.* reader 0"):
            poller.get_frames(timeout=0.1)
        with pytest.raises(ValueError, match="timeout"):
            poller.get_frames(timeout=-1)


def test_a_reader_whose_fields_raise_fails_only_its_own_stream(store: RedisWrapper) -> None:
    class Broken(FrameReader):  # type: ignore[misc]
        @property
        def _redis(self) -> Any:
            raise RuntimeError("no store here")

        @_redis.setter
        def _redis(self, value: Any) -> None:
            pass

    data = streams(3)
    for d in data:
        store.write_lumo_data(d.redis_key, d.create_lumo_data(image(14), ts=1.0))
    readers = [FrameReader(store, d.redis_key, d) for d in data]
    readers[1] = Broken(store, data[1].redis_key, data[1])
    with FramePoller(readers, threads=2) as poller:
        answers = poller.get_frames()
    assert isinstance(answers[1], RuntimeError) and "no store here" in str(answers[1])
    assert answers[0][0] is True and answers[2][0] is True


# -- wrapped readers, refused readers and timeouts ------------------------------------------


class CountingStore(RedisWrapper):
    """Counts the pipelined round trips and the single reads that reach the server."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.round_trips: list[list[str]] = []
        self.single_reads = 0

    def fetch_many(self, redis_keys: list[str]) -> list[Any]:
        self.round_trips.append(list(redis_keys))
        return super().fetch_many(redis_keys)

    def _get_raw(self, redis_key: str) -> Any:
        self.single_reads += 1
        return super()._get_raw(redis_key)


def instrumented(store: Any, data: list[LumoData], form: str) -> list[Any]:
    readers = [InstrumentedReader(store, d.redis_key, d) for d in data]
    return readers if form == "instrumented" else [r.reader for r in readers]


@pytest.mark.parametrize("form", ["instrumented", "instrumented.reader"])
def test_wrapped_readers_keep_the_one_round_trip(redis_url: str, form: str) -> None:
    data = streams(4)
    store = CountingStore(redis_url)
    try:
        for d in data:
            store.write_lumo_data(d.redis_key, d.create_lumo_data(image(20), ts=1.0))
        readers = instrumented(store, data, form)
        with FramePoller(readers, threads=2) as poller:
            answers = poller.get_frames()
    finally:
        store.close()
    assert all(a[0] is True and a[1].shape == (32, 8, 3) for a in answers)
    assert store.round_trips == [[d.redis_key for d in data]]
    assert store.single_reads == 0
    if form == "instrumented":  # each poll went through the wrapper and was counted
        assert all(r.last is not None and r.last.is_new for r in readers)


@pytest.mark.parametrize("form", ["instrumented", "instrumented.reader"])
def test_wrapped_readers_on_a_cached_store_wait(cached: RedisWrapper, form: str) -> None:
    data = streams(3)
    for d in data:
        cached.write_lumo_data(d.redis_key, d.create_lumo_data(image(21), ts=1.0))
    with FramePoller(instrumented(cached, data, form), threads=2) as poller:
        assert all(a[0] for a in poller.get_frames(timeout=1.0))
        cached.client.config_resetstat()
        start = time.monotonic()
        cycles = 0
        while time.monotonic() - start < 0.5:
            assert poller.get_frames(timeout=1.0) == [(False, None)] * 3
            cycles += 1
        assert gets(cached) == 0
        assert cycles == 1  # one wait of 1 s, not a loop of cycles that never wait


class OnlyGetFrame:
    def get_frame(self) -> Any:
        return (False, None)


@pytest.mark.parametrize(
    ("readers", "message"),
    [
        ([1, 2], r"reader 0 \(1\) cannot be polled: it has no get_frame\(\)"),
        (["key"], r"reader 0 \('key'\) cannot be polled"),
        ([OnlyGetFrame()], r"reader 0 .* has no receive_metadata\(\)"),
    ],
)
def test_what_cannot_be_polled_is_refused_when_made(readers: list[Any], message: str) -> None:
    with pytest.raises(TypeError, match=message):
        FramePoller(readers, threads=1)


@pytest.mark.parametrize(
    ("timeout", "error"),
    [
        (float("nan"), ValueError),
        (-1, ValueError),
        (-0.5, ValueError),
        ("1", TypeError),
        (True, TypeError),
        ([1], TypeError),
    ],
)
@pytest.mark.parametrize("stores", [1, 2])
def test_a_bad_timeout_is_refused_before_any_wait(
    cached: RedisWrapper, redis_url: str, timeout: Any, error: type, stores: int
) -> None:
    other = RedisWrapper(redis_url, client_cache=True) if stores == 2 else cached
    data = streams(2)
    readers = [FrameReader(s, d.redis_key, d) for s, d in zip([cached, other], data)]
    try:
        with FramePoller(readers, threads=1) as poller:
            poller.get_frames(timeout=0)
            start = time.monotonic()
            with pytest.raises(error, match="timeout must be None or a number of seconds"):
                poller.get_frames(timeout=timeout)
            assert time.monotonic() - start < 1.0
    finally:
        if other is not cached:
            other.close()


def test_an_unbounded_wait_ends_at_a_change(cached: RedisWrapper) -> None:
    data = streams(2)
    for d in data:
        cached.write_lumo_data(d.redis_key, d.create_lumo_data(image(22), ts=1.0))
    readers = [FrameReader(cached, d.redis_key, d) for d in data]
    with FramePoller(readers, threads=1) as poller:
        poller.get_frames(timeout=math.inf)
        write = threading.Timer(
            0.1,
            lambda: cached.write_lumo_data(
                data[1].redis_key, data[1].create_lumo_data(image(23), ts=2.0)
            ),
        )
        write.start()
        answers = poller.get_frames(timeout=math.inf)
        write.join()
    assert [a[0] for a in answers] == [False, True]


def test_interrupt_ends_an_unbounded_wait_and_the_poller_goes_on(cached: RedisWrapper) -> None:
    data = streams(2)
    for d in data:
        cached.write_lumo_data(d.redis_key, d.create_lumo_data(image(24), ts=1.0))
    readers = [FrameReader(cached, d.redis_key, d) for d in data]
    with FramePoller(readers, threads=1) as poller:
        poller.get_frames(timeout=math.inf)
        poller.interrupt()  # before the wait: the next one returns at once
        assert [a[0] for a in poller.get_frames(timeout=math.inf)] == [False, False]
        interrupt = threading.Timer(0.1, poller.interrupt)
        interrupt.start()
        assert [a[0] for a in poller.get_frames(timeout=math.inf)] == [False, False]
        interrupt.join()
        cached.write_lumo_data(data[0].redis_key, data[0].create_lumo_data(image(25), ts=2.0))
        assert [a[0] for a in poller.get_frames(timeout=math.inf)] == [True, False]


def test_a_waiting_cycle_needs_a_store_that_tells_changes(cached: RedisWrapper) -> None:
    data = streams(2)
    readers = [PyFrameReader(None, d.redis_key, d) for d in data]
    with FramePoller(readers, threads=1) as poller:
        with pytest.raises(RuntimeError, match="no reader reads through a store"):
            poller.get_frames(timeout=0.1)


class Counted(FrameReader):  # type: ignore[misc]
    """Counts every look at the reader's attributes, by anyone."""

    looks = 0

    def __getattribute__(self, name: str) -> Any:
        type(self).looks += 1
        return super().__getattribute__(name)


def test_an_idle_waiting_cycle_visits_no_stream(cached: RedisWrapper) -> None:
    data = streams(8)
    for d in data:
        cached.write_lumo_data(d.redis_key, d.create_lumo_data(image(24), ts=1.0))
    readers = [Counted(cached, d.redis_key, d) for d in data]
    with FramePoller(readers, threads=1) as poller:
        assert all(a[0] for a in poller.get_frames(timeout=1.0))
        Counted.looks = 0
        for _ in range(3):
            assert poller.get_frames(timeout=0) == [(False, None)] * 8
        assert Counted.looks == 0
        cached.write_lumo_data(data[5].redis_key, data[5].create_lumo_data(image(25), ts=2.0))
        answers = poller.get_frames(timeout=10.0)
    assert [a[0] for a in answers] == [i == 5 for i in range(8)]


def test_readers_sharing_a_key_on_a_cached_store_all_get_the_frame(cached: RedisWrapper) -> None:
    (d,) = streams(1)
    cached.write_lumo_data(d.redis_key, d.create_lumo_data(image(26), ts=1.0))
    readers = [FrameReader(cached, d.redis_key, LumoData(d.src_id)) for _ in range(3)]
    with FramePoller(readers, threads=2) as poller:
        answers = poller.get_frames()
        assert all(a[0] is True and a[1] is not None for a in answers), answers
        cached.write_lumo_data(d.redis_key, d.create_lumo_data(image(27), ts=2.0))
        # the invalidation may still be on its way at the first cycle: a later one brings it
        new = [0, 0, 0]
        for _ in range(5):
            for i, answer in enumerate(poller.get_frames(timeout=2.0)):
                assert not isinstance(answer, Exception), answer
                new[i] += answer[0]
            if new == [1, 1, 1]:
                break
    assert new == [1, 1, 1]
    assert [position(r) for r in readers] == [(2.0, 1)] * 3


def test_a_waiting_cycle_on_a_store_gone_down_fails_and_tries_again() -> None:
    server = EmbeddedRedis().start()
    store = RedisWrapper(
        server.url,
        client_cache=True,
        cache_check_interval=0.2,
        socket_timeout=1.0,
        socket_connect_timeout=1.0,
    )
    data = streams(3)
    for d in data:
        store.write_lumo_data(d.redis_key, d.create_lumo_data(image(28), ts=1.0))
    readers = [FrameReader(store, d.redis_key, d) for d in data]
    try:
        with FramePoller(readers, threads=1) as poller:
            assert all(a[0] for a in poller.get_frames(timeout=1.0))
            server.stop()
            start = time.monotonic()
            failed = cycles = 0
            while time.monotonic() - start < 1.5:
                answers = poller.get_frames(timeout=30.0)
                cycles += 1
                failed += all(isinstance(a, redis.RedisError) for a in answers)
    finally:
        store.close()
        server.stop()
    # the fault is reported, then tried again about once per check interval: no busy loop,
    # and no wait for the whole timeout
    assert failed >= 2
    assert cycles <= 15


def test_a_closed_poller_stops_watching_and_refuses_later_cycles(
    cached: RedisWrapper,
) -> None:
    data = streams(2)
    for d in data:
        cached.write_lumo_data(d.redis_key, d.create_lumo_data(image(29), ts=1.0))
    poller = FramePoller([FrameReader(cached, d.redis_key, d) for d in data], threads=2)
    assert all(a[0] for a in poller.get_frames(timeout=1.0))
    poller.close()
    cached.write_lumo_data(data[0].redis_key, data[0].create_lumo_data(image(30), ts=2.0))
    assert cached.wait_for_change([data[0].redis_key], timeout=5.0)  # the invalidation is in
    # a closed poller does not watch again: its cycles are refused, naming it
    with pytest.raises(RuntimeError, match=r"FramePoller\(2 readers.* is closed"):
        poller.get_frames(timeout=1.0)
    poller.close()


def decode_threads_seen(monkeypatch: pytest.MonkeyPatch, cpus: int) -> list[int | None]:
    """The thread counts that the JPEG decodes are told from here on, on ``cpus`` cores."""
    import lumo_sdk.redis.lumo_data as lumo_data
    from lumo_sdk.redis.poller import threaded

    monkeypatch.setattr(threaded, "_usable_cpus", lambda: cpus)
    seen: list[int | None] = []
    real = lumo_data.decode_jpeg_scaled

    def recording(data: Any, colorspace: str, threads: int | None = None, **kw: Any) -> Any:
        seen.append(threads)
        return real(data, colorspace, threads, **kw)

    monkeypatch.setattr(lumo_data, "decode_jpeg_scaled", recording)
    return seen


@pytest.mark.parametrize(
    "threads, new, cpus, expected",
    [
        (4, 4, 4, 1),  # as many decodes at once as cores: each on its own thread
        (4, 6, 4, 1),
        (4, 3, 4, None),  # a core idle: the decoder may cut frames into bands
        (2, 4, 4, None),  # two threads on four cores
        (1, 4, 2, None),  # no pool: one frame after another, each as the decoder likes
    ],
)
def test_a_cycle_with_a_decode_per_core_decodes_each_frame_on_one_thread(
    store: RedisWrapper,
    monkeypatch: pytest.MonkeyPatch,
    threads: int,
    new: int,
    cpus: int,
    expected: int | None,
) -> None:
    data = streams(6)
    readers = [FrameReader(store, d.redis_key, d) for d in data]
    with FramePoller(readers, threads=threads) as poller:
        for d in data:
            store.write_lumo_data(d.redis_key, d.create_lumo_data(image(1), ts=1.0))
        poller.get_frames()
        for d in data[:new]:
            store.write_lumo_data(d.redis_key, d.create_lumo_data(image(2), ts=2.0))
        seen = decode_threads_seen(monkeypatch, cpus)
        answers = poller.get_frames()
    assert [a[0] for a in answers] == [True] * new + [False] * (6 - new)
    assert seen == [expected] * new


def test_a_data_managers_own_decode_threads_win(
    store: RedisWrapper, monkeypatch: pytest.MonkeyPatch
) -> None:
    seen = decode_threads_seen(monkeypatch, 2)
    data = [LumoData(f"poll-{uuid.uuid4().hex[:8]}-{i}", decode_threads=3) for i in range(4)]
    for d in data:
        store.write_lumo_data(d.redis_key, d.create_lumo_data(image(3), ts=1.0))
    with FramePoller([FrameReader(store, d.redis_key, d) for d in data], threads=4) as poller:
        assert all(a[0] for a in poller.get_frames())
    assert seen == [3] * 4
