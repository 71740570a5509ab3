"""The consumer's memory while a Redis Cluster reshards under it.

Six nodes started here (three masters, a replica each; loopback, nothing on disk). --streams
streams of 720p camera-like JPEG are stored, --changing of them rewritten at 15 fps by a
producer process; one waiting FrameStreamSet on a ``RedisWrapper(url, client_cache=True)``
hands out their frames, the caller keeping the latest of each. Once every stream has handed out
a frame, ``valkey-cli --cluster reshard`` (a process of its own) moves --slots slots from one
master to another, and back. The consumer's resident set is sampled every 10 ms throughout.

Reported: the resident set before (the median of the last --settle seconds), its peak during
each move and its median a --settle after, over the one before; the same for a window of
--settle seconds without a reshard (the row to compare with: the frames decoded meanwhile, the
frame pool's free blocks); each peak against the payload bytes stored on the master that loses
the slots (what the cache keeps for its streams), and the frames handed out meanwhile.

    python benchmarks/bench_cluster_reshard.py [--streams 100] [--changing 20] [--slots 2730]
"""

from __future__ import annotations

import argparse
import contextlib
import multiprocessing
import os
import statistics
import subprocess
import threading
import time
from typing import Any

import redis
from bench_cluster_failover import six_nodes
from bench_poller import camera_frame
from redis.crc import key_slot

from lumo_sdk.redis import LumoData, RedisWrapper
from lumo_sdk.redis.frame_reader import FrameReader
from lumo_sdk.redis.server import find_redis_cli
from lumo_sdk.redis.streams import FrameStreamSet

FPS = 15
MIB = 2**20
PAGE = os.sysconf("SC_PAGE_SIZE")
FRAME_BYTES = 1280 * 720 * 3


def rss() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


class Sampler:
    """The resident set every 10 ms, in a thread of its own: (time, bytes) pairs."""

    def __init__(self) -> None:
        self.samples: list[tuple[float, int]] = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while not self._stop.wait(0.01):
            self.samples.append((time.monotonic(), rss()))

    def between(self, start: float, end: float) -> list[int]:
        return [value for at, value in self.samples if start <= at <= end]

    def close(self) -> None:
        self._stop.set()
        self._thread.join(5)


def payload_of(index: int) -> tuple[str, dict[str, Any]]:
    data = LumoData(f"bench-reshard-{index}")
    frame = camera_frame(index % 8, 1280, 720)
    return data.redis_key, data.create_lumo_data(frame, frame_id=0, ts=time.time())


def produce(url: str, streams: int, changing: int, stop: Any) -> None:
    """The producer process: every stream written once, then ``changing`` of them at FPS."""
    items = [payload_of(i) for i in range(streams)]
    store = RedisWrapper(url, socket_timeout=5.0)
    for key, payload in items:
        store.write_lumo_data(key, payload)
    step = 1.0 / FPS
    next_at = time.monotonic()
    n = 0
    while not stop.is_set():
        n += 1
        for key, payload in items[:changing]:
            payload["meta"]["ts"] = time.time()
            payload["meta"]["source"]["frame_id"] = n
            with contextlib.suppress(redis.RedisError):  # a write that meets a slot moving
                store.write_lumo_data(key, payload)
        next_at += step
        time.sleep(max(0.0, next_at - time.monotonic()))
    store.close()


class Consumer:
    """A waiting FrameStreamSet in a thread; the caller keeps the latest frame of each stream."""

    def __init__(self, url: str, keys: list[str]) -> None:
        self.store = RedisWrapper(url, client_cache=True, socket_timeout=5.0)
        readers = [FrameReader(self.store, key, LumoData(key.split(":")[-1])) for key in keys]
        self.set = FrameStreamSet(readers, threads=2)
        self.latest: dict[str, Any] = {}
        self.handed = 0
        self.largest = 0  # the most frames that one read_batch handed out
        self.errors: list[BaseException] = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while not self._stop.is_set():
            try:
                frames = self.set.read_batch(timeout=0.2)
            except Exception as exc:
                self.errors.append(exc)
                continue
            for frame in frames:
                self.latest[frame.key] = frame
            self.handed += len(frames)
            self.largest = max(self.largest, len(frames))
            del frames  # the caller holds the latest frame of each stream, not the last batch

    def close(self) -> None:
        self._stop.set()
        self._thread.join(10)
        self.set.close()
        self.store.close()


def masters(url: str) -> dict[int, tuple[str, list[tuple[int, int]]]]:
    """Each master's port: its node id and slot ranges."""
    first = int(url.split("//")[1].split(",")[0].rsplit(":", 1)[1])
    with contextlib.closing(redis.Redis(port=first, socket_timeout=5)) as c:
        slots = c.execute_command("CLUSTER", "SLOTS")
    found: dict[int, tuple[str, list[tuple[int, int]]]] = {}
    for start, end, master, *_ in slots:
        port = int(master[1])
        node_id = master[2].decode() if isinstance(master[2], bytes) else str(master[2])
        found.setdefault(port, (node_id, []))[1].append((int(start), int(end)))
    return found


