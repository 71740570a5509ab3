"""Benchmark of one frame poll: lumo_sdk against the floor and the common redis-py way.

    lumo-frames bench [--size 1920x1080] [--quality 90] [--rounds 25] [--plot FILE.png]

(``python -m lumo_sdk.bench`` is the same command.) Without ``--redis-url`` a private
redis-server is started. Every case reads the same payload, a photo-like JPEG frame in the
SDK's JSON layout, from the same server in the same run:

- lumo_sdk, new frame: ``FrameReader.get_frame`` on a payload it has not seen (the reader's
  stream position is cleared before each call, outside the timed region, so each poll is a
  full read, check and decode of a new frame);
- lumo_sdk, repeat: ``get_frame`` on a payload it has already reported;
- lumo_sdk, cached repeat: the same on a ``RedisWrapper(url, client_cache=True)``, which
  answers an unchanged key from memory (when the store client offers it);
- floor, new frame: a redis-py GET of the payload plus a libjpeg-turbo decode of the JPEG
  bytes alone (no JSON, no base64), the least work any consumer must do;
- floor, repeat: a GET plus an orjson parse, the least work that can tell a repeat by reading;
- the common way: redis-py GET, ``json.loads``, ``base64.b64decode``, then ``cv2.imdecode``
  or Pillow, decoding on every poll;
- wake latency: a producer process's SET to the return of ``RedisWrapper.wait_for_change`` in
  this one, beside the producer's GET round trip of a tiny value (when the store client offers
  it).

Timing: ``time.perf_counter`` around each call, garbage collection off while timing. A round
runs every case once, for a number of calls that takes about ``sample_seconds``, in an order
rotated from round to round. The figure of a case is the median over rounds of its mean time
per call, with the interquartile range; a ratio is the median of the ratios within each round,
so that both sides of it saw the same moment of a shared machine. Rounds go on until the
median of every ratio is known within ``spread`` (its IQR over the square root of the number
of rounds, about the standard error of a median), or the round limit is reached.
"""

from __future__ import annotations

import base64
import functools
import gc
import importlib
import inspect
import io
import json
import math
import os
import platform
import queue
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from collections.abc import Iterable, Iterator, Sequence
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import Any, Callable, NamedTuple

import numpy as np
import numpy.typing as npt

__all__ = [
    "CACHED",
    "CV2",
    "FLOOR",
    "NEW",
    "PACKAGE",
    "PILLOW",
    "REPEAT",
    "STAGES",
    "WAYS",
    "BenchResult",
    "Case",
    "Comparison",
    "Latency",
    "Spread",
    "describe_machine",
    "machine",
    "main",
    "photo_like_image",
    "run",
]

PACKAGE = "lumo_sdk"
CV2 = "redis-py+json+base64+cv2"
PILLOW = "redis-py+json+base64+Pillow"
FLOOR = "floor"
WAYS = (PACKAGE, CV2, PILLOW, FLOOR)  # the ways of reading a frame, in the order shown

NEW = "new-frame poll"
REPEAT = "repeat poll"
CACHED = "cached repeat poll"
POLLS = (NEW, REPEAT, CACHED)
STAGES = ("GET", "parse", "check", "base64", "decode")

_BENCH_KEY = "lumo:frames:bench"
_WAKE_KEY = "lumo:frames:bench-wake"
_TINY_KEY = "lumo:frames:bench-tiny"
_PEERS_EXTRA = "the package's 'bench' extra (opencv-python-headless, Pillow)"
_MAX_CALLS = 100_000
_WAKE_TIMEOUT = 5.0


class Case(NamedTuple):
    """What a case measures: a way of reading and a poll kind or a stage."""

    way: str
    what: str


class Spread(NamedTuple):
    """Median and interquartile range of a set of samples."""

    median: float
    q1: float
    q3: float

    @classmethod
    def of(cls, samples: Sequence[float]) -> Spread:
        if len(samples) < 2:
            return cls(samples[0], samples[0], samples[0])
        q1, q2, q3 = statistics.quantiles(samples, n=4, method="inclusive")
        return cls(q2, q1, q3)

    def uncertainty(self, rounds: int) -> float:
        """How well the median is known, relative to it: the IQR over the square root of the
        number of samples (about the standard error of a median)."""
        if not self.median:
            return float("inf")
        return (self.q3 - self.q1) / math.sqrt(rounds) / abs(self.median)

    def straddles(self, value: float) -> bool:
        return self.q1 <= value <= self.q3


