"""Many streams in one process: FramePoller's cycle against its floor, memory, core scaling.

64 streams of 1280x720 JPEG payloads on a real local redis-server (started here unless
--redis-url is given); before each cycle a quarter of the streams get a new frame. Every
figure is one line of the output, a median with its interquartile range over interleaved
rounds (the methods take turns within each cycle, in a rotating order):

- cycle vs floor: one FramePoller.get_frames() cycle against the floor, the work any cycle
  must do one step after the other: the 64 GETs in one pipelined round trip, then the JSON
  parse of every payload (only the parsed meta tells a repeat) and the new frames' base64
  and JPEG decode (LumoData.parse_lumo_data, into reused memory), the new ones first, on as
  many threads as the poller's; against the earlier floor that parsed only the new
  payloads; and against get_frame() on each reader one after another;
- resident memory per stream while the caller keeps the latest frame of each, against the
  frame's size (measured first, in a fresh process state);
- the speed-up of the poller's cycle from 1 core to all usable cores: the cycles alternate
  between the process's threads and the redis-server pinned to the first core, and spread
  over all of them;
- fast_decode: decode time and PSNR against the exact decode;
- a crafted progressive JPEG at max_scans against the normal decode of the same image;
- with --waiting: 64 streams at 15 fps from a producer process, a poller waiting for
  changes on a client-cached store: bytes the server sent per second against the bytes of
  the new frames the poller returned.

- with --scale: a waiting poller's idle cycle at 16 against 4,096 streams, and the CPU of
  1,000 idle streams; with --memory-burst: what one waiting cycle over 1,000 streams of
  720p leaves in memory once its answers are dropped; with --demo: ``lumo-frames demo
  --streams 32`` waiting against ``--busy`` (bench_poller_scale.py).

    python benchmarks/bench_poller.py [--cycles 40] [--cores 4] [--waiting]
    python benchmarks/bench_poller.py --only --scale --memory-burst --demo

--cores N re-runs the benchmark under ``taskset -c 0-(N-1)``, the redis-server included.
"""

from __future__ import annotations

import argparse
import io
import os
import shutil
import statistics
import subprocess
import sys
import threading
import time
from collections.abc import Callable, Sequence
from concurrent.futures import ThreadPoolExecutor
from typing import Any

import bench_poller_scale
import numpy as np
import orjson
import pybase64
import simplejpeg

from lumo_sdk.bench import describe_machine, machine, photo_like_image, server_software
from lumo_sdk.redis import LumoData, RedisWrapper
from lumo_sdk.redis.frame_pool import FramePool, decoding_into
from lumo_sdk.redis.frame_reader import FrameReader
from lumo_sdk.redis.poller import FramePoller
from lumo_sdk.redis.server import EmbeddedRedis
from lumo_sdk.synthetic import SyntheticStream

_PINNED = "LUMO_BENCH_PINNED"


def rerun_on_cores(parser: argparse.ArgumentParser, cores: int | None) -> int | None:
    """With ``--cores N``, this benchmark run again under ``taskset -c 0-(N-1)`` and its exit
    status; None when it is to run here (no ``--cores``, or already the pinned run)."""
    if cores is None or os.environ.get(_PINNED) == str(cores):
        return None
    taskset = shutil.which("taskset")
    if taskset is None:
        parser.error("--cores needs taskset (util-linux)")
    env = dict(os.environ, **{_PINNED: str(cores)})
    return subprocess.call([taskset, "-c", f"0-{cores - 1}", sys.executable, *sys.argv], env=env)


def cpus() -> list[int]:
    try:
        return sorted(os.sched_getaffinity(0))
    except AttributeError:
        return list(range(os.cpu_count() or 1))


def camera_frame(stream: int, width: int, height: int) -> np.ndarray:
    """A synthetic frame with sensor-like noise, so that its JPEG has a camera's size."""
    frame = SyntheticStream(width, height, stream=stream).frame(stream)
    noise = np.random.default_rng(stream).normal(0, 6, frame.shape)
    return np.clip(frame + noise, 0, 255).astype(np.uint8)


