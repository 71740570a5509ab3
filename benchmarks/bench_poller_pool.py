"""FramePoller's frame pool for a caller keeping the latest frame of each stream, against the
process floor of bench_sharded.py, interleaved in one run: on a plain store (a repeat answered
from its last parse, uncopied), on a plain store copying and parsing every payload (the earlier
read) and on one with the client cache. ``--thread-bound`` adds, for each store, the pool
keeping one free block per thread (the earlier bound, the rest unmapped and mapped anew at the
next cycle) beside one free block per new frame that replaced a frame held (the default).
Last, the plain store's poller with each frame cut into bands for the shared band pool (the
earlier decode; the poller now decodes each frame on one thread while as many frames as cores
decode at once).

    python benchmarks/bench_poller_pool.py [--cycles 30] [--cores 4] [--thread-bound]

--cores N re-runs the benchmark under ``taskset -c 0-(N-1)``, the redis-server included.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from typing import Any

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_poller import rerun_on_cores
from bench_sharded import Floor, Streams, fmt

from lumo_sdk.bench import describe_machine, machine
from lumo_sdk.redis import LumoData, RedisWrapper
from lumo_sdk.redis._jpeg.threads import default_threads
from lumo_sdk.redis.frame_pool import FramePool
from lumo_sdk.redis.frame_reader import FrameReader
from lumo_sdk.redis.poller import FramePoller
from lumo_sdk.redis.server import EmbeddedRedis


def one_block_per_thread(poller: FramePoller) -> None:
    """The earlier bound: whatever a cycle decoded, keep one free block per thread."""
    pool = poller.frame_pool
    assert pool is not None
    threads = poller.threads
    pool.keep = lambda _n: FramePool.keep(pool, threads)  # type: ignore[method-assign]


def copy_every_payload(store: RedisWrapper) -> None:
    """The earlier plain-store read: every payload copied out and parsed, repeats too."""
    store.fetch_many = store.read_many_raw  # type: ignore[method-assign]


def rounds(
    cycles: int, streams: Streams, floor: Floor, pollers: dict[str, tuple[FramePoller, Any]]
) -> tuple[dict[str, list[float]], dict[str, list[float]]]:
    """Seconds per cycle of the floor and each poller, and each poller's CPU seconds (all
    threads of this process), in a rotating order."""
    fresh: set[int] = set()
    names = ["floor", *pollers]
    times: dict[str, list[float]] = {name: [] for name in names}
    cpu: dict[str, list[float]] = {name: [] for name in pollers}
    for cycle in range(cycles + 2):  # two warm-up cycles, not counted
        fresh.clear()
        fresh.update(streams.publish(cycle))
        for name in names[cycle % len(names) :] + names[: cycle % len(names)]:
            start, used = time.perf_counter(), time.process_time()
            if name == "floor":
                floor.cycle(fresh)
            else:
                poller, latest = pollers[name]
                for i, answer in enumerate(poller.get_frames()):
                    if isinstance(answer, tuple) and answer[0]:
                        latest[i] = answer[1]
            if cycle >= 2:
                times[name].append(time.perf_counter() - start)
                if name != "floor":
                    cpu[name].append(time.process_time() - used)
    return times, cpu


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cycles", type=int, default=30)
    parser.add_argument("--cores", type=int, default=None, help="run on the first N cores")
    parser.add_argument(
        "--thread-bound", action="store_true", help="also the pool keeping one block per thread"
    )
    args = parser.parse_args(argv)
    status = rerun_on_cores(parser, args.cores)
    if status is not None:
        return status

    server = EmbeddedRedis().start()
    try:
        streams = Streams(server.url, 64, 16, 1280, 720)
        floor = Floor(streams.url, streams.keys, 8)  # forked before any thread
        stores = {
            "plain store": RedisWrapper(server.url),
            "plain store copying every payload": RedisWrapper(server.url),
            "client cache": RedisWrapper(server.url, client_cache=True),
        }
        copy_every_payload(stores["plain store copying every payload"])
        version = stores["plain store"].client.info("server")["redis_version"]
        print("\n".join(describe_machine(machine(server_version=version))))
        pollers: dict[str, tuple[FramePoller, dict[int, Any]]] = {}
        for kind, store in stores.items():
            bounds = ["one per replaced frame"]
            if args.thread_bound:
                bounds.append("one per thread")
            for bound in bounds:
                poller = FramePoller(
                    FrameReader(store, key, LumoData(f"bench-sharded-{i}"))
                    for i, key in enumerate(streams.keys)
                )
                if bound == "one per thread":
                    one_block_per_thread(poller)
                pollers[f"{kind}, free blocks {bound}"] = (poller, {})
        # the earlier decode: each frame cut into bands for the shared band pool, however
        # many frames decode at once
        bands = default_threads()
        pollers["plain store, each frame cut into bands"] = (
            FramePoller(
                FrameReader(
                    stores["plain store"], key, LumoData(f"bench-sharded-{i}", decode_threads=bands)
                )
                for i, key in enumerate(streams.keys)
            ),
            {},
        )
        times, cpu = rounds(args.cycles, streams, floor, pollers)
        threads = next(iter(pollers.values()))[0].threads
        print(
            f"64 streams of 1280x720 JPEG, 16 new per cycle, caller keeping the latest frame of "
            f"each, FramePoller threads={threads}, {args.cycles} cycles; process floor (8 "
            f"processes) {fmt(times['floor'], ' ms', 1e3)}"
        )
        for name, (poller, latest) in pollers.items():
            ratios = [x / y for x, y in zip(times[name], times["floor"])]
            print(
                f"  {name}: {fmt(times[name], ' ms', 1e3)} = {fmt(ratios, 'x')} the floor; "
                f"CPU of this process per cycle {fmt(cpu[name], ' ms', 1e3)}"
            )
            latest.clear()
            poller.close()
        floor.close()
        for store in stores.values():
            store.close()
    finally:
        server.stop()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
