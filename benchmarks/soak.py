"""Soak the frame reader: a million polls of each path, and the change in resident memory per path.

Paths: a new frame, a repeat, a missing key, and each way a poll can fail (the store raising, the
store answering a list or a dict subclass, "meta" or "source" of the wrong kind, the decode raising,
a frame record without ``get``). The store and the stream data object are small in-process objects
so that what is measured is the reader itself; ``--store redis`` reads through a real redis-server
(started here) and a real ``LumoData`` instead, for the new/repeat/missing paths.

    python benchmarks/soak.py                       # 1,000,000 polls per path, native reader
    python benchmarks/soak.py --polls 200000 --reader python
    python benchmarks/soak.py --store redis --polls 100000
    python benchmarks/soak.py --max-growth-kib 1024 # exit 1 when a path grows more than that
"""

from __future__ import annotations

import argparse
import gc
import os
import sys
import time
from pathlib import Path
from typing import Any, Callable

PAGE = os.sysconf("SC_PAGE_SIZE")
HERE = Path(__file__).resolve().parent
# the plain-Python model of the reader lives with the tests
sys.path.insert(0, str(HERE.parent / "tests"))


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


class DictSub(dict):
    pass


class Store:
    """``read_lumo_data`` answering a value produced per poll."""

    def __init__(self, produce: Callable[[], Any]) -> None:
        self.produce = produce

    def read_lumo_data(self, redis_key: str) -> Any:
        return self.produce()


class NoGet:
    __slots__ = ()


class Data:
    """``parse_lumo_data`` that builds a record like the real one, without image work."""

    def __init__(self, mode: str = "record") -> None:
        self.mode = mode

    def parse_lumo_data(self, data: dict, version: int, encoder: str, with_base64: bool) -> Any:
        if self.mode == "raise":
            raise ValueError(f"corrupt frame in a payload of {len(data)} entries")
        if self.mode == "no-get":
            return NoGet()
        record = dict(data)
        record["frame"] = bytearray(16)
        return record


def _counter_payloads() -> Callable[[], dict]:
    n = [0]

    def produce() -> dict:
        n[0] += 1
        return {"meta": {"ts": float(n[0]), "source": {"frame_id": n[0]}}, "frame": "AAAA"}

    return produce


def _fixed(value: Any) -> Callable[[], Any]:
    def produce() -> Any:
        return value

    return produce


def _raise() -> Any:
    raise ConnectionError("store unreachable")


def _fresh(make: Callable[[int], Any]) -> Callable[[], Any]:
    n = [0]

    def produce() -> Any:
        n[0] += 1
        return make(n[0])

    return produce


# Every value is made afresh at each poll (as a real store's JSON parse does), so that a reference
# the reader failed to release would keep its value alive and show up as growth.
# path name -> (store value producer, data manager mode, expected exception or None)
PATHS: dict[str, tuple[Callable[[], Any], str, type[BaseException] | None]] = {
    "new": (_counter_payloads(), "record", None),
    "repeat": (
        _fresh(lambda i: {"meta": {"ts": 1.0, "source": {"frame_id": 1}}, "frame": "A" * 64}),
        "record",
        None,
    ),
    "missing": (_fixed(None), "record", None),
    "error:store-raises": (_raise, "record", ConnectionError),
    "error:store-answers-list": (_fresh(lambda i: [i, "x" * 32]), "record", TypeError),
    "error:store-answers-dict-subclass": (
        _fresh(lambda i: DictSub(meta={"ts": float(i)})),
        "record",
        TypeError,
    ),
    "error:meta-not-mapping": (_fresh(lambda i: {"meta": f"m{i}"}), "record", AttributeError),
    "error:source-not-mapping": (
        _fresh(lambda i: {"meta": {"ts": float(i), "source": [i]}}),
        "record",
        AttributeError,
    ),
    "error:decode-raises": (_counter_payloads(), "raise", ValueError),
    "error:record-without-get": (_counter_payloads(), "no-get", AttributeError),
}


