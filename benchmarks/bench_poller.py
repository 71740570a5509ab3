"""One poll cycle over many streams: FramePoller against one-by-one get_frame, and the floor.

64 streams of 1280x720 JPEG payloads on a real local redis-server (started here unless
--redis-url is given); before each cycle a quarter of the streams get a new frame. Timed,
each on its own readers over the same store state, in turn within every cycle:

- sequential: get_frame() on each of the 64 readers, one after another;
- poller (threads=N): one FramePoller.get_frames() cycle;
- floor: the 64 GETs in one pipelined round trip, plus the new frames' JSON parse and decode
  (LumoData.parse_lumo_data) spread over one thread per CPU.

    python benchmarks/bench_poller.py [--cycles 40] [--threads 1,2,4]
    taskset -c 0,1 python benchmarks/bench_poller.py      # as on a 2-core machine
"""

from __future__ import annotations

import argparse
import os
import statistics
import time
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import orjson

from lumo_sdk.redis import LumoData, RedisWrapper
from lumo_sdk.redis.frame_reader import FrameReader
from lumo_sdk.redis.poller import FramePoller
from lumo_sdk.redis.server import EmbeddedRedis
from lumo_sdk.synthetic import SyntheticStream


def cpus() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def camera_frame(stream: int, width: int, height: int) -> np.ndarray:
    """A synthetic frame with sensor-like noise, so that its JPEG has a camera's size."""
    frame = SyntheticStream(width, height, stream=stream).frame(stream)
    noise = np.random.default_rng(stream).normal(0, 6, frame.shape)
    return np.clip(frame + noise, 0, 255).astype(np.uint8)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--streams", type=int, default=64)
    parser.add_argument("--new", type=int, default=None, help="new frames per cycle (streams/4)")
    parser.add_argument("--cycles", type=int, default=40)
    parser.add_argument("--threads", default="1,2,4", help="thread counts for the poller")
    parser.add_argument("--width", type=int, default=1280)
    parser.add_argument("--height", type=int, default=720)
    parser.add_argument("--redis-url", default=None, help="a running server instead of our own")
    args = parser.parse_args(argv)
    n = args.streams
    n_new = args.new if args.new is not None else max(1, n // 4)
    thread_counts = [int(t) for t in args.threads.split(",")]

    server = None if args.redis_url else EmbeddedRedis().start()
    url = args.redis_url or server.url  # type: ignore[union-attr]
    store = RedisWrapper(url)
    try:
        data = [LumoData(f"bench-poller-{i}") for i in range(n)]
        payloads = []
        for i, d in enumerate(data):
            payloads.append(d.create_lumo_data(camera_frame(i, args.width, args.height), ts=0.0))
            store.write_lumo_data(d.redis_key, payloads[-1])
        size = statistics.mean(len(orjson.dumps(p)) for p in payloads)
        keys = [d.redis_key for d in data]

        def readers() -> list[FrameReader]:
            return [FrameReader(store, d.redis_key, d) for d in data]

        sequential = readers()
        pollers = {t: FramePoller(readers(), threads=t) for t in thread_counts}
        floor_pool = ThreadPoolExecutor(cpus())
        new_now: list[int] = []

        def floor() -> None:
            raws = store.read_many_raw(keys)

            def decode(i: int) -> None:
                data[i].parse_lumo_data(
                    data=orjson.loads(raws[i]), version=1, encoder="jpg", with_base64=True
                )

            list(floor_pool.map(decode, new_now))

        def run_sequential() -> None:
            for r in sequential:
                r.get_frame()

        methods: dict[str, Callable[[], object]] = {"sequential": run_sequential, "floor": floor}
        for t, poller in pollers.items():
            methods[f"poller threads={t}"] = poller.get_frames
        times: dict[str, list[float]] = {name: [] for name in methods}
        # one warm-up cycle (connections, pools), not counted
        for cycle in range(args.cycles + 1):
            new_now[:] = [(cycle * n_new + k) % n for k in range(n_new)]
            with store.client.pipeline(transaction=False) as pipe:
                for i in new_now:
                    payloads[i]["meta"]["ts"] = float(cycle + 1)
                    pipe.set(keys[i], orjson.dumps(payloads[i]))
                pipe.execute()
            names = list(methods)
            names = names[cycle % len(names) :] + names[: cycle % len(names)]
            for name in names:
                start = time.perf_counter()
                methods[name]()
                if cycle:
                    times[name].append(time.perf_counter() - start)
        for poller in pollers.values():
            poller.close()
        floor_pool.shutdown()
    finally:
        store.close()
        if server is not None:
            server.stop()

    med = {name: statistics.median(ts) for name, ts in times.items()}
    print(
        f"{n} streams of {args.width}x{args.height} JPEG, {size / 1024:.0f} KiB payloads, "
        f"{n_new} new per cycle, {args.cycles} cycles, {cpus()} CPUs usable"
    )
    print(f"{'cycle':<22}{'median ms':>10}{'vs floor':>10}{'vs sequential':>15}")
    for name, t in med.items():
        print(
            f"{name:<22}{t * 1e3:>10.2f}{t / med['floor']:>9.2f}x"
            f"{med['sequential'] / t:>14.2f}x faster"
        )
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
