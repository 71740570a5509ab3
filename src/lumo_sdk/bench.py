"""Benchmark of one frame poll: ours against the floor and the common redis-py way.

    python -m lumo_sdk.bench [--size 1920x1080] [--quality 90] [--redis-url URL] [--rounds 9]

Without ``--redis-url`` a private redis-server is started (see ``lumo_sdk.redis.server``).
Every case reads the same payload, a photo-like JPEG frame in the SDK's JSON layout, from
the same server in the same run:

- ours, new frame: ``FrameReader.get_frame`` on a payload it has not seen (the reader's
  stream position is cleared before each call, outside the timed region, so each poll is a
  full read, check and decode of a new frame);
- ours, repeat: ``get_frame`` on a payload it has already reported;
- floor, new frame: a redis-py GET of the payload plus a libjpeg-turbo decode of the JPEG
  bytes alone (no JSON, no base64), the least work any consumer must do;
- floor, repeat: a GET plus an orjson parse, the least work that can tell a repeat;
- the common way: redis-py GET, ``json.loads``, ``base64.b64decode``, then ``cv2.imdecode``
  or Pillow, decoding on every poll.

Timing: ``time.perf_counter`` around each call, garbage collection off while timing; each
round runs every case once for ``number`` calls, in an order rotated from round to round;
the figure of a case is the median over rounds of its mean time per call.
"""

from __future__ import annotations

import argparse
import base64
import gc
import io
import json
import platform
import statistics
import sys
import time
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any, Callable

import numpy as np

__all__ = ["BenchResult", "Target", "main", "photo_like_image", "run"]

NEW = "new-frame poll"
REPEAT = "repeat poll"
OURS = "ours"
FLOOR = "floor"
CV2 = "redis-py+json+base64+cv2"
PILLOW = "redis-py+json+base64+Pillow"
PIPELINES = (OURS, CV2, PILLOW, FLOOR)
STAGES = ("GET", "parse", "check", "base64", "decode")
_BENCH_KEY = "lumo:frames:bench"
_INSTALL_PEERS = "pip install 'lumo_sdk[bench]'"


@dataclass(frozen=True)
class Target:
    """One goal of the benchmark: ``ratio`` of two medians against ``limit``."""

    name: str
    ratio: float
    limit: float
    at_most: bool = True  # ratio <= limit; else ratio >= limit

    @property
    def met(self) -> bool:
        return self.ratio <= self.limit if self.at_most else self.ratio >= self.limit

    def describe(self) -> str:
        sign = "<=" if self.at_most else ">="
        return f"{self.name}: {self.ratio:.3f} (target {sign} {self.limit:g})"


