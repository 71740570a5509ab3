"""Per-stream poll figures, gathered around a `FrameReader` without changing what it does.

The reader is made by `lumo_sdk.metrics.InstrumentedReader` over probes of its store client and
stream data object; each poll's outcome goes into the stream's `StreamStats` (the live table
and summary) and, when asked for, into Prometheus metrics.
"""

from __future__ import annotations

import bisect
import threading
import time
from collections import deque
from dataclasses import dataclass
from typing import Any, NamedTuple

from lumo_sdk.metrics import InstrumentedReader, Outcome, ReaderMetrics

__all__ = [
    "CostMeter",
    "Costs",
    "MeasuredStream",
    "Poll",
    "Rates",
    "Snapshot",
    "StreamStats",
    "percentiles",
]

# Percentiles are taken over the most recent samples; this bounds memory on long runs.
_WINDOW = 100_000
# Frame intervals are estimated from this many of the latest new frames.
_INTERVALS = 20


def percentiles(samples: list[float], *points: float) -> list[float | None]:
    """Nearest-rank percentiles of `samples` (None for each point when there are none)."""
    if not samples:
        return [None for _ in points]
    ordered = sorted(samples)
    n = len(ordered)
    return [ordered[min(n - 1, max(0, round(p / 100 * (n - 1))))] for p in points]


@dataclass(frozen=True)
class Snapshot:
    name: str
    polls: int
    new: int
    repeats: int
    missing: int
    errors: dict[str, int]
    decode: list[float]
    latency: list[float]
    decode_total: float
    last_ts: float | None
    """The producer's ts of the latest new frame."""
    since_new: float | None
    """Seconds since the latest new frame (None before the first)."""
    interval: float | None
    """Mean time between the latest new frames, when there were a few."""
    taken: float
    """time.monotonic() of the snapshot."""

    @property
    def found(self) -> int:
        """Polls that read a payload: each would have been a decode without the repeat check."""
        return self.new + self.repeats

    @property
    def error_count(self) -> int:
        return sum(self.errors.values())

    def age(self, now_wall: float) -> float | None:
        """Age of the latest new frame: now minus the producer's ts."""
        return None if self.last_ts is None else max(0.0, now_wall - self.last_ts)

    def stale_after(self, threshold: float | None) -> float:
        """Seconds without a new frame after which the stream counts as stale: `threshold`
        when given, else 5 frame intervals when the rate is known, else 2 s."""
        if threshold is not None:
            return threshold
        return 5 * self.interval if self.interval is not None else 2.0

    def stale(self, threshold: float | None, elapsed: float) -> bool:
        """No new frame for longer than the threshold (counted from the start before the
        first frame)."""
        quiet = self.since_new if self.since_new is not None else elapsed
        return quiet > self.stale_after(threshold)


class StreamStats:
    """Counts and timings of one stream's polls; safe to update from one thread and read
    from another."""

    def __init__(self, name: str) -> None:
        self.name = name
        self._lock = threading.Lock()
        self._polls = self._new = self._repeats = self._missing = 0
        self._errors: dict[str, int] = {}
        self._decode: deque[float] = deque(maxlen=_WINDOW)
        self._latency: deque[float] = deque(maxlen=_WINDOW)
        self._new_times: deque[float] = deque(maxlen=_INTERVALS + 1)
        self._decode_total = 0.0
        self._last_ts: float | None = None

    def add(self, outcome: Outcome) -> None:
        now = time.monotonic()
        with self._lock:
            self._polls += 1
            if outcome.error is not None:
                kind = type(outcome.error).__name__
                self._errors[kind] = self._errors.get(kind, 0) + 1
            elif outcome.is_new:
                self._new += 1
                self._new_times.append(now)
                if outcome.decode_seconds is not None:
                    self._decode.append(outcome.decode_seconds)
                    self._decode_total += outcome.decode_seconds
                if outcome.age_seconds is not None:
                    self._latency.append(max(0.0, outcome.age_seconds))
                    self._last_ts = time.time() - outcome.age_seconds
            elif outcome.missing:
                self._missing += 1
            else:
                self._repeats += 1

    def snapshot(self) -> Snapshot:
        now = time.monotonic()
        with self._lock:
            counts = (self._polls, self._new, self._repeats, self._missing)
            errors = dict(self._errors)
            decode, latency = list(self._decode), list(self._latency)
            total, last_ts = self._decode_total, self._last_ts
            times = list(self._new_times)
        since = now - times[-1] if times else None
        interval = (times[-1] - times[0]) / (len(times) - 1) if len(times) >= 3 else None
        return Snapshot(
            self.name, *counts, errors, decode, latency, total, last_ts, since, interval, now
        )


class Rates:
    """Polls and new frames per second over the latest `window` seconds (or more, up to the
    spacing of the looks), per stream; None until a window's worth has passed."""

    def __init__(self, window: float = 1.0) -> None:
        self._window = window
        self._history: dict[str, deque[tuple[float, int, int]]] = {}

    def __call__(self, snap: Snapshot) -> tuple[float | None, float | None]:
        history = self._history.setdefault(snap.name, deque())
        history.append((snap.taken, snap.polls, snap.new))
        # keep the newest sample that is at least a window old, and everything after it
        times = [t for t, _, _ in history]
        oldest = bisect.bisect_right(times, snap.taken - self._window) - 1
        for _ in range(max(0, oldest)):
            history.popleft()
        t0, polls0, new0 = history[0]
        dt = snap.taken - t0
        if dt < self._window:
            return None, None
        return (snap.polls - polls0) / dt, (snap.new - new0) / dt


