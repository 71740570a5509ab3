"""One JPEG frame decoded on several cores, against one thread and against simplejpeg, in the
same run (interleaved rounds; medians and IQR of the per-round ratios):

    python benchmarks/bench_decode.py [--rounds 15] [--reps 5] [--plot decode.png]
    python benchmarks/bench_decode.py --stream [--cores 0-3] [--seconds 10] [--ahead 2 3]

The frames are camera-like (gradients under sensor noise) at q85 4:2:0, made by `encode_jpeg`
(a restart marker at each MCU row) and, for the frames without markers, with ``restart_rows=0``.
``--stream`` measures the share of a 4K stream at 30 and 60 fps that one waiting `FrameStream`
hands out, its process pinned to ``--cores`` (as ``taskset -c 0-3`` would), the producer in a
process of its own on every core: decoding each frame within its read and with ``decode_ahead``
at each of ``--ahead``, each on the default decode threads and on one.
"""

from __future__ import annotations

import argparse
import os
import statistics
import time
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np
import simplejpeg

from lumo_sdk.redis import decode_jpeg, encode_jpeg

SIZES = {"4K": (2160, 3840), "1080p": (1080, 1920)}
THREADS = (1, 2, 4, 8)


def spread(values: Sequence[float]) -> str:
    m = statistics.median(values)
    if len(values) < 4:
        return f"{m:.3g} (range {min(values):.3g}-{max(values):.3g})"
    q = statistics.quantiles(values, n=4)
    return f"{m:.3g} (IQR {q[0]:.3g}-{q[2]:.3g})"


def camera_frame(h: int, w: int, seed: int = 1) -> np.ndarray:
    """A frame that compresses as a camera's does: smooth content under sensor noise."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:h, 0:w]
    img = np.stack([x * 255 // w, y * 255 // h, (x + y) % 256], axis=-1).astype(np.int16)
    img += rng.integers(-20, 20, size=img.shape, dtype=np.int16)
    return np.clip(img, 0, 255).astype(np.uint8)


def timed(call: Callable[[], object], reps: int) -> tuple[float, float]:
    """The median wall time of `reps` calls, and the process's CPU time per call, in ms."""
    times = []
    cpu = time.process_time()
    for _ in range(reps):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1e3, (time.process_time() - cpu) / reps * 1e3


def decode_rounds(rounds: int, reps: int) -> tuple[dict[str, list[float]], dict[str, list[float]]]:
    jpegs = {name: encode_jpeg(camera_frame(*size)) for name, size in SIZES.items()}
    plain = encode_jpeg(camera_frame(*SIZES["4K"]), restart_rows=0)
    cases: dict[str, Callable[[], object]] = {}
    for name, jpeg in jpegs.items():
        for n in THREADS:
            cases[f"{name} {n}"] = lambda j=jpeg, n=n: decode_jpeg(j, threads=n)
    cases["no markers, ours"] = lambda: decode_jpeg(plain)
    cases["no markers, simplejpeg"] = lambda: simplejpeg.decode_jpeg(plain, "BGR")
    image = camera_frame(*SIZES["4K"])
    cases["encode 4K, ours"] = lambda: encode_jpeg(image)
    cases["encode 4K, simplejpeg"] = lambda: simplejpeg.encode_jpeg(image, 85, "BGR", "420")
    for call in cases.values():  # warm up: the pool's threads, the scratch blocks
        call()
    times: dict[str, list[float]] = {name: [] for name in cases}
    cpu: dict[str, list[float]] = {name: [] for name in cases}
    names = list(cases)
    for r in range(rounds):
        for name in names if r % 2 == 0 else reversed(names):
            wall, work = timed(cases[name], reps)
            times[name].append(wall)
            cpu[name].append(work)
    sizes = {name: len(j) for name, j in jpegs.items()}
    print(f"4K frame {sizes['4K'] / 1e6:.2f} MB with markers, {len(plain) / 1e6:.2f} MB without")
    return times, cpu


def ratio(times: dict[str, list[float]], a: str, b: str) -> list[float]:
    return [x / y for x, y in zip(times[a], times[b])]