def load_reader(which: str) -> type:
    if which == "native":
        from lumo_sdk.redis.frame_reader import FrameReader

        return FrameReader
    from reader_model import PyFrameReader

    return PyFrameReader


def soak_path(
    reader: Any, method: str, polls: int, expected: type[BaseException] | None
) -> tuple[int, int, float]:
    poll = getattr(reader, method)
    warmup = min(20_000, polls // 10 + 1)

    def run(count: int) -> None:
        if expected is None:
            for _ in range(count):
                poll()
        else:
            for _ in range(count):
                try:
                    poll()
                except expected:
                    pass

    run(warmup)
    gc.collect()
    before = rss_bytes()
    start = time.perf_counter()
    run(polls)
    elapsed = time.perf_counter() - start
    gc.collect()
    return before, rss_bytes(), elapsed


def redis_paths(polls: int) -> list[tuple[str, Any, str, type[BaseException] | None]]:
    import numpy as np

    from lumo_sdk.redis import LumoData, RedisWrapper
    from lumo_sdk.redis.frame_reader import FrameReader
    from lumo_sdk.redis.server import EmbeddedRedis

    server = EmbeddedRedis().start()
    wrapper = RedisWrapper(server.url)
    data = LumoData("soak")
    payload = data.create_lumo_data(np.zeros((32, 32, 3), np.uint8), ts=1.0, frame_id=1)
    wrapper.write_lumo_data(data.redis_key, payload)
    n = [1]

    class Bumping(RedisWrapper):
        def read_lumo_data(self, redis_key: str) -> Any:
            raw = super().read_lumo_data(redis_key)
            n[0] += 1
            raw["meta"]["ts"] = float(n[0])  # a new frame at every poll, same image
            return raw

    bumping = Bumping(server.url)
    import atexit

    atexit.register(server.stop)
    return [
        ("redis:new", FrameReader(bumping, data.redis_key, data), "get_frame", None),
        ("redis:repeat", FrameReader(wrapper, data.redis_key, data), "get_frame", None),
        ("redis:missing", FrameReader(wrapper, "lumo:frames:absent", data), "get_frame", None),
    ]


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--polls", type=int, default=1_000_000, help="polls per path")
    parser.add_argument("--reader", choices=("native", "python"), default="native")
    parser.add_argument("--store", choices=("memory", "redis"), default="memory")
    parser.add_argument("--method", choices=("get_frame", "receive_metadata"), default="get_frame")
    parser.add_argument(
        "--max-growth-kib", type=float, default=None, help="exit 1 if any path grows more"
    )
    args = parser.parse_args(argv)

    cases: list[tuple[str, Any, str, type[BaseException] | None]] = []
    if args.store == "memory":
        cls = load_reader(args.reader)
        for name, (produce, mode, expected) in PATHS.items():
            reader = cls(Store(produce), "lumo:frames:soak", Data(mode))
            cases.append((name, reader, args.method, expected))
    else:
        cases = redis_paths(args.polls)

    print(f"reader={args.reader} store={args.store} method={args.method} polls/path={args.polls:,}")
    columns = ("RSS before", "RSS after", "change")
    print(
        f"{'path':36} " + " ".join(f"{c:>11}" for c in columns) + f" {'B/poll':>8} {'us/poll':>8}"
    )
    worst = 0.0
    for name, reader, method, expected in cases:
        before, after, elapsed = soak_path(reader, method, args.polls, expected)
        delta = after - before
        worst = max(worst, delta / 1024)
        print(
            f"{name:36} {before / 2**20:9.1f}Mi {after / 2**20:9.1f}Mi {delta / 1024:+9.0f}Ki "
            f"{delta / args.polls:8.2f} {elapsed / args.polls * 1e6:8.2f}",
            flush=True,
        )
    if args.max_growth_kib is not None and worst > args.max_growth_kib:
        print(f"resident memory grew by {worst:.0f} KiB on one path, over {args.max_growth_kib}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
