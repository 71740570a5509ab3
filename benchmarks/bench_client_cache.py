"""Change-driven reads: RedisWrapper(client_cache=True) and wait_for_change against plain polls.

On a real local redis-server (started here unless --redis-url is given), in one run:

1. repeat poll of an unchanged 1920x1080 JPEG payload: a cached read_lumo_data against a plain
   one (GET + JSON parse of the same payload), and the cost of the copy that a cached answer is;
2. wake latency, the SET of a producer in a process of its own to the return of
   wait_for_change, beside a tiny GET and the bare delivery of the invalidation;
3. 1,000 keys that do not change, waited on for --idle seconds: process CPU, and the bytes the
   server sent (its total_net_output_bytes), against the size of one payload;
4. one 15 fps 1080p stream consumed for --seconds by a waiting consumer (wait_for_change, then
   get_frame) and, after it, by a busy-polling one (get_frame in a loop), each in a process of
   its own: GETs per new frame and process CPU per new frame, against the frame's decode time.

Each target is one line of output starting with "target", with the figure and the ratio.

    python benchmarks/bench_client_cache.py [--seconds 10] [--idle 5]
"""

from __future__ import annotations

import argparse
import multiprocessing
import statistics
import time
from collections.abc import Callable
from typing import Any

import numpy as np
import orjson
import redis

from lumo_sdk.redis import LumoData, RedisWrapper
from lumo_sdk.redis.client_cache import _Entry
from lumo_sdk.redis.frame_reader import FrameReader
from lumo_sdk.redis.server import EmbeddedRedis
from lumo_sdk.synthetic import SyntheticStream

FPS = 15


def camera_frame(seed: int, width: int = 1920, height: int = 1080) -> np.ndarray:
    """A synthetic frame with sensor-like noise, so that its JPEG has a camera's size."""
    frame = SyntheticStream(width, height, stream=seed).frame(seed)
    noise = np.random.default_rng(seed).normal(0, 6, frame.shape)
    return np.clip(frame + noise, 0, 255).astype(np.uint8)


def per_call(fn: Callable[[], Any], calls: int, rounds: int = 7) -> float:
    """Median over ``rounds`` of the mean seconds per call of ``calls`` calls."""
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        times.append((time.perf_counter() - start) / calls)
    return statistics.median(times)


def percentile(values: list[float], q: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, round(q * (len(ordered) - 1)))]


def target(name: str, figure: str, ratio: str, ok: bool) -> None:
    print(f"target {name}: {figure}; {ratio} [{'met' if ok else 'NOT met'}]")


def repeat_poll(url: str, payload: dict[str, Any]) -> None:
    key = "lumo:bench:repeat"
    plain, cached = RedisWrapper(url), RedisWrapper(url, client_cache=True)
    try:
        plain.write_lumo_data(key, payload)
        assert cached.read_lumo_data(key) == plain.read_lumo_data(key)
        get_parse = per_call(lambda: plain.read_lumo_data(key), 50)
        hit = per_call(lambda: cached.read_lumo_data(key), 5000)
        entry = _Entry.of(payload, float("inf"))
        copy = per_call(entry.answer, 5000)
    finally:
        plain.close()
        cached.close()
    size = len(orjson.dumps(payload))
    print(f"repeat poll of a {size / 1e3:.0f} KB payload:")
    print(f"  GET + JSON parse       {get_parse * 1e6:10.1f} us")
    print(f"  cached read            {hit * 1e6:10.2f} us   (of which the answer's copy "
          f"{copy * 1e6:.2f} us)")  # fmt: skip
    target(
        "cached repeat poll >= 100x cheaper than GET + parse",
        f"{hit * 1e6:.2f} us against {get_parse * 1e6:.0f} us",
        f"{get_parse / hit:.0f}x",
        get_parse / hit >= 100,
    )


