"""The streams read for the view, on one thread: the store's tracked cache says which keys
changed, and only those are read, the repeats from memory.

A stream that does not change costs no GET; a new frame costs one, however many viewers look
at it. Each change becomes a :class:`~lumo_sdk.view.tiles.Tile`, handed to ``publish``. With no
keys named, the keys are found by SCAN with a pattern, again every ``rescan`` seconds; a key
no longer found is shown as gone.
"""

from __future__ import annotations

import collections
import threading
import time
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Callable

from lumo_sdk.redis.payload import layout

from .tiles import Tile, boxes_of, frame_jpeg

if TYPE_CHECKING:
    from lumo_sdk.redis._cache.store_cache import StoreCache

__all__ = ["MAX_STREAMS", "SourcePlan", "StreamSource"]

# The most streams one view shows (a page of 256 tiles is past what a person watches).
MAX_STREAMS = 256
# The longest wait for a change, so that a stop, a rescan and a retry come on time.
_WAIT_STEP = 0.25
# A key whose read failed is read again after this, not at every turn: the cache keeps no
# answer for it, and a wait would answer it at once, again and again.
_ERROR_REST = 1.0
# The pause after the server failed a whole read, growing to _LOST_PAUSE_MAX.
_LOST_PAUSE = 0.25
_LOST_PAUSE_MAX = 5.0
# Without change tracking (an old server): the pause between polls of every key.
_POLL_INTERVAL = 0.05
# The frames the rate is taken over.
_RATE_FRAMES = 16


@dataclass(frozen=True)
class SourcePlan:
    keys: tuple[str, ...]
    """The keys to show; empty: those found by SCAN with ``pattern``."""
    pattern: str
    max_pixels: int
    waits: bool
    """The store's cache can wait for changes (else every key is polled)."""
    rescan: float = 2.0


@dataclass
class _Stream:
    """What the source knows of one key (its thread alone touches it)."""

    identity: Any = None
    state: str = ""
    error: str | None = None
    rest_until: float = 0.0
    arrivals: collections.deque[float] = field(
        default_factory=lambda: collections.deque(maxlen=_RATE_FRAMES)
    )

    def rate(self) -> float | None:
        if len(self.arrivals) < 2:
            return None
        span = self.arrivals[-1] - self.arrivals[0]
        return round((len(self.arrivals) - 1) / span, 2) if span > 0 else None