def rss() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def spread(values: Sequence[float]) -> tuple[float, float, float]:
    """Median and interquartile range."""
    if len(values) < 4:
        m = statistics.median(values)
        return m, min(values), max(values)
    q = statistics.quantiles(values, n=4)
    return statistics.median(values), q[0], q[2]


def fmt(values: Sequence[float], unit: str = "", scale: float = 1.0, digits: int = 2) -> str:
    m, lo, hi = spread([v * scale for v in values])
    return f"{m:.{digits}f}{unit} (IQR {lo:.{digits}f}-{hi:.{digits}f})"


def machine_lines(url: str) -> list[str]:
    server = RedisWrapper(url)
    try:
        name, version = server_software(server.client.info("server"))
    finally:
        server.close()
    return describe_machine(machine(version, name))


def pin(cores: set[int], pools: Sequence[Any], server: EmbeddedRedis | None) -> None:
    """This thread, the threads of the pools (thread pools, or pollers) and the server onto
    ``cores``."""
    os.sched_setaffinity(0, cores)
    for pool in pools:
        pool = getattr(pool, "_pool", pool)
        for thread in getattr(pool, "_threads", ()):
            if thread.native_id is not None:
                os.sched_setaffinity(thread.native_id, cores)
    if server is not None and server.process is not None:
        os.sched_setaffinity(server.process.pid, cores)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--streams", type=int, default=64)
    parser.add_argument("--new", type=int, default=None, help="new frames per cycle (streams/4)")
    parser.add_argument("--cycles", type=int, default=40)
    parser.add_argument("--threads", type=int, default=None, help="poller threads (default)")
    parser.add_argument("--width", type=int, default=1280)
    parser.add_argument("--height", type=int, default=720)
    parser.add_argument("--cores", type=int, default=None, help="run on the first N cores")
    parser.add_argument("--no-reuse-buffers", action="store_true", help="fresh arrays")
    parser.add_argument("--waiting", action="store_true", help="the 15 fps waiting-poller line")
    parser.add_argument("--fps", type=float, default=15.0)
    parser.add_argument("--seconds", type=float, default=8.0)
    parser.add_argument("--redis-url", default=None, help="a running server instead of our own")
    parser.add_argument("--scale", action="store_true", help="idle cycles, 16 to 4,096 streams")
    parser.add_argument(
        "--memory-burst", action="store_true", help="memory after a cycle over 1,000 streams"
    )
    parser.add_argument("--demo", action="store_true", help="lumo-frames demo, waiting vs busy")
    parser.add_argument("--only", action="store_true", help="skip the cycle and decode lines")
    args = parser.parse_args(argv)
    status = rerun_on_cores(parser, args.cores)
    if status is not None:
        return status

    server = None if args.redis_url else EmbeddedRedis().start()
    url = args.redis_url or server.url  # type: ignore[union-attr]
    print("\n".join(machine_lines(url)))
    try:
        if not args.only:
            timed(args, url, server)
            decode_lines(args)
        if args.waiting:
            bench_poller_scale.waiting(
                url, lambda i: camera_frame(i, args.width, args.height), args
            )
        scale_lines(args, url)
    finally:
        if server is not None:
            server.stop()
    return 0


def scale_lines(args: argparse.Namespace, url: str) -> None:
    if args.scale:
        bench_poller_scale.idle_cycles(url)
        bench_poller_scale.idle_cpu(url)
    if args.memory_burst:
        bench_poller_scale.memory_burst(
            url, lambda i: camera_frame(i, args.width, args.height), n=1000
        )
    if args.demo:
        bench_poller_scale.demo_rounds()
        bench_poller_scale.poller_modes(url, lambda i: camera_frame(i, 640, 360))


