"""Many streams on worker processes: ShardedPoller's cycle against the process floor, memory.

64 streams of 1280x720 JPEG payloads on a real local redis-server (started here); before each
cycle a quarter of the streams get a new frame. Every figure is a median with its
interquartile range over interleaved rounds (the methods take turns within each cycle, in a
rotating order):

- cycle: one ShardedPoller.get_frames() cycle (8 workers) against the process floor: the
  same work split over 8 forked processes, each with its own connection and the same streams
  as the poller's worker of that number (stream i to process i % 8), each reading its keys
  in one pipelined round trip, parsing every payload and decoding the new frames into reused
  memory, with nothing handed back; beside it FramePoller's cycle (threads) against the same
  floor, its answers dropped, and that of a caller keeping the latest frame of each stream
  (on a plain store, and on one with the client cache);
- memory per stream while the caller keeps the latest frame of each, against the frame's
  size: the proportional set size (shared pages counted once) of the caller's process and
  its children, grown over 20 cycles; each poller in a fresh process of its own, in turns;
- memory per held frame while the caller keeps every answer of the last --keep cycles
  (a tracker's or clip buffer's use), against the frame's size: the PSS of the family's
  other mappings plus the backed size of every shared memory file it maps or keeps open
  (counted once), and the descriptors opened over the second half of the run (a leak shows
  as growth; flat is 0).

    python benchmarks/bench_sharded.py [--cycles 40] [--cores 8] [--memory-rounds 3] [--keep 10]
    python benchmarks/bench_sharded.py --cycle-only --cores 4

--cores N re-runs the benchmark under ``taskset -c 0-(N-1)``, the redis-server included.
"""

from __future__ import annotations

import argparse
import collections
import contextlib
import glob
import multiprocessing
import os
import statistics
import sys
import time
from collections.abc import Callable, Sequence
from typing import Any

import orjson

from lumo_sdk.bench import describe_machine, machine
from lumo_sdk.redis import LumoData, RedisWrapper
from lumo_sdk.redis.frame_reader import FrameReader
from lumo_sdk.redis.lumo_data import FramePool
from lumo_sdk.redis.poller import FramePoller
from lumo_sdk.redis.server import EmbeddedRedis
from lumo_sdk.redis.sharded_poller import ShardedPoller, StreamDef

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_poller import camera_frame, rerun_on_cores


def spread(values: Sequence[float]) -> tuple[float, float, float]:
    if len(values) < 4:
        m = statistics.median(values)
        return m, min(values), max(values)
    q = statistics.quantiles(values, n=4)
    return statistics.median(values), q[0], q[2]


def fmt(values: Sequence[float], unit: str = "", scale: float = 1.0, digits: int = 2) -> str:
    m, lo, hi = spread([v * scale for v in values])
    return f"{m:.{digits}f}{unit} (IQR {lo:.{digits}f}-{hi:.{digits}f})"


def pss(pid: int | str = "self") -> int:
    """Proportional set size in bytes: a page shared by n processes counts 1/n in each."""
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"no Pss line for process {pid}")


def family_pss() -> int:
    """This process's PSS and its children's (shared memory counted once across them)."""
    total = pss()
    for path in glob.glob("/proc/self/task/*/children"):
        with open(path) as f:
            for child in f.read().split():
                try:
                    total += pss(child)
                except (FileNotFoundError, ProcessLookupError):
                    pass
    return total


