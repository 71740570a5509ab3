"""Wake latency: a producer process's SET to the return of ``RedisWrapper.wait_for_change`` in
this one, beside the producer's GET round trip of a tiny value."""

from __future__ import annotations

import json
import queue
import subprocess
import sys
import tempfile
import threading
from typing import IO, Any

from .producer import clock_ns
from .result import Latency

__all__ = ["TINY_KEY", "WAKE_KEY", "wake_latency"]

WAKE_KEY = "lumo:frames:bench-wake"
TINY_KEY = "lumo:frames:bench-tiny"
_TIMEOUT = 5.0


class _Producer:
    """The producer process and a thread that reads its answers into a queue, so that every
    wait for one is bounded."""

    def __init__(self, url: str) -> None:
        self.url = url
        self.errors = tempfile.TemporaryFile("w+")  # a file, not a pipe: it can never fill
        self.child = subprocess.Popen(
            [sys.executable, "-m", "lumo_sdk.bench.producer", WAKE_KEY, TINY_KEY],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=self.errors,
            text=True,
        )
        assert self.child.stdin is not None and self.child.stdout is not None
        self.stdin: IO[str] = self.child.stdin
        self.answers: queue.Queue[str] = queue.Queue()
        self.reader = threading.Thread(target=self._read, name="bench-producer", daemon=True)
        self.reader.start()

    def _read(self) -> None:
        assert self.child.stdout is not None
        for line in self.child.stdout:
            self.answers.put(line)

    def send(self, line: str) -> None:
        self.stdin.write(line + "\n")
        self.stdin.flush()

    def answer(self) -> str:
        from ..redis.urls import mask_urls_in

        try:
            return self.answers.get(timeout=_TIMEOUT)
        except queue.Empty:
            self.child.kill()
            self.child.wait()
            self.errors.seek(0)
            last = (self.errors.read() or "no answer").strip().splitlines()[-1:]
            raise RuntimeError(
                f"the producer process stopped: {mask_urls_in(' '.join(last), self.url)}"
            ) from None

    def close(self) -> None:
        try:
            self.stdin.close()  # the producer's loop ends
        except OSError:
            pass  # it has gone already
        try:
            self.child.wait(timeout=_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.child.kill()
            self.child.wait()
        self.reader.join(timeout=_TIMEOUT)
        if self.child.stdout is not None:
            self.child.stdout.close()
        self.errors.close()


def wake_latency(url: str, producer: Any, samples: int) -> Latency:
    """A producer process's SET to the return of ``wait_for_change`` here.

    This process reads the key (so that its next change is news), asks the producer for the
    next frame id and waits; a wake whose read does not show that frame id (one that came
    before the SET) is waited past. The producer's tiny GET round trip, timed just before each
    SET, is the yardstick of the same moment. ``producer`` is a redis-py client of ``url``.
    """
    from ..redis import RedisWrapper

    producer.set(WAKE_KEY, json.dumps({"meta": {"ts": 0.0, "source": {"frame_id": 0}}}))
    child = _Producer(url)
    waiter = RedisWrapper(url, client_cache=True)
    wake: list[float] = []
    tiny: list[float] = []
    try:
        child.send(url)
        if child.answer().strip() != "ready":
            raise RuntimeError("the producer process did not start")
        waiter.read_lumo_data(redis_key=WAKE_KEY)
        for frame_id in range(1, samples + 1):
            child.send(str(frame_id))
            woke_at = _wait_for_frame(waiter, frame_id)
            at, tiny_s = child.answer().split()
            wake.append((woke_at - int(at)) / 1e9)
            tiny.append(float(tiny_s))
    finally:
        waiter.close()
        child.close()
    return Latency(wake, tiny)


def _wait_for_frame(waiter: Any, frame_id: int) -> int:
    """The clock when a wait returned with ``frame_id`` under the key."""
    while True:
        changed = waiter.wait_for_change([WAKE_KEY], timeout=_TIMEOUT)
        woke_at = clock_ns()
        if not changed:
            raise TimeoutError(f"no change of {WAKE_KEY!r} in {_TIMEOUT} s")
        raw = waiter.read_lumo_data(redis_key=WAKE_KEY)
        if raw is not None and raw["meta"]["source"]["frame_id"] == frame_id:
            return woke_at
