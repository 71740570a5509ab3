"""Time to fresh frames after each one-server fault, per waiting consumer kind.

One server of its own per fault (loopback, nothing on disk). A consumer (FrameStream,
FrameStreamSet or a waiting FramePoller) on a ``RedisWrapper(url, client_cache=True)`` reads
one stream; the fault happens (kill -9 and restart, SIGSTOP for --freeze seconds, CLIENT KILL of
the tracking connections, FLUSHALL, SWAPDB, a maxmemory eviction of the stream's key); once it
is over, a new frame is written (again and again while the server refuses) and the figure is
the time from that write to the consumer handing the frame out, against the same write-to-hand-out
time with no fault, measured on the same server just before (the median of five).

    python benchmarks/bench_faults.py [--freeze 5] [--kinds stream,set,poller]
"""

from __future__ import annotations

import argparse
import contextlib
import os
import signal
import statistics
import threading
import time
from typing import Any, Callable

import numpy as np
import redis

from lumo_sdk.redis import LumoData, RedisWrapper
from lumo_sdk.redis.frame_reader import FrameReader
from lumo_sdk.redis.poller import FramePoller
from lumo_sdk.redis.server import EmbeddedRedis
from lumo_sdk.redis.streams import FrameStream, FrameStreamSet

IMAGE = np.zeros((8, 8, 3), np.uint8)
OPTIONS = {"cache_check_interval": 0.5, "socket_timeout": 5.0, "socket_connect_timeout": 1.0}


def _raw(server: EmbeddedRedis) -> redis.Redis:
    return redis.Redis.from_url(server.url, socket_timeout=5.0, socket_connect_timeout=1.0)


def _kill_restart(server: EmbeddedRedis, key: str, freeze: float) -> None:
    server.kill()
    server.restart()


def _freeze(server: EmbeddedRedis, key: str, freeze: float) -> None:
    assert server.process is not None
    os.kill(server.process.pid, signal.SIGSTOP)
    try:
        time.sleep(freeze)
    finally:
        os.kill(server.process.pid, signal.SIGCONT)


def _client_kill(server: EmbeddedRedis, key: str, freeze: float) -> None:
    with contextlib.closing(_raw(server)) as c:
        for client in c.client_list():
            if "t" in client["flags"] or client["name"].startswith("lumo-invalidations"):
                c.client_kill_filter(_id=client["id"])


def _flushall(server: EmbeddedRedis, key: str, freeze: float) -> None:
    with contextlib.closing(_raw(server)) as c:
        c.flushall()


def _swapdb(server: EmbeddedRedis, key: str, freeze: float) -> None:
    with contextlib.closing(_raw(server)) as c:
        c.swapdb(0, 1)


def _evict(server: EmbeddedRedis, key: str, freeze: float) -> None:
    with contextlib.closing(_raw(server)) as c:
        c.pexpire(key, 600_000)
        c.config_set("maxmemory-policy", "volatile-lru")
        c.config_set("maxmemory", "1")
        with contextlib.suppress(redis.ResponseError):
            c.set(f"{key}:evicting", b"x")
        c.config_set("maxmemory", "0")


FAULTS: dict[str, Callable[[EmbeddedRedis, str, float], None]] = {
    "kill -9, restart": _kill_restart,
    "SIGSTOP": _freeze,
    "CLIENT KILL tracking": _client_kill,
    "FLUSHALL": _flushall,
    "SWAPDB": _swapdb,
    "eviction": _evict,
}


def _consumer(kind: str, reader: FrameReader) -> tuple[Callable[[float], list[int]], Any]:
    if kind == "stream":
        stream = FrameStream(reader)
        return (lambda t: [stream.read(t).frame_id]), stream
    if kind == "set":
        stream_set = FrameStreamSet([reader], threads=1)
        return (lambda t: [f.frame_id for f in stream_set.read_batch(t)]), stream_set
    poller = FramePoller([reader], threads=1)

    def cycle(t: float) -> list[int]:
        [answer] = poller.receive_metadata(timeout=t)
        if isinstance(answer, Exception) or not answer[0]:
            return []
        return [answer[2]["meta"]["source"]["frame_id"]]

    return cycle, poller


def _handed_out(call: Callable[[float], list[int]], frame_id: int, bound: float = 60.0) -> None:
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        try:
            if frame_id in call(0.5):
                return
        except Exception:
            continue
    raise RuntimeError(f"frame {frame_id} never handed out")


def trial(fault: str, kind: str, freeze: float) -> tuple[float, float]:
    """(the baseline write-to-hand-out seconds, the same after the fault)."""
    server = EmbeddedRedis()
    server.start()
    data = LumoData(f"bench-fault-{os.getpid()}")
    try:
        with (
            RedisWrapper(server.url, socket_timeout=5.0) as producer,
            RedisWrapper(server.url, client_cache=True, **OPTIONS) as store,
        ):
            call, consumer = _consumer(kind, FrameReader(store, data.redis_key, data))

            def write(frame_id: int) -> float:
                payload = data.create_lumo_data(IMAGE, frame_id=frame_id)
                while True:
                    try:
                        producer.write_lumo_data(data.redis_key, payload)
                        return time.monotonic()
                    except redis.RedisError:
                        time.sleep(0.01)

            write(1)
            _handed_out(call, 1)
            base = []
            for frame_id in range(2, 7):
                written = write(frame_id)
                _handed_out(call, frame_id)
                base.append(time.monotonic() - written)
            done = threading.Event()

            def wait_through() -> None:
                while not done.is_set():
                    with contextlib.suppress(Exception):  # TimeoutError, the documented one
                        call(0.5)

            caller = threading.Thread(target=wait_through, daemon=True)
            caller.start()  # the consumer waits through the fault
            FAULTS[fault](server, data.redis_key, freeze)
            done.set()
            caller.join()
            written = write(100)
            _handed_out(call, 100)
            after = time.monotonic() - written
            consumer.close()
            return statistics.median(base), after
    finally:
        if server.process is not None and server.process.poll() is None:
            os.kill(server.process.pid, signal.SIGCONT)
        server.stop()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--freeze", type=float, default=5.0, help="SIGSTOP seconds")
    parser.add_argument("--kinds", default="stream,set,poller")
    args = parser.parse_args()
    kinds = args.kinds.split(",")
    print(f"{'fault':<22}" + "".join(f"{k:>24}" for k in kinds))
    print(f"{'':<22}" + "".join(f"{'ms (x baseline)':>24}" for _ in kinds))
    for fault in FAULTS:
        row = f"{fault:<22}"
        for kind in kinds:
            base, after = trial(fault, kind, args.freeze)
            row += f"{after * 1000:>14.1f} ({after / base:>5.1f}x)  "
        print(row, flush=True)


if __name__ == "__main__":
    main()
