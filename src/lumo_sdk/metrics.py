"""Prometheus metrics of frame readers, gathered around them without changing what they do.

A reader reaches its store only through the store client it was made with, and decodes only
through its stream data object; :class:`InstrumentedReader` makes the reader with two probes in
their place, which delegate every call and note what they saw, and answers each poll with
exactly what the reader answered::

    metrics = ReaderMetrics()                    # needs the package's `metrics` extra
    metrics.serve(9108)                          # http://127.0.0.1:9108/metrics
    reader = InstrumentedReader(store, key, LumoData("cam-1"), metrics=metrics, stream="cam-1")
    while True:
        is_new, frame = reader.get_frame()

A :class:`~lumo_sdk.redis.poller.FramePoller` takes instrumented readers as they are: they
forward what it relies on (:mod:`lumo_sdk.redis.poller.seam`), so their streams keep its one
round trip per store and its waits, and each poll is counted. Handing it ``reader.reader``
(the plain ``FrameReader`` inside) works as well; then pass each of its answers to
:meth:`InstrumentedReader.observe`.

The families, each labelled by ``stream``: ``lumo_polls_total``, ``lumo_new_frames_total``,
``lumo_repeats_total``, ``lumo_missing_keys_total``, ``lumo_errors_total`` (also by ``kind``, the
exception's class), the histograms ``lumo_decode_seconds`` and ``lumo_frame_age_seconds`` (now
minus the producer's ``ts`` when a new frame is decoded), and the gauge
``lumo_seconds_since_last_new_frame`` (since the reader was made, before its first new frame).

This module imports ``prometheus_client`` only when a :class:`ReaderMetrics` is made, so that
the probes serve without it.
"""

from __future__ import annotations

import threading
import time
from dataclasses import dataclass
from typing import Any

from .redis.payload import ts_seconds

__all__ = ["InstrumentedReader", "Outcome", "ReaderMetrics", "frame_ts"]

_DECODE_BUCKETS = (0.0005, 0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1.0, 2.0)
_AGE_BUCKETS = (0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1.0, 2.0, 5.0, 10.0, 30.0, 60.0)
_METRICS_HINT = (
    "lumo_sdk.metrics needs prometheus_client: install the package's `metrics` extra "
    "(pip install 'lumo-frame-reader[metrics]', or pip install '.[metrics]' in a source checkout)"
)


def frame_ts(payload: Any) -> float | None:
    """The producer's ``meta.ts`` of a payload or frame record, when it is a number."""
    return ts_seconds(payload)


class ReaderMetrics:
    """The metric families of any number of streams, on ``registry`` (prometheus_client's
    default registry unless given; give each instance its own registry to make several)."""

    def __init__(self, registry: Any = None, namespace: str = "lumo") -> None:
        try:
            import prometheus_client as prom
        except ImportError as exc:
            raise ImportError(_METRICS_HINT) from exc
        self._prom = prom
        self.registry = prom.REGISTRY if registry is None else registry
        common: dict[str, Any] = {"namespace": namespace, "registry": self.registry}
        stream = ["stream"]
        self.polls = prom.Counter("polls", "Polls of a stream's reader.", stream, **common)
        self.new_frames = prom.Counter(
            "new_frames", "Polls that answered a new frame.", stream, **common
        )
        self.repeats = prom.Counter(
            "repeats", "Polls that read a frame already seen (nothing decoded).", stream, **common
        )
        self.missing_keys = prom.Counter(
            "missing_keys", "Polls that found no payload under the key.", stream, **common
        )
        self.errors = prom.Counter(
            "errors", "Polls that raised, by exception class.", ["stream", "kind"], **common
        )
        self.decode_seconds = prom.Histogram(
            "decode_seconds", "Decode time of a new frame.", stream, buckets=_DECODE_BUCKETS,
            **common,
        )  # fmt: skip
        self.frame_age_seconds = prom.Histogram(
            "frame_age_seconds",
            "Age of a new frame when decoded: now minus the producer's ts.",
            stream,
            buckets=_AGE_BUCKETS,
            **common,
        )
        self.since_last_new = prom.Gauge(
            "seconds_since_last_new_frame",
            "Seconds since the stream's last new frame (since it was first watched, before).",
            stream,
            **common,
        )
        self._lock = threading.Lock()
        self._last_new: dict[str, float] = {}

    def add_stream(self, stream: str) -> None:
        """Start the stream's figures at zero, so that they show before its first poll."""
        with self._lock:
            if stream in self._last_new:
                return
            self._last_new[stream] = time.monotonic()
        for family in (self.polls, self.new_frames, self.repeats, self.missing_keys):
            family.labels(stream)
        self.since_last_new.labels(stream).set_function(lambda: self._since(stream))

    def _since(self, stream: str) -> float:
        with self._lock:
            last = self._last_new.get(stream)
        return 0.0 if last is None else time.monotonic() - last

    def record(self, stream: str, outcome: Outcome) -> None:
        """Count one poll of ``stream``."""
        self.polls.labels(stream).inc()
        if outcome.error is not None:
            self.errors.labels(stream, type(outcome.error).__name__).inc()
        elif outcome.is_new:
            with self._lock:
                self._last_new[stream] = time.monotonic()
            self.new_frames.labels(stream).inc()
            if outcome.decode_seconds is not None:
                self.decode_seconds.labels(stream).observe(outcome.decode_seconds)
            if outcome.age_seconds is not None:
                self.frame_age_seconds.labels(stream).observe(max(0.0, outcome.age_seconds))
        elif outcome.missing:
            self.missing_keys.labels(stream).inc()
        else:
            self.repeats.labels(stream).inc()

    def serve(self, port: int, host: str = "127.0.0.1") -> Any:
        """Serve the metrics over HTTP at ``http://host:port/metrics`` from a daemon thread
        (loopback only unless ``host`` says otherwise); answers the server, to ``shutdown()``."""
        started = self._prom.start_http_server(port, addr=host, registry=self.registry)
        return started[0] if isinstance(started, tuple) else started


