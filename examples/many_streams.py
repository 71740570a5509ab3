"""Read many streams together: one pipelined round trip per cycle, decodes on threads.

    python examples/many_streams.py --src-id cam-1 --src-id cam-2 --seconds 10

Each batch is the latest new frame of every stream that changed, so a slow consumer skips to
the newest frame of each camera instead of falling behind. Ctrl-C or SIGTERM stops it (exit
status 130); with --frames N it fails (exit status 1) when fewer than N frames came in all.
"""

from __future__ import annotations

import argparse
import collections
import sys
import time

from _common import (
    add_cameras,
    add_max_age,
    add_retry_for,
    add_url,
    on_stop_signals,
    open_tracking_store,
)

from lumo_sdk.redis import FrameStreamSet, LumoData
from lumo_sdk.redis.frame_reader import FrameReader
from lumo_sdk.redis.streams import StreamClosedError


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_url(parser)
    add_cameras(parser, default="cam-1 and cam-2")
    parser.add_argument("--seconds", type=float, help="stop after S seconds")
    parser.add_argument("--frames", type=int, help="stop after N frames in all; fail if fewer")
    add_max_age(parser)
    add_retry_for(parser)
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


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    with open_tracking_store("many_streams", args.url) as store:
        readers = []
        for src_id in args.src_ids:
            data = LumoData(src_id)
            readers.append(FrameReader(store, data.redis_key, data))
        streams = FrameStreamSet(
            readers, max_age=args.max_age, retry_for=args.retry_for, on_error=report
        )
        signalled = on_stop_signals(streams.close)
        with streams:
            try:
                status = consume(args, streams)
            except Exception as exc:  # a server lost for longer than --retry-for
                print(f"many_streams: {type(exc).__name__}: {exc}", file=sys.stderr)
                return 1
        return 130 if signalled else status


if __name__ == "__main__":
    sys.exit(main())
