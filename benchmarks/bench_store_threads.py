"""Repeat polls of many streams from many threads, through the store client and the cache.

64 streams of 720p JPEG payloads on a real server (the bundled one unless --url is given), 16
threads, each polling its own 4 readers over and over (every poll a repeat): the wall time per
poll, all threads together, of

- plain-store readers (one GET each, sent and received natively on the thread's connection)
  against the same threads doing a redis-py GET and ``orjson.loads`` of each key;
- cached readers (``client_cache=True``, answered from memory) against the same threads doing
  a locked dict lookup and a fresh copy, as a hand-written cache would.

Rounds interleave the four; each ratio is taken round by round (median [interquartile range]).

    python benchmarks/bench_store_threads.py [--rounds 7] [--url redis://...]
"""

from __future__ import annotations

import argparse
import statistics
import sys
import threading
import time
from collections.abc import Callable
from typing import Any

import orjson
import redis
from bench_store import server

from lumo_sdk.bench import describe_machine, machine, photo_like_image
from lumo_sdk.redis import LumoData, RedisWrapper
from lumo_sdk.redis.frame_reader import FrameReader

STREAMS, THREADS, POLLS = 64, 16, 200  # polls per thread and round
Poll = Callable[[], Any]


def timed(polls_by_thread: list[list[Poll]]) -> float:
    """Wall seconds per poll while every thread runs its polls ``POLLS`` times in turn."""
    start = threading.Barrier(len(polls_by_thread) + 1)

    def run(polls: list[Poll]) -> None:
        start.wait()
        for i in range(POLLS):
            polls[i % len(polls)]()

    threads = [threading.Thread(target=run, args=(p,)) for p in polls_by_thread]
    for thread in threads:
        thread.start()
    start.wait()
    began = time.perf_counter()
    for thread in threads:
        thread.join()
    return (time.perf_counter() - began) / (POLLS * len(threads))


def dealt(polls: list[Poll]) -> list[list[Poll]]:
    return [polls[t::THREADS] for t in range(THREADS)]


def quartiles(values: list[float]) -> tuple[float, float, float]:
    q1, median, q3 = statistics.quantiles(values, n=4, method="inclusive")
    return q1, median, q3


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--url", help="a Redis server to use (default: start the bundled one)")
    args = parser.parse_args(argv)
    with server(args.url) as url, RedisWrapper(url) as plain_store:
        cached_store = RedisWrapper(url, client_cache=True)
        plain = redis.Redis.from_url(url)
        image = photo_like_image(720, 1280, seed=2)
        keys, kept, lock = [], {}, threading.Lock()
        plain_readers, cached_readers = [], []
        for i in range(STREAMS):
            data = LumoData(f"bench-threads-{i}")
            payload = data.create_lumo_data(image, frame_id=i, quality=85)
            plain_store.write_lumo_data(data.redis_key, payload)
            keys.append(data.redis_key)
            kept[data.redis_key] = orjson.dumps({**payload, "frame": None}), payload["frame"]
            for readers, store in ((plain_readers, plain_store), (cached_readers, cached_store)):
                reader = FrameReader(store, data.redis_key, data)
                assert reader.get_frame()[0] and not reader.get_frame()[0]
                readers.append(reader.get_frame)

        def hand_written(key: str) -> Poll:
            def poll() -> dict[str, Any]:
                with lock:
                    skeleton, text = kept[key]
                fresh: dict[str, Any] = orjson.loads(skeleton)
                fresh["frame"] = text
                return fresh

            return poll

        cases = {
            "plain-store readers": dealt(plain_readers),
            "redis-py GET + orjson.loads": dealt(
                [lambda k=k: orjson.loads(plain.get(k)) for k in keys]
            ),
            "cached readers": dealt(cached_readers),
            "hand-written dict cache": dealt([hand_written(k) for k in keys]),
        }
        took: dict[str, list[float]] = {name: [] for name in cases}
        for round_ in range(args.rounds + 1):
            for name, polls in cases.items():
                seconds = timed(polls)
                if round_:  # the first round warms up
                    took[name].append(seconds)
            print(f"\rround {round_}/{args.rounds}", end="", file=sys.stderr, flush=True)
        print(file=sys.stderr)
        cached_store.close()
    print("\n".join(describe_machine(machine())))
    print(
        f"{STREAMS} streams of 1280x720, {THREADS} threads, {POLLS} repeat polls per thread and "
        f"round, {args.rounds} interleaved rounds; wall time per poll, median [IQR]"
    )
    for ours, baseline in (
        ("plain-store readers", "redis-py GET + orjson.loads"),
        ("cached readers", "hand-written dict cache"),
    ):
        ratio = [a / b for a, b in zip(took[ours], took[baseline])]
        r_q1, r_median, r_q3 = quartiles(ratio)
        a, b = statistics.median(took[ours]), statistics.median(took[baseline])
        print(
            f"{ours}: {a * 1e6:.1f} us against {baseline} {b * 1e6:.1f} us: "
            f"{r_median:.2f}x [{r_q1:.2f}-{r_q3:.2f}]"
        )
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
