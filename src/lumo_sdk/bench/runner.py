"""A benchmark run: the cases against one server, calibrated, then interleaved round after
round until every ratio is known well enough, then the wake latency."""

from __future__ import annotations

from typing import Any, Callable, NamedTuple

from .cases import (
    Subject,
    cache_support,
    check_reader,
    peer_decoders,
    poll_cases,
    stage_cases,
    wake_support,
)
from .frames import photo_like_image
from .machine import machine, server_software
from .result import CACHED, COMPARED, PACKAGE, BenchResult, Latency, Spread
from .timing import Timed, no_gc
from .wake import TINY_KEY, WAKE_KEY, wake_latency

__all__ = ["BenchInterrupted", "BenchRun", "Settings", "run"]

BENCH_KEY = "lumo:frames:bench"


class Settings(NamedTuple):
    """A run's setting; see :func:`run`."""

    width: int
    height: int
    quality: int
    min_rounds: int
    max_rounds: int
    spread: float
    sample_seconds: float
    wake_samples: int

    def check(self) -> None:
        """ValueError naming the setting at fault."""
        if self.width <= 0 or self.height <= 0:
            raise ValueError(
                f"size must be positive (width, height), got {(self.width, self.height)!r}"
            )
        if self.min_rounds < 1 or self.max_rounds < self.min_rounds:
            raise ValueError(
                f"rounds must be 1 <= min_rounds <= max_rounds, got {self.min_rounds!r}, "
                f"{self.max_rounds!r}"
            )
        if not self.spread > 0:
            raise ValueError(f"spread must be a positive fraction, got {self.spread!r}")
        if not self.sample_seconds > 0:
            raise ValueError(f"sample_seconds must be positive, got {self.sample_seconds!r}")
        if self.wake_samples < 1:
            raise ValueError(f"wake_samples must be at least 1, got {self.wake_samples!r}")


def run(
    size: tuple[int, int] = (1920, 1080),
    quality: int = 90,
    redis_url: str | None = None,
    *,
    min_rounds: int = 5,
    max_rounds: int = 25,
    spread: float = 0.05,
    sample_seconds: float = 0.1,
    wake_samples: int = 200,
    progress: Callable[[str], None] | None = None,
) -> BenchResult:
    """Measure every case against a real Redis; ``size`` is ``(width, height)``.

    ``redis_url``: a server to use; by default a private redis-server is started and stopped.
    Rounds run until the median of every ratio is known within ``spread`` (a fraction: the
    ratio's IQR over the square root of the rounds, relative to its median), at least
    ``min_rounds`` and at most ``max_rounds``. ``progress`` is called with a short text after
    each step.
    """
    from ..redis.server import EmbeddedRedis

    width, height = size
    settings = Settings(
        width, height, quality, min_rounds, max_rounds, spread, sample_seconds, wake_samples
    )
    settings.check()
    say = progress or (lambda message: None)
    if redis_url is not None:
        return _measure(settings, redis_url, say)
    say("starting a private redis-server")
    with EmbeddedRedis() as server:
        return _measure(settings, server.url, say)


class BenchInterrupted(KeyboardInterrupt):
    """Ctrl-C (or SIGTERM, where it is taken as Ctrl-C) after at least one round: ``result``
    holds what the rounds so far measured (``converged`` False)."""

    def __init__(self, result: BenchResult) -> None:
        super().__init__(f"interrupted after {result.rounds} rounds")
        self.result = result


def _measure(settings: Settings, url: str, say: Callable[[str], None]) -> BenchResult:
    with BenchRun(settings, url, say) as bench:
        try:
            bench.calibrate()
            while not bench.step():
                pass
            bench.measure_wake()
        except KeyboardInterrupt:
            if bench.rounds == 0:
                raise  # nothing measured yet
            bench.converged = False
            result = bench.result()
            result.interrupted = True
            raise BenchInterrupted(result) from None
        return bench.result()


