"""Read one stream: each new frame once, blocking until it comes.

    python examples/consumer.py --src-id cam-1 --seconds 10

It sleeps until the stream's key changes (the store's change tracking) and reads the frame
then; frames older than --max-age are skipped. A server that goes away is retried for
--retry-for seconds. Ctrl-C or SIGTERM stops it (exit status 130); with --frames N it fails
(exit status 1) when fewer than N frames came.
"""

from __future__ import annotations

import argparse
import sys
import threading

import numpy as np
from _common import add_max_age, add_retry_for, add_url, on_stop_signals, open_tracking_store

from lumo_sdk.redis import FrameStream, LumoData, StreamFrame
from lumo_sdk.redis.frame_reader import FrameReader


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_url(parser)
    parser.add_argument("--src-id", default="cam-1", help="the camera to read (default cam-1)")
    parser.add_argument("--seconds", type=float, help="stop after S seconds")
    parser.add_argument("--frames", type=int, help="stop after N frames; fail if fewer came")
    add_max_age(parser)
    add_retry_for(parser)
    return parser.parse_args(argv)


def describe(frame: StreamFrame) -> str:
    """The work of this consumer: a line about the frame. Put your detector here."""
    age = frame.age()
    line = f"{frame.key} frame {frame.frame_id}"
    if age is not None:
        line += f", {age * 1000:.0f} ms old"
    if frame.image is not None:
        line += f", {frame.image.shape[1]}x{frame.image.shape[0]}"
        line += f", mean {float(np.mean(frame.image)):.1f}"
    counter = frame.record.get("counter")
    if counter is not None:
        line += f", counter {counter}"
    return line


def report(key: str, exc: Exception) -> None:
    """A frame that cannot be used (corrupt, too large): say so and go on with the next."""
    print(f"consumer: skipped a bad frame of {key}: {exc}", file=sys.stderr)


def consume(args: argparse.Namespace, stream: FrameStream) -> int:
    count = 0
    for frame in stream:  # ends when the stream is closed: by the timer or a signal
        print(describe(frame), flush=True)
        count += 1
        if args.frames is not None and count >= args.frames:
            break
    print(f"consumer: {count} new frames, {stream.skipped} skipped as too old")
    if args.frames is not None and count < args.frames:
        print(f"consumer: expected {args.frames} frames", file=sys.stderr)
        return 1
    return 0


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    with open_tracking_store("consumer", args.url) as store:
        data = LumoData(args.src_id)
        reader = FrameReader(store, data.redis_key, data)
        stream = FrameStream(
            reader, max_age=args.max_age, retry_for=args.retry_for, on_error=report
        )
        signalled = on_stop_signals(stream.close)
        if args.seconds is not None:
            timer = threading.Timer(args.seconds, stream.close)
            timer.daemon = True
            timer.start()
        try:
            status = consume(args, stream)
        except Exception as exc:  # a server lost for longer than --retry-for
            print(f"consumer: {type(exc).__name__}: {exc}", file=sys.stderr)
            return 1
        return 130 if signalled else status


if __name__ == "__main__":
    sys.exit(main())