def change_keys(url: str, key: str, samples: int, pipe: Any) -> None:
    """A producer process: for each request on ``pipe``, after an idle gap a tiny GET (timed),
    after the same gap a SET of ``key``; answers the SET's send time and the GET's time.

    Its own process, as a producer is: in the consumer's, its thread would take turns with the
    consumer's for the GIL. time.perf_counter is CLOCK_MONOTONIC on Linux, one clock for all
    processes."""
    producer = redis.Redis.from_url(url)
    for i in range(samples):
        if not pipe.poll(10.0):
            break
        pipe.recv()
        time.sleep(0.002)
        start = time.perf_counter()
        producer.get("lumo:bench:tiny")
        get = time.perf_counter() - start
        time.sleep(0.002)  # the consumer is asleep in its wait
        sent = time.perf_counter()
        producer.set(key, orjson.dumps({"meta": {"ts": i}}))
        pipe.send((sent, get))
    producer.close()


def with_producer(url: str, key: str, samples: int, consume: Callable[[Any], float]) -> Any:
    """Runs ``consume(pipe)`` once per change of ``key`` made by a producer process; answers
    the latencies (the time ``consume`` returned, less the SET's) and the tiny GETs' times."""
    ours, theirs = multiprocessing.get_context("spawn").Pipe()
    process = multiprocessing.get_context("spawn").Process(
        target=change_keys, args=(url, key, samples, theirs)
    )
    process.start()
    latencies: list[float] = []
    gets: list[float] = []
    try:
        for _ in range(samples):
            woke = consume(ours)
            sent, get = ours.recv()
            latencies.append(woke - sent)
            gets.append(get)
    finally:
        process.join(10)
    return latencies, gets


def wake_latency(url: str, samples: int) -> None:
    key = "lumo:bench:wake"
    consumer = RedisWrapper(url, client_cache=True)
    consumer.write_lumo_data(key, {"meta": {"ts": -1}})
    consumer.read_lumo_data(key)

    def consume(pipe: Any) -> float:
        pipe.send(None)  # ready: the SET comes after this process is asleep in the wait
        changed = consumer.wait_for_change([key], timeout=5.0)
        woke = time.perf_counter()
        assert changed == {key}, changed
        consumer.read_lumo_data(key)  # tracked again, for the next change
        return woke

    try:
        latencies, gets = with_producer(url, key, samples, consume)
    finally:
        consumer.close()
    get = statistics.median(gets)
    floor = delivery_floor(url, samples)
    p50, p99 = percentile(latencies, 0.5), percentile(latencies, 0.99)
    print(f"wake latency, a producer process's SET to the return of wait_for_change "
          f"({samples} changes):")  # fmt: skip
    print(f"  p50 {p50 * 1e3:.3f} ms, p99 {p99 * 1e3:.3f} ms; a tiny GET after the same idle "
          f"gap: p50 {get * 1e3:.3f} ms")  # fmt: skip
    print(f"  floor, the invalidation reaching a thread blocked on a bare redis-py connection: "
          f"p50 {floor[0] * 1e3:.3f} ms, p99 {floor[1] * 1e3:.3f} ms")  # fmt: skip
    target(
        "wake latency p50 <= 0.5 ms",
        f"p50 {p50 * 1e3:.3f} ms",
        f"{p50 / get:.1f}x a tiny GET round trip, {p50 / floor[0]:.2f}x the floor",
        p50 <= 0.5e-3,
    )
    target(
        "wake latency p99 <= 2 ms",
        f"p99 {p99 * 1e3:.3f} ms",
        f"{p99 / get:.1f}x a tiny GET round trip, {p99 / floor[1]:.2f}x the floor",
        p99 <= 2e-3,
    )