def report(times: dict[str, list[float]], cpu: dict[str, list[float]]) -> None:
    for name, values in times.items():
        print(f"  {name:24} {spread(values)} ms")
    targets = [
        ("4K 4 threads / 1 thread", ratio(times, "4K 4", "4K 1"), 0.40),
        ("4K 8 threads / 1 thread", ratio(times, "4K 8", "4K 1"), 0.25),
        ("1080p 4 threads / 1 thread", ratio(times, "1080p 4", "1080p 1"), 0.55),
        (
            "no markers: ours / simplejpeg",
            ratio(times, "no markers, ours", "no markers, simplejpeg"),
            1.05,
        ),
    ]
    for label, values, limit in targets:
        verdict = "met" if statistics.median(values) <= limit else "MISSED"
        print(f"{label:32} {spread(values)}x (target at most {limit}x: {verdict})")
    for name in ("4K", "1080p"):
        for n in THREADS[1:]:
            work = ratio(cpu, f"{name} {n}", f"{name} 1")
            label = f"{name} {n} threads: CPU / 1 thread"
            print(f"{label:32} {spread(work)}x (the work, whatever the wall time)")
    enc = ratio(times, "encode 4K, ours", "encode 4K, simplejpeg")
    print(f"{'encode 4K: ours / simplejpeg':32} {spread(enc)}x (markers at each MCU row)")


def plot(times: dict[str, list[float]], path: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(6.4, 4.2))
    for name in SIZES:
        runs = [times[f"{name} {n}"] for n in THREADS]
        medians = [statistics.median(r) for r in runs]
        quartiles = [
            statistics.quantiles(r, n=4) if len(r) > 1 else [m, m, m] for r, m in zip(runs, medians)
        ]
        below = [m - q[0] for m, q in zip(medians, quartiles)]
        above = [q[2] - m for m, q in zip(medians, quartiles)]
        ax.errorbar(THREADS, medians, yerr=[below, above], marker="o", capsize=3, label=name)
        for n, m, one in zip(THREADS[1:], medians[1:], [medians[0]] * len(THREADS)):
            ax.annotate(f"{m / one:.2f}x", (n, m), textcoords="offset points", xytext=(6, 4))
    ax.set_xlabel("threads")
    ax.set_ylabel("decode time per frame, ms (median, IQR)")
    ax.set_xticks(THREADS)
    ax.set_xlim(0.5, THREADS[-1] + 1.2)
    ax.set_ylim(bottom=0)
    ax.grid(alpha=0.3)
    ax.legend()
    load = os.getloadavg()[0] if hasattr(os, "getloadavg") else float("nan")
    ax.set_title(
        f"decode_jpeg, q85 4:2:0, restart marker per MCU row\n"
        f"{os.cpu_count()} cores, load average {load:.1f} at the end of the run",
        fontsize=10,
    )
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    print(f"plot written to {path}")


def back_to_back(frames: int) -> None:
    """`frames` decodes of one 4K frame in a row per thread count: wall and CPU per frame."""
    jpeg = encode_jpeg(camera_frame(*SIZES["4K"]))
    base = None
    for n in THREADS:
        decode_jpeg(jpeg, threads=n)
        cpu, start = time.process_time(), time.perf_counter()
        for _ in range(frames):
            decode_jpeg(jpeg, threads=n)
        wall = (time.perf_counter() - start) / frames * 1e3
        cpu = (time.process_time() - cpu) / frames * 1e3
        base = base or (wall, cpu)
        print(
            f"4K back to back, {n} threads: {wall:.1f} ms a frame ({wall / base[0]:.2f}x), "
            f"CPU {cpu:.1f} ms ({cpu / base[1]:.2f}x)"
        )


# -- a 4K stream through one waiting FrameStream on a few cores ----------------------------------


