"""Many streams, few of them changing: one waiting consumer over ``--streams`` streams against a
hand-written tracking consumer, on a real redis-server started here, in the same run.

A producer process writes every stream's key once (640x360 JPEG payloads), then keeps
``--changing`` of them changing at ``--fps`` frames per second, each payload stamped with its
``ts`` just before its SET. The consumers take turns (interleaved blocks), each in a process of
its own:

- ``floor``: a hand-written tracking consumer: ``CLIENT TRACKING ON REDIRECT`` to a connection
  subscribed to ``__redis__:invalidate``; it GETs every key once (tracked), keeps each key's last
  payload, and GETs a key again when told it changed, parsing and decoding the payload with the
  same decoder (``LumoData.parse_lumo_data``);
- ``set``: ``FrameStreamSet`` over one ``FrameReader`` per stream on a ``RedisWrapper`` made
  with ``client_cache=True``, its ``read_batch`` called in a loop.

Per consumer, per block: SET to frame in hand (``time.time()`` minus the payload's ``ts``), CPU
of the consumer's process (every thread) per new frame handed out, server commands per new
frame (INFO commandstats, the producer's SETs left out), memory per stream (resident set grown
from before the first read to after every stream was read once), and, with the producer paused:
an empty cycle (a look that finds nothing changed: ``read_batch(timeout=0)`` against a poll of
the invalidation socket) and the CPU per second of an idle consumer (waiting in 0.5 s turns).

    python benchmarks/bench_many_streams.py [--streams 1000] [--seconds 10] [--blocks 2]
    python benchmarks/bench_many_streams.py --streams 4000
    python benchmarks/bench_many_streams.py --quick

``--soak``: instead, 32 streams of 1280x720 at 15 fps, all changing, and the share of their
frames handed out (and SET to frame p50) by ``FrameStreamSet`` on this process, by
``FrameStreamSet(..., processes=N)`` and by ``ShardedPoller`` with N workers (``--processes``).
"""

from __future__ import annotations

import argparse
import contextlib
import ctypes
import gc
import multiprocessing
import os
import statistics
import sys
import time
from typing import Any

import orjson
import redis

from lumo_sdk.redis import FrameStreamSet, LumoData, RedisWrapper
from lumo_sdk.redis.frame_reader import FrameReader
from lumo_sdk.redis.server import EmbeddedRedis
from lumo_sdk.redis.sharded_poller import ShardedPoller, StreamDef

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_poller import camera_frame

PAGE = os.sysconf("SC_PAGE_SIZE")
KIB = 1024
IDLE_SECONDS = 2.0
EMPTY_LOOKS = 2000


def percentile(values: list[float], q: float) -> float:
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, round(q * (len(ordered) - 1)))]


def rss() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def settled_rss() -> int:
    """The resident set once garbage is collected and the C heap's free pages handed back
    (glibc's ``malloc_trim``), so that what a first read decoded and dropped does not count."""
    gc.collect()
    with contextlib.suppress(OSError, AttributeError):
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    return rss()


def cpu() -> float:
    return time.process_time()  # every thread of the process, at the clock's resolution


def keys_of(prefix: str, n: int) -> list[str]:
    return [f"{prefix}:{i}" for i in range(n)]


# -- the producer ------------------------------------------------------------------------------


def payloads(width: int, height: int, kinds: int = 4) -> list[dict[str, Any]]:
    """A few encoded frames of the stream size, each a payload without its stamps."""
    data = LumoData("bench-many")
    return [data.create_lumo_data(camera_frame(i, width, height)) for i in range(kinds)]


def stamped(encoded: dict[str, Any], frame_id: int) -> bytes:
    meta = encoded["meta"]
    source = {**meta["source"], "frame_id": frame_id}
    return orjson.dumps({**encoded, "meta": {**meta, "ts": time.time(), "source": source}})


def produce(
    url: str, keys: list[str], changing: int, fps: float, size: tuple[int, int], control: Any
) -> None:
    """Write every key once, then SET ``changing`` keys at ``fps`` each while ``control.run``
    is set; ``control.sets`` counts the SETs of changing keys."""
    client = redis.Redis.from_url(url)
    encoded = payloads(*size)
    pipe = client.pipeline(transaction=False)
    for i, key in enumerate(keys):
        pipe.set(key, stamped(encoded[i % len(encoded)], 0))
        if i % 200 == 199:
            pipe.execute()
    pipe.execute()
    control.ready.set()
    frame_id = 0
    period = 1.0 / fps / changing
    due = time.perf_counter()
    while not control.stop.is_set():
        if not control.run.is_set():
            control.run.wait(0.1)
            due = time.perf_counter()
            continue
        frame_id += 1
        for i in range(changing):
            due += period
            pause = due - time.perf_counter()
            if pause > 0:
                time.sleep(pause)
            client.set(keys[i], stamped(encoded[(frame_id + i) % len(encoded)], frame_id))
            with control.sets.get_lock():
                control.sets.value += 1
    client.close()