class Latency(NamedTuple):
    """Wake latency and the tiny GET round trip beside it, seconds per sample."""

    wake: list[float]
    tiny_get: list[float]

    @staticmethod
    def percentile(samples: Sequence[float], p: int) -> float:
        if len(samples) < 2:
            return samples[0]
        return statistics.quantiles(samples, n=100, method="inclusive")[p - 1]


class Comparison(NamedTuple):
    """`numerator / denominator`, both medians of one run; `floor` when the numerator does
    strictly more work than the denominator, so that a ratio under 1 can only be noise."""

    numerator: Case
    denominator: Case
    ratio: Spread
    floor: bool

    @property
    def name(self) -> str:
        top, bottom = self.numerator, self.denominator
        if top.what == bottom.what:
            return f"{top.what}: {top.way} / {bottom.way}"
        if top.way == bottom.way:
            return f"{top.way}: {top.what} / {bottom.what}"
        return f"{_label(top)} / {_label(bottom)}"

    @property
    def note(self) -> str:
        if self.floor and self.ratio.median < 1:
            return "under 1 is noise: this poll does strictly more work than its floor"
        if self.ratio.straddles(1.0):
            return "within noise of 1"
        return ""


# (numerator, denominator, whether the denominator is the numerator's floor)
_COMPARED = (
    (Case(PACKAGE, NEW), Case(FLOOR, NEW), True),
    (Case(PACKAGE, NEW), Case(CV2, NEW), False),
    (Case(PACKAGE, NEW), Case(PILLOW, NEW), False),
    (Case(PACKAGE, REPEAT), Case(FLOOR, REPEAT), True),
    (Case(PACKAGE, NEW), Case(PACKAGE, REPEAT), False),
    (Case(FLOOR, REPEAT), Case(PACKAGE, CACHED), False),
)


def _label(case: Case) -> str:
    return f"{case.way} {case.what}"


