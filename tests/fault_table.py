"""Faults of one server under each consumer kind, for the fault tests: the consumers, the
faults, and the check that each call ends by its timeout with the documented answer and that
fresh frames flow once the fault is over.

The socket timeout is far longer than the calls' timeouts, so that a call held by a frozen
server shows as one that does not end.
"""

from __future__ import annotations

import asyncio
import contextlib
import functools
import os
import signal
import threading
from typing import Any, Callable

import numpy as np
import pytest
import redis

from lumo_sdk.redis import LumoData, RedisWrapper
from lumo_sdk.redis.aio import AsyncFrameStream
from lumo_sdk.redis.frame_reader import FrameReader
from lumo_sdk.redis.poller import FramePoller
from lumo_sdk.redis.server import EmbeddedRedis
from lumo_sdk.redis.sharded_poller import ShardedPoller, StreamDef
from lumo_sdk.redis.streams import FrameStream, FrameStreamSet
from lumo_sdk.redis.streams.state import is_lost_server

SOCKET_TIMEOUT = 30.0
INTERVAL = 0.5
STORE_OPTIONS = {
    "cache_check_interval": INTERVAL,
    "socket_timeout": SOCKET_TIMEOUT,
    "socket_connect_timeout": 1.0,
}
CALL_TIMEOUT = 1.0
# a call that a frozen server holds lasts SOCKET_TIMEOUT: this bound only ends a failing test
ENDS_WITHIN = 12.0
IMAGE = np.zeros((8, 8, 3), np.uint8)


class Consumer:
    """One consumer kind's call with a timeout, answering the frame ids it handed out (an
    empty list for none) or raising what the call raised (a poller's per-stream error)."""

    def __init__(self, kind: str, store: RedisWrapper, url: str, data: LumoData) -> None:
        self.kind = kind
        reader = FrameReader(store, data.redis_key, data)
        self._closers: list[Callable[[], Any]] = []
        if kind == "stream":
            stream = FrameStream(reader)
            self._closers.append(stream.close)
            self._call: Callable[[float], list[int]] = lambda t: [stream.read(t).frame_id]
        elif kind == "set":
            stream_set = FrameStreamSet([reader], threads=1)
            self._closers.append(stream_set.close)
            self._call = lambda t: [f.frame_id for f in stream_set.read_batch(t)]
        elif kind in ("poller", "sharded"):
            if kind == "poller":
                poller: Any = FramePoller([reader], threads=1)
            else:
                options = dict(STORE_OPTIONS, client_cache=True)
                one = StreamDef(url, data.src_id, key=data.redis_key, store_options=options)
                poller = ShardedPoller([one], workers=1)
            self._closers.append(poller.close)

            def cycle(t: float) -> list[int]:
                [answer] = poller.receive_metadata(timeout=t)
                if isinstance(answer, Exception):
                    raise answer
                return [answer[2]["meta"]["source"]["frame_id"]] if answer[0] else []

            self._call = cycle
        else:
            loop = asyncio.new_event_loop()
            aio = AsyncFrameStream(reader)
            self._closers += [lambda: loop.run_until_complete(aio.aclose()), loop.close]

            def read(t: float) -> list[int]:
                return [loop.run_until_complete(aio.read(t)).frame_id]

            self._call = read

    def call(self, timeout: float) -> list[int]:
        return self._call(timeout)

    def documented(self, exc: BaseException) -> bool:
        """Whether ``exc`` is what this kind documents for a server that cannot answer."""
        if self.kind in ("stream", "async"):
            return isinstance(exc, TimeoutError)  # by the call's timeout
        if self.kind == "set":
            return False  # [] by the call's timeout
        # a poller answers the stream's error in its place (a sharded one: its worker's)
        return is_lost_server(exc) or type(exc).__name__ == "WorkerError"

    def close(self) -> None:
        for close in self._closers:
            close()


def in_thread(call: Callable[[], Any]) -> tuple[threading.Thread, list[Any]]:
    result: list[Any] = []

    def run() -> None:
        try:
            result.append(call())
        except Exception as exc:
            result.append(exc)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, result


def fresh(consumer: Consumer, frame_id: int) -> list[Any]:
    """Calls until the consumer hands out ``frame_id``; every answer on the way (frame ids
    and the exceptions raised)."""
    answers: list[Any] = []
    for _call in range(20):
        try:
            got = consumer.call(CALL_TIMEOUT)
        except Exception as exc:
            answers.append(exc)
            continue
        answers += [int(i) for i in got]
        if frame_id in got:
            break
    return answers


# -- the one-server faults, each under each consumer kind --------------------------------------

# the long freeze runs only where asked for: --slow or LUMO_SLOW_TESTS=1 (30 s per consumer kind)
SLOW = pytest.mark.slow


def _raw(server: EmbeddedRedis) -> redis.Redis:
    return redis.Redis.from_url(server.url, socket_timeout=5.0, socket_connect_timeout=1.0)


