"""Per-stream poll figures, gathered around a `FrameReader` without changing what it does.

The reader takes any object that offers `read_lumo_data` as its store and any object that
offers `parse_lumo_data` as its stream data; the two probes below delegate to the real ones
and note what the tool needs to know: whether a poll found the key, and how long a decode took.
"""

from __future__ import annotations

import threading
import time
from collections import deque
from dataclasses import dataclass
from typing import Any

import numpy as np

__all__ = ["Poll", "Poller", "Snapshot", "StreamStats"]

# Percentiles are taken over the most recent samples; this bounds memory on long runs.
_WINDOW = 100_000


@dataclass(frozen=True)
class Snapshot:
    name: str
    polls: int
    new: int
    repeats: int
    missing: int
    decode_p50: float | None
    decode_p95: float | None
    latency_p50: float | None
    latency_p95: float | None
    decode_total: float

    @property
    def found(self) -> int:
        """Polls that read a payload: each would have been a decode without the repeat check."""
        return self.new + self.repeats


def _percentiles(samples: list[float]) -> tuple[float | None, float | None]:
    if not samples:
        return None, None
    p50, p95 = np.percentile(np.asarray(samples, dtype=np.float64), [50, 95])
    return float(p50), float(p95)


class StreamStats:
    """Counts and timings of one stream's polls; safe to update from one thread and read
    from another."""

    def __init__(self, name: str) -> None:
        self.name = name
        self._lock = threading.Lock()
        self._polls = self._new = self._repeats = self._missing = 0
        self._decode: deque[float] = deque(maxlen=_WINDOW)
        self._latency: deque[float] = deque(maxlen=_WINDOW)
        self._decode_total = 0.0

    def add_missing(self) -> None:
        with self._lock:
            self._polls += 1
            self._missing += 1

    def add_repeat(self) -> None:
        with self._lock:
            self._polls += 1
            self._repeats += 1

    def add_new(self, decode_seconds: float, latency_seconds: float | None) -> None:
        with self._lock:
            self._polls += 1
            self._new += 1
            self._decode.append(decode_seconds)
            self._decode_total += decode_seconds
            if latency_seconds is not None:
                self._latency.append(latency_seconds)

    def snapshot(self) -> Snapshot:
        with self._lock:
            counts = (self._polls, self._new, self._repeats, self._missing)
            decode, latency = list(self._decode), list(self._latency)
            total = self._decode_total
        d50, d95 = _percentiles(decode)
        l50, l95 = _percentiles(latency)
        return Snapshot(self.name, *counts, d50, d95, l50, l95, total)


class _StoreProbe:
    """Delegates the reader's payload read and keeps the last payload read."""

    def __init__(self, store: Any) -> None:
        self._store = store
        self.last: Any = None

    def read_lumo_data(self, redis_key: str) -> Any:
        self.last = None
        self.last = self._store.read_lumo_data(redis_key=redis_key)
        return self.last


class _DecodeProbe:
    """Delegates the reader's decode call and times it."""

    def __init__(self, data_manager: Any) -> None:
        self._data_manager = data_manager
        self.seconds = 0.0

    def parse_lumo_data(self, data: Any, version: int, encoder: str, with_base64: bool) -> Any:
        start = time.perf_counter()
        try:
            return self._data_manager.parse_lumo_data(
                data=data, version=version, encoder=encoder, with_base64=with_base64
            )
        finally:
            self.seconds = time.perf_counter() - start


@dataclass(frozen=True)
class Poll:
    is_new: bool
    frame: np.ndarray | None
    record: dict[str, Any] | None
    raw: dict[str, Any] | None
    """The payload this poll read (None when the key was missing)."""


def _frame_ts(record: Any) -> float | None:
    try:
        ts = record["meta"]["ts"]
    except (KeyError, TypeError):
        return None
    if isinstance(ts, (int, float)) and not isinstance(ts, bool):
        return float(ts)
    return None


class Poller:
    """One stream's `FrameReader` with its figures; `poll()` is one `receive_metadata()`."""

    def __init__(
        self, store: Any, redis_key: str, data_manager: Any, encoder: str, name: str | None = None
    ) -> None:
        from lumo_sdk.redis.frame_reader import FrameReader

        self._store = _StoreProbe(store)
        self._decoder = _DecodeProbe(data_manager)
        self.reader = FrameReader(self._store, redis_key, self._decoder, encoder)
        self.stats = StreamStats(name or redis_key)

    def poll(self) -> Poll:
        is_new, frame, record = self.reader.receive_metadata()
        raw = self._store.last
        if is_new:
            ts = _frame_ts(record)
            latency = time.time() - ts if ts is not None else None
            self.stats.add_new(self._decoder.seconds, latency)
        elif raw is None:
            self.stats.add_missing()
        else:
            self.stats.add_repeat()
        return Poll(bool(is_new), frame, record, raw)
