"""Read several streams from an asyncio program, as a web service (FastAPI, aiohttp) would.

    python examples/asyncio_consumer.py --src-id cam-1 --src-id cam-2 --seconds 10

One task per camera, each with ``async for frame in stream``; the event loop is never blocked
and no thread is started per stream: the polls run on the loop's executor, and the store's
cache wakes a stream when its key changes. A heartbeat task shows that the loop stays free.
Ctrl-C or SIGTERM stops it (exit status 130); with --frames N it fails (exit status 1) when a
camera sent fewer than N frames.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import signal
import sys
from typing import Any

from _common import add_cameras, add_max_age, add_retry_for, add_url, open_tracking_store

from lumo_sdk.redis import AsyncFrameStream, LumoData, RedisWrapper
from lumo_sdk.redis.frame_reader import FrameReader


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_url(parser)
    add_cameras(parser, default="cam-1 and cam-2")
    parser.add_argument("--seconds", type=float, help="stop after S seconds")
    parser.add_argument("--frames", type=int, help="stop each camera after N frames")
    add_max_age(parser)
    add_retry_for(parser)
    args = parser.parse_args(argv)
    args.src_ids = args.src_ids or ["cam-1", "cam-2"]
    return args


def report(key: str, exc: Exception) -> None:
    print(f"asyncio_consumer: skipped a bad frame of {key}: {exc}", file=sys.stderr)


async def camera(stream: AsyncFrameStream, frames: int | None) -> int:
    """One camera's task: your asynchronous work on each new frame (here a line)."""
    count = 0
    async for frame in stream:  # ends when the stream is closed
        count += 1
        print(f"{frame.key} frame {frame.frame_id}", flush=True)
        if frames is not None and count >= frames:
            break
    return count


async def heartbeat(every: float) -> None:
    beats = 0
    while True:
        await asyncio.sleep(every)
        beats += 1
        if beats % 10 == 0:
            print(f"heartbeat {beats}: the loop is free", flush=True)


async def run(args: argparse.Namespace, store: RedisWrapper) -> int:
    streams = []
    for src_id in args.src_ids:
        data = LumoData(src_id)
        reader = FrameReader(store, data.redis_key, data)
        streams.append(
            AsyncFrameStream(
                reader, max_age=args.max_age, retry_for=args.retry_for, on_error=report
            )
        )
    stopped = asyncio.Event()
    loop = asyncio.get_running_loop()
    for signum in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(signum, stopped.set)
    beat = asyncio.create_task(heartbeat(0.1))
    waiter = asyncio.create_task(stopped.wait())
    cameras = asyncio.gather(*(camera(stream, args.frames) for stream in streams))
    try:
        # every camera done, the time up, a signal or a camera's error: whichever comes first
        either: list[asyncio.Future[Any]] = [cameras, waiter]
        await asyncio.wait(either, timeout=args.seconds, return_when=asyncio.FIRST_COMPLETED)
    finally:
        for stream in streams:
            await stream.aclose()  # ends the cameras that are still reading
        for task in (beat, waiter):
            task.cancel()
            with contextlib.suppress(asyncio.CancelledError):
                await task
    counts: list[int] = await cameras  # a camera's error is raised here
    if stopped.is_set():
        return 130
    summary = ", ".join(f"{s}: {n}" for s, n in zip(args.src_ids, counts))
    print(f"asyncio_consumer: new frames per camera: {summary}")
    if args.frames is not None and min(counts) < args.frames:
        print(f"asyncio_consumer: expected {args.frames} frames per camera", file=sys.stderr)
        return 1
    return 0


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    with open_tracking_store("asyncio_consumer", args.url) as store:
        try:
            return asyncio.run(run(args, store))
        except Exception as exc:  # a server lost for longer than --retry-for
            print(f"asyncio_consumer: {type(exc).__name__}: {exc}", file=sys.stderr)
            return 1


if __name__ == "__main__":
    sys.exit(main())