class Control:
    def __init__(self, context: Any) -> None:
        self.ready = context.Event()
        self.run = context.Event()
        self.stop = context.Event()
        self.sets = context.Value("q", 0)


# -- the consumers -----------------------------------------------------------------------------


class Consumer:
    """One consumer's side of a block: ``start()`` reads every stream once, ``turn()`` hands out
    what changed (a list of (ts, frame)), ``look()`` is one empty cycle, ``idle(s)`` waits."""

    def start(self) -> None: ...
    def turn(self, timeout: float) -> list[Any]: ...
    def look(self) -> None: ...
    def close(self) -> None: ...


class Floor(Consumer):
    def __init__(self, url: str, keys: list[str]) -> None:
        self.keys = keys
        self.pool = redis.ConnectionPool.from_url(url)
        self.data = redis.Redis(connection_pool=self.pool)
        self.listener = self.pool.make_connection()
        self.decoder = LumoData("bench-many")
        self.kept: dict[str, bytes] = {}

    def start(self) -> None:
        self.listener.send_command("CLIENT", "ID")
        listener_id = self.listener.read_response()
        self.listener.send_command("SUBSCRIBE", "__redis__:invalidate")
        self.listener.read_response()
        self.data.execute_command("CLIENT", "TRACKING", "ON", "REDIRECT", listener_id)
        for start in range(0, len(self.keys), 500):
            self.read(self.keys[start : start + 500])

    def read(self, keys: list[str]) -> list[Any]:
        values = self.data.mget(keys) if len(keys) > 1 else [self.data.get(keys[0])]
        frames = []
        for key, raw in zip(keys, values):
            if raw is None:
                continue
            self.kept[key] = raw
            payload = self.decoder.parse_lumo_data(orjson.loads(raw))
            frames.append((payload["meta"]["ts"], payload))
        return frames

    def _changed(self, timeout: float) -> list[str]:
        keys: list[str] = []
        while self.listener.can_read(timeout=timeout):
            message = self.listener.read_response()
            timeout = 0
            if isinstance(message, list) and len(message) == 3 and message[0] == b"message":
                told = message[2]
                keys.extend(k.decode() for k in (told if told is not None else self.keys))
        return list(dict.fromkeys(keys))

    def turn(self, timeout: float) -> list[Any]:
        keys = self._changed(timeout)
        return self.read(keys) if keys else []

    def look(self) -> None:
        self.listener.can_read(timeout=0)

    def close(self) -> None:
        self.listener.disconnect()
        self.pool.disconnect()


class StreamSet(Consumer):
    def __init__(self, url: str, keys: list[str], processes: int | None = None) -> None:
        self.url, self.keys, self.processes = url, keys, processes
        self.store: RedisWrapper | None = None
        self.set: FrameStreamSet | None = None

    def start(self) -> None:
        if self.processes is None:
            self.store = RedisWrapper(self.url, client_cache=True)
            readers = [FrameReader(self.store, key, LumoData("bench-many")) for key in self.keys]
            self.set = FrameStreamSet(readers)
        else:
            defs = [
                StreamDef(self.url, "bench-many", key=key, store_options={"client_cache": True})
                for key in self.keys
            ]
            self.set = FrameStreamSet(defs, processes=self.processes)
        seen = 0
        while seen < len(self.keys):  # every stream handed out once
            seen += len(self.set.read_batch(timeout=60))

    def turn(self, timeout: float) -> list[Any]:
        assert self.set is not None
        return [(frame.ts, frame) for frame in self.set.read_batch(timeout=timeout)]

    def look(self) -> None:
        assert self.set is not None
        self.set.read_batch(timeout=0)

    def close(self) -> None:
        if self.set is not None:
            self.set.close()
        if self.store is not None:
            self.store.close()