@dataclass(frozen=True)
class Outcome:
    """What one poll did, as the probes saw it."""

    is_new: bool
    missing: bool
    """No payload under the key (the answer was negative and nothing was read)."""
    decode_seconds: float | None
    age_seconds: float | None
    """Now minus the producer's ts, for a new frame whose payload carries one."""
    error: BaseException | None


class _StoreProbe:
    """Delegates the reader's payload read and keeps what it answered."""

    def __init__(self, store: Any) -> None:
        self._store = store
        # every read goes on to the store: a poller batches on it (see poller_seam)
        self.__wrapped__ = store
        self.read = False
        self.payload: Any = None

    def read_lumo_data(self, redis_key: str) -> Any:
        self.read, self.payload = False, None
        payload = self._store.read_lumo_data(redis_key=redis_key)
        self.read, self.payload = True, payload
        return payload


class _DecodeProbe:
    """Delegates the reader's decode call and times it."""

    def __init__(self, data_manager: Any) -> None:
        self._data_manager = data_manager
        self.seconds: float | None = None

    def parse_lumo_data(self, data: Any, version: int, encoder: str, with_base64: bool) -> Any:
        start = time.perf_counter()
        try:
            return self._data_manager.parse_lumo_data(
                data=data, version=version, encoder=encoder, with_base64=with_base64
            )
        finally:
            self.seconds = time.perf_counter() - start


class InstrumentedReader:
    """A ``FrameReader(store, redis_key, data_manager, encoder)`` whose polls are counted.

    ``get_frame()`` and ``receive_metadata()`` answer, and raise, exactly what the reader does;
    ``last`` is the :class:`Outcome` of the latest poll and ``last_payload`` the payload it read
    (None when the key was missing; kept until the next poll). Polled by one caller at a time,
    as a reader is.
    """

    def __init__(
        self,
        store: Any,
        redis_key: str,
        data_manager: Any,
        encoder: str | None = None,
        *,
        metrics: ReaderMetrics | None = None,
        stream: str | None = None,
    ) -> None:
        from lumo_sdk.redis.frame_reader import FrameReader

        self._store = _StoreProbe(store)
        self._decoder = _DecodeProbe(data_manager)
        if encoder is None:
            self.reader = FrameReader(self._store, redis_key, self._decoder)
        else:
            self.reader = FrameReader(self._store, redis_key, self._decoder, encoder)
        self.stream = stream or redis_key
        self.metrics = metrics
        if metrics is not None:
            metrics.add_stream(self.stream)
        self.last: Outcome | None = None

    @property
    def last_payload(self) -> Any:
        return self._store.payload

    # What a poller reads of a reader, forwarded from the reader inside (see poller_seam).

    @property
    def _redis(self) -> Any:
        return self.reader._redis

    @property
    def _redis_key(self) -> Any:
        return self.reader._redis_key

    @property
    def _last_ts(self) -> Any:
        return self.reader._last_ts

    @property
    def _last_frame_id(self) -> Any:
        return self.reader._last_frame_id

    def get_frame(self) -> Any:
        self._start()
        try:
            result = self.reader.get_frame()
        except Exception as exc:
            self.observe(exc)
            raise
        self.observe(result)
        return result

    def receive_metadata(self) -> Any:
        self._start()
        try:
            result = self.reader.receive_metadata()
        except Exception as exc:
            self.observe(exc)
            raise
        self.observe(result)
        return result

    def _start(self) -> None:
        self.last = None
        self._store.read, self._store.payload = False, None
        self._decoder.seconds = None

    def observe(self, answer: Any) -> Outcome:
        """Count the poll whose answer (a retrieval result, or the exception it raised) this is:
        called by the operations above, and by a caller that polled ``reader`` itself."""
        if isinstance(answer, BaseException):
            outcome = Outcome(False, False, None, None, answer)
        elif answer[0]:
            ts = frame_ts(self._store.payload)
            age = None if ts is None else time.time() - ts
            outcome = Outcome(True, False, self._decoder.seconds, age, None)
        else:
            missing = self._store.read and self._store.payload is None
            outcome = Outcome(False, missing, None, None, None)
        self.last = outcome
        if self.metrics is not None:
            self.metrics.record(self.stream, outcome)
        return outcome