class CycleBench:
    """The streams of the cycle figures, and what publishes their new frames."""

    def __init__(self, args: argparse.Namespace, url: str) -> None:
        self.args = args
        self.url = url
        self.n = args.streams
        self.n_new = args.new if args.new is not None else max(1, self.n // 4)
        self.reuse = not args.no_reuse_buffers
        self.store = RedisWrapper(url)
        self.data = [LumoData(f"bench-poller-{i}") for i in range(self.n)]
        self.payloads = [
            d.create_lumo_data(camera_frame(i, args.width, args.height), ts=0.0)
            for i, d in enumerate(self.data)
        ]
        for d, payload in zip(self.data, self.payloads):
            self.store.write_lumo_data(d.redis_key, payload)
        self.keys = [d.redis_key for d in self.data]
        self.new_now: list[int] = []

    def readers(self, store: RedisWrapper | None = None) -> list[FrameReader]:
        return [FrameReader(store or self.store, d.redis_key, d) for d in self.data]

    def poller(self, store: RedisWrapper | None = None) -> FramePoller:
        return FramePoller(self.readers(store), threads=self.args.threads, reuse_buffers=self.reuse)

    def publish(self, cycle: int) -> list[int]:
        self.new_now = [(cycle * self.n_new + k) % self.n for k in range(self.n_new)]
        with self.store.client.pipeline(transaction=False) as pipe:
            for i in self.new_now:
                self.payloads[i]["meta"]["ts"] = float(cycle + 1)
                pipe.set(self.keys[i], orjson.dumps(self.payloads[i]))
            pipe.execute()
        return self.new_now

    def describe(self) -> None:
        size = statistics.mean(len(orjson.dumps(p)) for p in self.payloads)
        print(
            f"{self.n} streams of {self.args.width}x{self.args.height} JPEG, {size / 1024:.0f} "
            f"KiB payloads, {self.n_new} new per cycle, {self.args.cycles} cycles, buffers "
            f"{'reused' if self.reuse else 'fresh'}"
        )

    def memory_line(self) -> None:
        """Resident memory per stream while the caller keeps the latest frame of each;
        measured first, while the process has not yet held other frames."""
        frame_bytes = self.args.width * self.args.height * 3
        poller = self.poller()
        latest: dict[int, Any] = {}
        before = rss()
        for cycle in range(20):
            self.publish(cycle)
            for i, answer in enumerate(poller.get_frames()):
                if isinstance(answer, tuple) and answer[0]:
                    latest[i] = answer[1]
        per_stream = (rss() - before) / self.n
        print(
            f"resident memory per stream, caller keeping the latest frame of each: "
            f"{per_stream / 2**20:.2f} MiB for a {frame_bytes / 2**20:.2f} MiB frame "
            f"= {per_stream / frame_bytes:.2f}x the frame"
        )
        latest.clear()
        poller.close()

    def close(self) -> None:
        self.store.close()


class Floors:
    """The work any cycle must do, one step after the other, on as many threads as the
    poller's: while one parses (holding the GIL), others decode."""

    def __init__(self, bench: CycleBench, threads: int) -> None:
        self.bench = bench
        self.threads = threads
        self.pool = ThreadPoolExecutor(threads)
        self.frames = FramePool(threads) if bench.reuse else None

    def _decode(self, i: int, payload: dict[str, Any]) -> None:
        with decoding_into(self.frames):
            self.bench.data[i].parse_lumo_data(
                data=payload, version=1, encoder="jpg", with_base64=True
            )

    def floor(self) -> None:
        """One pipelined read of every key, the JSON parse of every payload (a repeat is
        known only from its parsed meta), the decode of the new ones, the new ones first."""
        b = self.bench
        raws = b.store.read_many_raw(b.keys)
        fresh = set(b.new_now)
        # each thread takes the next payload when it is free, as the poller's do
        queue = iter([*b.new_now, *(i for i in range(b.n) if i not in fresh)])

        def work() -> None:
            for i in queue:
                payload = orjson.loads(raws[i])
                if i in fresh:
                    self._decode(i, payload)

        for future in [self.pool.submit(work) for _ in range(self.threads)]:
            future.result()

    def new_only(self) -> None:
        """The floor before the repeats' parse was counted: every key read, only the new
        payloads parsed and decoded."""
        raws = self.bench.store.read_many_raw(self.bench.keys)
        list(self.pool.map(lambda i: self._decode(i, orjson.loads(raws[i])), self.bench.new_now))

    def close(self) -> None:
        self.pool.shutdown()


def on_one_core(
    run: Callable[[], object], pools: list[Any], server: EmbeddedRedis | None
) -> Callable[[], None]:
    cores = set(cpus())
    one = {min(cores)}

    def cycle() -> None:
        pin(one, pools, server)
        try:
            run()
        finally:
            pin(cores, pools, server)

    return cycle


def rounds(
    bench: CycleBench, methods: dict[str, Callable[[], object]], cycles: int
) -> dict[str, list[float]]:
    """Seconds per cycle of each method; each polls its own readers over the same store
    state, in a rotating order."""
    times: dict[str, list[float]] = {name: [] for name in methods}
    names = list(methods)
    for cycle in range(cycles + 1):  # one warm-up cycle, not counted
        bench.publish(cycle + 100)
        turn = names[cycle % len(names) :] + names[: cycle % len(names)]
        for name in turn:
            start = time.perf_counter()
            methods[name]()
            if cycle:
                times[name].append(time.perf_counter() - start)
    return times


def timed(args: argparse.Namespace, url: str, server: EmbeddedRedis | None) -> None:
    bench = CycleBench(args, url)
    cached_store = RedisWrapper(url, client_cache=True)
    try:
        bench.describe()
        bench.memory_line()
        poller, one_core = bench.poller(), bench.poller()
        cached = [bench.poller(cached_store) for _ in range(2)]
        sequential = bench.readers()
        floors = Floors(bench, poller.threads)
        methods: dict[str, Callable[[], object]] = {
            "floor": floors.floor,
            "floor, new payloads parsed only": floors.new_only,
            "poller": poller.get_frames,
            "sequential": lambda: [r.get_frame() for r in sequential],
            "poller on 1 core": on_one_core(one_core.get_frames, [one_core], server),
            "floor on 1 core": on_one_core(floors.floor, [floors.pool], server),
            "cached": cached[0].get_frames,
            "cached on 1 core": on_one_core(cached[1].get_frames, [cached[1]], server),
        }
        times = rounds(bench, methods, args.cycles)
        for p in (poller, one_core, *cached):
            p.close()
        floors.close()
    finally:
        cached_store.close()
        bench.close()
    cycle_lines(times, poller.threads, len(cpus()))


def cycle_lines(times: dict[str, list[float]], threads: int, cores: int) -> None:
    def ratios(a: str, b: str) -> list[float]:
        return [x / y for x, y in zip(times[a], times[b])]

    print(
        f"cycle, poller threads={threads} on {cores} cores: "
        f"{fmt(times['poller'], ' ms', 1e3)}, floor {fmt(times['floor'], ' ms', 1e3)}: "
        f"{fmt(ratios('poller', 'floor'), 'x')} the floor"
    )
    print(
        f"  the same against a floor that parses only the new payloads "
        f"{fmt(times['floor, new payloads parsed only'], ' ms', 1e3)}: "
        f"{fmt(ratios('poller', 'floor, new payloads parsed only'), 'x')}"
    )
    print(
        f"cycle, one get_frame() after another: {fmt(times['sequential'], ' ms', 1e3)}: "
        f"the poller is {fmt(ratios('sequential', 'poller'), 'x')} faster"
    )
    print(
        f"speed-up of the poller cycle from 1 core to {cores}: "
        f"{fmt(ratios('poller on 1 core', 'poller'), 'x')} "
        f"(1 core {fmt(times['poller on 1 core'], ' ms', 1e3)}); the floor's own: "
        f"{fmt(ratios('floor on 1 core', 'floor'), 'x')}"
    )
    print(
        f"cycle, readers on a client_cache=True store (unchanged keys answered from memory): "
        f"{fmt(times['cached'], ' ms', 1e3)}: {fmt(ratios('cached', 'floor'), 'x')} the floor; "
        f"1 core to {cores}: {fmt(ratios('cached on 1 core', 'cached'), 'x')}"
    )


def psnr(a: np.ndarray, b: np.ndarray) -> float:
    mse = float(np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2))
    return float("inf") if mse == 0 else 10 * float(np.log10(255.0**2 / mse))