@dataclass(frozen=True)
class Poll:
    is_new: bool
    frame: Any
    record: dict[str, Any] | None
    raw: dict[str, Any] | None
    """The payload this poll read (None when the key was missing)."""


class MeasuredStream:
    """One stream's `FrameReader` with its figures; `poll()` is one `receive_metadata()`, whose
    errors are counted in the figures and raised. A caller that polls `reader` otherwise (a
    `FramePoller` of many streams) calls `count_latest()` after each of its cycles."""

    def __init__(
        self,
        store: Any,
        redis_key: str,
        data_manager: Any,
        encoder: str,
        name: str | None = None,
        metrics: ReaderMetrics | None = None,
    ) -> None:
        self.key = redis_key
        self.stats = StreamStats(name or redis_key)
        self._reader = InstrumentedReader(
            store, redis_key, data_manager, encoder, metrics=metrics, stream=self.stats.name
        )
        self._counted: Outcome | None = None

    @property
    def reader(self) -> InstrumentedReader:
        return self._reader

    def count_latest(self) -> None:
        """Count the reader's latest poll, once, when it is one not counted yet."""
        last = self._reader.last
        if last is not None and last is not self._counted:
            self._counted = last
            self.stats.add(last)

    def poll(self) -> Poll:
        reader = self._reader
        try:
            is_new, frame, record = reader.receive_metadata()
        finally:
            if reader.last is not None:
                self.stats.add(reader.last)
        return Poll(bool(is_new), frame, record, reader.last_payload)


@dataclass(frozen=True)
class Costs:
    """What the new frames of a run cost, each per new frame (None when not known)."""

    gets: float | None
    """GETs the server answered (its own count, from INFO)."""
    server_bytes: float | None
    """Bytes the server sent (its own count, from INFO)."""
    cpu: float | None
    """Seconds of this process's CPU (user and system), less what the meter was told to leave
    out (the demo's producers)."""


class _Reading(NamedTuple):
    """The server's counters at one moment, and the new frames counted by then."""

    run_id: str
    gets: int
    sent: int
    new: int


class CostMeter:
    """Counts, from a start, the server's GETs and bytes sent (INFO commandstats and stats) and
    the process's CPU time, to be shared out over the new frames.

    The server's figures are its totals: the run's own only when nothing else reads the server
    (the demo's private server). They are read at most once a second, and each reading is
    paired with the new frames counted at that moment, so that the two always cover the same
    span. A span across which the counters cannot be compared (the server restarted: another
    run_id, or a counter that went back; the server lost for a while) is left out, frames and
    GETs alike. A server that refuses INFO (an ACL, a cluster client) leaves them unknown.
    """

    def __init__(self, client: Any, leave_out: Any = None, every: float = 1.0) -> None:
        self._client = client
        self._leave_out = leave_out if leave_out is not None else (lambda: 0.0)
        self._every = every
        self._refused = client is None
        self._last: _Reading | None = None
        self._gets = self._sent = self._counted_new = 0
        self.spans_left_out = 0
        self._read_at = 0.0
        self._cpu0 = 0.0
        self._own_bytes = 0

    def start(self, new: int = 0) -> None:
        self._cpu0 = self._cpu()
        self._last = self._read_server(new)
        self._read_at = time.monotonic()

    def _cpu(self) -> float:
        return time.process_time() - float(self._leave_out())

    def _read_server(self, new: int) -> _Reading | None:
        if self._refused:
            return None
        from redis.exceptions import ConnectionError, ResponseError, TimeoutError

        try:
            server = self._client.info("server")
            stats = self._client.info("stats")
            commands = self._client.info("commandstats")
            gets = commands.get("cmdstat_get", {}).get("calls", 0)
            # the INFO replies are server output too: leave out the meter's own reading
            own = _info_size(server) + _info_size(stats) + _info_size(commands)
            sent = int(stats["total_net_output_bytes"]) - own
            return _Reading(str(server.get("run_id", "")), int(gets), sent, new)
        except (ConnectionError, TimeoutError, OSError):
            return None  # a lost server: known again once it is back
        except (ResponseError, KeyError, TypeError, AttributeError, ValueError):
            self._refused = True  # no INFO for us, or answers of another shape
            return None

    def _add(self, reading: _Reading | None) -> None:
        last, self._last = self._last, reading
        if reading is None:
            if last is not None:
                self.spans_left_out += 1
            return
        if last is None:
            return  # a new baseline
        gets, sent, new = reading.gets - last.gets, reading.sent - last.sent, reading.new - last.new
        if reading.run_id != last.run_id or min(gets, sent, new) < 0:
            self.spans_left_out += 1  # a restart between the two: nothing to compare
            return
        self._gets += gets
        self._sent += sent
        self._counted_new += new

    def costs(self, new: int, *, fresh: bool = False) -> Costs:
        """Per new frame since `start()`; `fresh` reads the server now whatever the time."""
        now = time.monotonic()
        if fresh or now - self._read_at >= self._every:
            self._read_at = now
            self._add(self._read_server(new))
        if new <= 0:
            return Costs(None, None, None)
        cpu = max(0.0, self._cpu() - self._cpu0) / new
        if self._counted_new <= 0:
            return Costs(None, None, cpu)
        return Costs(self._gets / self._counted_new, self._sent / self._counted_new, cpu)


def _info_size(info: dict[str, Any]) -> int:
    """About the bytes of the INFO reply that redis-py parsed into `info`: its "name:value"
    lines (a command's figures as "a=1,b=2"), the section header and the reply's framing."""
    size = 32
    for name, value in info.items():
        if isinstance(value, dict):
            value = ",".join(f"{k}={v}" for k, v in value.items())
        size += len(str(name)) + len(str(value)) + 3
    return size