def delivery_floor(url: str, samples: int) -> tuple[float, float]:
    """p50 and p99 of SET to the invalidation's arrival at a thread that does nothing else."""
    key = "lumo:bench:floor"
    pool = redis.ConnectionPool.from_url(url)
    listener = pool.make_connection()
    listener.send_command("CLIENT", "ID")
    client_id = listener.read_response()
    listener.send_command("SUBSCRIBE", "__redis__:invalidate")
    listener.read_response()
    data = redis.Redis(connection_pool=pool)
    data.execute_command("CLIENT", "TRACKING", "ON", "REDIRECT", client_id)

    def consume(pipe: Any) -> float:
        data.get(key)  # tracked again
        pipe.send(None)
        listener.read_response()
        return time.perf_counter()

    try:
        times, _gets = with_producer(url, key, samples, consume)
    finally:
        listener.disconnect()
        pool.disconnect()
    return percentile(times, 0.5), percentile(times, 0.99)


def idle_keys(url: str, seconds: float, count: int = 1000) -> None:
    admin, consumer = redis.Redis.from_url(url), RedisWrapper(url, client_cache=True)
    data = LumoData("bench-idle")
    payload = data.create_lumo_data(camera_frame(3, 320, 240), ts=0.0, frame_id=0)
    raw = orjson.dumps(payload)
    keys = [f"lumo:bench-idle:{i}" for i in range(count)]
    try:
        admin.mset(dict.fromkeys(keys, raw))
        for key in keys:
            consumer.read_lumo_data(key)
        sent = int(admin.info("stats")["total_net_output_bytes"])
        cpu, start = time.process_time(), time.monotonic()
        while time.monotonic() - start < seconds:
            changed = consumer.wait_for_change(keys, timeout=seconds - (time.monotonic() - start))
            assert not changed, changed
        cpu, wall = time.process_time() - cpu, time.monotonic() - start
        # this INFO's own reply is counted too
        sent = int(admin.info("stats")["total_net_output_bytes"]) - sent
    finally:
        admin.delete(*keys)
        admin.close()
        consumer.close()
    print(f"{count} unchanged keys waited on for {wall:.1f} s:")
    print(f"  process CPU {cpu * 1e3:.1f} ms; server sent {sent} bytes (one payload: {len(raw)})")
    target(
        "1,000 unchanged keys: < 1% of a core",
        f"{100 * cpu / wall:.3f}% of a core",
        f"{(0.01 * wall) / max(cpu, 1e-9):.0f}x under the limit",
        cpu / wall < 0.01,
    )
    target(
        "1,000 unchanged keys: no payload bytes read",
        f"{sent} bytes sent by the server",
        f"{sent / len(raw):.3f} payloads",
        sent < len(raw),
    )


class TimedLumoData(LumoData):
    """Counts the CPU time of its decodes (base64 and JPEG), on the decoding thread."""

    cpu = 0.0

    def parse_lumo_data(self, *args: Any, **kwargs: Any) -> dict[str, Any]:
        start = time.thread_time()
        try:
            return super().parse_lumo_data(*args, **kwargs)
        finally:
            self.cpu += time.thread_time() - start


def consume(url: str, key: str, mode: str, seconds: float, out: Any) -> None:
    """A consumer process: get_frame for ``seconds``, waiting for changes or busy-polling."""
    wrapper = RedisWrapper(url, client_cache=(mode == "waiting"))
    data = TimedLumoData("bench-stream")
    reader = FrameReader(wrapper, key, data)
    new = polls = 0
    cpu, start = time.process_time(), time.monotonic()
    while time.monotonic() - start < seconds:
        if mode == "waiting":
            wrapper.wait_for_change([key], timeout=1.0)
        is_new, _frame = reader.get_frame()
        polls += 1
        new += is_new
    out.put({"new": new, "polls": polls, "cpu": time.process_time() - cpu, "decode": data.cpu})
    wrapper.close()