def decode_lines(args: argparse.Namespace) -> None:
    exact, fast = LumoData("exact"), LumoData("fast", fast_decode=True)
    times: dict[str, list[float]] = {"exact": [], "fast": []}
    quality: list[float] = []
    images = [camera_frame(i, args.width, args.height) for i in range(4)]
    images += [photo_like_image(args.height, args.width, seed=i) for i in range(4)]
    payloads = [exact.create_lumo_data(image, quality=90) for image in images]
    for _ in range(8):
        for p in payloads:
            got = {}
            for name, d in (("exact", exact), ("fast", fast))[:: 1 if _ % 2 else -1]:
                start = time.perf_counter()
                got[name] = d.parse_lumo_data(data=p)["frame"]
                times[name].append(time.perf_counter() - start)
            if _ == 0:
                quality.append(psnr(got["fast"], got["exact"]))
    saving = [1 - f / e for f, e in zip(times["fast"], times["exact"])]
    print(
        f"fast_decode on {args.width}x{args.height} camera-like frames: decode "
        f"{fmt(times['fast'], ' ms', 1e3)} vs {fmt(times['exact'], ' ms', 1e3)} exact, "
        f"{fmt(saving, '%', 100, 1)} less time; PSNR against the exact decode "
        f"{min(quality):.1f} to {max(quality):.1f} dB (median {statistics.median(quality):.1f})"
    )
    scan_bomb_line()