def reshard(port: int, source: str, target: str, slots: int) -> None:
    """``slots`` slots from ``source`` to ``target``, once every node agrees on the slots (the
    tool refuses to start while one has not heard of the last move yet)."""
    command = [find_redis_cli(), "--cluster", "reshard", f"127.0.0.1:{port}",
               "--cluster-from", source, "--cluster-to", target, "--cluster-slots", str(slots),
               "--cluster-yes", "--cluster-pipeline", "20"]  # fmt: skip
    for _try in range(30):
        done = subprocess.run(
            command, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600
        )
        if done.returncode == 0:
            return
        if "agree" not in done.stdout + done.stderr:
            break
        time.sleep(0.5)
    raise RuntimeError(f"reshard failed: {(done.stdout + done.stderr)[-800:]}")


def wait_all_handed(consumer: Consumer, keys: list[str], bound: float = 60.0) -> None:
    end = time.monotonic() + bound
    while len(consumer.latest) < len(keys):
        if time.monotonic() > end:
            raise RuntimeError(f"{len(keys) - len(consumer.latest)} streams handed out nothing")
        time.sleep(0.05)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--streams", type=int, default=100)
    parser.add_argument("--changing", type=int, default=20)
    parser.add_argument("--slots", type=int, default=2730, help="slots moved each way (of 5461)")
    parser.add_argument("--settle", type=float, default=5.0, help="seconds before and after")
    args = parser.parse_args()

    keys = [LumoData(f"bench-reshard-{i}").redis_key for i in range(args.streams)]
    with six_nodes() as (url, _nodes):
        stop = multiprocessing.get_context("spawn").Event()
        producer = multiprocessing.get_context("spawn").Process(
            target=produce, args=(url, args.streams, args.changing, stop), daemon=True
        )
        producer.start()
        first = int(url.split("//")[1].split(",")[0].rsplit(":", 1)[1])
        consumer = Consumer(url, keys)
        sampler = Sampler()
        try:
            wait_all_handed(consumer, keys)
            owners = masters(url)
            ports = sorted(owners)
            source_port, target_port = ports[0], ports[1]
            source_id, target_id = owners[source_port][0], owners[target_port][0]
            ranges = owners[source_port][1]
            on_source = [k for k in keys if any(a <= key_slot(k.encode()) <= b for a, b in ranges)]
            stored = stored_bytes(first, on_source)
            time.sleep(args.settle)  # the steady state before: the baseline's window
            before_end = time.monotonic()
            baseline = statistics.median(sampler.between(before_end - args.settle, before_end))
            rows = []
            moves = [("none (steady)", "", ""), ("there", source_id, target_id),
                     ("back", target_id, source_id)]  # fmt: skip
            for name, src, dst in moves:
                handed, consumer.largest = consumer.handed, 0
                start = time.monotonic()
                if src:
                    reshard(first, src, dst, args.slots)
                else:  # the same consumer and producer, no reshard: the row to compare with
                    time.sleep(args.settle)
                moved = time.monotonic()
                time.sleep(args.settle)
                after_end = time.monotonic()
                peak = max(sampler.between(start, moved))
                after = statistics.median(sampler.between(after_end - 1.0, after_end))
                handed = consumer.handed - handed
                rows.append((name, moved - start, peak, after, handed, consumer.largest))
        finally:
            sampler.close()
            consumer.close()
            stop.set()
            producer.join(10)
    print(
        f"{args.streams} streams of 720p JPEG, {args.changing} changing at {FPS} fps; "
        f"{args.slots} slots moved from one master to another and back; the source master "
        f"holds {len(on_source)} streams, {stored / MIB:.1f} MiB of payloads"
    )
    print(f"resident set before: {baseline / MIB:.1f} MiB")
    print(
        "| move | seconds | peak over before (MiB) | peak / source payloads "
        "| after over before (MiB) | frames handed out | largest batch |"
    )
    print("|---|---|---|---|---|---|---|")
    for name, seconds, peak, after, handed, largest in rows:
        print(
            f"| {name} | {seconds:.1f} | {(peak - baseline) / MIB:+.1f} | "
            f"{(peak - baseline) / stored:.2f}x | {(after - baseline) / MIB:+.1f} | {handed} "
            f"| {largest} |"
        )
    print(f"one decoded frame: {FRAME_BYTES / MIB:.2f} MiB")
    if consumer.errors:
        print(f"errors raised by read_batch: {len(consumer.errors)} ({consumer.errors[0]!r})")


def stored_bytes(port: int, keys: list[str]) -> int:
    """The stored payload bytes of ``keys`` (STRLEN, through the cluster client)."""
    with contextlib.closing(redis.RedisCluster(host="127.0.0.1", port=port, socket_timeout=5)) as c:
        lengths: list[Any] = [c.strlen(k) for k in keys]
        return sum(int(n) for n in lengths)


if __name__ == "__main__":
    main()