@dataclass
class BenchResult:
    """Samples (seconds per call, one per round) of every case, and the run's setting."""

    width: int
    height: int
    quality: int
    jpeg_bytes: int
    payload_bytes: int
    rounds: int
    converged: bool
    spread: float
    calls: dict[Case, int]
    polls: dict[Case, list[float]]
    stages: dict[Case, list[float]]
    missing: dict[str, str] = field(default_factory=dict)  # way or poll -> why it did not run
    machine: dict[str, str] = field(default_factory=dict)
    wake: Latency | None = None

    def poll(self, way: str, poll: str = NEW) -> Spread | None:
        samples = self.polls.get(Case(way, poll))
        return Spread.of(samples) if samples else None

    def ratio(self, numerator: Case, denominator: Case) -> Spread | None:
        """The ratio of two cases, round by round."""
        top, bottom = self.polls.get(numerator), self.polls.get(denominator)
        if not top or not bottom:
            return None
        return Spread.of([a / b for a, b in zip(top, bottom)])

    def stage_costs(self) -> dict[str, dict[str, float]]:
        """Way -> {stage: median seconds}, for the ways that ran, stages in pipeline order."""
        costs: dict[str, dict[str, float]] = {}
        for way in WAYS:
            found = {
                stage: statistics.median(self.stages[Case(way, stage)])
                for stage in STAGES
                if Case(way, stage) in self.stages
            }
            if found:
                costs[way] = found
        return costs

    def comparisons(self) -> list[Comparison]:
        found = []
        for numerator, denominator, floor in _COMPARED:
            ratio = self.ratio(numerator, denominator)
            if ratio is not None:
                found.append(Comparison(numerator, denominator, ratio, floor))
        return found

    def table(self) -> str:
        """The figures as plain text: the machine, medians, ratios, stage costs, wake latency."""
        kb = 1000
        lines = [
            f"Poll of a {self.width}x{self.height} JPEG frame at quality {self.quality}: "
            f"JPEG {self.jpeg_bytes / kb:.0f} KB, JSON payload {self.payload_bytes / kb:.0f} KB",
            *describe_machine(self.machine),
        ]
        known = f"known within {self.spread:.0%} (IQR / sqrt(rounds))"
        if self.converged:
            lines.append(f"{self.rounds} interleaved rounds: every ratio's median {known}")
        else:
            lines.append(
                f"{self.rounds} interleaved rounds, the round limit; not every ratio's median "
                f"{known}"
            )
        lines += ["", "Per poll, ms: median and interquartile range (IQR) over the rounds"]
        rows: list[tuple[str, ...]] = [("way", "poll", "calls", "median", "IQR")]
        for way in WAYS:
            for poll in POLLS:
                spread = self.poll(way, poll)
                if spread is not None:
                    calls = str(self.calls.get(Case(way, poll), "-"))
                    rows.append((way, poll, calls, _ms(spread.median), _range(spread)))
        lines += _format_rows(rows, right=(2, 3))
        for way in WAYS:
            if way in self.missing:
                lines.append(f"{way}: {self.missing[way]}")
        if CACHED in self.missing:
            lines.append(f"{PACKAGE} {CACHED}: {self.missing[CACHED]}")
        lines += ["", "Ratios, taken within each round: median and IQR"]
        rows = [("ratio", "median", "IQR", "note")]
        for c in self.comparisons():
            rows.append((c.name, _ratio(c.ratio.median), _range(c.ratio, _ratio), c.note))
        lines += _format_rows(rows, right=(1,))
        lines += ["", "Stages alone, median ms per call"]
        stage_rows: list[tuple[str, ...]] = [("way", *STAGES, "sum")]
        for way, costs in self.stage_costs().items():
            cells = [_ms(costs[s]) if s in costs else "" for s in STAGES]
            stage_rows.append((way, *cells, _ms(sum(costs.values()))))
        lines += _format_rows(stage_rows, right=tuple(range(1, len(STAGES) + 2)))
        lines.append(
            "A poll may cost more than its stages' sum: a stage timed alone reuses warm memory."
        )
        lines.append("")
        if self.wake is not None:
            wake, tiny = self.wake
            p = Latency.percentile
            lines += [
                f"Wake latency, a producer process's SET to the return of wait_for_change, "
                f"{len(wake)} wakes:",
                f"  p50 {_ms(p(wake, 50))} ms, p99 {_ms(p(wake, 99))} ms; the producer's tiny GET "
                f"round trip p50 {_ms(p(tiny, 50))} ms, p99 {_ms(p(tiny, 99))} ms",
            ]
        elif "wake" in self.missing:
            lines.append(f"Wake latency: {self.missing['wake']}")
        return "\n".join(lines).rstrip("\n")


def _ms(seconds: float) -> str:
    """Milliseconds with three decimals, or two significant digits below 0.01 ms."""
    ms = seconds * 1e3
    return f"{ms:.3f}" if ms >= 0.01 else f"{ms:.2g}"


def _range(spread: Spread, show: Callable[[float], str] = _ms) -> str:
    return f"{show(spread.q1)}..{show(spread.q3)}"


def _ratio(value: float) -> str:
    return f"{value:.3f}"


def _format_rows(rows: Sequence[Sequence[str]], right: Iterable[int] = ()) -> list[str]:
    right = set(right)
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    out = []
    for n, row in enumerate(rows):
        cells = [
            cell.rjust(widths[i]) if i in right else cell.ljust(widths[i])
            for i, cell in enumerate(row)
        ]
        out.append("  ".join(cells).rstrip())
        if n == 0:
            out.append("  ".join("-" * w for w in widths if w).rstrip())
    return out


# -- the machine -------------------------------------------------------------------------------

_LIBRARIES = (
    # (name shown, distribution, module whose __version__ serves when metadata is missing)
    ("numpy", "numpy", "numpy"),
    ("redis-py", "redis", "redis"),
    ("hiredis", "hiredis", "hiredis"),
    ("orjson", "orjson", "orjson"),
    ("pybase64", "pybase64", "pybase64"),
    ("simplejpeg", "simplejpeg", "simplejpeg"),
    ("OpenCV", "opencv-python-headless", "cv2"),
    ("Pillow", "Pillow", "PIL"),
)


