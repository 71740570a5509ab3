"""A frozen master of a Redis Cluster (SIGSTOP) under each waiting consumer kind: every call
ends by its timeout with the documented answer for the frozen master's streams, and the healthy
masters' streams hand out the frames written meanwhile.

Six nodes (three masters, a replica each), shared by the module. The nodes' failure timeout is
far longer than any freeze here, so no replica takes over a frozen master; the socket timeout is
far longer than the calls' timeouts, so that a call held by the frozen master shows as one that
does not end.
"""

from __future__ import annotations

import contextlib
import os
import signal
import uuid
from collections.abc import Iterator
from typing import Any, Callable

import numpy as np
import pytest
from fault_table import in_thread, write_through_the_fault
from redis.crc import key_slot
from topology_fixtures import Cluster, running, wait_for

from lumo_sdk.redis import LumoData, RedisWrapper
from lumo_sdk.redis.frame_reader import FrameReader
from lumo_sdk.redis.poller import FramePoller
from lumo_sdk.redis.streams import FrameStream, FrameStreamSet
from lumo_sdk.redis.streams.state import is_lost_server

SOCKET_TIMEOUT = 30.0
INTERVAL = 0.5
CALL_TIMEOUT = 1.0
# a call that the frozen master holds lasts SOCKET_TIMEOUT or more: this bound only ends a
# failing test, and stays far below the nodes' failure timeout
ENDS_WITHIN = 12.0
NODE_TIMEOUT_MS = 120_000
STREAMS_PER_MASTER = 2
IMAGE = np.zeros((8, 8, 3), np.uint8)


@pytest.fixture(scope="module")
def shared_cluster() -> Iterator[Cluster]:
    with running(Cluster(replicas=1, node_timeout_ms=NODE_TIMEOUT_MS)) as topology:
        yield topology


@pytest.fixture
def cluster(shared_cluster: Cluster) -> Cluster:
    shared_cluster.wait_settled()
    return shared_cluster


def masters(cluster: Cluster) -> list[int]:
    return sorted({cluster.master_of_slot(s) for s in (0, 8000, 16383)})


def streams_on(cluster: Cluster, master: int, tag: str, count: int) -> list[LumoData]:
    ranges = [(start, end) for start, end, port in cluster.slot_masters() if port == master]
    found = []
    for i in range(10_000):
        data = LumoData(f"{tag}-{master}-{i}")
        slot = key_slot(data.redis_key.encode())
        if any(start <= slot <= end for start, end in ranges):
            found.append(data)
            if len(found) == count:
                return found
    raise AssertionError(f"not {count} keys on master {master}")


@contextlib.contextmanager
def frozen(cluster: Cluster, port: int) -> Iterator[None]:
    """``port``'s node stopped (SIGSTOP) inside; resumed however the block ends, and the
    cluster left settled on every node."""
    process = cluster.node(port).process
    assert process is not None
    os.kill(process.pid, signal.SIGSTOP)
    try:
        yield
    finally:
        os.kill(process.pid, signal.SIGCONT)
        cluster.wait_settled()


Answers = dict[str, list[Any]]  # per stream key: the frame ids and exceptions answered
Made = tuple[Callable[[float], Answers], Callable[[], None]]  # a call and a close


def poller_of(readers: list[FrameReader]) -> Made:
    poller = FramePoller(readers, threads=2)
    keys = [r._redis_key for r in readers]

    def cycle(timeout: float) -> Answers:
        got: Answers = {}
        for key, answer in zip(keys, poller.receive_metadata(timeout=timeout)):
            if isinstance(answer, Exception):
                got[key] = [answer]
            elif answer[0]:
                got[key] = [int(answer[2]["meta"]["source"]["frame_id"])]
        return got

    return cycle, poller.close


def set_of(readers: list[FrameReader]) -> Made:
    stream_set = FrameStreamSet(readers, threads=2)

    def batch(timeout: float) -> Answers:
        got: Answers = {}
        for frame in stream_set.read_batch(timeout=timeout):
            got.setdefault(frame.key, []).append(int(frame.frame_id))
        return got

    return batch, stream_set.close


def streams_of(readers: list[FrameReader]) -> Made:
    streams = [FrameStream(r) for r in readers]

    def each(timeout: float) -> Answers:
        got: Answers = {}
        for stream in streams:
            try:
                got[stream.key] = [int(stream.read(timeout=timeout).frame_id)]
            except TimeoutError as exc:
                got[stream.key] = [exc]
        return got

    def close() -> None:
        for stream in streams:
            stream.close()

    return each, close


KINDS: dict[str, Callable[[list[FrameReader]], Made]] = {
    "poller": poller_of,
    "set": set_of,
    "stream": streams_of,
}


def documented_for_silent(kind: str, answer: Any) -> bool:
    """Whether ``answer`` is what ``kind`` documents for a stream whose server is silent: a
    set hands out nothing for it, a poller its lost-server error, a stream's read raises
    TimeoutError by its timeout."""
    if kind == "poller":
        return isinstance(answer, Exception) and is_lost_server(answer)
    if kind == "stream":
        return isinstance(answer, TimeoutError)
    return False


