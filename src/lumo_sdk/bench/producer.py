"""The producer of the wake measurement, in a process of its own as a producer container is:

    python -m lumo_sdk.bench.producer KEY TINY_KEY

The URL comes on stdin (a password stays out of the process list), then one frame id a line.
For each it times a GET of the tiny value, gives the consumer a moment to block in its wait,
notes the clock and SETs the key, then answers ``<clock ns> <tiny GET s>``. It prints
``ready`` once connected, and ends when stdin closes.
"""

from __future__ import annotations

import json
import sys
import time
from collections.abc import Sequence

__all__ = ["clock_ns", "main"]

_TIMEOUT = 5.0


def clock_ns() -> int:
    """The clock that both processes read: CLOCK_MONOTONIC is one for the whole machine, where
    it exists."""
    if hasattr(time, "clock_gettime_ns"):
        return time.clock_gettime_ns(time.CLOCK_MONOTONIC)
    return time.time_ns()


def main(argv: Sequence[str] | None = None) -> int:
    import redis

    args = sys.argv[1:] if argv is None else list(argv)
    if len(args) != 2:
        print("usage: python -m lumo_sdk.bench.producer KEY TINY_KEY", file=sys.stderr)
        return 2
    key, tiny = args
    client = redis.Redis.from_url(
        sys.stdin.readline().strip(), socket_timeout=_TIMEOUT, socket_connect_timeout=_TIMEOUT
    )
    try:
        client.set(tiny, b"x")
        print("ready", flush=True)
        for line in sys.stdin:
            frame_id = int(line)
            start = time.perf_counter()
            client.get(tiny)
            tiny_s = time.perf_counter() - start
            time.sleep(0.002)
            body = json.dumps({"meta": {"ts": float(frame_id), "source": {"frame_id": frame_id}}})
            at = clock_ns()
            client.set(key, body)
            print(at, tiny_s, flush=True)
    finally:
        client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