class Streams:
    """The streams' keys and payloads in the store, and the publishing of new frames."""

    def __init__(self, url: str, n: int, n_new: int, width: int, height: int) -> None:
        self.url, self.n, self.n_new = url, n, n_new
        self.data = [LumoData(f"bench-sharded-{i}") for i in range(n)]
        self.keys = [d.redis_key for d in self.data]
        self.store = RedisWrapper(url)
        self.payloads: list[dict[str, Any]] = []
        for i, d in enumerate(self.data):
            payload = d.create_lumo_data(camera_frame(i, width, height), ts=0.0)
            self.payloads.append(payload)
            self.store.write_lumo_data(d.redis_key, payload)

    @classmethod
    def attach(cls, url: str, keys: list[str], n_new: int) -> Streams:
        """The same streams from another process: payloads read back from the store."""
        self = cls.__new__(cls)
        self.url, self.n, self.n_new, self.keys = url, len(keys), n_new, keys
        self.store = RedisWrapper(url)
        self.payloads = [orjson.loads(raw) for raw in self.store.read_many_raw(keys)]
        return self

    def publish(self, cycle: int) -> list[int]:
        new_now = [(cycle * self.n_new + k) % self.n for k in range(self.n_new)]
        with self.store.client.pipeline(transaction=False) as pipe:
            for i in new_now:
                self.payloads[i]["meta"]["ts"] = float(cycle + 1)
                pipe.set(self.keys[i], orjson.dumps(self.payloads[i]))
            pipe.execute()
        return new_now


def floor_process(conn: Any, url: str, keys: list[str], indices: list[int]) -> None:
    """One process of the floor: its own connection; per cycle one pipelined read of its
    keys, the parse of every payload, the decode of the new ones into reused memory."""
    store = RedisWrapper(url)
    data = LumoData("floor", frame_pool=FramePool(2 * len(indices) + 2))
    mine = [keys[i] for i in indices]
    while True:
        fresh = conn.recv()
        if fresh is None:
            break
        raws = store.read_many_raw(mine)
        payloads = [orjson.loads(raw) for raw in raws]
        for index, payload in zip(indices, payloads):
            if index in fresh:
                data.parse_lumo_data(data=payload, version=1, encoder="jpg", with_base64=True)
        conn.send(True)
    store.close()


class Floor:
    """The process floor: forked before this process starts any thread."""

    def __init__(self, url: str, keys: list[str], processes: int) -> None:
        context = multiprocessing.get_context("fork")
        self.conns = []
        self.processes = []
        for k in range(processes):
            parent, child = context.Pipe()
            indices = list(range(k, len(keys), processes))
            process = context.Process(target=floor_process, args=(child, url, keys, indices))
            process.start()
            child.close()
            self.conns.append(parent)
            self.processes.append(process)

    def cycle(self, fresh: set[int]) -> None:
        for conn in self.conns:
            conn.send(fresh)
        for conn in self.conns:
            conn.recv()

    def close(self) -> None:
        for conn in self.conns:
            conn.send(None)
        for process in self.processes:
            process.join(10)


def stream_defs(url: str, n: int) -> list[StreamDef]:
    return [StreamDef(url, f"bench-sharded-{i}") for i in range(n)]


def own_memory(pid: str) -> tuple[int, int]:
    """A process's proportional and private (unshared) memory, shared memory files left out
    (the frames the workers hand over are counted with the family)."""
    proportional = private = 0
    in_shm = False
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            fields = line.split()
            if "-" in fields[0] and len(fields) >= 5:
                in_shm = len(fields) >= 6 and fields[5].startswith("/dev/shm/")
            elif not in_shm and fields[0] == "Pss:":
                proportional += int(fields[1]) * 1024
            elif not in_shm and fields[0] in ("Private_Clean:", "Private_Dirty:"):
                private += int(fields[1]) * 1024
    return proportional, private


def workers_memory() -> list[tuple[int, int]]:
    """Each child's (each worker's) own memory, as :func:`own_memory` counts it."""
    found = []
    for pid in family_pids()[1:]:
        with contextlib.suppress(FileNotFoundError, ProcessLookupError):
            found.append(own_memory(pid))
    return found