def produce(url: str, key: str, raw: list[bytes], fps: float, stop: Any, published: Any) -> None:
    """A producer process on every core: a new 4K frame every 1/fps seconds."""
    import orjson

    from lumo_sdk.redis import RedisWrapper

    os.sched_setaffinity(0, range(os.cpu_count() or 1))
    store = RedisWrapper(url)
    payloads = [orjson.loads(r) for r in raw]
    tick, next_at = 0, time.monotonic()
    while not stop.is_set():
        tick += 1
        payload = payloads[tick % len(payloads)]
        payload["meta"]["ts"] = time.time()
        payload["meta"]["frame_id"] = tick
        store.client.set(key, orjson.dumps(payload))
        published.value = tick
        next_at += 1 / fps
        time.sleep(max(0.0, next_at - time.monotonic()))
    store.close()


def stream_share(
    url: str, fps: float, seconds: float, cores: set[int], threads: int | None, ahead: int = 1
) -> tuple[float, float, int]:
    """The share of the frames published in `seconds` that the stream handed out, its
    process's CPU ms per frame handed out and the frames it decoded and passed over;
    `threads` as for `decode_jpeg`, `ahead` the stream's ``decode_ahead``."""
    import multiprocessing

    import orjson

    from lumo_sdk.redis import FrameStream, LumoData, RedisWrapper
    from lumo_sdk.redis.frame_reader import FrameReader

    data = LumoData("bench-decode-4k", decode_threads=threads)
    raw = [
        orjson.dumps(data.create_lumo_data(camera_frame(*SIZES["4K"], seed=s), ts=0.0))
        for s in range(4)
    ]
    ctx = multiprocessing.get_context("spawn")
    stop, published = ctx.Event(), ctx.Value("q", 0)
    producer = ctx.Process(
        target=produce, args=(url, data.redis_key, raw, fps, stop, published), daemon=True
    )
    producer.start()
    os.sched_setaffinity(0, cores)
    store = RedisWrapper(url, client_cache=True)
    stream = FrameStream(FrameReader(store, data.redis_key, data), decode_ahead=ahead)
    try:
        stream.read(timeout=10)  # the first frame, the watch set up
        first, handed = published.value, 0
        cpu, start = time.process_time(), time.monotonic()
        while time.monotonic() - start < seconds:
            stream.read(timeout=5)
            handed += 1
        cpu = time.process_time() - cpu
        sent = published.value - first
    finally:
        stream.close()
        store.close()
        stop.set()
        producer.join(5)
        os.sched_setaffinity(0, range(os.cpu_count() or 1))
    return handed / max(sent, 1), cpu / max(handed, 1) * 1e3, stream.dropped


def parse_cores(text: str) -> set[int]:
    cores: set[int] = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cores.update(range(int(lo), int(hi or lo) + 1))
    return cores


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--plot", help="write a PNG of decode time against threads here")
    parser.add_argument("--stream", action="store_true", help="the 4K@30 and 4K@60 stream share")
    parser.add_argument(
        "--back-to-back", type=int, metavar="N", help="N decodes in a row per thread count"
    )
    parser.add_argument("--cores", default="0-3", type=parse_cores)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument(
        "--ahead",
        type=int,
        nargs="*",
        default=[2, 3],
        help="the stream's decode_ahead values to measure beside 1 (--stream)",
    )
    parser.add_argument("--redis-url", help="a server to use (default: a private one)")
    args = parser.parse_args()
    if args.stream:
        from lumo_sdk.cli.connect import embedded_or_url

        with embedded_or_url(args.redis_url) as url:
            for fps in (30.0, 60.0):
                cases = [(None, 1), (1, 1)] + [(t, n) for t in (None, 1) for n in args.ahead]
                for threads, ahead in cases:
                    share, cpu, dropped = stream_share(
                        url, fps, args.seconds, args.cores, threads, ahead
                    )
                    print(
                        f"FrameStream on cores {sorted(args.cores)}, 4K@{fps:g}, decode threads "
                        f"{threads or 'default'}, decode_ahead={ahead}: handed out {share:.1%} "
                        f"of the frames, {cpu:.1f} ms CPU per frame, {dropped} decoded and "
                        "passed over",
                        flush=True,
                    )
        return 0
    if args.back_to_back:
        back_to_back(args.back_to_back)
        return 0
    times, cpu = decode_rounds(args.rounds, args.reps)
    report(times, cpu)
    if args.plot:
        plot(times, args.plot)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