@dataclass
class BenchResult:
    """Medians (seconds per call) of every case, and of every stage of every pipeline."""

    width: int
    height: int
    quality: int
    jpeg_bytes: int
    payload_bytes: int
    rounds: int
    numbers: dict[str, int]
    medians: dict[tuple[str, str], float]  # (pipeline, NEW or REPEAT) -> seconds
    stages: dict[str, dict[str, float]]
    missing: dict[str, str] = field(default_factory=dict)  # pipeline -> why it did not run
    environment: dict[str, str] = field(default_factory=dict)

    def median(self, pipeline: str, poll: str = NEW) -> float | None:
        return self.medians.get((pipeline, poll))

    def stage_costs(self) -> dict[str, dict[str, float]]:
        """Pipeline -> {stage: median seconds}, for the pipelines that ran."""
        return {p: dict(self.stages[p]) for p in PIPELINES if p in self.stages}

    def targets(self) -> list[Target]:
        ours_new, floor_new = self.median(OURS), self.median(FLOOR)
        ours_rep, floor_rep = self.median(OURS, REPEAT), self.median(FLOOR, REPEAT)
        found: list[Target] = []
        if ours_new and floor_new:
            found.append(Target("new-frame poll / floor", ours_new / floor_new, 1.15))
        for peer in (CV2, PILLOW):
            peer_new = self.median(peer)
            if ours_new and peer_new:
                found.append(Target(f"new-frame poll / {peer}", ours_new / peer_new, 1.0))
        if ours_rep and floor_rep:
            found.append(Target("repeat poll / floor", ours_rep / floor_rep, 1.2))
        if ours_new and ours_rep:
            found.append(Target("new-frame / repeat poll", ours_new / ours_rep, 10, False))
        return found

    def table(self) -> str:
        """The figures as plain text: medians, ratios, stage costs and the targets."""
        lines = [
            f"Poll of a {self.width}x{self.height} JPEG frame at quality {self.quality}: "
            f"JPEG {self.jpeg_bytes / 1000:.0f} KB, JSON payload {self.payload_bytes / 1000:.0f} "
            f"KB; median of {self.rounds} rounds",
        ]
        if self.environment:
            lines.append(", ".join(f"{k} {v}" for k, v in self.environment.items()))
        lines.append("")
        floor = {poll: self.median(FLOOR, poll) for poll in (NEW, REPEAT)}
        rows = [("pipeline", "poll", "calls", "median ms", "x floor")]
        for pipeline in PIPELINES:
            if pipeline in self.missing:
                rows.append((pipeline, "-", "-", self.missing[pipeline], ""))
                continue
            for poll in (NEW, REPEAT):
                value = self.median(pipeline, poll)
                if value is None:
                    continue
                base = floor[poll]
                ratio = f"{value / base:.3f}" if base else ""
                calls = str(self.numbers.get(poll, ""))
                rows.append((pipeline, poll, calls, f"{value * 1e3:.3f}", ratio))
        lines += _format_rows(rows, right=(2, 3, 4))
        lines.append("")
        stage_rows = [("pipeline", *STAGES, "sum")]
        for pipeline, costs in self.stage_costs().items():
            cells = [f"{costs[s] * 1e3:.3f}" if s in costs else "" for s in STAGES]
            stage_rows.append((pipeline, *cells, f"{sum(costs.values()) * 1e3:.3f}"))
        lines.append("Stages alone, median ms per call:")
        lines += _format_rows(stage_rows, right=tuple(range(1, len(STAGES) + 2)))
        lines.append("")
        for target in self.targets():
            lines.append(f"{'met ' if target.met else 'MISS'}  {target.describe()}")
        return "\n".join(lines)


def _format_rows(rows: Sequence[Sequence[str]], right: Sequence[int] = ()) -> list[str]:
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    out = []
    for n, row in enumerate(rows):
        cells = [
            cell.rjust(widths[i]) if i in right else cell.ljust(widths[i])
            for i, cell in enumerate(row)
        ]
        out.append("  ".join(cells).rstrip())
        if n == 0:
            out.append("  ".join("-" * w for w in widths))
    return out


def photo_like_image(height: int = 1080, width: int = 1920, *, seed: int = 0) -> np.ndarray:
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


def _time_calls(call: Callable[[], Any], number: int, before: Callable[[], Any] | None) -> float:
    """Mean seconds per call over ``number`` calls, each timed alone, with GC off."""
    clock = time.perf_counter
    total = 0.0
    gc.collect()
    gc.disable()
    try:
        for _ in range(number):
            if before is not None:
                before()
            start = clock()
            call()
            total += clock() - start
    finally:
        gc.enable()
    return total / number


@dataclass
class _Case:
    name: tuple[str, str]  # (pipeline, poll) or (pipeline, stage)
    call: Callable[[], Any]
    number: int
    before: Callable[[], Any] | None = None
    samples: list[float] = field(default_factory=list)


def _peer_decoders() -> tuple[dict[str, Callable[[bytes], Any]], dict[str, str]]:
    decoders: dict[str, Callable[[bytes], Any]] = {}
    missing: dict[str, str] = {}
    try:
        import cv2
    except ImportError:
        missing[CV2] = f"opencv-python-headless not installed ({_INSTALL_PEERS})"
    else:

        def cv2_decode(buf: bytes) -> Any:
            return cv2.imdecode(np.frombuffer(buf, np.uint8), cv2.IMREAD_COLOR)

        decoders[CV2] = cv2_decode
    try:
        from PIL import Image
    except ImportError:
        missing[PILLOW] = f"Pillow not installed ({_INSTALL_PEERS})"
    else:

        def pillow_decode(buf: bytes) -> Any:
            with Image.open(io.BytesIO(buf)) as im:
                return np.asarray(im)

        decoders[PILLOW] = pillow_decode
    return decoders, missing