def _cpu_model() -> str:
    try:
        with open("/proc/cpuinfo", encoding="utf-8", errors="replace") as f:
            for line in f:
                name, _, value = line.partition(":")
                if name.strip() in ("model name", "Hardware", "cpu model"):
                    return " ".join(value.split())
    except OSError:
        pass
    if sys.platform == "darwin":
        try:
            out = subprocess.run(
                ["sysctl", "-n", "machdep.cpu.brand_string"],
                capture_output=True,
                text=True,
                timeout=2,
            )
            if out.returncode == 0 and out.stdout.strip():
                return out.stdout.strip()
        except (OSError, subprocess.SubprocessError):
            pass
    return platform.processor() or platform.machine() or "unknown CPU"


def _version(distribution: str, module: str) -> str | None:
    from importlib import metadata

    try:
        return metadata.version(distribution)
    except metadata.PackageNotFoundError:
        pass
    try:
        return str(getattr(importlib.import_module(module), "__version__", "?"))
    except ImportError:
        return None


def machine(server_version: str | None = None) -> dict[str, str]:
    """The machine and software a run measured: CPU, cores, OS, Python and library versions."""
    from lumo_sdk import __version__

    cores = os.cpu_count() or 0
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else cores
    found = {
        "CPU": _cpu_model(),
        "cores": f"{cores}" if usable == cores else f"{cores} ({usable} usable)",
        "OS": f"{platform.system()} {platform.release()} {platform.machine()}",
        "Python": f"{platform.python_implementation()} {platform.python_version()}",
        PACKAGE: __version__,
    }
    for name, distribution, module in _LIBRARIES:
        version = _version(distribution, module)
        if version is not None:
            found[name] = version
    if server_version is not None:
        found["redis-server"] = server_version
    return found


def describe_machine(found: dict[str, str], width: int = 100) -> list[str]:
    """`machine()` as lines of about `width`: the hardware and OS, then the software."""
    hardware = ("CPU", "cores", "OS", "Python")
    first = [
        f"{found['CPU']}, {found['cores']} cores" if "CPU" in found else "",
        found.get("OS", ""),
        found.get("Python", ""),
    ]
    rest = [f"{k} {v}" for k, v in found.items() if k not in hardware]
    return _joined("Machine: ", [p for p in first if p], "; ", width) + _joined(
        "Software: ", rest, ", ", width
    )


def _joined(head: str, items: list[str], separator: str, width: int) -> list[str]:
    """`items` after `head`, broken between items (never inside one) into indented lines."""
    if not items:
        return []
    pieces = [item + separator.rstrip() for item in items[:-1]] + items[-1:]
    lines = [head + pieces[0]]
    for piece in pieces[1:]:
        if len(lines[-1]) + 1 + len(piece) > width:
            lines.append("  " + piece)
        else:
            lines[-1] += " " + piece
    return lines


# -- the frame ---------------------------------------------------------------------------------