def kill_and_restart(server: EmbeddedRedis, key: str) -> None:
    server.kill()
    server.restart()


def freeze(seconds: float, server: EmbeddedRedis, key: str) -> None:
    assert server.process is not None
    os.kill(server.process.pid, signal.SIGSTOP)
    try:
        threading.Event().wait(seconds)  # the fault's length, not a synchronization
    finally:
        os.kill(server.process.pid, signal.SIGCONT)


def kill_tracking_connections(server: EmbeddedRedis, key: str) -> None:
    with contextlib.closing(_raw(server)) as c:
        for client in c.client_list():
            if "t" in client["flags"] or client["name"].startswith("lumo-invalidations"):
                c.client_kill_filter(_id=client["id"])


def flushall(server: EmbeddedRedis, key: str) -> None:
    with contextlib.closing(_raw(server)) as c:
        c.flushall()


def swapdb(server: EmbeddedRedis, key: str) -> None:
    with contextlib.closing(_raw(server)) as c:
        c.swapdb(0, 1)


def evict(server: EmbeddedRedis, key: str) -> None:
    """maxmemory evicts the stream's key: the one key with a time to live, under volatile-lru."""
    with contextlib.closing(_raw(server)) as c:
        c.pexpire(key, 600_000)
        c.config_set("maxmemory-policy", "volatile-lru")
        c.config_set("maxmemory", "1")
        try:
            with contextlib.suppress(redis.ResponseError):  # OOM once nothing is left to evict
                c.set(f"{key}:evicting", b"x")
            assert not c.exists(key), "the stream's key was not evicted"
        finally:
            c.config_set("maxmemory", "0")


# the fault rows of the tables, the long freeze marked SLOW
FAULTS = {
    "kill-9-restart": kill_and_restart,
    "sigstop-5s": functools.partial(freeze, 5.0),
    "sigstop-30s": functools.partial(freeze, 30.0),
    "client-kill-tracking": kill_tracking_connections,
    "flushall": flushall,
    "swapdb": swapdb,
    "eviction": evict,
}


def write_through_the_fault(producer: RedisWrapper, data: LumoData, frame_id: int) -> None:
    """Writes frame ``frame_id`` of ``data``, retried while a server coming back refuses."""
    payload = data.create_lumo_data(IMAGE, frame_id=frame_id)
    for _try in range(100):
        try:
            producer.write_lumo_data(data.redis_key, payload)
            return
        except redis.RedisError:
            threading.Event().wait(0.05)
    raise AssertionError(f"frame {frame_id} could not be written")


def fresh_frames_flow_after(server: EmbeddedRedis, fault: str, kind: str) -> None:
    """Calls during the fault end by their timeout with the documented answer; once the fault
    is over a new frame is handed out, and no frame older than the last one before it."""
    data = LumoData(f"fault-{fault}-{kind}-{os.getpid()}")
    key = data.redis_key
    with (
        RedisWrapper(server.url, socket_timeout=5.0, socket_connect_timeout=1.0) as producer,
        RedisWrapper(server.url, client_cache=True, **STORE_OPTIONS) as store,
    ):

        def write(frame_id: int) -> None:
            write_through_the_fault(producer, data, frame_id)

        consumer = Consumer(kind, store, server.url, data)
        try:
            write(1)
            write(2)
            assert fresh(consumer, 2)[-1:] == [2]
            faulted, _result = in_thread(lambda: FAULTS[fault](server, key))
            during: list[Any] = []
            while faulted.is_alive():
                thread, result = in_thread(lambda: consumer.call(CALL_TIMEOUT))
                thread.join(ENDS_WITHIN)
                assert not thread.is_alive(), f"a call held past its timeout during {fault}"
                during += result
            faulted.join()
            assert _result == [None], _result  # the fault itself went as meant
            if fault in ("flushall", "swapdb", "eviction"):
                # the change is seen: no stale answer from memory
                with contextlib.closing(_raw(server)) as c:
                    assert not c.exists(key)
                for _look in range(40):
                    if store.read_lumo_data(key) is None:
                        break
                    store.wait_for_change([key], timeout=0.25)
                assert store.read_lumo_data(key) is None, "a stale answer after the change"
            write(3)
            after = fresh(consumer, 3)
            assert after[-1:] == [3], f"no fresh frame after {fault}: {after}"
            answers = during + after
            handed = [a for a in answers if isinstance(a, int)]
            undocumented = [
                a for a in answers if isinstance(a, BaseException) and not consumer.documented(a)
            ]
            assert not undocumented, undocumented[:3]
            assert all(i > 2 for i in handed), f"a frame from before the fault again: {handed}"
        finally:
            consumer.close()


def fault_rows() -> list[Any]:
    return [pytest.param(f, marks=SLOW) if f == "sigstop-30s" else f for f in FAULTS]