def _versions(server_version: str) -> dict[str, str]:
    import redis
    import simplejpeg

    env = {
        "Python": platform.python_version(),
        "redis-server": server_version,
        "redis-py": redis.__version__,
        "simplejpeg": simplejpeg.__version__,
    }
    try:
        import cv2

        env["OpenCV"] = cv2.__version__
    except ImportError:
        pass
    try:
        import PIL

        env["Pillow"] = PIL.__version__
    except ImportError:
        pass
    return env


def run(
    size: tuple[int, int] = (1920, 1080),
    quality: int = 90,
    redis_url: str | None = None,
    rounds: int = 9,
    progress: Callable[[str], None] | None = None,
    *,
    number_new: int | None = None,
    number_repeat: int | None = None,
) -> BenchResult:
    """Measure every case against a real Redis; ``size`` is ``(width, height)``.

    ``redis_url``: a server to use; by default a private redis-server is started and stopped.
    ``progress`` is called with a short text after each step.
    """
    from .redis.server import EmbeddedRedis

    width, height = size
    if width <= 0 or height <= 0:
        raise ValueError(f"size must be positive (width, height), got {size!r}")
    if rounds < 1:
        raise ValueError(f"rounds must be at least 1, got {rounds!r}")
    if redis_url is not None:
        return _run(width, height, quality, redis_url, rounds, progress, number_new, number_repeat)
    if progress:
        progress("starting a private redis-server")
    with EmbeddedRedis() as server:
        return _run(width, height, quality, server.url, rounds, progress, number_new, number_repeat)


def _run(
    width: int,
    height: int,
    quality: int,
    url: str,
    rounds: int,
    progress: Callable[[str], None] | None,
    number_new: int | None,
    number_repeat: int | None,
) -> BenchResult:
    import orjson
    import pybase64
    import redis
    import simplejpeg

    from .redis import Encoder, LumoData, RedisWrapper
    from .redis.frame_reader import FrameReader

    say = progress or (lambda message: None)
    say(f"making a {width}x{height} photo-like frame")
    image = photo_like_image(height, width)
    producer = LumoData("bench")
    payload = producer.create_lumo_data(image, quality=quality, ts=1.0, frame_id=1)
    jpeg = pybase64.b64decode(payload["frame"])
    decoders, missing = _peer_decoders()

    # Aim for about 0.25 s per case and round, within bounds that keep tiny frames sane.
    probe = time.perf_counter()
    simplejpeg.decode_jpeg(jpeg, "BGR")
    decode_s = max(time.perf_counter() - probe, 1e-6)
    if number_new is None:
        number_new = int(min(500, max(10, 0.25 / decode_s)))
    if number_repeat is None:
        number_repeat = 10 * number_new

    wrapper = RedisWrapper(url)
    plain = redis.Redis.from_url(url)  # the common way: redis-py with its defaults
    try:
        wrapper.write_lumo_data(_BENCH_KEY, payload)
        raw = plain.get(_BENCH_KEY)
        assert raw is not None
        server_version = str(plain.info("server").get("redis_version", "?"))
        consumer = LumoData("bench")
        reader = FrameReader(wrapper, _BENCH_KEY, consumer, Encoder.JPG)

        def forget() -> None:
            reader._last_ts = None
            reader._last_frame_id = None

        forget()
        is_new, frame = reader.get_frame()
        if not is_new or frame is None or frame.shape != image.shape:
            raise RuntimeError("the reader did not return the benchmark frame")
        repeat_is_new, _ = reader.get_frame()
        if repeat_is_new:
            raise RuntimeError("the reader reported an unchanged payload as new")
        parsed = orjson.loads(raw)
        text = parsed["frame"]

        get = plain.get
        key = _BENCH_KEY
        cases: list[_Case] = [
            _Case((OURS, NEW), reader.get_frame, number_new, forget),
            _Case((OURS, REPEAT), reader.get_frame, number_repeat),
            # the floor's GET answers the whole payload; its decode is of the JPEG alone
            _Case(
                (FLOOR, NEW), lambda: (get(key), simplejpeg.decode_jpeg(jpeg, "BGR")), number_new
            ),
            _Case((FLOOR, REPEAT), lambda: orjson.loads(get(key)), number_repeat),
        ]
        for peer, decode in decoders.items():

            def common_way(decode: Callable[[bytes], Any] = decode) -> Any:
                data = json.loads(get(key))
                return decode(base64.b64decode(data["frame"]))

            cases.append(_Case((peer, NEW), common_way, number_new))

        stage_cases = [
            _Case((OURS, "GET"), lambda: wrapper.client.get(key), number_repeat),
            _Case((OURS, "parse"), lambda: orjson.loads(raw), number_repeat),
            _Case((OURS, "check"), lambda: reader._is_new(parsed), number_repeat),
            _Case((OURS, "base64"), lambda: pybase64.b64decode(text, validate=True), number_repeat),
            _Case(
                (OURS, "decode"), lambda: consumer._decode_jpeg(jpeg, parsed["meta"]), number_new
            ),
            _Case((FLOOR, "GET"), lambda: get(key), number_repeat),
            _Case((FLOOR, "decode"), lambda: simplejpeg.decode_jpeg(jpeg, "BGR"), number_new),
        ]
        for peer, decode in decoders.items():
            stage_cases += [
                _Case((peer, "GET"), lambda: get(key), number_repeat),
                _Case((peer, "parse"), lambda: json.loads(raw), number_repeat),
                _Case((peer, "base64"), lambda: base64.b64decode(text), number_repeat),
                _Case((peer, "decode"), lambda decode=decode: decode(jpeg), number_new),
            ]
        everything = cases + stage_cases
        for r in range(rounds):
            shift = r % len(everything)
            for case in everything[shift:] + everything[:shift]:
                case.samples.append(_time_calls(case.call, case.number, case.before))
            ours = statistics.median(everything[0].samples)
            floor = statistics.median(everything[2].samples)
            say(
                f"round {r + 1}/{rounds} done; medians so far: new-frame poll "
                f"ours {ours * 1e3:.2f} ms, floor {floor * 1e3:.2f} ms ({ours / floor:.3f}x)"
            )
    finally:
        try:
            plain.delete(_BENCH_KEY)
        finally:
            plain.close()
            wrapper.close()

    medians = {case.name: statistics.median(case.samples) for case in cases}
    stages: dict[str, dict[str, float]] = {}
    for case in stage_cases:
        pipeline, stage = case.name
        stages.setdefault(pipeline, {})[stage] = statistics.median(case.samples)
    return BenchResult(
        width=width,
        height=height,
        quality=quality,
        jpeg_bytes=len(jpeg),
        payload_bytes=len(raw),
        rounds=rounds,
        numbers={NEW: number_new, REPEAT: number_repeat},
        medians=medians,
        stages={p: {s: stages[p][s] for s in STAGES if s in stages[p]} for p in stages},
        missing=missing,
        environment=_versions(server_version),
    )


