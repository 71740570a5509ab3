"""SET to frame in hand: a producer process's SET of a new frame to the return of
``FrameStream.read()`` on a store made with ``client_cache=True``, against a hand-written
consumer (a keyspace-notification SUBSCRIBE on one connection, a GET on another, the same
payload decode), at a tiny frame and at 1080p, in the same run (interleaved blocks):

    python benchmarks/bench_stream_wake.py [--samples 400] [--blocks 4] [--miss | --pttl]

``--miss``: the cache miss alone at a tiny frame (a reader's poll right after the change was
told), as read now (PTTL and GET read natively) and through redis-py's reader, against a
redis-py GET + the same parse, interleaved rounds in this process. ``--pttl``: what the
miss's PTTL costs, a native GET against PTTL and GET in one send.
"""

from __future__ import annotations

import argparse
import multiprocessing
import time
from typing import Any, Callable

import orjson
import redis
from bench_client_cache import percentile

from lumo_sdk.bench.frames import photo_like_image
from lumo_sdk.cli.connect import embedded_or_url
from lumo_sdk.redis import FrameStream, LumoData, RedisWrapper
from lumo_sdk.redis._cache.data import DataConnection
from lumo_sdk.redis._wire._payload_text import get_value
from lumo_sdk.redis.frame_reader import FrameReader

SIZES = {"tiny": (16, 16), "1080p": (1080, 1920)}


def produce(url: str, key: str, size: str, samples: int, pipe: Any) -> None:
    """A producer process: for each request on ``pipe``, after a gap (the consumer is asleep
    in its wait) a SET of a new frame under ``key``; answers the SET's send time."""
    client = redis.Redis.from_url(url)
    height, width = SIZES[size]
    data = LumoData("bench-wake")
    encoded = data.create_lumo_data(photo_like_image(height, width))
    for frame_id in range(1, samples + 1):
        if not pipe.poll(10.0):
            break
        pipe.recv()
        source = {**encoded["meta"]["source"], "frame_id": frame_id}
        meta = {**encoded["meta"], "ts": time.time(), "source": source}
        body = orjson.dumps({**encoded, "meta": meta})
        time.sleep(0.002)
        sent = time.perf_counter()
        client.set(key, body)
        pipe.send(sent)
    client.close()


def run(
    url: str, key: str, size: str, samples: int, consume: Callable[[Any, int], float]
) -> list[float]:
    """The latencies of ``consume(pipe, frame_id)`` against a producer process's SETs."""
    context = multiprocessing.get_context("spawn")
    ours, theirs = context.Pipe()
    process = context.Process(target=produce, args=(url, key, size, samples, theirs))
    process.start()
    latencies: list[float] = []
    try:
        for frame_id in range(1, samples + 1):
            woke = consume(ours, frame_id)
            latencies.append(woke - ours.recv())
    finally:
        process.join(10)
    return latencies


def frame_stream(url: str, key: str, size: str, samples: int) -> list[float]:
    with RedisWrapper(url, client_cache=True) as store:
        stream = FrameStream(FrameReader(store, key, LumoData("bench-wake")))
        try:
            stream.read(timeout=0)  # the key is watched and read
        except TimeoutError:
            pass  # not written yet

        def consume(pipe: Any, frame_id: int) -> float:
            pipe.send(None)
            while True:
                frame = stream.read(timeout=5.0)
                if frame.frame_id == frame_id:
                    return time.perf_counter()

        try:
            return run(url, key, size, samples, consume)
        finally:
            stream.close()


def hand_written(url: str, key: str, size: str, samples: int) -> list[float]:
    pool = redis.ConnectionPool.from_url(url)
    data = redis.Redis(connection_pool=pool)
    data.config_set("notify-keyspace-events", "K$")
    listener = pool.make_connection()
    listener.send_command("SUBSCRIBE", f"__keyspace@0__:{key}")
    listener.read_response()
    decoder = LumoData("bench-wake")

    def consume(pipe: Any, frame_id: int) -> float:
        pipe.send(None)
        while True:
            listener.read_response()
            payload = decoder.parse_lumo_data(orjson.loads(data.get(key)))
            if payload["meta"]["source"]["frame_id"] == frame_id:
                return time.perf_counter()

    try:
        return run(url, key, size, samples, consume)
    finally:
        listener.disconnect()
        pool.disconnect()