def memory_child(
    kind: str, url: str, keys: list[str], n_new: int, workers: int
) -> tuple[float, list[tuple[int, int]]]:
    """Grown memory per stream over 20 cycles, the caller keeping the latest frame of each,
    and each worker's own memory then (none for the thread poller)."""
    streams = Streams.attach(url, keys, n_new)
    poller: Any
    if kind == "sharded":
        poller = ShardedPoller(stream_defs(url, len(keys)), workers=workers)
    else:
        store = RedisWrapper(url)
        data = [LumoData(f"bench-sharded-{i}") for i in range(len(keys))]
        poller = FramePoller([FrameReader(store, d.redis_key, d) for d in data])
    latest: dict[int, Any] = {}
    # from before the first cycle, as bench_poller measures the thread poller: every buffer
    # the poller keeps counts
    before = family_pss()
    for cycle in range(20):
        streams.publish(cycle + 1000)
        for i, answer in enumerate(poller.get_frames()):
            if isinstance(answer, tuple) and answer[0]:
                latest[i] = answer[1]
    grown = (family_pss() - before) / len(keys)
    own = workers_memory() if kind == "sharded" else []
    latest.clear()
    poller.close()
    return grown, own


def open_fds() -> int:
    """Descriptors open in this process and its children."""
    total = 0
    for pid in family_pids():
        with contextlib.suppress(FileNotFoundError):
            total += len(os.listdir(f"/proc/{pid}/fd"))
    return total


def family_pids() -> list[str]:
    pids = ["self"]
    for path in glob.glob("/proc/self/task/*/children"):
        with open(path) as f:
            pids += f.read().split()
    return pids


def family_memory() -> int:
    """This process's and its children's memory, shared memory counted by what it holds:
    the PSS of every other mapping, plus the backed size of each shared memory file that any
    of them maps or keeps open (an unlinked segment held only by a descriptor is in no PSS)."""
    total = 0
    shm: dict[int, int] = {}
    for pid in family_pids():
        with contextlib.suppress(FileNotFoundError, ProcessLookupError):
            in_shm = False
            with open(f"/proc/{pid}/smaps") as f:
                for line in f:
                    fields = line.split()
                    if "-" in fields[0] and len(fields) >= 5:  # a mapping's header
                        in_shm = len(fields) >= 6 and fields[5].startswith("/dev/shm/")
                        if in_shm:
                            with contextlib.suppress(OSError):
                                st = os.stat(f"/proc/{pid}/map_files/{fields[0]}")
                                shm[st.st_ino] = st.st_blocks * 512
                    elif fields[0] == "Pss:" and not in_shm:
                        total += int(fields[1]) * 1024
            for fd in os.listdir(f"/proc/{pid}/fd"):
                with contextlib.suppress(OSError):
                    if os.readlink(f"/proc/{pid}/fd/{fd}").startswith("/dev/shm/"):
                        st = os.stat(f"/proc/{pid}/fd/{fd}")
                        shm[st.st_ino] = st.st_blocks * 512
    return total + sum(shm.values())


def held_child(
    kind: str, url: str, keys: list[str], n_new: int, workers: int, keep: int, cycles: int
) -> tuple[float, int]:
    """The caller keeping every answer of the last ``keep`` cycles: grown memory per frame
    held at the end, and the descriptors opened between the middle and the end of the run
    (flat: 0)."""
    streams = Streams.attach(url, keys, n_new)
    poller: Any
    if kind == "sharded":
        poller = ShardedPoller(stream_defs(url, len(keys)), workers=workers)
    else:
        store = RedisWrapper(url)
        data = [LumoData(f"bench-sharded-{i}") for i in range(len(keys))]
        poller = FramePoller([FrameReader(store, d.redis_key, d) for d in data])
    kept: collections.deque[list[Any]] = collections.deque(maxlen=keep)
    before = family_memory()
    fds_middle = 0
    for cycle in range(cycles):
        streams.publish(cycle + 2000)
        kept.append(poller.get_frames())
        if cycle == cycles // 2:
            fds_middle = open_fds()
    held = sum(1 for answers in kept for a in answers if isinstance(a, tuple) and a[0])
    grown = (family_memory() - before) / held
    fds_grown = open_fds() - fds_middle
    kept.clear()
    poller.close()
    return grown, fds_grown


def _memory_child(results: Any, *args: Any) -> None:
    results.put(memory_child(*args))


def _held_child(results: Any, *args: Any) -> None:
    results.put(held_child(*args))


