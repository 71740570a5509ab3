"""Publish synthetic cameras: each stream's latest frame under its key, at a steady rate.

    python examples/producer.py --src-id cam-1 --src-id cam-2 --fps 15 --seconds 30

Each frame shows its own number in the top left corner and carries it as a result field, so a
consumer can check what it got. A server that goes away is retried for --retry-for seconds.
Ctrl-C or SIGTERM stops it (exit status 130).
"""

from __future__ import annotations

import argparse
import sys
import threading
import time

import redis
from _common import add_retry_for, add_url, on_stop_signals

from lumo_sdk.redis import LumoData, RedisWrapper
from lumo_sdk.synthetic import SyntheticStream


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_url(parser)
    parser.add_argument(
        "--src-id", action="append", dest="src_ids", metavar="ID", help="a camera (default cam-1)"
    )
    parser.add_argument("--fps", type=float, default=15.0, help="frames per second per camera")
    parser.add_argument("--size", default="320x240", help="frame size WxH (default 320x240)")
    parser.add_argument("--seconds", type=float, help="stop after S seconds")
    parser.add_argument("--frames", type=int, help="stop after N frames per camera")
    add_retry_for(parser)
    args = parser.parse_args(argv)
    if args.fps <= 0:
        parser.error("--fps must be > 0")
    try:
        width, height = (int(v) for v in args.size.lower().split("x"))
    except ValueError:
        parser.error(f"--size must be WxH, such as 320x240, got {args.size!r}")
    args.width, args.height = width, height
    args.src_ids = args.src_ids or ["cam-1"]
    return args


def publish(args: argparse.Namespace, store: RedisWrapper, stopping: threading.Event) -> int:
    cameras = [
        (LumoData(src_id), SyntheticStream(args.width, args.height, stream=n))
        for n, src_id in enumerate(args.src_ids)
    ]
    start = time.monotonic()
    lost_since: float | None = None
    index = 0
    while args.frames is None or index < args.frames:
        if stopping.is_set():
            return 130
        now = time.monotonic()
        if args.seconds is not None and now - start >= args.seconds:
            break
        try:
            for data, camera in cameras:
                payload = data.create_lumo_data(
                    camera.frame(index), frame_id=index, results={"counter": index}
                )
                store.write_lumo_data(data.redis_key, payload)
            lost_since = None
        except (redis.ConnectionError, redis.TimeoutError) as exc:
            lost_since = lost_since or now
            if now - lost_since > args.retry_for:
                print(f"producer: gave up after {args.retry_for:g} s: {exc}", file=sys.stderr)
                return 1
        index += 1
        # the next frame's time, not a fixed sleep: the rate holds however long a write takes
        stopping.wait(max(0.0, start + index / args.fps - time.monotonic()))
    print(f"producer: {index} frames per camera to {', '.join(args.src_ids)}")
    return 0


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    stopping = threading.Event()
    on_stop_signals(stopping.set)
    try:
        with RedisWrapper(args.url) as store:
            print(f"producer: publishing to {store.url}", flush=True)
            return publish(args, store, stopping)
    except ValueError as exc:  # a malformed URL: the message masks its password
        print(f"producer: {exc}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
