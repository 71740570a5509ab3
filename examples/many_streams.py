"""Read many streams together: one pipelined round trip per cycle, decodes on threads.

    python examples/many_streams.py --src-id cam-1 --src-id cam-2 --seconds 10

Each batch is the latest new frame of every stream that changed, so a slow consumer skips to
the newest frame of each camera instead of falling behind. Ctrl-C or SIGTERM stops it (exit
status 130); with --frames N it fails (exit status 1) when fewer than N frames came in all.
"""

from __future__ import annotations

import argparse
import collections
import os
import signal
import sys
import time
from types import FrameType

import redis

from lumo_sdk.redis import FrameStreamSet, LumoData, RedisWrapper
from lumo_sdk.redis.frame_reader import FrameReader
from lumo_sdk.redis.streams import StreamClosedError


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--url",
        default=os.environ.get("LUMO_REDIS_URL"),
        help="Redis URL (default: $LUMO_REDIS_URL, else redis://localhost:6379/0)",
    )
    parser.add_argument(
        "--src-id",
        action="append",
        dest="src_ids",
        metavar="ID",
        help="a camera to read, once per camera (default cam-1 and cam-2)",
    )
    parser.add_argument("--seconds", type=float, help="stop after S seconds")
    parser.add_argument("--frames", type=int, help="stop after N frames in all; fail if fewer")
    parser.add_argument(
        "--max-age",
        type=float,
        default=2.0,
        metavar="S",
        help="skip frames older than S seconds (default 2)",
    )
    parser.add_argument(
        "--retry-for",
        type=float,
        default=30.0,
        metavar="S",
        help="retry a lost server for S seconds (default 30)",
    )
    args = parser.parse_args(argv)
    args.src_ids = args.src_ids or ["cam-1", "cam-2"]
    return args


def report(key: str, exc: Exception) -> None:
    print(f"many_streams: skipped a bad frame of {key}: {exc}", file=sys.stderr)


def consume(args: argparse.Namespace, streams: FrameStreamSet) -> int:
    per_stream: collections.Counter[str] = collections.Counter()
    deadline = None if args.seconds is None else time.monotonic() + args.seconds
    while args.frames is None or sum(per_stream.values()) < args.frames:
        left = None if deadline is None else deadline - time.monotonic()
        if left is not None and left <= 0:
            break
        try:
            batch = streams.read_batch(timeout=left)
        except StreamClosedError:  # a signal
            break
        for frame in batch:  # your work, on the newest frame of each camera that changed
            per_stream[frame.key] += 1
        if batch:
            names = ", ".join(f"{frame.key}#{frame.frame_id}" for frame in batch)
            print(f"batch of {len(batch)}: {names}", flush=True)
    total = sum(per_stream.values())
    counts = ", ".join(f"{key}: {per_stream[key]}" for key in streams.keys)
    print(f"many_streams: {total} new frames ({counts}), {streams.skipped} skipped as too old")
    if args.frames is not None and total < args.frames:
        print(f"many_streams: expected {args.frames} frames", file=sys.stderr)
        return 1
    return 0


def server_answers(store: RedisWrapper) -> bool:
    """One PING first: a wrong URL or a server that is not running is said at once; once
    reading, a server that goes away is retried for --retry-for seconds."""
    try:
        store.client.ping()
    except redis.RedisError as exc:
        print(f"many_streams: no Redis answers at {store.url}: {exc}", file=sys.stderr)
        return False
    return True


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    try:
        store = RedisWrapper(args.url, client_cache=True)
    except ValueError as exc:  # a malformed URL: the message masks its password
        print(f"many_streams: {exc}", file=sys.stderr)
        return 2
    except Exception as exc:  # no server, or one without key tracking (Redis < 6.2)
        where = args.url or "the default server"
        print(f"many_streams: cannot use {where}: {exc}", file=sys.stderr)
        return 1
    with store:
        if not server_answers(store):
            return 1
        readers = []
        for src_id in args.src_ids:
            data = LumoData(src_id)
            readers.append(FrameReader(store, data.redis_key, data))
        streams = FrameStreamSet(
            readers, max_age=args.max_age, retry_for=args.retry_for, on_error=report
        )
        signalled: list[int] = []

        def stop(signum: int, frame: FrameType | None) -> None:
            signalled.append(signum)
            streams.close()

        signal.signal(signal.SIGTERM, stop)
        signal.signal(signal.SIGINT, stop)
        with streams:
            try:
                status = consume(args, streams)
            except Exception as exc:  # a server lost for longer than --retry-for
                print(f"many_streams: {type(exc).__name__}: {exc}", file=sys.stderr)
                return 1
        return 130 if signalled else status


if __name__ == "__main__":
    sys.exit(main())
