"""The loop of `lumo-frames watch`: one wait or poll per step, and what follows from it.

A bad frame is counted, shown once per kind and the watch goes on; a server that goes away is
retried with a growing pause for a bounded time; a new frame is saved and printed as asked.
"""

from __future__ import annotations

import json
import time
from dataclasses import dataclass
from typing import Any, TextIO

from .errors import CliError
from .exits import check_stop
from .retry import Backoff, store_errors

__all__ = ["WatchLoop", "WatchPlan", "pause", "result_line"]

# How long one wait for a change lasts at most, so that the figures keep moving.
WAIT_STEP = 0.25
# The shortest pause after a bad payload: one that stays bad fails every poll.
_BAD_PAUSE = 0.01


@dataclass(frozen=True)
class WatchPlan:
    """What the watch was asked to do."""

    key: str
    url: str
    waits: bool
    """Wait for the key to change between reads (else poll every `interval`)."""
    interval: float
    seconds: float | None
    frames: int | None
    retry_for: float
    every: int = 1
    results: TextIO | None = None
    """Where each new frame's result line goes (None: nowhere)."""


def result_line(key: str, raw: Any, record: dict[str, Any]) -> str:
    """One JSON line: the frame's id and ts, the stream, and its result fields."""
    from lumo_sdk.redis.payload import frame_id_of, result_fields, ts_of

    line = {
        "frame_id": frame_id_of(raw),
        "ts": ts_of(raw),
        "stream": key,
        "results": result_fields(record),
    }
    return json.dumps(line, default=str, ensure_ascii=False)


def pause(live: Any, seconds: float) -> None:
    """Sleep, keeping the figures moving."""
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return
        time.sleep(min(left, 0.1))
        check_stop()
        live.tick()


class WatchLoop:
    """One watch between its start and its end; `step()` until it answers False.

    After the loop: `seen_key` (a payload was read at least once) and `gave_up` (the error of
    a server lost for longer than the retry time, else None).
    """

    def __init__(self, plan: WatchPlan, store: Any, stream: Any, live: Any, saver: Any) -> None:
        self.plan = plan
        self.seen_key = False
        self.gave_up: BaseException | None = None
        self._store = store
        self._stream = stream
        self._live = live
        self._saver = saver
        self._backoff = Backoff(plan.retry_for)
        self._errors = store_errors()
        self._shown: set[str] = set()
        self._ts_told = False  # a ts that is not plausible seconds is told once
        # the first read is not waited for: the key may hold a frame already
        self._read_now = True
        self._start = time.monotonic()

    def run(self) -> None:
        while self.step():
            check_stop()

    def _time_left(self) -> float | None:
        if self.plan.seconds is None:
            return None
        return self.plan.seconds - (time.monotonic() - self._start)

    def step(self) -> bool:
        """One wait for a change or one poll, and its outcome; False when the watch is over."""
        left = self._time_left()
        if left is not None and left <= 0:
            return False
        try:
            poll = self._read(left)
        except self._errors as exc:
            return self._lost(exc)
        except ValueError as exc:  # this frame or payload: count it, go on
            self._bad_payload(exc)
            return True
        if poll is None:  # waited, nothing changed
            self._live.tick()
            return True
        self._answered(poll)
        if poll.is_new and self._new_frame(poll):
            return False
        self._live.tick()
        if self.plan.interval:
            pause(self._live, self.plan.interval)
        return True

    def _read(self, left: float | None) -> Any:
        if self.plan.waits and not self._read_now:
            wait = WAIT_STEP if left is None else min(WAIT_STEP, left)
            if not self._store.wait_for_change([self.plan.key], timeout=max(0.0, wait)):
                return None
        self._read_now = False
        return self._stream.poll()

    def _lost(self, exc: BaseException) -> bool:
        from lumo_sdk.redis.urls import mask_url, mask_urls_in

        self._read_now = True
        first = self._backoff.lost_since is None
        wait = self._backoff.lost()
        if wait is None:
            self.gave_up = exc
            return False
        if first:
            detail = mask_urls_in(str(exc) or type(exc).__name__, self.plan.url)
            self._live.print(f"Redis at {mask_url(self.plan.url)} lost: {detail}")
        self._live.status = f"Redis lost, retrying in {wait:.1f} s"
        pause(self._live, wait)
        return True

    def _bad_payload(self, exc: ValueError) -> None:
        self._read_now = True
        self._backoff.answered()
        kind = type(exc).__name__
        if kind not in self._shown:
            self._shown.add(kind)
            text = str(exc)
            if self.plan.key not in text:
                text = f"key {self.plan.key!r}: {text}"
            self._live.print(f"error ({kind}, shown once): {text}")
        self._live.tick()
        pause(self._live, max(self.plan.interval, _BAD_PAUSE))

    def _answered(self, poll: Any) -> None:
        from lumo_sdk.redis.urls import mask_url

        if self._backoff.answered():
            self._live.print(f"Redis at {mask_url(self.plan.url)} answers again")
            self._live.status = "" if self.seen_key else "waiting for the key"
        if poll.raw is not None:
            if not self.seen_key:
                self._live.status = ""
            self.seen_key = True

    def _new_frame(self, poll: Any) -> bool:
        """Save and print the new frame as asked; True when it was the last one asked for."""
        new = self._stream.stats.snapshot().new
        if not self._ts_told:
            self._tell_ts(poll.raw)
        if self._saver is not None and (new - 1) % self.plan.every == 0:
            path = self._save(poll, new)
            if path is not None:
                self._live.print(f"saved {path}")
        if self.plan.results is not None and poll.record is not None:
            print(result_line(self.plan.key, poll.raw, poll.record), file=self.plan.results)
            self.plan.results.flush()
        return self.plan.frames is not None and new >= self.plan.frames

    def _tell_ts(self, raw: Any) -> None:
        from lumo_sdk.redis.payload import ts_of
        from lumo_sdk.redis.payload.stamps import ts_problem

        found = ts_problem(ts_of(raw), time.time())
        if found is not None:
            self._ts_told = True
            problem, fix = found
            self._live.print(f"warning (shown once): stream {self.plan.key!r}: {problem}; {fix}")

    def _save(self, poll: Any, sequence: int) -> Any:
        try:
            return self._saver.save(poll.frame, poll.raw, sequence)
        except OSError as exc:
            raise CliError(
                f"cannot save a frame into {self._saver.folder}: {exc.strerror or exc}"
            ) from None