def photo_like_image(
    height: int = 1080, width: int = 1920, *, seed: int = 0
) -> npt.NDArray[np.uint8]:
    """Return an ``height x width x 3`` uint8 image; the same seed gives the same pixels."""
    rng = np.random.default_rng(seed)
    y = np.linspace(0.0, 1.0, height, dtype=np.float32)[:, None]
    x = np.linspace(0.0, 1.0, width, dtype=np.float32)[None, :]
    img = np.empty((height, width, 3), np.float32)
    # sky-to-ground gradients with slow colour waves, one per channel
    waves = ((40, 180, 3.0, 0.0), (70, 150, 2.0, 1.0), (110, 90, 4.0, 2.0))
    for c, (base, slope, freq, phase) in enumerate(waves):
        img[:, :, c] = (
            base
            + slope * y
            + 25 * np.sin(freq * np.pi * x + phase) * np.cos(2.5 * np.pi * y + phase)
        )
    yy, xx = np.mgrid[0:height, 0:width]
    # shaded discs and boxes with hard edges
    for _ in range(14):
        cy, cx = rng.integers(0, height), rng.integers(0, width)
        r = int(rng.integers(max(1, height // 20), max(2, height // 5)))
        color = rng.uniform(0, 255, 3).astype(np.float32)
        if rng.random() < 0.5:
            mask = (yy - cy) ** 2 + (xx - cx) ** 2 < r * r
        else:
            mask = (abs(yy - cy) < r) & (abs(xx - cx) < r * 1.6)
        shade = 0.75 + 0.25 * np.sin((xx[mask] + yy[mask]) / (r / 3.0))
        img[mask] = color * shade.astype(np.float32)[:, None]
    # texture at 4-pixel grain (foliage, fabric), then per-pixel sensor noise
    tex = rng.normal(0.0, 1.0, (height // 4 + 1, width // 4 + 1)).astype(np.float32)
    tex = np.kron(tex, np.ones((4, 4), np.float32))[:height, :width]
    img += 8.0 * tex[:, :, None]
    img += rng.normal(0.0, 2.0, (height, width, 3)).astype(np.float32)
    return np.clip(img, 0, 255).astype(np.uint8)


# -- timing ------------------------------------------------------------------------------------


def _time_calls(call: Callable[[], Any], number: int, before: Callable[[], Any] | None) -> float:
    """Mean seconds per call over ``number`` calls, each timed alone."""
    clock = time.perf_counter
    total = 0.0
    for _ in range(number):
        if before is not None:
            before()
        start = clock()
        call()
        total += clock() - start
    return total / number


@contextmanager
def _no_gc() -> Iterator[None]:
    """The collector off, after one collection: no collection pause inside a timed call.
    Once per round rather than per case, as a full collection costs tens of ms in a large
    process."""
    gc.collect()
    gc.disable()
    try:
        yield
    finally:
        gc.enable()


@dataclass
class _Timed:
    case: Case
    call: Callable[[], Any]
    before: Callable[[], Any] | None = None
    number: int = 1
    samples: list[float] = field(default_factory=list)

    def calibrate(self, sample_seconds: float) -> None:
        """Pick the number of calls per sample that takes about `sample_seconds`."""
        once = _time_calls(self.call, 1, self.before)  # warms caches and connections too
        probe = _time_calls(self.call, 3, self.before)
        per_call = max(min(once, probe), 1e-9)
        self.number = int(min(_MAX_CALLS, max(1, sample_seconds / per_call)))


def _peer_decoders() -> tuple[dict[str, Callable[[bytes], Any]], dict[str, str]]:
    decoders: dict[str, Callable[[bytes], Any]] = {}
    missing: dict[str, str] = {}
    try:
        import cv2
    except ImportError:
        missing[CV2] = f"opencv-python-headless not installed ({_PEERS_EXTRA})"
    else:

        def cv2_decode(buf: bytes) -> Any:
            return cv2.imdecode(np.frombuffer(buf, np.uint8), cv2.IMREAD_COLOR)

        decoders[CV2] = cv2_decode
    try:
        from PIL import Image
    except ImportError:
        missing[PILLOW] = f"Pillow not installed ({_PEERS_EXTRA})"
    else:

        def pillow_decode(buf: bytes) -> Any:
            with Image.open(io.BytesIO(buf)) as im:
                return np.asarray(im)

        decoders[PILLOW] = pillow_decode
    return decoders, missing


def _cache_support(wrapper_type: type) -> str | None:
    """Why the store client cannot answer repeats from memory, or None when it can."""
    try:
        parameters = inspect.signature(wrapper_type).parameters
    except (TypeError, ValueError):
        parameters = {}  # type: ignore[assignment]
    if "client_cache" not in parameters:
        return "not measured: this RedisWrapper has no client_cache"
    return None


def _wake_support(wrapper_type: type) -> str | None:
    reason = _cache_support(wrapper_type)
    if reason is None and not callable(getattr(wrapper_type, "wait_for_change", None)):
        reason = "not measured: this RedisWrapper has no wait_for_change"
    return reason


# -- the run -----------------------------------------------------------------------------------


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
    ``min_rounds`` and at most ``max_rounds``. ``progress`` is called with a
    short text after each step.
    """
    from .redis.server import EmbeddedRedis

    width, height = size
    if width <= 0 or height <= 0:
        raise ValueError(f"size must be positive (width, height), got {size!r}")
    if min_rounds < 1 or max_rounds < min_rounds:
        raise ValueError(
            f"rounds must be 1 <= min_rounds <= max_rounds, got {min_rounds!r}, {max_rounds!r}"
        )
    if not spread > 0:
        raise ValueError(f"spread must be a positive fraction, got {spread!r}")
    if not sample_seconds > 0:
        raise ValueError(f"sample_seconds must be positive, got {sample_seconds!r}")
    if wake_samples < 1:
        raise ValueError(f"wake_samples must be at least 1, got {wake_samples!r}")
    settings = _Settings(
        width, height, quality, min_rounds, max_rounds, spread, sample_seconds, wake_samples
    )
    say = progress or (lambda message: None)
    if redis_url is not None:
        return _run(settings, redis_url, say)
    say("starting a private redis-server")
    with EmbeddedRedis() as server:
        return _run(settings, server.url, say)


class _Settings(NamedTuple):
    width: int
    height: int
    quality: int
    min_rounds: int
    max_rounds: int
    spread: float
    sample_seconds: float
    wake_samples: int


def _run(settings: _Settings, url: str, say: Callable[[str], None]) -> BenchResult:
    import orjson
    import pybase64
    import redis

    from .redis import Encoder, LumoData, RedisWrapper
    from .redis.frame_reader import FrameReader

    simplejpeg: Any = importlib.import_module("simplejpeg")  # ships no type information

    width, height = settings.width, settings.height
    say(f"making a {width}x{height} photo-like frame")
    image = photo_like_image(height, width)
    producer = LumoData("bench")
    payload = producer.create_lumo_data(image, quality=settings.quality, ts=1.0, frame_id=1)
    jpeg = pybase64.b64decode(payload["frame"])
    decoders, missing = _peer_decoders()
    cache_missing = _cache_support(RedisWrapper)
    wake_missing = _wake_support(RedisWrapper)

    wrapper = RedisWrapper(url)
    cached: Any = None
    plain: Any = redis.Redis.from_url(url)  # the common way: redis-py with its defaults
    try:
        wrapper.write_lumo_data(_BENCH_KEY, payload)
        raw = plain.get(_BENCH_KEY)
        if raw is None:
            raise RuntimeError(f"the server did not keep the benchmark payload {_BENCH_KEY!r}")
        server_version = str(plain.info("server").get("redis_version", "?"))
        consumer = LumoData("bench")
        reader = FrameReader(wrapper, _BENCH_KEY, consumer, Encoder.JPG)

        def forget() -> None:
            reader._last_ts = None
            reader._last_frame_id = None

        _check_reader(reader, image.shape)
        parsed = orjson.loads(raw)
        text = parsed["frame"]
        get = plain.get
        key = _BENCH_KEY

        def floor_new() -> Any:
            # the GET answers the whole payload; the decode is of the JPEG bytes alone
            get(key)
            return simplejpeg.decode_jpeg(jpeg, consumer.colorspace)

        polls = [
            _Timed(Case(PACKAGE, NEW), reader.get_frame, forget),
            _Timed(Case(PACKAGE, REPEAT), reader.get_frame),
            _Timed(Case(FLOOR, NEW), floor_new),
            _Timed(Case(FLOOR, REPEAT), lambda: orjson.loads(get(key))),
        ]
        if cache_missing is None:
            try:
                cached = RedisWrapper(url, client_cache=True)
                cached_reader = FrameReader(cached, _BENCH_KEY, LumoData("bench"), Encoder.JPG)
                _check_reader(cached_reader, image.shape)
            except Exception as exc:  # an old server without key tracking, for one
                cache_missing = _not_measured(exc, url)
            else:
                polls.append(_Timed(Case(PACKAGE, CACHED), cached_reader.get_frame))
        if cache_missing is not None:
            missing[CACHED] = cache_missing
        for peer, decode in decoders.items():

            def common_way(decode: Callable[[bytes], Any] = decode) -> Any:
                data = json.loads(get(key))
                return decode(base64.b64decode(data["frame"]))

            polls.append(_Timed(Case(peer, NEW), common_way))

        stages = [
            _Timed(Case(PACKAGE, "GET"), lambda: wrapper.client.get(key)),
            _Timed(Case(PACKAGE, "parse"), lambda: orjson.loads(raw)),
            _Timed(Case(PACKAGE, "check"), lambda: reader._is_new(parsed)),
            _Timed(Case(PACKAGE, "base64"), lambda: pybase64.b64decode(text, validate=True)),
            _Timed(Case(PACKAGE, "decode"), lambda: consumer._decode_jpeg(jpeg, parsed["meta"])),
            _Timed(Case(FLOOR, "GET"), lambda: get(key)),
            _Timed(Case(FLOOR, "parse"), lambda: orjson.loads(raw)),
            _Timed(
                Case(FLOOR, "decode"), lambda: simplejpeg.decode_jpeg(jpeg, consumer.colorspace)
            ),
        ]
        for peer, decode in decoders.items():
            stages += [
                _Timed(Case(peer, "GET"), lambda: get(key)),
                _Timed(Case(peer, "parse"), lambda: json.loads(raw)),
                _Timed(Case(peer, "base64"), lambda: base64.b64decode(text)),
                _Timed(Case(peer, "decode"), functools.partial(decode, jpeg)),
            ]
        everything = polls + stages
        say(f"calibrating {len(everything)} cases")
        with _no_gc():
            for timed in everything:
                timed.calibrate(settings.sample_seconds)
        rounds, converged = _rounds(everything, polls, settings, say)

        wake: Latency | None = None
        if wake_missing is None and cache_missing is None:
            say(f"timing {settings.wake_samples} wakes")
            try:
                wake = _wake_latency(url, plain, settings.wake_samples)
            except Exception as exc:  # the other rows stand without this one
                missing["wake"] = _not_measured(exc, url)
        elif wake_missing is not None:
            missing["wake"] = wake_missing
        else:
            missing["wake"] = missing[CACHED]
    finally:
        try:
            plain.delete(_BENCH_KEY, _WAKE_KEY, _TINY_KEY)
        finally:
            plain.close()
            wrapper.close()
            if cached is not None:
                cached.close()

    return BenchResult(
        width=width,
        height=height,
        quality=settings.quality,
        jpeg_bytes=len(jpeg),
        payload_bytes=len(raw),
        rounds=rounds,
        converged=converged,
        spread=settings.spread,
        calls={t.case: t.number for t in polls},
        polls={t.case: t.samples for t in polls},
        stages={t.case: t.samples for t in stages},
        missing=missing,
        machine=machine(server_version),
        wake=wake,
    )


def _not_measured(exc: BaseException, url: str) -> str:
    from .redis.urls import mask_urls_in

    return f"not measured: {type(exc).__name__}: {mask_urls_in(str(exc), url)}"


def _check_reader(reader: Any, shape: tuple[int, ...]) -> None:
    is_new, frame = reader.get_frame()
    if not is_new or frame is None or frame.shape != shape:
        raise RuntimeError("the reader did not return the benchmark frame")
    repeat_is_new, _ = reader.get_frame()
    if repeat_is_new:
        raise RuntimeError("the reader reported an unchanged payload as new")


def _rounds(
    everything: list[_Timed],
    polls: list[_Timed],
    settings: _Settings,
    say: Callable[[str], None],
) -> tuple[int, bool]:
    """Interleaved rounds until every ratio's median is known within the spread asked for;
    the rounds run and whether it was."""
    by_case = {t.case: t.samples for t in polls}
    pairs = [(by_case[a], by_case[b]) for a, b, _ in _COMPARED if a in by_case and b in by_case]
    for r in range(settings.max_rounds):
        shift = r % len(everything)
        with _no_gc():
            for timed in everything[shift:] + everything[:shift]:
                timed.samples.append(_time_calls(timed.call, timed.number, timed.before))
        ratios = [Spread.of([x / y for x, y in zip(*pair)]) for pair in pairs]
        worst = max(ratio.uncertainty(r + 1) for ratio in ratios)
        first = ratios[0]  # the new-frame poll against its floor
        say(
            f"round {r + 1}/{settings.max_rounds}: new-frame poll {PACKAGE} / floor "
            f"{first.median:.3f} (IQR {first.q1:.3f}..{first.q3:.3f}); "
            f"ratios known within {worst:.1%}"
        )
        if r + 1 >= settings.min_rounds and worst <= settings.spread:
            return r + 1, True
    return settings.max_rounds, False


# The producer of the wake measurement, in a process of its own as a producer container is:
# the URL comes on stdin (a password stays out of the process list), then one frame id a line;
# for each it times a GET of a tiny value, gives the consumer a moment to block in its wait,
# notes the clock and SETs the key, then answers "<clock ns> <tiny GET s>".
_PRODUCER = """
import json, sys, time
import redis
clock = getattr(time, "clock_gettime_ns", None)
now = (lambda: clock(time.CLOCK_MONOTONIC)) if clock else time.time_ns
key, tiny = sys.argv[1:3]
client = redis.Redis.from_url(sys.stdin.readline().strip(), socket_timeout=5,
                              socket_connect_timeout=5)
client.set(tiny, b"x")
print("ready", flush=True)
for line in sys.stdin:
    frame_id = int(line)
    start = time.perf_counter()
    client.get(tiny)
    tiny_s = time.perf_counter() - start
    time.sleep(0.002)
    body = json.dumps({"meta": {"ts": float(frame_id), "source": {"frame_id": frame_id}}})
    at = now()
    client.set(key, body)
    print(at, tiny_s, flush=True)
"""


def _clock_ns() -> int:
    """The clock that the producer process reads too: CLOCK_MONOTONIC is one for the whole
    machine, where it exists."""
    if hasattr(time, "clock_gettime_ns"):
        return time.clock_gettime_ns(time.CLOCK_MONOTONIC)
    return time.time_ns()


def _wake_latency(url: str, producer: Any, samples: int) -> Latency:
    """A producer process's SET to the return of `wait_for_change` here.

    This process reads the key (so that its next change is news), asks the producer for the
    next frame id and waits; a wake whose read does not show that frame id (one that came
    before the SET) is waited past. The producer's tiny GET round trip, timed just before each
    SET, is the yardstick of the same moment.
    """
    from .redis import RedisWrapper
    from .redis.urls import mask_urls_in

    producer.set(_WAKE_KEY, json.dumps({"meta": {"ts": 0.0, "source": {"frame_id": 0}}}))
    errors = tempfile.TemporaryFile("w+")  # a file, not a pipe: it can never fill and block
    child = subprocess.Popen(
        [sys.executable, "-c", _PRODUCER, _WAKE_KEY, _TINY_KEY],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=errors,
        text=True,
    )
    assert child.stdin is not None and child.stdout is not None
    answers: queue.Queue[str] = queue.Queue()
    out = child.stdout

    def read_answers() -> None:
        for line in out:
            answers.put(line)

    reader = threading.Thread(target=read_answers, name="bench-producer", daemon=True)
    reader.start()

    def answer() -> str:
        try:
            return answers.get(timeout=_WAKE_TIMEOUT)
        except queue.Empty:
            child.kill()
            child.wait()
            errors.seek(0)
            last = (errors.read() or "no answer").strip().splitlines()[-1:]
            raise RuntimeError(
                f"the producer process stopped: {mask_urls_in(' '.join(last), url)}"
            ) from None

    waiter = RedisWrapper(url, client_cache=True)
    wake: list[float] = []
    tiny: list[float] = []
    try:
        child.stdin.write(url + "\n")
        child.stdin.flush()
        if answer().strip() != "ready":
            raise RuntimeError("the producer process did not start")
        waiter.read_lumo_data(redis_key=_WAKE_KEY)
        for frame_id in range(1, samples + 1):
            child.stdin.write(f"{frame_id}\n")
            child.stdin.flush()
            while True:
                changed = waiter.wait_for_change([_WAKE_KEY], timeout=_WAKE_TIMEOUT)
                woke_at = _clock_ns()
                if not changed:
                    raise TimeoutError(f"no change of {_WAKE_KEY!r} in {_WAKE_TIMEOUT} s")
                raw = waiter.read_lumo_data(redis_key=_WAKE_KEY)
                if raw is not None and raw["meta"]["source"]["frame_id"] == frame_id:
                    break
            at, tiny_s = answer().split()
            wake.append((woke_at - int(at)) / 1e9)
            tiny.append(float(tiny_s))
    finally:
        waiter.close()
        try:
            child.stdin.close()  # the producer's loop ends
        except OSError:
            pass  # it has gone already
        try:
            child.wait(timeout=_WAKE_TIMEOUT)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
        reader.join(timeout=_WAKE_TIMEOUT)
        child.stdout.close()
        errors.close()
    return Latency(wake, tiny)


def main(argv: Sequence[str] | None = None) -> int:
    """``python -m lumo_sdk.bench``: the same command as ``lumo-frames bench``."""
    from .cli import main as cli_main

    return cli_main(["bench", *(sys.argv[1:] if argv is None else argv)])


if __name__ == "__main__":
    sys.exit(main())
