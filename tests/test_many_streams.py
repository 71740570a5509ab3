"""Many streams, few changing: a waiting cycle costs what changed, not every stream."""

from __future__ import annotations

import threading
import time
import uuid
from collections.abc import Iterator
from typing import Any

import pytest
import redis

from lumo_sdk.redis import FrameStreamSet, LumoData, RedisWrapper
from lumo_sdk.redis.frame_reader import FrameReader
from lumo_sdk.redis.poller import FramePoller
from lumo_sdk.redis.server import EmbeddedRedis
from lumo_sdk.redis.sharded_poller import StreamDef
from lumo_sdk.redis.streams import StreamClosedError


def payload(frame_id: int) -> dict[str, Any]:
    return {"meta": {"source": {"frame_id": frame_id}}, "frame": None}


def keys_of(n: int) -> list[str]:
    prefix = f"lumo:many:{uuid.uuid4().hex[:8]}"
    return [f"{prefix}:{i}" for i in range(n)]


@pytest.fixture
def cached(redis_url: str) -> Iterator[RedisWrapper]:
    with RedisWrapper(redis_url, client_cache=True) as store:
        yield store


def readers_on(store: RedisWrapper, keys: list[str]) -> list[Any]:
    for key in keys:
        store.write_lumo_data(key, payload(1))
    return [FrameReader(store, key, LumoData("many")) for key in keys]


def test_a_waiting_cycle_answers_only_the_streams_it_polled(
    redis_url: str, cached: RedisWrapper
) -> None:
    keys = keys_of(6)
    with FramePoller(readers_on(cached, keys), threads=2) as poller:
        first = poller._receive_changes(5.0)
        assert [index for index, _ in first] == list(range(6))  # the first cycle polls all
        assert poller._receive_changes(0) == []
        with RedisWrapper(redis_url) as writer:
            writer.write_lumo_data(keys[4], payload(2))
            writer.write_lumo_data(keys[1], payload(2))
        changed: list[tuple[int, Any]] = []
        while len(changed) < 2:
            changed += poller._receive_changes(30.0)
        assert sorted(index for index, _ in changed) == [1, 4]
        # zero-timeout looks see a change once it is told, and hand it out once
        with RedisWrapper(redis_url) as writer:
            writer.write_lumo_data(keys[5], payload(3))
        assert cached.wait_for_change([keys[5]], timeout=30)
        told: list[tuple[int, Any]] = []
        ends = time.monotonic() + 30
        while not told and time.monotonic() < ends:
            told = poller._receive_changes(0)
        assert [(index, answer[2]["meta"]["source"]["frame_id"]) for index, answer in told] == [
            (5, 3)
        ]
        assert all(
            answer[0] and answer[2]["meta"]["source"]["frame_id"] == 2 for _, answer in changed
        )
        assert poller._receive_changes(0) == []


def data_commands(client: redis.Redis) -> dict[str, int]:
    """The server's calls per command, those of the link checks and of this probe left out."""
    skip = ("cmdstat_ping", "cmdstat_info", "cmdstat_config", "cmdstat_client")
    stats = client.info("commandstats")
    return {name: int(v["calls"]) for name, v in stats.items() if not name.startswith(skip)}


def test_idle_streams_of_a_set_cost_the_server_nothing(server: EmbeddedRedis) -> None:
    """Looks and waits of a set over many idle streams send no read; a change reads its own
    stream's key once."""
    keys = keys_of(200)
    admin = redis.Redis.from_url(server.url)
    with RedisWrapper(server.url, client_cache=True) as store:
        with FrameStreamSet(readers_on(store, keys)) as streams:
            assert len(streams.read_batch(timeout=30)) == len(keys)
            admin.config_resetstat()
            for _ in range(100):
                assert streams.read_batch(timeout=0) == []
            assert streams.read_batch(timeout=0.2) == []
            assert data_commands(admin) == {}
            with RedisWrapper(server.url) as writer:
                writer.write_lumo_data(keys[7], payload(2))
            admin.config_resetstat()
            (frame,) = streams.read_batch(timeout=30)
            assert (frame.key, frame.frame_id) == (keys[7], 2)
            reads = data_commands(admin)
            assert reads.get("cmdstat_get", 0) == 1 and "cmdstat_mget" not in reads
    admin.close()


def test_a_set_over_worker_processes_hands_out_each_frame_once_in_order(
    redis_url: str, redis_wrapper: RedisWrapper
) -> None:
    keys = keys_of(4)
    for key in keys:
        redis_wrapper.write_lumo_data(key, payload(0))
    defs = [
        StreamDef(redis_url, "many", key=key, store_options={"client_cache": True}) for key in keys
    ]
    streams = FrameStreamSet(defs, processes=2)
    workers = [worker.process for worker in streams.poller._workers]
    assert len(workers) == 2 and streams.waits_for_changes
    try:
        handed: dict[str, list[int]] = {key: [] for key in keys}
        for frame_id in range(4):
            if frame_id:
                for key in keys:
                    redis_wrapper.write_lumo_data(key, payload(frame_id))
            got: list[tuple[str, int]] = []
            while len(got) < len(keys):
                batch = streams.read_batch(timeout=30)
                assert batch, "no frame within 30 s"
                got += [(frame.key, frame.frame_id) for frame in batch]
            assert sorted(got) == sorted((key, frame_id) for key in keys)
            for key, got_id in got:
                handed[key].append(got_id)
        assert all(ids == [0, 1, 2, 3] for ids in handed.values())
        frame = None
        redis_wrapper.write_lumo_data(keys[2], payload(9))
        while frame is None or frame.frame_id != 9:
            frame = streams.read(timeout=30)
        assert frame.key == keys[2] and frame.reader is defs[2]
        closer = threading.Timer(0.2, streams.close)
        closer.start()
        with pytest.raises(StreamClosedError):
            streams.read(timeout=60)  # a close from another thread ends the wait
        closer.join()
    finally:
        streams.close()
    assert all(not process.is_alive() for process in workers)


@pytest.mark.parametrize(
    ("streams", "options", "error", "match"),
    [
        ("readers", {"processes": 2}, TypeError, "is not a StreamDef"),
        ("defs", {"threads": 2}, TypeError, "threads is for readers"),
        ("twice", {}, ValueError, "given twice"),
        ("poller", {"processes": 2}, TypeError, "processes is for the poller that the set"),
    ],
)
def test_worker_processes_take_stream_descriptions(
    redis_url: str,
    cached: RedisWrapper,
    streams: str,
    options: dict[str, Any],
    error: type[Exception],
    match: str,
) -> None:
    keys = keys_of(2)
    readers = readers_on(cached, keys)
    one = StreamDef(redis_url, "many", key=keys[0], store_options={"client_cache": True})
    given: Any = {
        "readers": readers,
        "defs": [one],
        "twice": [one, one],
        "poller": FramePoller(readers, threads=1),
    }[streams]
    with pytest.raises(error, match=match):
        FrameStreamSet(given, **options)
    if isinstance(given, FramePoller):
        given.close()