class Sharded(Consumer):
    def __init__(self, url: str, keys: list[str], workers: int) -> None:
        defs = [
            StreamDef(url, "bench-many", key=key, store_options={"client_cache": True})
            for key in keys
        ]
        self.defs, self.workers = defs, workers
        self.poller: ShardedPoller | None = None

    def start(self) -> None:
        self.poller = ShardedPoller(self.defs, workers=self.workers)
        self.turn(5.0)

    def turn(self, timeout: float) -> list[Any]:
        assert self.poller is not None
        answers = self.poller.receive_metadata(timeout=timeout)
        return [(a[2]["meta"]["ts"], a[1]) for a in answers if isinstance(a, tuple) and a[0]]

    def look(self) -> None:
        assert self.poller is not None
        self.poller.receive_metadata(timeout=0)

    def close(self) -> None:
        if self.poller is not None:
            self.poller.close()


def make(kind: str, url: str, keys: list[str], processes: int) -> Consumer:
    if kind == "floor":
        return Floor(url, keys)
    if kind == "set":
        return StreamSet(url, keys)
    if kind == "set-processes":
        return StreamSet(url, keys, processes)
    if kind == "sharded":
        return Sharded(url, keys, processes)
    raise ValueError(kind)


def commands(client: redis.Redis) -> int:
    """The server's commands so far, the SETs and this INFO left out."""
    stats = client.info("commandstats")
    return sum(
        int(v["calls"]) for k, v in stats.items() if k not in ("cmdstat_set", "cmdstat_info")
    )


def consume(kind: str, url: str, keys: list[str], args: Any, control: Any, out: Any) -> None:
    """One block of one consumer, in a process of its own; its figures go to ``out``."""
    probe = redis.Redis.from_url(url)
    payloads(64, 64, 1)  # the decoder and encoder loaded before the memory baseline
    before = settled_rss()
    consumer = make(kind, url, keys, args.processes)
    consumer.start()
    memory = (settled_rss() - before) / len(keys)
    latencies: list[float] = []
    holding: list[Any] = []  # the caller keeps the latest frame of each changing stream
    control.run.set()
    consumer.turn(0.5)  # the producer's first SETs are under way
    sets0, commands0, cpu0 = control.sets.value, commands(probe), cpu()
    ends = time.monotonic() + args.seconds
    while time.monotonic() < ends:
        got = consumer.turn(0.5)
        now = time.time()
        latencies.extend(now - ts for ts, _ in got)
        holding = [frame for _, frame in got] or holding
    cpu1, commands1, sets1 = cpu(), commands(probe), control.sets.value
    control.run.clear()
    del holding
    while consumer.turn(0.3):
        pass  # the last SETs read, nothing left changing
    looks = []
    for _ in range(EMPTY_LOOKS):
        start = time.perf_counter()
        consumer.look()
        looks.append(time.perf_counter() - start)
    idle0, idle_ends = cpu(), time.monotonic() + IDLE_SECONDS
    while time.monotonic() < idle_ends:
        consumer.turn(0.5)
    idle = (cpu() - idle0) / IDLE_SECONDS
    consumer.close()
    probe.close()
    frames = len(latencies)
    out.send(
        {
            "frames": frames,
            "sets": sets1 - sets0,
            "p50": percentile(latencies, 0.5),
            "p99": percentile(latencies, 0.99),
            "cpu_per_frame": (cpu1 - cpu0) / max(1, frames),
            "commands_per_frame": (commands1 - commands0 - 1) / max(1, frames),
            "memory_per_stream": memory,
            "empty_cycle": statistics.median(looks),
            "idle_cpu": idle,
        }
    )


def block(kind: str, url: str, keys: list[str], args: Any, control: Any) -> dict[str, Any]:
    context = multiprocessing.get_context("spawn")
    ours, theirs = context.Pipe(duplex=False)
    process = context.Process(target=consume, args=(kind, url, keys, args, control, theirs))
    process.start()
    theirs.close()
    try:
        result: dict[str, Any] = ours.recv()
    finally:
        process.join(30)
    return result


def run(kinds: list[str], args: Any, size: tuple[int, int], changing: int) -> dict[str, list[Any]]:
    embedded = EmbeddedRedis()
    embedded.start()
    context = multiprocessing.get_context("spawn")
    control = Control(context)
    keys = keys_of(f"lumo:bench:many:{os.getpid()}", args.streams)
    producer = context.Process(
        target=produce, args=(embedded.url, keys, changing, args.fps, size, control)
    )
    producer.start()
    results: dict[str, list[Any]] = {kind: [] for kind in kinds}
    try:
        if not control.ready.wait(120):
            raise RuntimeError("the producer did not write the streams in 120 s")
        for number in range(args.blocks):
            order = kinds if number % 2 == 0 else kinds[::-1]
            for kind in order:
                results[kind].append(block(kind, embedded.url, keys, args, control))
                print(f"  block {number + 1} {kind}: {summary(results[kind][-1])}", flush=True)
    finally:
        control.stop.set()
        control.run.set()
        producer.join(10)
        embedded.stop()
    return results