class Consumer:
    """One consumer kind over all the streams, and every answer it gave."""

    def __init__(self, kind: str, store: RedisWrapper, data: list[LumoData]) -> None:
        self.kind = kind
        self._call, self.close = KINDS[kind]([FrameReader(store, d.redis_key, d) for d in data])
        self.answers: Answers = {}

    def call(self) -> Answers:
        """One call (for the streams: one read of each) in a thread of its own, which must
        end however the frozen master behaves; its answers are added to ``answers``."""
        thread, result = in_thread(lambda: self._call(CALL_TIMEOUT))
        thread.join(ENDS_WITHIN)
        assert not thread.is_alive(), f"a {self.kind} call held past its timeout"
        [got] = result
        if isinstance(got, Exception):
            raise got
        for key, answers in got.items():
            self.answers.setdefault(key, []).extend(answers)
        return got  # type: ignore[no-any-return]

    def hands_out(self, data: list[LumoData], frame_id: int, calls: int = 20) -> bool:
        """Calls until every stream of ``data`` handed out ``frame_id`` (or ``calls`` ran)."""
        for _call in range(calls):
            self.call()
            if all(frame_id in self.answers.get(d.redis_key, []) for d in data):
                return True
        return False


@pytest.mark.parametrize("kind", list(KINDS))
def test_a_frozen_master_holds_no_call_past_its_timeout(cluster: Cluster, kind: str) -> None:
    victim, *healthy = masters(cluster)
    tag = f"frozen-{uuid.uuid4().hex[:6]}"
    stopped = streams_on(cluster, victim, tag, STREAMS_PER_MASTER)
    alive = [d for port in healthy for d in streams_on(cluster, port, tag, STREAMS_PER_MASTER)]
    options = {"socket_timeout": SOCKET_TIMEOUT, "socket_connect_timeout": 1.0}
    with (
        RedisWrapper(cluster.url(), socket_timeout=5.0, socket_connect_timeout=1.0) as producer,
        RedisWrapper(
            cluster.url(), client_cache=True, cache_check_interval=INTERVAL, **options
        ) as store,
    ):
        consumer = Consumer(kind, store, stopped + alive)
        try:
            for d in stopped + alive:
                write_through_the_fault(producer, d, 1)
            assert consumer.hands_out(stopped + alive, 1), consumer.answers
            consumer.answers.clear()
            with frozen(cluster, victim):
                # the topology check finds it silent: its keys are read from the server
                # again and again from here on, each read to be cut by the call's deadline
                cache = store.client_cache
                assert cache is not None
                wait_for("the master unconfirmed", lambda: not cache.link_alive(), ENDS_WITHIN)
                for frame_id in range(2, 5):
                    # a new frame on each healthy stream, written while the master is stopped
                    for d in alive:
                        write_through_the_fault(producer, d, frame_id)
                    consumer.call()
                    # and a call with nothing new on them, which waits out its timeout (a
                    # stream's read of a stopped stream does so at each call already)
                    if kind != "stream":
                        consumer.call()
                during = {key: list(answers) for key, answers in consumer.answers.items()}
            for d in alive:
                got = during.get(d.redis_key, [])
                assert any(isinstance(a, int) and a > 1 for a in got), (
                    f"healthy {d.redis_key}: {got}"
                )
                # a healthy master's key read through the cluster client with the stopped
                # one's (its confirmation late on a loaded machine) answers as lost, at worst
                errors = [a for a in got if isinstance(a, Exception)]
                assert all(documented_for_silent(kind, e) for e in errors), errors[:3]
            for d in stopped:
                got = during.get(d.redis_key, [])
                assert all(documented_for_silent(kind, a) for a in got), got[:3]
            # resumed: the stopped master's streams hand out their next frame
            for d in stopped:
                write_through_the_fault(producer, d, 20)
            assert consumer.hands_out(stopped, 20), consumer.answers
        finally:
            consumer.close()


def test_a_cluster_read_without_the_cache_ends_by_its_timeout(cluster: Cluster) -> None:
    """Through the cluster client alone, a stream on the frozen master answers TimeoutError
    by its read's timeout: the client's retry of the command and its slot map refresh end
    then too."""
    victim = masters(cluster)[0]
    [data] = streams_on(cluster, victim, f"plain-{uuid.uuid4().hex[:6]}", 1)
    with RedisWrapper(
        cluster.url(), socket_timeout=SOCKET_TIMEOUT, socket_connect_timeout=1.0
    ) as store:
        write_through_the_fault(store, data, 1)
        stream = FrameStream(FrameReader(store, data.redis_key, data))
        try:
            assert stream.read(timeout=5.0).frame_id == 1
            with frozen(cluster, victim):
                thread, result = in_thread(lambda: stream.read(timeout=CALL_TIMEOUT))
                thread.join(ENDS_WITHIN)
                assert not thread.is_alive(), "a read held past its timeout"
            [answer] = result
            assert isinstance(answer, TimeoutError), answer
            # resumed: the client's slot map refresh that the deadline cut left no harm
            write_through_the_fault(store, data, 2)
            assert stream.read(timeout=ENDS_WITHIN).frame_id == 2
        finally:
            stream.close()