class BenchRun:
    """The clients, readers and cases of one run against the server at ``url``; ``step()``
    times one interleaved round. A context manager: leaving it deletes the benchmark's keys
    and closes the clients."""

    def __init__(self, settings: Settings, url: str, say: Callable[[str], None]) -> None:
        import redis

        from ..redis import RedisWrapper

        self.settings, self.url, self.say = settings, url, say
        self.rounds = 0
        self.converged = False
        self.wake: Latency | None = None
        self.decoders, self.missing = peer_decoders()
        self.wrapper = RedisWrapper(url)
        self.cached: Any = None
        self.plain: Any = redis.Redis.from_url(url)  # the common way: redis-py with its defaults
        self.polls: list[Timed] = []
        self.stages: list[Timed] = []

    def __enter__(self) -> BenchRun:
        try:
            self._prepare()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def _prepare(self) -> None:
        import orjson
        import pybase64

        from ..redis import Encoder, LumoData
        from ..redis.frame_reader import FrameReader

        s = self.settings
        self.say(f"making a {s.width}x{s.height} photo-like frame")
        self.image = photo_like_image(s.height, s.width)
        payload = LumoData("bench").create_lumo_data(
            self.image, quality=s.quality, ts=1.0, frame_id=1
        )
        self.wrapper.write_lumo_data(BENCH_KEY, payload)
        raw = self.plain.get(BENCH_KEY)
        if raw is None:
            raise RuntimeError(f"the server did not keep the benchmark payload {BENCH_KEY!r}")
        self.server = server_software(self.plain.info("server"))
        # one thread per decode, as the floor's and the peers' decoders: a like-for-like poll
        # (a frame's decode on several cores has its own benchmark, benchmarks/)
        consumer = LumoData("bench", decode_threads=1)
        reader = FrameReader(self.wrapper, BENCH_KEY, consumer, Encoder.JPG)
        check_reader(reader, self.image.shape)
        subject = Subject(
            key=BENCH_KEY,
            raw=raw,
            parsed=orjson.loads(raw),
            jpeg=pybase64.b64decode(payload["frame"]),
            wrapper=self.wrapper,
            reader=reader,
            consumer=consumer,
            plain=self.plain,
            decoders=self.decoders,
        )
        self.subject = subject
        self.polls = poll_cases(subject, self._cached_reader())
        self.stages = stage_cases(subject)

    def _cached_reader(self) -> Any | None:
        """A reader on a ``client_cache=True`` store, or None (the reason in ``missing``)."""
        from ..redis import Encoder, LumoData, RedisWrapper
        from ..redis.frame_reader import FrameReader

        reason = cache_support(RedisWrapper)
        reader = None
        if reason is None:
            try:
                self.cached = RedisWrapper(self.url, client_cache=True)
                consumer = LumoData("bench", decode_threads=1)
                reader = FrameReader(self.cached, BENCH_KEY, consumer, Encoder.JPG)
                check_reader(reader, self.image.shape)
            except Exception as exc:  # an old server without key tracking, for one
                reason, reader = self._not_measured(exc), None
        if reason is not None:
            self.missing[CACHED] = reason
        return reader

    def calibrate(self) -> None:
        """Pick each case's number of calls per sample."""
        everything = self.polls + self.stages
        self.say(f"calibrating {len(everything)} cases")
        with no_gc():
            for timed in everything:
                timed.calibrate(self.settings.sample_seconds)

    def step(self) -> bool:
        """Time one round, every case once in an order rotated from the round before; True
        when the run is over (every ratio known within the spread, or the round limit)."""
        s = self.settings
        everything = self.polls + self.stages
        shift = self.rounds % len(everything)
        with no_gc():
            for timed in everything[shift:] + everything[:shift]:
                timed.sample()
        self.rounds += 1
        ratios = self._ratios()
        worst = max(ratio.uncertainty(self.rounds) for ratio in ratios)
        first = ratios[0]  # the new-frame poll against its floor
        self.say(
            f"round {self.rounds}/{s.max_rounds}: new-frame poll {PACKAGE} / floor "
            f"{first.median:.3f} (IQR {first.q1:.3f}..{first.q3:.3f}); "
            f"ratios known within {worst:.1%}"
        )
        self.converged = self.rounds >= s.min_rounds and worst <= s.spread
        return self.converged or self.rounds >= s.max_rounds

    def _ratios(self) -> list[Spread]:
        by_case = {t.case: t.samples for t in self.polls}
        return [
            Spread.of([x / y for x, y in zip(by_case[a], by_case[b])])
            for a, b, _ in COMPARED
            if a in by_case and b in by_case
        ]

    def measure_wake(self) -> None:
        """The wake latency, where the store client offers waits and the cache ran."""
        from ..redis import RedisWrapper

        reason = wake_support(RedisWrapper) or self.missing.get(CACHED)
        if reason is not None:
            self.missing["wake"] = reason
            return
        self.say(f"timing {self.settings.wake_samples} wakes")
        try:
            self.wake = wake_latency(self.url, self.plain, self.settings.wake_samples)
        except Exception as exc:  # the other rows stand without this one
            self.missing["wake"] = self._not_measured(exc)

    def result(self) -> BenchResult:
        """The run's samples and setting."""
        s = self.settings
        name, version = self.server
        return BenchResult(
            width=s.width,
            height=s.height,
            quality=s.quality,
            jpeg_bytes=len(self.subject.jpeg),
            payload_bytes=len(self.subject.raw),
            rounds=self.rounds,
            converged=self.converged,
            spread=s.spread,
            calls={t.case: t.number for t in self.polls},
            polls={t.case: t.samples for t in self.polls},
            stages={t.case: t.samples for t in self.stages},
            missing=self.missing,
            machine=machine(version, name),
            wake=self.wake,
        )

    def _not_measured(self, exc: BaseException) -> str:
        from ..redis.urls import mask_urls_in

        return f"not measured: {type(exc).__name__}: {mask_urls_in(str(exc), self.url)}"

    def close(self) -> None:
        """Delete the benchmark's keys and close every client."""
        try:
            self.plain.delete(BENCH_KEY, WAKE_KEY, TINY_KEY)
        finally:
            self.plain.close()
            self.wrapper.close()
            if self.cached is not None:
                self.cached.close()