class StreamSource:
    """Reads the streams of ``plan`` from ``store`` until :meth:`stop`.

    ``describe`` turns a failure of the store (a lost server) into the text the tiles show,
    with no password in it; ``warn`` takes a line for the log.
    """

    def __init__(
        self,
        store: Any,
        plan: SourcePlan,
        publish: Callable[[Tile], None],
        describe: Callable[[BaseException], str],
        warn: Callable[[str], None],
    ) -> None:
        from lumo_sdk.cli.retry import store_errors

        self._store = store
        self._plan = plan
        self._publish = publish
        self._describe = describe
        self._warn = warn
        self._errors = store_errors()
        self._streams: dict[str, _Stream] = {k: _Stream() for k in plan.keys[:MAX_STREAMS]}
        self._stop = threading.Event()
        self._told_cap = False
        self._thread = threading.Thread(target=self._run, name="view-source", daemon=True)

    def start(self) -> None:
        self._thread.start()

    def stop(self) -> None:
        self._stop.set()
        if self._thread.ident is not None:
            self._thread.join()

    def _run(self) -> None:
        try:
            self._loop()
        except Exception as exc:  # a fault of the view itself: said, not left as frozen tiles
            reason = f"the view stopped reading: {type(exc).__name__}: {exc}"
            self._warn(reason)
            for key, stream in self._streams.items():
                self._show(key, stream, "error", reason)

    def _loop(self) -> None:
        next_scan = 0.0
        pause = _LOST_PAUSE
        first = bool(self._plan.keys)
        while not self._stop.is_set():
            now = time.monotonic()
            try:
                if first:
                    self._read(list(self._streams))  # each named key's first state
                    first = False
                if not self._plan.keys and now >= next_scan:
                    self._scan()
                    next_scan = now + self._plan.rescan
                wait = (
                    min(_WAIT_STEP, max(next_scan - now, 0.0))
                    if not self._plan.keys
                    else _WAIT_STEP
                )
                keys = [k for k, s in self._streams.items() if s.rest_until <= now]
                if not keys:
                    self._stop.wait(wait)
                    continue
                self._read(self._changed(keys, wait))
                pause = _LOST_PAUSE
            except self._errors as exc:
                self._lost(exc)
                self._stop.wait(pause)
                pause = min(pause * 2, _LOST_PAUSE_MAX)

    def _changed(self, keys: list[str], wait: float) -> list[str]:
        if self._plan.waits:
            return sorted(self._store.wait_for_change(keys, timeout=wait))
        self._stop.wait(_POLL_INTERVAL)
        return keys

    def _read(self, keys: list[str]) -> None:
        if not keys:
            return
        answers: list[Any]
        if self._plan.waits:
            cache: StoreCache = self._store.client_cache
            answers = cache.read_many(keys)
        else:
            answers = []
            for key in keys:
                try:
                    answers.append(self._store.read_lumo_data(key))
                except self._errors:
                    raise
                except Exception as exc:  # that key's payload: its tile shows it
                    answers.append(exc)
        now = time.monotonic()
        for key, answer in zip(keys, answers):
            stream = self._streams.get(key)
            if stream is not None:
                self._take(key, stream, answer, now)

    def _take(self, key: str, stream: _Stream, answer: Any, now: float) -> None:
        if isinstance(answer, self._errors) and not _refused_for_key(answer):
            raise answer
        if isinstance(answer, Exception):
            stream.rest_until = now + _ERROR_REST
            stream.identity = None
            self._show(key, stream, "error", str(answer) or type(answer).__name__)
            return
        if answer is None:
            stream.identity = None
            self._show(key, stream, "gone", "no value under this key")
            return
        identity = (layout.ts_of(answer), layout.frame_id_of(answer))
        if identity == stream.identity and stream.state == "live":
            return  # a repeat, from the cache's memory
        stream.identity = identity
        try:
            jpeg = frame_jpeg(key, answer, self._plan.max_pixels)
        except (ValueError, TypeError, ImportError) as exc:
            stream.rest_until = now + _ERROR_REST
            self._show(key, stream, "error", str(exc) or type(exc).__name__)
            return
        stream.arrivals.append(now)
        stream.state, stream.error = "live", None
        self._publish(_live_tile(key, answer, jpeg, stream.rate()))

    def _show(self, key: str, stream: _Stream, state: str, error: str) -> None:
        """A tile without a frame, once per change of state or reason."""
        if (stream.state, stream.error) == (state, error):
            return
        stream.state, stream.error = state, error
        stream.arrivals.clear()
        self._publish(Tile(key=key, state=state, arrived=time.time(), error=error))

    def _lost(self, exc: BaseException) -> None:
        reason = self._describe(exc)
        for key, stream in self._streams.items():
            stream.identity = None
            self._show(key, stream, "error", reason)

    def _scan(self) -> None:
        found: list[str] = []
        for raw in self._store.client.scan_iter(match=self._plan.pattern, count=1000):
            key = raw.decode("utf-8", "replace") if isinstance(raw, bytes) else str(raw)
            if key.encode("utf-8", "replace") != raw and isinstance(raw, bytes):
                continue  # not UTF-8: no GET of the str would name it
            if key not in found:
                found.append(key)
            if len(found) > MAX_STREAMS * 4:
                break
        found.sort()
        if len(found) > MAX_STREAMS and not self._told_cap:
            self._told_cap = True
            self._warn(
                f"{len(found)} keys match {self._plan.pattern!r}: the view shows the first "
                f"{MAX_STREAMS}; name the keys or narrow --pattern"
            )
        found = found[:MAX_STREAMS]
        for key in [k for k in self._streams if k not in found]:
            stream = self._streams.pop(key)
            self._show(key, stream, "gone", "the key is gone")
        fresh = [k for k in found if k not in self._streams]
        for key in fresh:
            self._streams[key] = _Stream()
        self._read(fresh)


def _refused_for_key(exc: BaseException) -> bool:
    """A reply error that concerns one key's value (WRONGTYPE), not the server."""
    from redis.exceptions import ResponseError

    return isinstance(exc, ResponseError)


def _live_tile(key: str, record: Mapping[str, Any], jpeg: bytes, fps: float | None) -> Tile:
    meta = layout.meta_of(record) or {}
    ts = layout.ts_in(meta)
    shape = layout.shape_in(meta)
    encoder = layout.encoder_in(meta)
    return Tile(
        key=key,
        state="live",
        arrived=time.time(),
        frame_id=layout.frame_id_in(meta),
        ts=float(ts) if isinstance(ts, (int, float)) and not isinstance(ts, bool) else None,
        fps=fps,
        shape=[int(v) for v in shape]
        if isinstance(shape, list) and all(isinstance(v, int) for v in shape)
        else None,
        encoder=encoder if isinstance(encoder, str) else None,
        fields=[str(name) for name in layout.result_fields(record)],
        boxes=boxes_of(record),
        jpeg=jpeg,
    )
