"""The waiting poller at scale: what an idle cycle costs, what a burst leaves in memory, and the
demo's waiting consumers against busy polling. Each figure is printed beside its baseline from
the same run (interleaved rounds, medians and IQR). Run through bench_poller.py:

    python benchmarks/bench_poller.py --scale --memory-burst --demo
"""

from __future__ import annotations

import gc
import json
import os
import subprocess
import sys
import threading
import time
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np
import orjson

from lumo_sdk.redis import LumoData, RedisWrapper
from lumo_sdk.redis.frame_reader import FrameReader
from lumo_sdk.redis.poller import FramePoller


def spread(values: Sequence[float]) -> str:
    import statistics

    m = statistics.median(values)
    if len(values) < 4:
        return f"{m:.3g} (range {min(values):.3g}-{max(values):.3g})"
    q = statistics.quantiles(values, n=4)
    return f"{m:.3g} (IQR {q[0]:.3g}-{q[2]:.3g})"


def small_payload(data: LumoData, i: int) -> dict[str, Any]:
    frame = np.full((8, 8, 3), i % 256, np.uint8)
    return data.create_lumo_data(frame, ts=1.0, frame_id=i)


def write_streams(store: RedisWrapper, tag: str, n: int) -> list[LumoData]:
    data = [LumoData(f"{tag}-{i}") for i in range(n)]
    with store.client.pipeline(transaction=False) as pipe:
        for i, d in enumerate(data):
            pipe.set(d.redis_key, orjson.dumps(small_payload(d, i)))
        pipe.execute()
    return data


# -- an idle waiting cycle, 16 against 4,096 streams ----------------------------------------


def idle_cycles(url: str, small: int = 16, large: int = 4096, rounds: int = 15) -> None:
    store = RedisWrapper(url, client_cache=True)
    try:
        sizes = {
            small: write_streams(store, "idle-s", small),
            large: write_streams(store, "idle-l", large),
        }
        pollers = {
            n: FramePoller([FrameReader(store, d.redis_key, d) for d in data], threads=1)
            for n, data in sizes.items()
        }
        keys = {n: [d.redis_key for d in data] for n, data in sizes.items()}
        for poller in pollers.values():
            poller.get_frames(timeout=5.0)  # the first waiting cycle reads every stream
        store.wait_for_change(keys[large] + keys[small], timeout=1.0)
        methods: dict[str, Callable[[], object]] = {}
        for n in (small, large):
            methods[f"poller {n}"] = lambda p=pollers[n]: p.get_frames(timeout=0)
            # the earlier idle cycle's work: one look at every key through the cache
            methods[f"look {n}"] = lambda k=keys[n]: store.wait_for_change(k, timeout=0)
        times = interleaved(methods, rounds, calls=50)
        for poller in pollers.values():
            poller.close()
    finally:
        store.close()

    def ratio(a: str, b: str) -> str:
        return spread([x / y for x, y in zip(times[a], times[b])])

    print(
        f"waiting poller, no change, get_frames(timeout=0): {small} streams "
        f"{spread([t * 1e6 for t in times[f'poller {small}']])} us, {large} streams "
        f"{spread([t * 1e6 for t in times[f'poller {large}']])} us: "
        f"{ratio(f'poller {large}', f'poller {small}')}x (target at most 2x)"
    )
    print(
        f"  baseline, the earlier idle cycle's look at every key (wait_for_change, timeout=0): "
        f"{small} keys {spread([t * 1e6 for t in times[f'look {small}']])} us, {large} keys "
        f"{spread([t * 1e6 for t in times[f'look {large}']])} us: "
        f"{ratio(f'look {large}', f'look {small}')}x"
    )


def interleaved(
    methods: dict[str, Callable[[], object]], rounds: int, calls: int
) -> dict[str, list[float]]:
    """Seconds per call of each method, one figure per round; the methods take turns in a
    rotating order."""
    times: dict[str, list[float]] = {name: [] for name in methods}
    names = list(methods)
    for r in range(rounds + 1):  # one warm-up round, not counted
        turn = names[r % len(names) :] + names[: r % len(names)]
        for name in turn:
            run = methods[name]
            start = time.perf_counter()
            for _ in range(calls):
                run()
            if r:
                times[name].append((time.perf_counter() - start) / calls)
    return times


# -- 1,000 idle streams: CPU of a waiting poller ---------------------------------------------