def _parse_size(text: str) -> tuple[int, int]:
    try:
        w, h = (int(v) for v in text.lower().split("x"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"size must be WIDTHxHEIGHT, got {text!r}") from None
    if w <= 0 or h <= 0:
        raise argparse.ArgumentTypeError(f"size must be positive, got {text!r}")
    return w, h


def main(argv: Sequence[str] | None = None) -> int:
    """Run the benchmark and print its table; exit code 1 with ``--check`` if a target is missed."""
    parser = argparse.ArgumentParser(
        prog="python -m lumo_sdk.bench", description=__doc__.split("\n\n")[0]
    )
    parser.add_argument("--size", type=_parse_size, default=(1920, 1080), metavar="WxH")
    parser.add_argument("--quality", type=int, default=90, choices=range(1, 101), metavar="Q")
    parser.add_argument("--redis-url", help="use this Redis instead of a private redis-server")
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--check", action="store_true", help="exit 1 when a target is missed")
    args = parser.parse_args(argv)

    from rich.console import Console

    console = Console(stderr=True, soft_wrap=True)

    def progress(message: str) -> None:
        console.print(f"[dim]{time.strftime('%H:%M:%S')}[/dim] {message}", highlight=False)

    from .redis.redis_wrapper import mask_url

    try:
        result = run(args.size, args.quality, args.redis_url, args.rounds, progress)
    except ImportError as exc:
        print(f"error: the benchmark needs {exc.name or exc}: {_INSTALL_PEERS}", file=sys.stderr)
        return 1
    except Exception as exc:  # one line, with any password masked
        where = f" (Redis at {mask_url(args.redis_url)})" if args.redis_url else ""
        print(f"error: {type(exc).__name__}{where}: {exc}", file=sys.stderr)
        return 1
    print(result.table(), flush=True)
    if args.check and not all(t.met for t in result.targets()):
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