def stream(url: str, payloads: list[dict[str, Any]], seconds: float) -> None:
    key = "lumo:frames:bench-stream"
    admin = redis.Redis.from_url(url)
    raws = [orjson.dumps(p) for p in payloads]
    data = LumoData("bench-stream")
    admin.set(key, raws[0])
    decode = per_call(lambda: data.parse_lumo_data(data=payloads[0]), 10, rounds=5)
    get_parse = per_call(lambda: orjson.loads(admin.get(key) or b""), 20, rounds=5)
    spawn = multiprocessing.get_context("spawn")
    results = {}
    for mode in ("waiting", "busy"):
        admin.set(key, raws[0])
        out = spawn.Queue()
        process = spawn.Process(target=consume, args=(url, key, mode, seconds, out))
        gets = int(admin.info("commandstats").get("cmdstat_get", {}).get("calls", 0))
        process.start()
        time.sleep(1.0)  # the consumer has started and read the first frame
        start, i = time.monotonic(), 0
        while process.is_alive() and time.monotonic() - start < seconds + 5:
            i += 1
            admin.set(key, raws[i % len(raws)])
            time.sleep(max(0.0, start + i / FPS - time.monotonic()))
        result = out.get(timeout=30)
        process.join(30)
        result["gets"] = int(admin.info("commandstats")["cmdstat_get"]["calls"]) - gets
        results[mode] = result
    admin.close()
    print(f"one {FPS} fps 1080p stream for {seconds:.0f} s (decode {decode * 1e3:.2f} ms, "
          f"GET + parse {get_parse * 1e3:.2f} ms per frame):")  # fmt: skip
    for mode, r in results.items():
        print(f"  {mode:8} new frames {r['new']:4}  polls {r['polls']:8}  GETs {r['gets']:8}  "
              f"GETs/new {r['gets'] / max(1, r['new']):8.2f}  "
              f"CPU/new {r['cpu'] / max(1, r['new']) * 1e3:7.2f} ms")  # fmt: skip
    w, b = results["waiting"], results["busy"]
    gets_per_new = w["gets"] / max(1, w["new"])
    target(
        "waiting consumer <= 1.1 GETs per new frame",
        f"{gets_per_new:.2f} GETs per new frame",
        f"busy polling: {b['gets'] / max(1, b['new']):.0f}",
        gets_per_new <= 1.1,
    )
    cpu_per_new = w["cpu"] / max(1, w["new"])
    decode_per_new = w["decode"] / max(1, w["new"])
    busy_cpu = b["cpu"] / max(1, b["new"])
    target(
        "waiting consumer CPU per new frame <= 1.2x its decode",
        f"{cpu_per_new * 1e3:.2f} ms per new frame, of which decode {decode_per_new * 1e3:.2f} ms",
        f"{cpu_per_new / decode_per_new:.2f}x decode; busy polling "
        f"{busy_cpu / (b['decode'] / max(1, b['new'])):.1f}x",
        cpu_per_new <= 1.2 * decode_per_new,
    )


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=10.0, help="per stream consumer")
    parser.add_argument("--idle", type=float, default=5.0, help="the 1,000 keys' wait")
    parser.add_argument("--samples", type=int, default=1000, help="wake latency changes")
    parser.add_argument("--redis-url", default=None, help="a running server instead of our own")
    args = parser.parse_args(argv)
    server = None if args.redis_url else EmbeddedRedis().start()
    url = args.redis_url or server.url  # type: ignore[union-attr]
    try:
        data = LumoData("bench-stream")
        payloads = [
            data.create_lumo_data(camera_frame(seed), ts=float(seed), frame_id=seed)
            for seed in range(4)
        ]
        repeat_poll(url, payloads[0])
        wake_latency(url, args.samples)
        idle_keys(url, args.idle)
        # the stream's frames differ by frame_id only from one lap to the next: give each
        # write its own, as a producer does
        laps = [dict(p, meta=dict(p["meta"], source={"frame_id": 100 + i})) for i, p in
                enumerate(payloads * 4)]  # fmt: skip
        stream(url, laps, args.seconds)
    finally:
        if server is not None:
            server.stop()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
