"""The demo's synthetic producers, in a process of their own.

Cameras publish from other processes than the consumers that read them; so do the demo's.
Thirty-two encoders in the consumers' interpreter would take its lock from the readers and
make the consumers' figures (frames read, CPU per frame) those of that contention.
"""

from __future__ import annotations

import multiprocessing
import os
import signal
import threading
import time
from dataclasses import dataclass
from typing import Any

__all__ = ["Failure", "ProducerPlan", "Producers"]

# How long the producers' process is given to go once told to stop, before it is killed.
_STOP_GRACE = 5.0
# How long a new interpreter may take to import the library and reach the server.
_START_GRACE = 30.0


@dataclass(frozen=True)
class ProducerPlan:
    url: str
    timeout: float
    streams: tuple[tuple[str, str], ...]
    """(source id, key) of each stream."""
    width: int
    height: int
    fps: float
    quality: int
    ttl: int


@dataclass(frozen=True)
class Failure:
    """What stopped a producer: its thread's name and the error, as text (and whether it came
    from the store, so that the parent reports it as a lost server)."""

    worker: str
    kind: str
    message: str
    store_error: bool


class Producers:
    """The producers' process: `start()`, `failure()` while it runs, `stop()` at the end."""

    def __init__(self, plan: ProducerPlan) -> None:
        # spawned, not forked: this process has threads (the cache's, a server's) at this point
        context = multiprocessing.get_context("spawn")
        self._stop = context.Event()
        self._ready = context.Event()
        self._failures: Any = context.Queue()
        self._process = context.Process(
            target=run,
            args=(plan, self._stop, self._ready, self._failures),
            name="demo-producers",
            daemon=True,
        )
        self._failure: Failure | None = None

    def start(self) -> None:
        """Start the process and return once its producers run (or it failed, or a while
        passed: a producer that never comes shows as streams without frames)."""
        self._process.start()
        deadline = time.monotonic() + _START_GRACE
        while not self._ready.wait(0.05):
            if self.failure() is not None or time.monotonic() >= deadline:
                return

    def failure(self) -> Failure | None:
        """The first producer's failure, once one was reported (else None)."""
        if self._failure is None:
            try:
                self._failure = self._failures.get_nowait()
            except Exception:  # queue.Empty, or the queue gone with the process
                if self._process.exitcode not in (None, 0):
                    self._failure = Failure(
                        "producers", "exit", f"status {self._process.exitcode}", False
                    )
        return self._failure

    def stop(self) -> None:
        self._stop.set()
        self._process.join(_STOP_GRACE)
        if self._process.is_alive():
            self._process.kill()
            self._process.join(_STOP_GRACE)
        self.failure()
        self._failures.close()
        self._failures.join_thread()


def run(plan: ProducerPlan, stop: Any, ready: Any, failures: Any) -> None:
    """The producers' process: one thread per stream until `stop` is set or one fails."""
    from lumo_sdk.redis.redis_wrapper import RedisWrapper

    # the parent stops this process: a Ctrl-C or SIGTERM sent to the whole group is its to handle
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    # a parent that died without telling (killed) stops the producers all the same
    threading.Thread(target=_stop_with_parent, args=(stop,), daemon=True).start()
    store = RedisWrapper(plan.url, socket_timeout=plan.timeout, socket_connect_timeout=plan.timeout)
    threads = [
        threading.Thread(
            target=_produce, args=(plan, store, i, stop, failures), name=f"producer-{i}"
        )
        for i in range(len(plan.streams))
    ]
    try:
        for thread in threads:
            if stop.is_set():
                break
            thread.start()
        ready.set()
        for thread in threads:
            if thread.ident is not None:
                thread.join()
    finally:
        store.close()


def _stop_with_parent(stop: Any) -> None:
    from multiprocessing.connection import wait

    parent = multiprocessing.parent_process()
    if parent is not None:
        wait([parent.sentinel])
        stop.set()
        # threads blocked in a call to a server that froze would keep this process alive
        # without a parent: give them the grace a stop gets, then go
        time.sleep(_STOP_GRACE)
        os._exit(1)


def _produce(plan: ProducerPlan, store: Any, stream: int, stop: Any, failures: Any) -> None:
    from redis.exceptions import RedisError

    try:
        _publish(plan, store, stream, stop)
    except BaseException as exc:
        # errors after a stop come from the server going away first: not a failure
        if not stop.is_set():
            name = threading.current_thread().name
            store_error = isinstance(exc, (RedisError, OSError))
            failures.put(Failure(name, type(exc).__name__, str(exc), store_error))
            stop.set()


def _publish(plan: ProducerPlan, store: Any, stream: int, stop: Any) -> None:
    from lumo_sdk.redis.lumo_data import LumoData
    from lumo_sdk.synthetic import SyntheticStream

    src_id, key = plan.streams[stream]
    lumo = LumoData(src_id, "demo")
    synth = SyntheticStream(plan.width, plan.height, stream=stream)
    period = 1.0 / plan.fps
    due = time.monotonic()
    index = 0
    while not stop.is_set():
        # what a detector upstream would add: the moving square's box, drawn over it by a view
        box = {"label": "square", "box": list(synth.square_box(index)), "score": 0.97}
        data = lumo.create_lumo_data(
            synth.frame(index),
            frame_id=index,
            quality=plan.quality,
            results={"detections": [box]},
        )
        store.write_lumo_data(key, data, ttl=plan.ttl)
        index += 1
        due += period
        delay = due - time.monotonic()
        if delay > 0:
            stop.wait(delay)
        else:
            due = time.monotonic()  # fell behind: carry on at the rate, no burst
