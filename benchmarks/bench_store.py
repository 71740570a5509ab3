"""Cost of a poll through the store client against what a poll cannot do without.

Against a real server (the bundled one unless --url is given), per frame size:

- new-frame poll: ``FrameReader.get_frame()`` on a payload that it reports new (its stream
  position is reset before each poll) against its floor, a redis-py GET of the JPEG itself
  and a libjpeg-turbo decode of it (simplejpeg, the decoder that the stream data object uses);
- plain-store repeat poll: ``get_frame()`` on a payload already reported, against a redis-py
  GET of the payload and ``orjson.loads`` of it: what the read cost before the split parse;
- bare receive: the same GET sent on a raw socket and its reply received into a reused
  buffer, against the same baseline: the transfer alone, under which no repeat poll can go.

Rounds interleave the measurements of a case in a shuffled order, so that a change of machine
load between them shows as spread rather than as a bias; each ratio is taken round by round and
reported as the median with its interquartile range.

    python benchmarks/bench_store.py [--rounds 21] [--url redis://...]
"""

from __future__ import annotations

import argparse
import gc
import random
import statistics
import sys
import timeit
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import Any

import orjson
import redis
import simplejpeg

from lumo_sdk.bench import describe_machine, machine, photo_like_image
from lumo_sdk.redis import LumoData, RedisWrapper
from lumo_sdk.redis.frame_reader import FrameReader

SIZES = {"1080p": (1080, 1920), "360p": (360, 640)}
# case: (statement, its baseline, target ratio by frame size)
CASES = {
    "new-frame poll": (
        "r._last_ts = r._last_frame_id = None; r.get_frame()",
        "simplejpeg.decode_jpeg(plain.get(jpeg_key), 'BGR')",
        {"1080p": 1.03, "360p": 1.08},
    ),
    "plain-store repeat poll": (
        "r.get_frame()",
        "orjson.loads(plain.get(key))",
        {"1080p": 0.5},
    ),
    "bare receive": ("bare_get()", "orjson.loads(plain.get(key))", {}),
}
# polls per measurement, by frame size: some 50 to 100 ms each
NUMBER = {"1080p": 8, "360p": 40}


@contextmanager
def server(url: str | None) -> Iterator[str]:
    if url is not None:
        yield url
        return
    from lumo_sdk.redis.server import EmbeddedRedis

    with EmbeddedRedis() as embedded:
        yield embedded.url


def quartiles(values: list[float]) -> tuple[float, float, float]:
    q1, median, q3 = statistics.quantiles(values, n=4, method="inclusive")
    return q1, median, q3


def bare_get(plain: redis.Redis, key: str) -> Callable[[], None]:
    """A GET of ``key`` on a connection of its own, its reply received into a reused buffer
    with nothing done per receive but count the bytes."""
    value = plain.get(key)
    assert value is not None
    reply_size = len(b"$%d\r\n" % len(value)) + len(value) + 2
    conn = plain.connection_pool.make_connection()
    conn.connect()  # the handshake (AUTH, SELECT) done by redis-py
    sock, command = conn._sock, b"".join(conn.pack_command("GET", key))
    view = memoryview(bytearray(reply_size))

    def get(conn: Any = conn) -> None:  # the connection held: dropped, it closes its socket
        sock.sendall(command)
        got = 0
        while got < reply_size:
            got += sock.recv_into(view[got:])

    return get


def timers_for(size: str, url: str, store: RedisWrapper) -> dict[tuple[str, str], timeit.Timer]:
    h, w = SIZES[size]
    data = LumoData(f"bench-{size}")
    payload = data.create_lumo_data(photo_like_image(h, w, seed=1), quality=90)
    jpeg = simplejpeg.encode_jpeg(photo_like_image(h, w, seed=1), 90, "BGR", "420")
    key, jpeg_key = data.redis_key, f"{data.redis_key}:jpeg"
    store.write_lumo_data(key, payload)
    plain = redis.Redis.from_url(url)  # hiredis' parser, as the package installs it
    plain.set(jpeg_key, jpeg)
    env: dict[str, Any] = {
        "plain": plain, "key": key, "jpeg_key": jpeg_key, "orjson": orjson,
        "simplejpeg": simplejpeg, "bare_get": bare_get(plain, key),
    }  # fmt: skip
    timers = {}
    for case, (stmt, baseline, _) in CASES.items():
        reader = FrameReader(store, key, data)
        is_new, frame = reader.get_frame()
        assert is_new and frame.shape == (h, w, 3)
        timers[case, "poll"] = timeit.Timer(stmt, globals={**env, "r": reader})
        timers[case, "baseline"] = timeit.Timer(baseline, globals=env)
    return timers


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=21)
    parser.add_argument("--url", help="a Redis server to use (default: start the bundled one)")
    parser.add_argument("--seed", type=int, default=0, help="of the shuffled measurement order")
    args = parser.parse_args(argv)
    shuffle = random.Random(args.seed).shuffle
    with server(args.url) as url, RedisWrapper(url) as store:
        timers = {(size, *k): t for size in SIZES for k, t in timers_for(size, url, store).items()}
        for (size, *_), timer in timers.items():  # warm-up
            timer.timeit(NUMBER[size])
        took: dict[tuple[str, ...], list[float]] = {k: [] for k in timers}
        ratios: dict[tuple[str, str], list[float]] = {(s, c): [] for s in SIZES for c in CASES}
        gc.disable()
        try:
            for round_ in range(args.rounds):
                for size, case in ratios:
                    order = ["poll", "baseline"]
                    shuffle(order)
                    now = {
                        name: timers[size, case, name].timeit(NUMBER[size]) / NUMBER[size]
                        for name in order
                    }
                    for name, seconds in now.items():
                        took[size, case, name].append(seconds)
                    ratios[size, case].append(now["poll"] / now["baseline"])
                print(f"\rround {round_ + 1}/{args.rounds}", end="", file=sys.stderr, flush=True)
        finally:
            gc.enable()
        print(file=sys.stderr)
    print("\n".join(describe_machine(machine())))
    print(
        f"method: {args.rounds} interleaved rounds; Python {sys.version.split()[0]}; "
        "median [interquartile range]"
    )
    for (size, case), values in ratios.items():
        r_q1, ratio, r_q3 = quartiles(values)
        p_q1, poll, p_q3 = (x * 1e3 for x in quartiles(took[size, case, "poll"]))
        b_q1, base, b_q3 = (x * 1e3 for x in quartiles(took[size, case, "baseline"]))
        target = CASES[case][2].get(size)
        verdict = (
            ""
            if target is None
            else f"; target <= {target}x: " + ("met" if ratio <= target else "NOT met")
        )
        print(
            f"{size} {case}: {ratio:.3f}x [{r_q1:.3f}-{r_q3:.3f}] of its baseline "
            f"({poll:.3f} ms [{p_q1:.3f}-{p_q3:.3f}] vs {base:.3f} ms [{b_q1:.3f}-{b_q3:.3f}])"
            f"{verdict}"
        )
    for size in SIZES:
        # round by round: what the repeat poll adds to the transfer (its parse, the pool's
        # checkout, the reader), whatever the machine's load did to both
        over = [
            poll / bare
            for poll, bare in zip(
                took[size, "plain-store repeat poll", "poll"], took[size, "bare receive", "poll"]
            )
        ]
        o_q1, ratio, o_q3 = quartiles(over)
        print(f"{size} repeat poll / bare receive: {ratio:.3f}x [{o_q1:.3f}-{o_q3:.3f}]")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