def summary(r: dict[str, Any]) -> str:
    share = r["frames"] / r["sets"] if r["sets"] else float("nan")
    return (
        f"{r['frames']} frames ({share:.0%} of the SETs), SET to frame p50 "
        f"{r['p50'] * 1e3:.2f} ms p99 {r['p99'] * 1e3:.2f} ms, CPU "
        f"{r['cpu_per_frame'] * 1e6:.0f} us/frame, {r['commands_per_frame']:.3f} commands/frame, "
        f"memory {r['memory_per_stream'] / KIB:.1f} KiB/stream, empty cycle "
        f"{r['empty_cycle'] * 1e6:.1f} us, idle CPU {r['idle_cpu'] * 1e2:.2f}% of a core"
    )


def median_of(results: list[dict[str, Any]], name: str) -> float:
    return statistics.median(r[name] for r in results)


def report(results: dict[str, list[Any]], streams: int) -> None:
    floor, ours = results["floor"], results["set"]
    print(f"\n{streams} streams, medians of {len(ours)} blocks each:")
    for label, name, scale, unit, limit in (
        ("SET to frame p50", "p50", 1e3, "ms", 1.5),
        ("CPU per new frame", "cpu_per_frame", 1e6, "us", 1.1),
        ("memory per stream", "memory_per_stream", 1 / KIB, "KiB", 2.0),
    ):
        a, b = median_of(ours, name), median_of(floor, name)
        verdict = "met" if a <= limit * b else "NOT met"
        print(
            f"  {label}: FrameStreamSet {a * scale:.2f} {unit}, floor {b * scale:.2f} {unit}: "
            f"{a / b:.2f}x (target <= {limit}x) [{verdict}]"
        )
    empty = median_of(ours, "empty_cycle")
    print(
        f"  empty cycle: FrameStreamSet {empty * 1e6:.2f} us, floor "
        f"{median_of(floor, 'empty_cycle') * 1e6:.2f} us (target <= 5 us) "
        f"[{'met' if empty <= 5e-6 else 'NOT met'}]"
    )
    idle = median_of(ours, "idle_cpu")
    print(
        f"  idle CPU at {streams} streams (compare runs at other --streams): FrameStreamSet "
        f"{idle * 1e2:.3f}% of a core, floor {median_of(floor, 'idle_cpu') * 1e2:.3f}%"
    )
    print(
        f"  server commands per new frame: FrameStreamSet "
        f"{median_of(ours, 'commands_per_frame'):.3f}, floor "
        f"{median_of(floor, 'commands_per_frame'):.3f}"
    )


def report_soak(results: dict[str, list[Any]]) -> None:
    print("\n32 streams of 1280x720 at 15 fps, medians of the blocks:")
    for kind, rows in results.items():
        share = statistics.median(r["frames"] / max(1, r["sets"]) for r in rows)
        p50, spent = median_of(rows, "p50"), median_of(rows, "cpu_per_frame")
        mark = "  [target >= 90%]" if kind == "set-processes" else ""
        print(
            f"  {kind}: {share:.0%} of the frames handed out, SET to frame p50 "
            f"{p50 * 1e3:.1f} ms, CPU {spent * 1e3:.2f} ms/frame (this process){mark}"
        )


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--streams", type=int, default=1000)
    parser.add_argument("--changing", type=int, default=20)
    parser.add_argument("--fps", type=float, default=15.0)
    parser.add_argument("--seconds", type=float, default=10.0, help="measured per block")
    parser.add_argument("--blocks", type=int, default=2, help="interleaved blocks of each")
    parser.add_argument("--processes", type=int, default=4, help="workers in --soak")
    parser.add_argument("--soak", action="store_true", help="32 streams of 720p, all changing")
    parser.add_argument("--quick", action="store_true", help="one short block of each")
    args = parser.parse_args()
    if args.quick:
        args.seconds, args.blocks = 3.0, 1
    if args.soak:
        args.streams = 32
        kinds = ["set", "set-processes", "sharded"]
        report_soak(run(kinds, args, (1280, 720), 32))
        return 0
    report(run(["floor", "set"], args, (640, 360), args.changing), args.streams)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
