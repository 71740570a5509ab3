"""What idle asyncio frame streams cost: 50 streams waiting on keys that do not change, on a
store made with ``client_cache=True``, against an event loop with nothing to wait for, in the
same run (interleaved rounds, medians and IQR of the share of one core):

    python benchmarks/bench_streams.py [--streams 50] [--rounds 5] [--seconds 3]
"""

from __future__ import annotations

import argparse
import asyncio
import time
import uuid

from bench_poller_scale import spread

from lumo_sdk.cli.connect import embedded_or_url
from lumo_sdk.redis import AsyncFrameStream, LumoData, RedisWrapper, gen_redis_key_local
from lumo_sdk.redis.frame_reader import FrameReader


async def idle(store: RedisWrapper | None, streams: int, seconds: float) -> float:
    """The process's CPU share over `seconds` while `streams` streams wait (none: an idle
    loop), after their first reads."""
    waiting: list[AsyncFrameStream] = []
    tasks: list[asyncio.Task[object]] = []
    if store is not None:
        for _ in range(streams):
            key = gen_redis_key_local(f"idle-{uuid.uuid4().hex[:10]}")
            waiting.append(AsyncFrameStream(FrameReader(store, key, LumoData("cam"))))
        tasks = [asyncio.ensure_future(s.read()) for s in waiting]
    await asyncio.sleep(0.5)  # the first polls and watches are made
    cpu, start = time.process_time(), time.monotonic()
    await asyncio.sleep(seconds)
    share = (time.process_time() - cpu) / (time.monotonic() - start)
    for task in tasks:
        task.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    for stream in waiting:
        await stream.aclose()
    return share


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--streams", type=int, default=50)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=3.0)
    args = parser.parse_args()
    figures: dict[str, list[float]] = {"streams": [], "loop": []}
    with embedded_or_url(None) as url, RedisWrapper(url, client_cache=True) as store:
        for r in range(args.rounds):
            for mode in ("streams", "loop")[:: 1 if r % 2 == 0 else -1]:
                chosen = store if mode == "streams" else None
                figures[mode].append(asyncio.run(idle(chosen, args.streams, args.seconds)))
    pct = {mode: [100 * v for v in values] for mode, values in figures.items()}
    print(
        f"{args.streams} idle AsyncFrameStreams, {args.rounds} rounds of {args.seconds:g} s: "
        f"{spread(pct['streams'])} % of a core; an idle event loop {spread(pct['loop'])} %"
    )
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