def idle_cpu(url: str, n: int = 1000, rounds: int = 5, seconds: float = 3.0) -> None:
    store = RedisWrapper(url, client_cache=True)
    stop = threading.Event()
    try:
        data = write_streams(store, "idle-cpu", n)
        keys = [d.redis_key for d in data]
        poller = FramePoller([FrameReader(store, d.redis_key, d) for d in data], threads=4)
        poller.get_frames(timeout=5.0)
        store.wait_for_change(keys, timeout=1.0)
        loops: dict[str, Callable[[], object]] = {
            "poller": lambda: poller.get_frames(timeout=1.0),
            # the earlier waiting cycle's wait: wait_for_change over every key
            "wait_for_change": lambda: store.wait_for_change(keys, timeout=1.0),
            "nothing": lambda: stop.wait(1.0),  # the cache's own link checks alone
        }
        shares: dict[str, list[tuple[float, float]]] = {name: [] for name in loops}
        names = list(loops)
        for r in range(rounds):
            for name in names[r % 3 :] + names[: r % 3]:
                shares[name].append(cpu_share(loops[name], seconds))
        poller.close()
    finally:
        store.close()
    percent = {name: spread([s[0] * 100 for s in values]) for name, values in shares.items()}
    thread = {name: spread([s[1] * 100 for s in values]) for name, values in shares.items()}
    print(
        f"{n} idle streams, CPU in % of a core, the process (the consumer's thread alone): "
        f"waiting poller {percent['poller']} ({thread['poller']}) (target at most 0.2); "
        f"baseline wait_for_change over the keys {percent['wait_for_change']} "
        f"({thread['wait_for_change']}); no consumer, the cache's link checks alone "
        f"{percent['nothing']}"
    )


def cpu_share(loop: Callable[[], object], seconds: float) -> tuple[float, float]:
    """The process's CPU time per wall second while ``loop`` runs on a thread for
    ``seconds``, and that thread's own."""
    done = threading.Event()
    own: list[float] = []

    def body() -> None:
        start = time.thread_time()
        while not done.is_set():
            loop()
        own.append(time.thread_time() - start)

    worker = threading.Thread(target=body, daemon=True)
    cpu, wall = time.process_time(), time.monotonic()
    worker.start()
    time.sleep(seconds)
    done.set()
    worker.join()
    elapsed = time.monotonic() - wall
    return (time.process_time() - cpu) / elapsed, own[0] / elapsed


# -- one waiting cycle over 1,000 streams of 720p: memory left after it ----------------------


def rss() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def memory_burst(url: str, frame: Callable[[int], np.ndarray], n: int = 1000) -> None:
    store = RedisWrapper(url, max_payload_bytes=2**24)
    sizes = []
    try:
        images = [frame(i) for i in range(8)]
        producer = LumoData("burst")
        encoded = [producer.create_lumo_data(image, ts=1.0) for image in images]
        with store.client.pipeline(transaction=False) as pipe:
            for i in range(n):
                payload = dict(encoded[i % len(encoded)])
                payload["meta"] = dict(payload["meta"], source={"frame_id": i})
                raw = orjson.dumps(payload)
                sizes.append(len(raw))
                pipe.set(f"lumo:burst-{i}:frames", raw)
                if i % 50 == 49:
                    pipe.execute()
            pipe.execute()
    finally:
        store.close()
        del encoded
    frame_bytes = images[0].nbytes
    payloads = sum(sizes)
    results = {}
    for mode in ("pool", "fresh", "pool"):
        child = [sys.executable, __file__, "--memory-child", url, str(n), mode]
        out = subprocess.run(child, capture_output=True, text=True, check=True).stdout
        results.setdefault(mode, []).append(json.loads(out.strip().splitlines()[-1]))
    threads = results["pool"][0]["threads"]
    bound = 1.5 * payloads + threads * frame_bytes
    pool = [r["growth"] for r in results["pool"]]
    fresh = [r["growth"] for r in results["fresh"]]
    mib = 2**20
    print(
        f"one waiting cycle over {n} streams of {images[0].shape[1]}x{images[0].shape[0]}, "
        f"answers dropped: resident memory grew {', '.join(f'{g / mib:.0f}' for g in pool)} MiB "
        f"= {max(pool) / payloads:.2f}x the {payloads / mib:.0f} MiB of payloads (target at most "
        f"1.5x plus {threads} threads' frames: {bound / mib:.0f} MiB); baseline, fresh arrays "
        f"(reuse_buffers=False): {', '.join(f'{g / mib:.0f}' for g in fresh)} MiB"
    )


