"""Faults of one server under each waiting consumer kind: each call ends by its timeout with
the documented answer, whatever the server does, and fresh frames flow once it is back.

Each test starts its own server (it freezes it). The socket timeout is far longer than the
calls' timeouts, so that a call held by a frozen server shows as one that does not end.
"""

from __future__ import annotations

import asyncio
import os
import signal
import threading
from typing import Any, Callable

import numpy as np
import pytest

from lumo_sdk.redis import LumoData, RedisWrapper
from lumo_sdk.redis.aio import AsyncFrameStream
from lumo_sdk.redis.cache_waiters import Waiter
from lumo_sdk.redis.frame_reader import FrameReader
from lumo_sdk.redis.poller import FramePoller
from lumo_sdk.redis.server import EmbeddedRedis
from lumo_sdk.redis.stream_state import is_lost_server
from lumo_sdk.redis.streams import FrameStream, FrameStreamSet

SOCKET_TIMEOUT = 30.0
INTERVAL = 0.5
CALL_TIMEOUT = 1.0
# a call that a frozen server holds lasts SOCKET_TIMEOUT: this bound only ends a failing test
ENDS_WITHIN = 12.0
IMAGE = np.zeros((8, 8, 3), np.uint8)


class Consumer:
    """One consumer kind's call with a timeout, answering the frame ids it handed out (an
    empty list for none) or raising what the call raised."""

    def __init__(self, kind: str, reader: FrameReader) -> None:
        self.kind = kind
        self._closers: list[Callable[[], Any]] = []
        if kind == "stream":
            stream = FrameStream(reader)
            self._closers.append(stream.close)
            self._call: Callable[[float], list[int]] = lambda t: [stream.read(t).frame_id]
        elif kind == "set":
            stream_set = FrameStreamSet([reader], threads=1)
            self._closers.append(stream_set.close)
            self._call = lambda t: [f.frame_id for f in stream_set.read_batch(t)]
        elif kind == "poller":
            poller = FramePoller([reader], threads=1)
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
    """Calls until the consumer hands out ``frame_id``; every answer on the way."""
    answers: list[Any] = []
    for _call in range(20):
        try:
            got = consumer.call(CALL_TIMEOUT)
        except Exception as exc:
            answers.append(exc)
            continue
        answers += got
        if frame_id in got:
            break
    return answers


@pytest.mark.parametrize("kind", ["stream", "set", "poller", "async"])
def test_a_frozen_server_holds_no_call_past_its_timeout(server: EmbeddedRedis, kind: str) -> None:
    data = LumoData(f"frozen-{kind}-{os.getpid()}")
    with (
        RedisWrapper(server.url, socket_timeout=5.0) as producer,
        RedisWrapper(server.url, client_cache=True, cache_check_interval=INTERVAL,
                     socket_timeout=SOCKET_TIMEOUT, socket_connect_timeout=1.0) as store,
    ):  # fmt: skip

        def write(frame_id: int) -> None:
            payload = data.create_lumo_data(IMAGE, frame_id=frame_id)
            producer.write_lumo_data(data.redis_key, payload)

        consumer = Consumer(kind, FrameReader(store, data.redis_key, data))
        try:
            write(1)
            assert fresh(consumer, 1)[-1:] == [1]
            told = Waiter()
            store.client_cache.watch([data.redis_key], told)
            told.take()
            write(2)
            assert told.wait(5.0), "no invalidation for frame 2"
            store.client_cache.unwatch([data.redis_key], told)
            assert server.process is not None
            os.kill(server.process.pid, signal.SIGSTOP)
            try:
                thread, result = in_thread(lambda: consumer.call(CALL_TIMEOUT))
                thread.join(ENDS_WITHIN)
                assert not thread.is_alive(), f"the {kind}'s call waited for the socket timeout"
            finally:
                os.kill(server.process.pid, signal.SIGCONT)
            [answer] = result
            if kind in ("stream", "async"):
                assert isinstance(answer, TimeoutError), answer  # the documented answer
            elif kind == "set":
                assert answer == [], answer
            else:  # the poller answers the stream's error in its place
                assert answer == [] or is_lost_server(answer), answer
            write(3)
            answers = fresh(consumer, 3)
            assert answers[-1:] == [3], answers
            assert 1 not in answers, f"a stale frame after the freeze: {answers}"
        finally:
            consumer.close()
