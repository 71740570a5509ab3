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
   its own: GETs per new frame and process CPU per new frame, against the frame's decode time;
5. a cached repeat poll (FrameReader.get_frame on an unchanged key) against a hand-written
   equivalent: a locked dict lookup, a fresh copy of the payload and the ts/frame_id check;
6. 64 waiting threads on one wrapper, each on a key of its own, with a producer process writing
   one of the keys at 200 Hz: the writes that key's waiter sees and the consumer's CPU per write,
   against the same with that waiter alone (--fan-seconds each, interleaved rounds);
7. 1,000 idle streams each waited on by a Waiter of its own (as a poller does), and the link
   alone (its PINGs and checks): process CPU against an idle process's, over --idle seconds;
8. the stale window: another connection SETs a key that the cache holds and a cached read
   follows at once (--samples times): how many such reads answer the payload before, and for
   how long reads keep answering it, against ``read_lumo_data(key, fresh=True)`` right after
   the same SET (never stale) and what that read costs against a cached one.

Each target is one line of output starting with "target", with the figure and the ratio.

    python benchmarks/bench_client_cache.py [--seconds 10] [--idle 5] [--fan-seconds 3]
"""

from __future__ import annotations

import argparse
import multiprocessing
import statistics
import threading
import time
from collections.abc import Callable
from typing import Any, NamedTuple

import numpy as np
import orjson
import redis

from lumo_sdk.redis import LumoData, RedisWrapper
from lumo_sdk.redis._cache.entries import Entry
from lumo_sdk.redis._cache.waiters import Waiter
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
        entry = Entry.of(payload, float("inf"))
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


def iqr(values: list[float]) -> tuple[float, float]:
    return percentile(values, 0.25), percentile(values, 0.75)


class HandKept(NamedTuple):
    skeleton: bytes
    strings: tuple[tuple[str, str], ...]


def cached_repeat(url: str, payload: dict[str, Any], rounds: int = 9) -> None:
    """A cached repeat poll against the least a cache can do to answer it."""
    key = "lumo:bench:cached-repeat"
    cached = RedisWrapper(url, client_cache=True)
    data = LumoData("bench-repeat")
    try:
        cached.write_lumo_data(key, payload)
        reader = FrameReader(cached, key, data)
        assert reader.get_frame()[0] and not reader.get_frame()[0]
        # a hand-written cache keeps the payload as the JSON of all but its long strings
        strings = tuple((k, v) for k, v in payload.items() if type(v) is str and len(v) > 256)
        entry = HandKept(orjson.dumps({**payload, **dict.fromkeys(dict(strings))}), strings)
        kept, lock = {key: entry}, threading.Lock()
        meta = payload["meta"]
        last = (meta["ts"], meta["source"]["frame_id"])

        def hand_written() -> tuple[bool, Any]:
            with lock:
                held = kept[key]
            fresh: dict[str, Any] = orjson.loads(held.skeleton)
            for name, text in held.strings:
                fresh[name] = text
            m = fresh["meta"]
            if (m["ts"], m["source"]["frame_id"]) == last:
                return False, None
            return True, fresh

        class HandWrittenStore:
            """The same fresh copy as a store that the reader polls: the reader's own cost
            on both sides."""

            def read_lumo_data(self, redis_key: str) -> dict[str, Any]:
                with lock:
                    held = kept[redis_key]
                fresh: dict[str, Any] = orjson.loads(held.skeleton)
                for name, text in held.strings:
                    fresh[name] = text
                return fresh

        hand_reader = FrameReader(HandWrittenStore(), key, data)  # type: ignore[arg-type]
        assert hand_reader.get_frame()[0] and not hand_reader.get_frame()[0]
        ours, floor, same_reader = [], [], []
        for _ in range(rounds):  # interleaved
            ours.append(per_call(reader.get_frame, 20000, rounds=1))
            floor.append(per_call(hand_written, 20000, rounds=1))
            same_reader.append(per_call(hand_reader.get_frame, 20000, rounds=1))
    finally:
        cached.close()
    ratios = [a / b for a, b in zip(ours, floor)]
    low, high = iqr(ratios)
    print("cached repeat poll (FrameReader.get_frame, unchanged key):")
    print(f"  cached      {statistics.median(ours) * 1e6:7.2f} us")
    print(f"  hand-written fresh copy + ts/frame_id check {statistics.median(floor) * 1e6:7.2f} us")
    same = statistics.median(same_reader)
    print(f"  the same copy as a store under FrameReader  {same * 1e6:7.2f} us")
    target(
        "cached repeat poll <= 1.5x a hand-written fresh copy with the ts/frame_id check",
        f"{statistics.median(ours) * 1e6:.2f} us against {statistics.median(floor) * 1e6:.2f} us",
        f"{statistics.median(ratios):.2f}x (IQR {low:.2f} to {high:.2f})",
        statistics.median(ratios) <= 1.5,
    )
    under_reader = [a / b for a, b in zip(ours, same_reader)]
    low, high = iqr(under_reader)
    target(
        "cached repeat poll <= 1.5x the hand-written store polled by the same FrameReader",
        f"{statistics.median(ours) * 1e6:.2f} us against "
        f"{statistics.median(same_reader) * 1e6:.2f} us",
        f"{statistics.median(under_reader):.2f}x (IQR {low:.2f} to {high:.2f})",
        statistics.median(under_reader) <= 1.5,
    )


def write_at(url: str, key: str, hz: float, seconds: float, out: Any) -> None:
    """A producer process: SETs ``key`` ``hz`` times a second for ``seconds``; puts the count."""
    producer = redis.Redis.from_url(url)
    start, i = time.monotonic(), 0
    while time.monotonic() - start < seconds:
        i += 1
        producer.set(key, orjson.dumps({"meta": {"ts": float(i), "source": {"frame_id": i}}}))
        time.sleep(max(0.0, start + i / hz - time.monotonic()))
    out.put(i)
    producer.close()


def fan_round(url: str, waiters: int, seconds: float) -> tuple[float, float]:
    """``waiters`` threads, each waiting on a key of its own; a producer process writes the
    first key at 200 Hz. Answers the share of writes the first waiter saw and the process
    CPU per write."""
    keys = [f"lumo:bench:fan:{i}" for i in range(waiters)]
    admin = redis.Redis.from_url(url)
    admin.mset({k: orjson.dumps({"meta": {"ts": 0.0, "source": {"frame_id": 0}}}) for k in keys})
    wrapper = RedisWrapper(url, client_cache=True)
    stop = threading.Event()
    seen: set[float] = set()

    def wait_on(key: str, record: bool) -> None:
        while not stop.is_set():
            wrapper.wait_for_change([key], timeout=1.0)  # the README loop
            answer = wrapper.read_lumo_data(key)
            if record and answer is not None:
                seen.add(answer["meta"]["ts"])

    threads = [
        threading.Thread(target=wait_on, args=(k, i == 0), daemon=True) for i, k in enumerate(keys)
    ]
    for thread in threads:
        thread.start()
    time.sleep(0.3)  # every waiter asleep
    spawn = multiprocessing.get_context("spawn")
    out = spawn.Queue()
    producer = spawn.Process(target=write_at, args=(url, keys[0], 200.0, seconds, out))
    producer.start()
    time.sleep(0.5)  # the producer process is up
    cpu = time.process_time()
    writes = out.get(timeout=seconds + 30)
    cpu = time.process_time() - cpu
    producer.join(10)
    time.sleep(0.05)
    stop.set()
    for thread in threads:
        thread.join(2)
    wrapper.close()
    admin.delete(*keys)
    admin.close()
    return len(seen - {0.0}) / writes, cpu / writes


def fan_out(url: str, seconds: float, rounds: int = 5) -> None:
    one: list[tuple[float, float]] = []
    many: list[tuple[float, float]] = []
    for _ in range(rounds):  # interleaved
        one.append(fan_round(url, 1, seconds))
        many.append(fan_round(url, 64, seconds))
    seen = statistics.median(s for s, _ in many)
    cpu_one = statistics.median(c for _, c in one)
    cpu_many = statistics.median(c for _, c in many)
    ratios = [m[1] / o[1] for m, o in zip(many, one)]
    low, high = iqr(ratios)
    print(f"one key written at 200 Hz by a producer process, {rounds} rounds of {seconds:.0f} s:")
    print(f"  1 waiter:   writes seen {statistics.median(s for s, _ in one):7.2%}, "
          f"CPU per write {cpu_one * 1e3:.3f} ms")  # fmt: skip
    print(f"  64 waiters: writes seen {seen:7.2%}, CPU per write {cpu_many * 1e3:.3f} ms")
    target(
        "64 waiters: the written key's waiter sees >= 99% of writes",
        f"{seen:.2%} (rounds: {', '.join(f'{s:.2%}' for s, _ in many)})",
        f"1 waiter: {statistics.median(s for s, _ in one):.2%}",
        seen >= 0.99,
    )
    target(
        "64 waiters: consumer CPU per write <= 1.5x one waiter's",
        f"{cpu_many * 1e3:.3f} ms against {cpu_one * 1e3:.3f} ms",
        f"{statistics.median(ratios):.2f}x (IQR {low:.2f} to {high:.2f})",
        statistics.median(ratios) <= 1.5,
    )


def watched_streams(url: str, keys: list[str]) -> Callable[[], None]:
    """Each of ``keys`` read and watched by a Waiter of its own; answers the teardown."""
    wrapper = RedisWrapper(url, client_cache=True)
    cache = wrapper.client_cache
    assert cache is not None
    for key in keys:
        wrapper.read_lumo_data(key)
    stop = threading.Event()
    waiters = [Waiter() for _ in keys]
    for key, waiter in zip(keys, waiters):
        cache.watch([key], waiter)
        waiter.take()

    def sleep_on(waiter: Waiter) -> None:
        while not stop.is_set():
            if waiter.wait(None):
                waiter.take()

    # one thread per 100 streams sleeps on its first waiter; the rest are polled by nobody
    threads = [threading.Thread(target=sleep_on, args=(w,), daemon=True) for w in waiters[::100]]
    for thread in threads:
        thread.start()

    def teardown() -> None:
        stop.set()
        wrapper.close()  # tells every waiter
        for thread in threads:
            thread.join(2)

    return teardown


def idle_waiters(url: str, seconds: float, count: int = 1000) -> None:
    """``count`` idle streams, each watched by a Waiter of its own (a poller's way), and the
    link alone: process CPU as a share of a core, beside an idle process's."""
    admin = redis.Redis.from_url(url)
    keys = [f"lumo:bench-idle-waiters:{i}" for i in range(count)]
    admin.mset(dict.fromkeys(keys, orjson.dumps({"meta": {"ts": 0.0, "source": {"frame_id": 0}}})))

    def measure(setup: Callable[[], Callable[[], None]]) -> float:
        teardown = setup()
        cpu, start = time.process_time(), time.monotonic()
        time.sleep(seconds)
        share = (time.process_time() - cpu) / (time.monotonic() - start)
        teardown()
        return share

    def nothing() -> Callable[[], None]:
        return lambda: None

    def link_alone() -> Callable[[], None]:
        wrapper = RedisWrapper(url, client_cache=True)
        return wrapper.close

    # a user without INFO: the link has no SWAPDB check (its entries get a bounded life)
    user, password = "lumo-bench-no-info", "bench-password-0"
    admin.execute_command(
        "ACL", "SETUSER", user, "on", f">{password}", "~*", "allchannels", "+@all", "-info"
    )
    no_info_url = url.replace("redis://", f"redis://{user}:{password}@")

    def link_without_check() -> Callable[[], None]:
        wrapper = RedisWrapper(no_info_url, client_cache=True)
        return wrapper.close

    shares = {name: measure(fn) for name, fn in
              (("idle process", nothing), ("link alone", link_alone),
               ("link, no SWAPDB check", link_without_check),
               ("1,000 watched streams", lambda: watched_streams(url, keys)))}  # fmt: skip
    admin.delete(*keys)
    admin.execute_command("ACL", "DELUSER", user)
    admin.close()
    print(f"idle for {seconds:.0f} s, process CPU as a share of one core:")
    for name, share in shares.items():
        print(f"  {name:22} {share:8.3%}")
    cost = shares["1,000 watched streams"] - shares["idle process"]
    target(
        "1,000 idle watched streams: <= 0.2% of a core",
        f"{cost:.3%} above an idle process",
        f"the link alone: {shares['link alone'] - shares['idle process']:.3%}",
        cost <= 0.002,
    )


def stale_window(url: str, samples: int) -> None:
    key = "lumo:bench:stale"
    cached = RedisWrapper(url, client_cache=True)
    writer = redis.Redis.from_url(url)  # another connection, as a producer's

    def ts_of(answer: Any) -> float:
        return float(answer["meta"]["ts"])

    windows: list[float] = []
    fresh_stale = 0
    try:
        writer.set(key, orjson.dumps({"meta": {"ts": 0.0}}))
        cached.read_lumo_data(key)
        for n in range(1, samples + 1):
            writer.set(key, orjson.dumps({"meta": {"ts": float(n)}}))
            start = time.perf_counter()
            if ts_of(cached.read_lumo_data(key)) != n:
                deadline = start + 5.0
                while ts_of(cached.read_lumo_data(key)) != n and time.perf_counter() < deadline:
                    pass
                windows.append(time.perf_counter() - start)
            while ts_of(cached.read_lumo_data(key)) != n:  # kept again before the next SET
                pass
        for n in range(samples + 1, 2 * samples + 1):
            writer.set(key, orjson.dumps({"meta": {"ts": float(n)}}))
            fresh_stale += ts_of(cached.read_lumo_data(key, fresh=True)) != n
        cached.wait_for_change([key], timeout=1.0)
        cached.read_lumo_data(key)
        hit = per_call(lambda: cached.read_lumo_data(key), 5000)
        fresh = per_call(lambda: cached.read_lumo_data(key, fresh=True), 200)
    finally:
        writer.close()
        cached.close()
    print(f"stale window after another connection's SET, {samples} SETs each read at once:")
    share = len(windows) / samples
    print(f"  reads that answered the payload before   {len(windows):6d} ({share:.1%})")
    if windows:
        print(
            f"  how long reads kept answering it: p50 {percentile(windows, 0.5) * 1e6:.0f} us, "
            f"p99 {percentile(windows, 0.99) * 1e6:.0f} us, max {max(windows) * 1e6:.0f} us"
        )
    print(f"  fresh=True reads right after the SET that were stale {fresh_stale} of {samples}")
    print(f"  fresh=True read {fresh * 1e6:.1f} us against a cached read {hit * 1e6:.2f} us")
    target(
        "a fresh read right after a SET is never stale",
        f"{fresh_stale} of {samples}",
        f"{fresh / hit:.0f}x a cached read's cost",
        fresh_stale == 0,
    )


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=10.0, help="per stream consumer")
    parser.add_argument("--idle", type=float, default=5.0, help="the 1,000 keys' wait")
    parser.add_argument("--samples", type=int, default=1000, help="wake latency changes")
    parser.add_argument("--fan-seconds", type=float, default=3.0, help="each fan-out round")
    parser.add_argument("--only", default=None, help="run one part: repeat, wake, idle, stream, "
                        "cached, fan, waiters, stale")  # fmt: skip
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
        # the stream's frames differ by frame_id only from one lap to the next: give each
        # write its own, as a producer does
        laps = [dict(p, meta=dict(p["meta"], source={"frame_id": 100 + i})) for i, p in
                enumerate(payloads * 4)]  # fmt: skip
        parts: dict[str, Callable[[], None]] = {
            "repeat": lambda: repeat_poll(url, payloads[0]),
            "cached": lambda: cached_repeat(url, payloads[0]),
            "wake": lambda: wake_latency(url, args.samples),
            "idle": lambda: idle_keys(url, args.idle),
            "waiters": lambda: idle_waiters(url, args.idle),
            "fan": lambda: fan_out(url, args.fan_seconds),
            "stream": lambda: stream(url, laps, args.seconds),
            "stale": lambda: stale_window(url, args.samples),
        }
        for name, part in parts.items():
            if args.only in (None, name):
                part()
    finally:
        if server is not None:
            server.stop()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
