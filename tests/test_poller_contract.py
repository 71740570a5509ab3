"""FramePoller and ShardedPoller answer one contract: each case here runs over both.

Per stream, in the streams' order, a cycle answers what that stream's reader polled on its own
would (new frames once, repeats as not new, a missing key, a bad payload as that stream's
error); a waiting cycle takes the same timeouts; close() from another thread ends a cycle at
once and every later cycle raises the same closed error.
"""

from __future__ import annotations

import math
import os
import re
import signal
import threading
import time
from collections.abc import Iterator
from typing import Any, Callable

import pytest
from test_poller import MAX_BYTES, SCRIPT, apply, image, same, streams

from lumo_sdk.redis import LumoData, RedisWrapper
from lumo_sdk.redis.frame_reader import FrameReader
from lumo_sdk.redis.poller import FramePoller
from lumo_sdk.redis.server import EmbeddedRedis
from lumo_sdk.redis.sharded_poller import ShardedPoller, StreamDef, WorkerError

BOUND = 30.0  # how long a cycle that must end may take before the test gives up
KINDS = ["FramePoller", "ShardedPoller"]
MakePoller = Callable[..., Any]


@pytest.fixture
def store(redis_url: str) -> Iterator[RedisWrapper]:
    wrapper = RedisWrapper(redis_url, max_payload_bytes=MAX_BYTES)
    yield wrapper
    wrapper.close()


@pytest.fixture(params=KINDS)
def make_poller(request: pytest.FixtureRequest, redis_url: str) -> Iterator[MakePoller]:
    """Makes a poller of this kind over streams, its stores its own; all closed at the end."""
    made: list[Any] = []
    stores: list[RedisWrapper] = []

    def make(
        data: list[LumoData], *, cached: bool = False, url: str | None = None, **more: Any
    ) -> Any:
        url = url or redis_url
        options: dict[str, Any] = {"max_payload_bytes": MAX_BYTES, **more}
        if cached:
            options["client_cache"] = True
        poller: Any
        if request.param == "FramePoller":
            own = RedisWrapper(url, **options)
            stores.append(own)
            poller = FramePoller([FrameReader(own, d.redis_key, d) for d in data], threads=2)
        else:
            defs = [StreamDef(url, d.src_id, store_options=options) for d in data]
            poller = ShardedPoller(defs, workers=2)
        made.append(poller)
        return poller

    yield make
    for poller in made:
        poller.close()
    for own in stores:
        own.close()


def cycle(poller: Any, operation: str, timeout: float | None = None) -> list[Any]:
    if operation == "get_frame":
        return poller.get_frames(timeout=timeout)  # type: ignore[no-any-return]
    return poller.receive_metadata(timeout=timeout)  # type: ignore[no-any-return]


def poll(reader: FrameReader, operation: str) -> Any:
    try:
        return reader.get_frame() if operation == "get_frame" else reader.receive_metadata()
    except Exception as exc:
        return exc


OPERATIONS = ["get_frame", "receive_metadata"]
NEGATIVE = {"get_frame": (False, None), "receive_metadata": (False, None, None)}


@pytest.mark.parametrize("operation", OPERATIONS)
def test_each_stream_answers_what_its_own_reader_would_in_order(
    make_poller: MakePoller, store: RedisWrapper, operation: str
) -> None:
    data = streams(len(SCRIPT))
    own = [FrameReader(store, d.redis_key, d) for d in data]
    poller = make_poller(data)
    assert len(poller) == len(data)
    for step in range(len(SCRIPT[0])):
        for index, (steps, d) in enumerate(zip(SCRIPT, data)):
            apply(steps[step], store, d, step, index)
        for _ in range(2):  # the second cycle sees every frame as a repeat
            expected = [poll(reader, operation) for reader in own]
            got = cycle(poller, operation)
            for index, (g, e) in enumerate(zip(got, expected)):
                assert same(g, e), (step, index, SCRIPT[index][step], g, e)
                if (
                    operation == "receive_metadata"
                    and not isinstance(g, Exception)
                    and g[1] is not None
                ):
                    assert g[2]["frame"] is g[1]  # the record holds the answered frame
        assert all(isinstance(a, Exception) or a == NEGATIVE[operation] for a in got)


def test_a_store_down_fails_each_stream_with_an_error_of_its_own(
    make_poller: MakePoller, server: EmbeddedRedis
) -> None:
    data = streams(3)
    own = RedisWrapper(server.url, socket_timeout=1.0)
    readers = [FrameReader(own, d.redis_key, d) for d in data]
    poller = make_poller(data, url=server.url, socket_timeout=1.0)
    assert poller.get_frames() == [(False, None)] * 3  # no key yet: no frame
    server.stop()
    answers = poller.get_frames()
    expected = [poll(reader, "get_frame") for reader in readers]
    own.close()
    assert all(isinstance(a, Exception) and not isinstance(a, WorkerError) for a in answers)
    assert len({id(a) for a in answers}) == 3
    assert [type(a) for a in answers] == [type(e) for e in expected], (answers, expected)


def write_all(store: RedisWrapper, data: list[LumoData], ts: float) -> None:
    for i, d in enumerate(data):
        store.write_lumo_data(d.redis_key, d.create_lumo_data(image(int(ts) * 10 + i), ts=ts))