def cache_miss(url: str, samples: int, rounds: int = 6) -> None:
    key = "lumo:bench:stream-wake-miss"
    other = redis.Redis.from_url(url)
    data = LumoData("bench-wake")
    encoded = data.create_lumo_data(photo_like_image(*SIZES["tiny"]))
    modes = ("miss", "redis-py miss", "get")
    figures: dict[str, list[float]] = {mode: [] for mode in modes}
    native_get = DataConnection.tracked_get
    with RedisWrapper(url, client_cache=True) as store:
        other.set(key, orjson.dumps(encoded))
        reader = FrameReader(store, key, data)
        reader.receive_metadata()
        for r in range(rounds):
            for mode in modes if r % 2 == 0 else modes[::-1]:
                # the miss as it was read before: GET and PTTL through redis-py's reader
                DataConnection.tracked_get = (  # type: ignore[method-assign]
                    native_get if mode == "miss" else lambda *args: None
                )
                for i in range(samples):
                    meta = {**encoded["meta"], "ts": float(r * samples + i)}
                    other.set(key, orjson.dumps({**encoded, "meta": meta}))
                    store.wait_for_change([key], timeout=5.0)  # told: the next read misses
                    start = time.perf_counter()
                    if mode != "get":
                        reader.receive_metadata()
                    else:
                        data.parse_lumo_data(orjson.loads(other.get(key)))
                    figures[mode].append(time.perf_counter() - start)
        DataConnection.tracked_get = native_get  # type: ignore[method-assign]
    other.close()
    miss, slow, get = (percentile(figures[mode], 0.5) for mode in modes)
    print(
        f"cache miss, tiny frame: p50 {miss * 1e6:.1f} us; read through redis-py's reader "
        f"{slow * 1e6:.1f} us; redis-py GET + parse p50 {get * 1e6:.1f} us; "
        f"{miss / get:.2f}x and {slow / get:.2f}x ({len(figures['miss'])} reads each)"
    )


def pttl_cost(url: str, samples: int, rounds: int = 10) -> None:
    """What the miss's PTTL costs: a native GET of a tiny payload against PTTL and GET in one
    send, read as the miss reads them, back to back on one connection, interleaved rounds."""
    key = "lumo:bench:stream-wake-pttl"
    client = redis.Redis.from_url(url)
    client.set(key, orjson.dumps(LumoData("bench-wake").create_lumo_data(photo_like_image(16, 16))))
    conn = client.connection_pool.make_connection()
    conn.connect()
    sock = conn._sock
    commands = {
        "GET": b"".join(conn.pack_command("GET", key)),
        "PTTL and GET": b"".join(conn.pack_commands([("PTTL", key), ("GET", key)])),
    }
    figures: dict[str, list[float]] = {mode: [] for mode in commands}
    for r in range(rounds):
        for mode in commands if r % 2 == 0 else list(commands)[::-1]:
            command, lead = commands[mode], mode != "GET"
            for _ in range(samples):
                start = time.perf_counter()
                get_value(sock, command, 2.0, 2**20, lead)
                figures[mode].append(time.perf_counter() - start)
    conn.disconnect()
    client.close()
    get, both = (percentile(figures[mode], 0.5) for mode in commands)
    print(
        f"native GET p50 {get * 1e6:.1f} us; PTTL and GET in one send p50 {both * 1e6:.1f} us; "
        f"{both / get:.3f}x ({len(figures['GET'])} each)"
    )


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=400, help="frames per block")
    parser.add_argument("--blocks", type=int, default=4, help="interleaved blocks of each")
    parser.add_argument("--miss", action="store_true", help="the cache miss alone")
    parser.add_argument("--pttl", action="store_true", help="what the miss's PTTL costs")
    args = parser.parse_args()
    with embedded_or_url(None) as url:
        if args.miss:
            cache_miss(url, args.samples)
            return 0
        if args.pttl:
            pttl_cost(url, args.samples)
            return 0
        for size in SIZES:
            key = f"lumo:bench:stream-wake-{size}"
            figures: dict[str, list[float]] = {"stream": [], "hand": []}
            for block in range(args.blocks):
                order = ("stream", "hand") if block % 2 == 0 else ("hand", "stream")
                for mode in order:
                    consume = frame_stream if mode == "stream" else hand_written
                    figures[mode] += consume(url, key, size, args.samples)
            ours, hand = figures["stream"], figures["hand"]
            p50, p99 = percentile(ours, 0.5), percentile(ours, 0.99)
            h50, h99 = percentile(hand, 0.5), percentile(hand, 0.99)
            print(
                f"{size}: FrameStream p50 {p50 * 1e3:.3f} ms, p99 {p99 * 1e3:.3f} ms; "
                f"hand-written p50 {h50 * 1e3:.3f} ms, p99 {h99 * 1e3:.3f} ms; "
                f"ratio p50 {p50 / h50:.2f}x, p99 {p99 / h99:.2f}x ({len(ours)} frames each)"
            )
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
