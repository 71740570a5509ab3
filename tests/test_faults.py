"""Faults of a real redis-server under a polling reader: SIGKILL and restart, SIGSTOP and SIGCONT,
and a producer rewriting several streams at a high rate while consumers poll.

Each test starts its own server, since it kills or freezes it.
"""

from __future__ import annotations

import os
import signal
import threading
import time

import numpy as np
import pytest
import redis

from lumo_sdk.redis import LumoData, RedisWrapper
from lumo_sdk.redis.frame_reader import FrameReader
from lumo_sdk.redis.server import EmbeddedRedis

SOCKET_TIMEOUT = 0.5
CONNECT_TIMEOUT = 0.5
# Generous: room for two connection attempts and a loaded machine; a failed poll needs one.
FAIL_BOUND = 2 * (SOCKET_TIMEOUT + CONNECT_TIMEOUT) + 2.0
H, W = 24, 32


def frame_for(frame_id: int) -> np.ndarray:
    """A flat image whose value encodes the frame id, so that a decoded frame can be matched."""
    return np.full((H, W, 3), (frame_id * 37) % 200 + 20, dtype=np.uint8)


def matches(frame: np.ndarray, frame_id: int) -> bool:
    return bool(abs(float(frame.mean()) - float(frame_for(frame_id)[0, 0, 0])) < 3.0)


def open_fds() -> int:
    return len(os.listdir("/proc/self/fd"))


def os_threads() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no Threads line in /proc/self/status")


def client(server: EmbeddedRedis) -> RedisWrapper:
    return RedisWrapper(
        server.url, socket_timeout=SOCKET_TIMEOUT, socket_connect_timeout=CONNECT_TIMEOUT
    )


class Producer:
    def __init__(self, wrapper: RedisWrapper, data: LumoData) -> None:
        self.wrapper, self.data = wrapper, data

    def publish(self, frame_id: int) -> None:
        payload = self.data.create_lumo_data(
            frame_for(frame_id), ts=1_000_000.0 + frame_id, frame_id=frame_id, quality=95
        )
        self.wrapper.write_lumo_data(self.data.redis_key, payload)


def assert_new(reader: FrameReader, frame_id: int) -> None:
    is_new, frame, record = reader.receive_metadata()
    assert is_new is True, f"frame {frame_id} not reported new"
    assert frame is not None and frame.shape == (H, W, 3) and matches(frame, frame_id)
    assert record["meta"]["source"]["frame_id"] == frame_id


def test_kill_and_restart_cycles(server: EmbeddedRedis) -> None:
    data = LumoData("fault-kill")
    consumer, producing = client(server), client(server)
    producer = Producer(producing, data)
    readers = [FrameReader(consumer, data.redis_key, data) for _ in range(2)]
    frame_id = 1
    producer.publish(frame_id)
    for reader in readers:
        assert_new(reader, frame_id)

    baseline: tuple[int, int] | None = None
    cycles = 50
    for cycle in range(cycles):
        server.kill()
        for reader in readers:
            for poll in (reader.get_frame, reader.receive_metadata):
                start = time.monotonic()
                with pytest.raises(
                    (redis.exceptions.ConnectionError, redis.exceptions.TimeoutError)
                ):
                    poll()
                elapsed = time.monotonic() - start
                assert elapsed < FAIL_BOUND, f"cycle {cycle}: a poll took {elapsed:.2f}s to fail"
            assert reader._last_frame_id == frame_id  # a failed read leaves the position

        server.restart()  # nothing persisted: the key is gone until the producer writes again
        for reader in readers:
            assert reader.get_frame() == (False, None)
        # the producer comes back with the frame already reported: not reported again
        producer.publish(frame_id)
        for reader in readers:
            assert reader.get_frame() == (False, None)
            assert reader.receive_metadata() == (False, None, None)
        frame_id += 1
        producer.publish(frame_id)
        for reader in readers:
            assert_new(reader, frame_id)
            assert reader.get_frame() == (False, None)

        if cycle == 4:  # after pools and caches have settled
            baseline = (open_fds(), os_threads())
    assert baseline is not None
    fds, threads = open_fds(), os_threads()
    assert fds <= baseline[0] + 2, f"open fds grew from {baseline[0]} to {fds} over {cycles} cycles"
    assert threads <= baseline[1], f"threads grew from {baseline[1]} to {threads}"
    consumer.close()
    producing.close()


def test_kill_while_polling_from_another_thread(server: EmbeddedRedis) -> None:
    """The server dies at any moment of a poll loop: every poll answers or fails fast."""
    data = LumoData("fault-kill-loop")
    consumer, producing = client(server), client(server)
    producer = Producer(producing, data)
    reader = FrameReader(consumer, data.redis_key, data)
    reported: list[int] = []
    frame_id = 0
    for _cycle in range(5):
        frame_id += 1
        producer.publish(frame_id)
        killer = threading.Timer(0.2, server.kill)
        killer.start()
        failed = 0
        deadline = time.monotonic() + 5.0
        while time.monotonic() < deadline:
            start = time.monotonic()
            try:
                is_new, frame, record = reader.receive_metadata()
            except (redis.exceptions.ConnectionError, redis.exceptions.TimeoutError):
                failed += 1
                assert time.monotonic() - start < FAIL_BOUND
                if failed >= 3:
                    break
                continue
            if is_new:
                assert frame is not None and matches(frame, record["meta"]["source"]["frame_id"])
                reported.append(record["meta"]["source"]["frame_id"])
        killer.join()
        assert failed >= 3, "the server was killed but no poll failed"
        server.restart()
        producer.publish(frame_id)  # the same frame again after the restart: not new
        assert reader.get_frame() == (False, None)
    assert reported == list(range(1, frame_id + 1))
    consumer.close()
    producing.close()