def measure_held(args: argparse.Namespace, streams: Streams) -> dict[str, list[tuple[float, int]]]:
    context = multiprocessing.get_context("spawn")
    results = context.Queue()
    grown: dict[str, list[tuple[float, int]]] = {"sharded": [], "threads": []}
    for round_ in range(args.memory_rounds):
        for kind in ("sharded", "threads")[:: 1 if round_ % 2 else -1]:
            child = context.Process(
                target=_held_child,
                args=(
                    results,
                    kind,
                    streams.url,
                    streams.keys,
                    streams.n_new,
                    args.workers,
                    args.keep,
                    args.held_cycles,
                ),
            )
            child.start()
            grown[kind].append(results.get(timeout=600))
            child.join(60)
    return grown


def measure_memory(
    args: argparse.Namespace, streams: Streams
) -> dict[str, list[tuple[float, list[tuple[int, int]]]]]:
    # a process of its own per measurement (not a pool's: those may not start workers)
    context = multiprocessing.get_context("spawn")
    results = context.Queue()
    grown: dict[str, list[tuple[float, list[tuple[int, int]]]]] = {"sharded": [], "threads": []}
    for round_ in range(args.memory_rounds):
        for kind in ("sharded", "threads")[:: 1 if round_ % 2 else -1]:
            child = context.Process(
                target=_memory_child,
                args=(results, kind, streams.url, streams.keys, streams.n_new, args.workers),
            )
            child.start()
            grown[kind].append(results.get(timeout=600))
            child.join(60)
    return grown


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--streams", type=int, default=64)
    parser.add_argument("--new", type=int, default=None, help="new frames per cycle (streams/4)")
    parser.add_argument("--workers", type=int, default=8)
    parser.add_argument("--cycles", type=int, default=40)
    parser.add_argument("--memory-rounds", type=int, default=3)
    parser.add_argument("--keep", type=int, default=10, help="cycles of answers kept (held)")
    parser.add_argument("--held-cycles", type=int, default=120)
    parser.add_argument("--width", type=int, default=1280)
    parser.add_argument("--height", type=int, default=720)
    parser.add_argument("--cores", type=int, default=None, help="run on the first N cores")
    parser.add_argument("--cycle-only", action="store_true", help="only the cycle lines")
    args = parser.parse_args(argv)
    status = rerun_on_cores(parser, args.cores)
    if status is not None:
        return status

    server = EmbeddedRedis().start()
    try:
        store = RedisWrapper(server.url)
        version = store.client.info("server")["redis_version"]
        store.close()
        print("\n".join(describe_machine(machine(server_version=version))))
        n_new = args.new if args.new is not None else max(1, args.streams // 4)
        streams = Streams(server.url, args.streams, n_new, args.width, args.height)
        print(
            f"{args.streams} streams of {args.width}x{args.height} JPEG, {n_new} new per cycle, "
            f"{args.workers} workers / floor processes, {args.cycles} cycles"
        )
        timed(args, streams)
        if not args.cycle_only:
            memory(args, streams)
            held(args, streams)
    finally:
        server.stop()
    return 0


def timed(args: argparse.Namespace, streams: Streams) -> None:
    floor = Floor(streams.url, streams.keys, args.workers)  # forked before any thread
    sharded = ShardedPoller(stream_defs(streams.url, streams.n), workers=args.workers)
    store = RedisWrapper(streams.url)
    threads = FramePoller(
        [
            FrameReader(store, key, LumoData(f"bench-sharded-{i}"))
            for i, key in enumerate(streams.keys)
        ]
    )
    cached_store = RedisWrapper(streams.url, client_cache=True)
    kept, kept_cached = (
        FramePoller(
            [
                FrameReader(on, key, LumoData(f"bench-sharded-{i}"))
                for i, key in enumerate(streams.keys)
            ]
        )
        for on in (store, cached_store)
    )
    fresh: set[int] = set()
    methods: dict[str, Callable[[], object]] = {
        "floor": lambda: floor.cycle(fresh),
        "sharded": sharded.get_frames,
        "threads": threads.get_frames,
        "threads, latest kept": keeping_latest(kept),
        "threads, client cache, latest kept": keeping_latest(kept_cached),
    }
    times: dict[str, list[float]] = {name: [] for name in methods}
    try:
        for cycle in range(args.cycles + 2):  # two warm-up cycles, not counted
            fresh.clear()
            fresh.update(streams.publish(cycle))
            names = list(methods)
            names = names[cycle % len(names) :] + names[: cycle % len(names)]
            for name in names:
                start = time.perf_counter()
                methods[name]()
                if cycle >= 2:
                    times[name].append(time.perf_counter() - start)
    finally:
        sharded.close()
        for poller in (threads, kept, kept_cached):
            poller.close()
        floor.close()
        store.close()
        cached_store.close()

    def ratios(a: str) -> list[float]:
        return [x / y for x, y in zip(times[a], times["floor"])]

    print(
        f"cycle, ShardedPoller workers={args.workers}: {fmt(times['sharded'], ' ms', 1e3)}, "
        f"process floor {fmt(times['floor'], ' ms', 1e3)}: {fmt(ratios('sharded'), 'x')} the "
        "floor (target at most 1.1x)"
    )
    print(
        f"cycle, FramePoller threads={threads.threads}: {fmt(times['threads'], ' ms', 1e3)}: "
        f"{fmt(ratios('threads'), 'x')} the same floor"
    )
    for name in ("threads, latest kept", "threads, client cache, latest kept"):
        print(
            f"cycle, FramePoller {name.split(', ', 1)[1]}: {fmt(times[name], ' ms', 1e3)}: "
            f"{fmt(ratios(name), 'x')} the same floor"
        )


def keeping_latest(poller: FramePoller) -> Callable[[], None]:
    """A cycle of a caller that keeps the latest frame of each stream, dropping the one it
    replaces (the frames a poller decodes while the caller still holds the earlier ones)."""
    latest: dict[int, Any] = {}

    def cycle() -> None:
        for i, answer in enumerate(poller.get_frames()):
            if isinstance(answer, tuple) and answer[0]:
                latest[i] = answer[1]

    return cycle


def memory(args: argparse.Namespace, streams: Streams) -> None:
    measured = measure_memory(args, streams)
    grown = {kind: [g for g, _ in runs] for kind, runs in measured.items()}
    frame = args.width * args.height * 3
    own = [worker for _, workers in measured["sharded"] for worker in workers]
    print(
        f"memory per ShardedPoller worker (its own process, shared memory files aside), "
        f"{len(own)} workers over {args.memory_rounds} runs: proportional "
        f"{fmt([p for p, _ in own], ' MiB', 1 / 2**20, 1)}, private "
        f"{fmt([u for _, u in own], ' MiB', 1 / 2**20, 1)} (target under 28 MiB)"
    )
    for kind, label in (("sharded", "ShardedPoller"), ("threads", "FramePoller")):
        print(
            f"memory per stream, caller keeping the latest frame of each, {label}: "
            f"{fmt(grown[kind], ' MiB', 1 / 2**20)} for a {frame / 2**20:.2f} MiB frame = "
            f"{fmt([g / frame for g in grown[kind]], 'x', digits=3)} the frame"
            + (" (target at most 1.4x)" if kind == "sharded" else "")
        )


def held(args: argparse.Namespace, streams: Streams) -> None:
    grown = measure_held(args, streams)
    frame = args.width * args.height * 3
    for kind, label in (("sharded", "ShardedPoller"), ("threads", "FramePoller")):
        per_frame = [g for g, _ in grown[kind]]
        fds = [f for _, f in grown[kind]]
        print(
            f"memory per held frame, caller keeping the last {args.keep} cycles' answers "
            f"over {args.held_cycles} cycles, {label}: {fmt(per_frame, ' MiB', 1 / 2**20)} = "
            f"{fmt([g / frame for g in per_frame], 'x', digits=3)} the frame; descriptors "
            f"opened over the second half: {max(fds)} at most"
        )


if __name__ == "__main__":
    raise SystemExit(main())