def memory_child(url: str, n: int, mode: str) -> None:
    store = RedisWrapper(url, client_cache=True, max_payload_bytes=2**24)
    readers = [
        FrameReader(store, f"lumo:burst-{i}:frames", LumoData(f"burst-{i}")) for i in range(n)
    ]
    poller = FramePoller(readers, reuse_buffers=mode == "pool")
    gc.collect()
    before = rss()
    answers = poller.get_frames(timeout=10.0)
    new = sum(1 for a in answers if isinstance(a, tuple) and a[0])
    del answers
    gc.collect()
    growth = rss() - before
    print(json.dumps({"growth": growth, "new": new, "threads": poller.threads}))
    poller.close()
    store.close()


# -- lumo-frames demo: waiting consumers against --busy --------------------------------------


def demo_rounds(streams: int = 32, rounds: int = 5, seconds: float = 8.0) -> None:
    lumo_frames = os.path.join(os.path.dirname(sys.executable), "lumo-frames")
    figures: dict[str, list[tuple[float, float]]] = {"waiting": [], "busy": []}
    for r in range(rounds):
        for mode in ("waiting", "busy")[:: 1 if r % 2 == 0 else -1]:
            command = [lumo_frames, "demo", "--streams", str(streams), "--seconds", str(seconds)]
            command.append("--json")
            if mode == "busy":
                command.append("--busy")
            out = subprocess.run(command, capture_output=True, text=True, timeout=120).stdout
            try:
                summary = json.loads(out.strip().splitlines()[-1])
                new = sum(s["new"] for s in summary["streams"]) / summary["seconds"]
                figures[mode].append((new, float(summary["per_new_frame"]["cpu_ms"])))
            except (ValueError, IndexError, KeyError, TypeError):
                raise RuntimeError(f"unexpected demo output:\n{out[-2000:]}") from None
    rate = [w[0] / b[0] for w, b in zip(figures["waiting"], figures["busy"])]
    cpu = [w[1] / b[1] for w, b in zip(figures["waiting"], figures["busy"])]
    print(
        f"lumo-frames demo --streams {streams}, {rounds} rounds of {seconds:g} s: waiting "
        f"{spread([w[0] for w in figures['waiting']])} new frames/s at "
        f"{spread([w[1] for w in figures['waiting']])} ms CPU per new frame; --busy "
        f"{spread([b[0] for b in figures['busy']])} new frames/s at "
        f"{spread([b[1] for b in figures['busy']])} ms: waiting/busy {spread(rate)}x the frames "
        f"(target at least 1.0x) at {spread(cpu)}x the CPU per new frame (target at most 0.5x)"
    )


# -- the same workload through one FramePoller: waiting against busy cycles -----------------


def produce_frames(url: str, payloads: dict[str, bytes], fps: float, stop: Any) -> None:
    """A producer process: every 1/fps seconds a new frame on every key, each with a ts of
    its own, as a camera's are."""
    store = RedisWrapper(url)
    tick, next_at = 0, time.monotonic()
    parsed = {key: orjson.loads(raw) for key, raw in payloads.items()}
    while not stop.is_set():
        tick += 1
        with store.client.pipeline(transaction=False) as pipe:
            for key, payload in parsed.items():
                payload["meta"]["ts"] = float(tick)
                pipe.set(key, orjson.dumps(payload))
            pipe.execute()
        next_at += 1 / fps
        time.sleep(max(0.0, next_at - time.monotonic()))
    store.close()