@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize("timeout", [0, 0.05, 1e12, math.inf])
def test_a_waiting_cycle_answers_the_changed_streams_only(
    make_poller: MakePoller, store: RedisWrapper, operation: str, timeout: float
) -> None:
    data = streams(3)
    write_all(store, data, 1.0)
    poller = make_poller(data, cached=True)
    first = cycle(poller, operation, timeout=timeout)  # the first waiting cycle polls all
    assert [a[0] for a in first] == [True] * 3
    if timeout > 1e6:  # past any clock: no bound, as math.inf
        # a change made before the wait is seen by it as one made during it
        store.write_lumo_data(data[1].redis_key, data[1].create_lumo_data(image(99), ts=2.0))
        answers = cycle(poller, operation, timeout=timeout)
        assert answers[0] == answers[2] == NEGATIVE[operation]
        assert answers[1][0] is True
    else:
        assert cycle(poller, operation, timeout=timeout) == [NEGATIVE[operation]] * 3


@pytest.mark.parametrize(
    ("timeout", "error"),
    [(-1, ValueError), (math.nan, ValueError), ("1", TypeError), (True, TypeError)],
    ids=["negative", "nan", "str", "bool"],
)
def test_a_bad_timeout_is_refused_and_the_poller_goes_on(
    make_poller: MakePoller, store: RedisWrapper, timeout: object, error: type
) -> None:
    data = streams(2)
    write_all(store, data, 1.0)
    poller = make_poller(data, cached=True)
    for operation in OPERATIONS:
        with pytest.raises(error, match="timeout"):
            cycle(poller, operation, timeout=timeout)  # type: ignore[arg-type]
    assert [a[0] for a in poller.get_frames()] == [True, True]


def test_a_waiting_cycle_needs_a_client_cache(make_poller: MakePoller) -> None:
    poller = make_poller(streams(2))
    with pytest.raises(RuntimeError, match=r"client_cache=True.* 0"):
        poller.get_frames(timeout=0.1)
    poller.close()
    with pytest.raises(RuntimeError, match=r"\(2 .* is closed"):
        poller.get_frames(timeout=0.1)  # closed first: no word of what a wait would need


@pytest.mark.parametrize("timeout", [None, 0, 1e12, math.inf])
def test_a_poller_of_no_streams_answers_nothing_at_once(
    make_poller: MakePoller, timeout: float | None
) -> None:
    poller = make_poller([])
    assert poller.get_frames(timeout=timeout) == []
    assert poller.receive_metadata(timeout=timeout) == []


@pytest.mark.parametrize("operation", OPERATIONS)
def test_close_from_another_thread_ends_a_waiting_cycle_and_every_later_one(
    make_poller: MakePoller, store: RedisWrapper, operation: str
) -> None:
    data = streams(2)
    write_all(store, data, 1.0)
    poller = make_poller(data, cached=True)
    assert all(a[0] for a in cycle(poller, operation, timeout=math.inf))
    outcome: list[BaseException] = []
    started = threading.Event()

    def wait_for_ever() -> None:
        started.set()
        try:
            cycle(poller, operation, timeout=math.inf)
        except BaseException as exc:
            outcome.append(exc)

    thread = threading.Thread(target=wait_for_ever, daemon=True)
    thread.start()
    assert started.wait(BOUND)
    # room for the cycle to reach its wait; a close() that comes first must end it too
    time.sleep(0.2)
    poller.close()
    thread.join(BOUND)
    assert not thread.is_alive(), "the cycle still waits after close()"
    closed = rf"{type(poller).__name__}\(2 .* is closed"
    assert len(outcome) == 1 and isinstance(outcome[0], RuntimeError), outcome
    assert re.search(closed, str(outcome[0])), outcome[0]
    for timeout in (None, 0, 1.0, math.inf):
        for later in OPERATIONS:
            with pytest.raises(RuntimeError, match=closed):
                cycle(poller, later, timeout=timeout)
    poller.close()  # a second close is harmless


def test_close_lets_a_reading_cycle_finish(make_poller: MakePoller, server: EmbeddedRedis) -> None:
    data = streams(2)
    poller = make_poller(data, url=server.url, socket_timeout=3.0)
    assert poller.get_frames() == [(False, None)] * 2
    os.kill(server.process.pid, signal.SIGSTOP)  # the next read waits for its socket timeout
    outcome: list[Any] = []
    started = threading.Event()

    def read() -> None:
        started.set()
        try:
            outcome.append(poller.get_frames())
        except BaseException as exc:
            outcome.append(exc)

    thread = threading.Thread(target=read, daemon=True)
    thread.start()
    assert started.wait(BOUND)
    time.sleep(0.5)  # the cycle is under way, on a socket of the frozen server
    poller.close()
    thread.join(BOUND)
    assert not thread.is_alive()
    assert len(outcome) == 1 and isinstance(outcome[0], list), outcome
    assert all(isinstance(a, Exception) for a in outcome[0])  # each stream's own read error
    with pytest.raises(RuntimeError, match="is closed"):
        poller.get_frames()


def test_a_poller_closed_before_any_cycle_refuses_every_one(make_poller: MakePoller) -> None:
    poller = make_poller(streams(2), cached=True)
    poller.close()
    for timeout in (None, 0, math.inf):
        with pytest.raises(RuntimeError, match=rf"{type(poller).__name__}\(2 .* is closed"):
            poller.receive_metadata(timeout=timeout)