FROZEN_TIMEOUT = 1.5


def test_frozen_server_times_out_then_recovers(server: EmbeddedRedis) -> None:
    """A stopped server accepts connections but never answers: each poll is one read timeout.

    The bound tells one timeout from two: a timeout that is retried costs 2 x socket_timeout.
    """
    data = LumoData("fault-stop")
    consumer = RedisWrapper(
        server.url, socket_timeout=FROZEN_TIMEOUT, socket_connect_timeout=CONNECT_TIMEOUT
    )
    producer = Producer(client(server), data)
    reader = FrameReader(consumer, data.redis_key, data)
    producer.publish(1)
    assert_new(reader, 1)
    producer.publish(2)

    assert server.process is not None
    os.kill(server.process.pid, signal.SIGSTOP)
    try:
        for poll in (reader.get_frame, reader.receive_metadata, reader.get_frame):
            start = time.monotonic()
            with pytest.raises(
                (redis.exceptions.TimeoutError, redis.exceptions.ConnectionError)
            ) as failed:
                poll()
            elapsed = time.monotonic() - start
            assert "timeout" in str(failed.value).lower(), str(failed.value)
            assert isinstance(failed.value, redis.exceptions.TimeoutError), (
                f"a read timeout surfaced as {type(failed.value).__name__}: {failed.value}"
            )
            assert elapsed < FROZEN_TIMEOUT + 1.0, f"a frozen-server poll took {elapsed:.2f}s"
            assert (reader._last_ts, reader._last_frame_id) == (1_000_001.0, 1)
    finally:
        os.kill(server.process.pid, signal.SIGCONT)

    assert_new(reader, 2)  # the frame stored before the freeze, reported once
    assert reader.get_frame() == (False, None)
    producer.publish(3)
    assert_new(reader, 3)
    consumer.close()
    producer.wrapper.close()


class _LoadRun:
    """A producer thread rewriting every stream at ``rate`` while one consumer thread per
    stream polls it; what each consumer reported, and what went wrong, for the test to judge."""

    def __init__(self, shared: RedisWrapper, producing: RedisWrapper, streams: int) -> None:
        self.shared = shared
        self.datas = [LumoData(f"fault-load-{n}") for n in range(streams)]
        self.producers = [Producer(producing, d) for d in self.datas]
        self.stop = threading.Event()
        self.written = [0] * streams
        self.errors: list[str] = []
        self.reported: list[list[int]] = [[] for _ in range(streams)]

    def produce(self, rate: float, duration: float) -> None:
        try:
            start = time.monotonic()
            tick = 0
            while time.monotonic() - start < duration:
                tick += 1
                for n, p in enumerate(self.producers):
                    p.publish(tick)
                    self.written[n] = tick
                next_at = start + tick / rate
                time.sleep(max(0.0, next_at - time.monotonic()))
        except Exception as exc:  # reported by the test body
            self.errors.append(f"producer: {exc!r}")
        finally:
            self.stop.set()

    def check(self, n: int, reader: FrameReader) -> None:
        is_new, frame, record = reader.receive_metadata()
        if not is_new:
            return
        reported = self.reported[n]
        frame_id = record["meta"]["source"]["frame_id"]
        if reported and frame_id <= reported[-1]:
            self.errors.append(f"stream {n}: frame {frame_id} after {reported[-1]}")
        if not isinstance(frame, np.ndarray) or frame.shape != (H, W, 3):
            self.errors.append(f"stream {n}: frame {frame_id} did not decode: {frame!r:.80}")
        elif not matches(frame, frame_id):
            self.errors.append(f"stream {n}: frame {frame_id} has another frame's pixels")
        reported.append(frame_id)

    def consume(self, n: int) -> None:
        reader = FrameReader(self.shared, self.datas[n].redis_key, self.datas[n])
        try:
            while not self.stop.is_set():
                self.check(n, reader)
                time.sleep(0.001)
            self.check(n, reader)  # the last frame written is reported once the producer stops
        except Exception as exc:
            self.errors.append(f"consumer {n}: {exc!r}")


@pytest.mark.parametrize(
    "duration", [2.0, pytest.param(10.0, marks=pytest.mark.slow)], ids=["2s", "10s"]
)
def test_producer_rewriting_four_streams_while_consumers_poll(
    server: EmbeddedRedis, duration: float
) -> None:
    streams, rate = 4, 200.0
    shared = client(server)  # one pool shared by all consumers, as containers do
    producing = client(server)
    run = _LoadRun(shared, producing, streams)
    threads = [threading.Thread(target=run.produce, args=(rate, duration))]
    threads += [threading.Thread(target=run.consume, args=(n,)) for n in range(streams)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=duration + 30)
    assert not any(t.is_alive() for t in threads), "a producer or consumer thread hangs"
    assert run.errors == []
    # a tenth of the rate asked: the producer ran, whatever else the machine does
    assert min(run.written) > rate * duration / 10, f"the producer wrote only {run.written} frames"
    for n in range(streams):
        assert len(run.reported[n]) >= 2, f"stream {n} reported {run.reported[n]}"
        assert run.reported[n][-1] == run.written[n], f"stream {n} missed the last frame"
    shared.close()
    producing.close()