def poller_modes(
    url: str, frame: Callable[[int], np.ndarray], streams: int = 32, rounds: int = 3
) -> None:
    import multiprocessing

    data = [LumoData(f"modes-{i}") for i in range(streams)]
    payloads = {
        d.redis_key: orjson.dumps(d.create_lumo_data(frame(i), ts=0.0)) for i, d in enumerate(data)
    }
    stop = multiprocessing.Event()
    producer = multiprocessing.Process(
        target=produce_frames, args=(url, payloads, 15.0, stop), daemon=True
    )
    producer.start()
    cached, plain = RedisWrapper(url, client_cache=True), RedisWrapper(url)
    figures: dict[str, list[tuple[float, float]]] = {"waiting": [], "busy": []}
    try:
        pollers = {
            "waiting": FramePoller([FrameReader(cached, d.redis_key, d) for d in data]),
            "busy": FramePoller([FrameReader(plain, d.redis_key, d) for d in data]),
        }
        timeouts = {"waiting": 1.0, "busy": None}
        for r in range(rounds):
            for mode in ("waiting", "busy")[:: 1 if r % 2 == 0 else -1]:
                figures[mode].append(new_frames(pollers[mode], timeouts[mode], 4.0))
        for poller in pollers.values():
            poller.close()
    finally:
        stop.set()
        producer.join(5)
        cached.close()
        plain.close()
    rate = [w[0] / b[0] for w, b in zip(figures["waiting"], figures["busy"])]
    cpu = [w[1] / b[1] for w, b in zip(figures["waiting"], figures["busy"])]
    print(
        f"one FramePoller over {streams} streams at 15 fps: waiting "
        f"{spread([w[0] for w in figures['waiting']])} new frames/s at "
        f"{spread([w[1] * 1e3 for w in figures['waiting']])} ms CPU per new frame; busy cycles "
        f"{spread([b[0] for b in figures['busy']])} at "
        f"{spread([b[1] * 1e3 for b in figures['busy']])} ms: waiting/busy {spread(rate)}x the "
        f"frames at {spread(cpu)}x the CPU per new frame"
    )


def waiting(url: str, frame: Callable[[int], np.ndarray], args: Any) -> None:
    """A waiting poller over streams at --fps from a producer process: bytes the server sent
    against the bytes of the new frames it returned."""
    import multiprocessing

    n = args.streams
    data = [LumoData(f"bench-waiting-{i}") for i in range(n)]
    keys = [d.redis_key for d in data]
    payloads = [d.create_lumo_data(frame(i), ts=0.0) for i, d in enumerate(data)]
    # a frame's size, give or take the digits of its ts
    sizes = [len(orjson.dumps(p)) for p in payloads]
    store = RedisWrapper(url, client_cache=True)
    readers = [FrameReader(store, d.redis_key, d) for d in data]
    stop = multiprocessing.Event()
    producer = multiprocessing.Process(
        target=produce_frames,
        args=(url, {k: orjson.dumps(p) for k, p in zip(keys, payloads)}, args.fps, stop),
        daemon=True,
    )
    producer.start()
    new_bytes = 0
    count_new = 0
    try:
        with FramePoller(readers) as poller:
            end = time.monotonic() + 1.0
            while time.monotonic() < end:  # warm up: every key read once and tracked
                poller.get_frames(timeout=1.0)
            # everything the server sent: the frames read, and the invalidations, the PONGs,
            # the producer's replies and these INFO replies
            sent = store.client.info("stats")["total_net_output_bytes"]
            gets = store.client.info("commandstats").get("cmdstat_get", {}).get("calls", 0)
            start = time.monotonic()
            end = start + args.seconds
            while time.monotonic() < end:
                for i, answer in enumerate(poller.get_frames(timeout=1.0)):
                    if isinstance(answer, tuple) and answer[0]:
                        count_new += 1
                        new_bytes += sizes[i]
            elapsed = time.monotonic() - start
            sent = store.client.info("stats")["total_net_output_bytes"] - sent
            gets = store.client.info("commandstats").get("cmdstat_get", {}).get("calls", 0) - gets
    finally:
        stop.set()
        producer.join(5)
        store.close()
    print(
        f"waiting poller, {n} streams at {args.fps:g} fps for {elapsed:.1f} s: "
        f"{count_new / elapsed:.0f} of {n * args.fps:.0f} new frames/s returned, server sent "
        f"{sent / elapsed / 2**20:.1f} MiB/s against {new_bytes / elapsed / 2**20:.1f} MiB/s of "
        f"new frames = {sent / max(new_bytes, 1):.3f}x; {gets / max(count_new, 1):.2f} GETs "
        "per new frame"
    )


def new_frames(poller: FramePoller, timeout: float | None, seconds: float) -> tuple[float, float]:
    """New frames per second, and the process's CPU seconds per new frame."""
    poller.get_frames(timeout=timeout)  # the first cycle reads every stream
    count = 0
    cpu, start = time.process_time(), time.monotonic()
    while time.monotonic() - start < seconds:
        count += sum(1 for a in poller.get_frames(timeout=timeout) if type(a) is tuple and a[0])
    cpu, wall = time.process_time() - cpu, time.monotonic() - start
    return count / wall, cpu / max(count, 1)


if __name__ == "__main__" and sys.argv[1:2] == ["--memory-child"]:
    memory_child(sys.argv[2], int(sys.argv[3]), sys.argv[4])