def scan_bomb_line() -> None:
    from PIL import Image

    buf = io.BytesIO()
    Image.new("RGB", (7000, 7000), (128, 128, 128)).save(buf, "JPEG", progressive=True)
    jpeg = buf.getvalue()
    limit = LumoData("x").max_scans
    starts = [i for i in range(len(jpeg) - 1) if jpeg[i : i + 2] == b"\xff\xda"]
    ends = [*starts[1:], jpeg.rindex(b"\xff\xd9")]
    # the luma AC refinement scan (the costliest kind) repeated up to the limit
    scan = jpeg[starts[-1] : ends[-1]]
    bomb = jpeg[: ends[-1]] + scan * (limit - len(starts)) + jpeg[ends[-1] :]
    times: dict[str, list[float]] = {"normal": [], "bomb": []}
    for _ in range(3):
        for name, image in (("normal", jpeg), ("bomb", bomb)):
            start = time.perf_counter()
            try:
                simplejpeg.decode_jpeg(image, "BGR")
            except ValueError:  # the repeated scans are a bad progression, found at the end
                pass
            times[name].append(time.perf_counter() - start)
    ratio = [b / a for a, b in zip(times["normal"], times["bomb"])]
    print(
        f"7000x7000 progressive JPEG with {limit} scans (max_scans) against its normal 10: "
        f"decode {fmt(ratio, 'x')} the normal one; one more scan is refused before decoding, "
        f"counting its scans costs {count_cost(bomb, limit) * 1e3:.2f} ms"
    )


def count_cost(jpeg: bytes, limit: int) -> float:
    data = LumoData("x", max_scans=limit - 1)
    payload = {"frame": pybase64.b64encode(jpeg).decode()}
    start = time.perf_counter()
    try:
        data.parse_lumo_data(data=payload)
    except ValueError:
        pass
    return time.perf_counter() - start


if __name__ == "__main__":
    threading.current_thread().name = "bench"
    raise SystemExit(main())
