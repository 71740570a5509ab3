"""Faults of one server under the frame streams (FrameStream, FrameStreamSet, AsyncFrameStream):
each call ends by its timeout with the documented answer, whatever the server does, and fresh
frames flow once it is back. Each test starts its own server (it kills or freezes it)."""

from __future__ import annotations

import os
import signal

import pytest
from fault_table import (
    CALL_TIMEOUT,
    ENDS_WITHIN,
    IMAGE,
    STORE_OPTIONS,
    Consumer,
    fault_rows,
    fresh,
    fresh_frames_flow_after,
    in_thread,
)

from lumo_sdk.redis import LumoData, RedisWrapper
from lumo_sdk.redis._cache.waiters import Waiter
from lumo_sdk.redis.server import EmbeddedRedis
from lumo_sdk.redis.streams.state import is_lost_server


@pytest.mark.parametrize(
    "kind,cached",
    [(k, True) for k in ("stream", "set", "poller", "async")]
    + [(k, False) for k in ("stream", "set", "async")],  # a waiting poller needs a cache
)
def test_a_frozen_server_holds_no_call_past_its_timeout(
    server: EmbeddedRedis, kind: str, cached: bool
) -> None:
    data = LumoData(f"frozen-{kind}-{cached}-{os.getpid()}")
    with (
        RedisWrapper(server.url, socket_timeout=5.0) as producer,
        RedisWrapper(server.url, client_cache=cached, **STORE_OPTIONS) as store,
    ):

        def write(frame_id: int) -> None:
            payload = data.create_lumo_data(IMAGE, frame_id=frame_id)
            producer.write_lumo_data(data.redis_key, payload)

        consumer = Consumer(kind, store, server.url, data)
        try:
            write(1)
            assert fresh(consumer, 1)[-1:] == [1]
            if cached:
                told = Waiter()
                store.client_cache.watch([data.redis_key], told)
                told.take()
            write(2)  # to be read from the frozen server
            if cached:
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


@pytest.mark.parametrize("kind", ["stream", "set", "async"])
@pytest.mark.parametrize("fault", fault_rows())
def test_fresh_frames_flow_after_each_fault(server: EmbeddedRedis, fault: str, kind: str) -> None:
    fresh_frames_flow_after(server, fault, kind)
