"""What a benchmark run measured: the cases, their samples, the ratios, the table and the JSON
summary. A plain structure, made and read without a server."""

from __future__ import annotations

import math
import statistics
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field
from typing import Any, Callable, NamedTuple

from .machine import describe_machine

__all__ = [
    "CACHED",
    "CV2",
    "FLOOR",
    "NEW",
    "PACKAGE",
    "PILLOW",
    "POLLS",
    "REPEAT",
    "STAGES",
    "WAYS",
    "BenchResult",
    "Case",
    "Comparison",
    "Latency",
    "Spread",
    "noise_note",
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

UNDER_ONE_IS_NOISE = "under 1 is noise: this poll does strictly more work than its floor"
WITHIN_NOISE_OF_ONE = "within noise of 1"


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
        """The median and quartiles of ``samples`` (one sample: all three are it)."""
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
        """Whether ``value`` lies within the interquartile range."""
        return self.q1 <= value <= self.q3


class Latency(NamedTuple):
    """Wake latency and the tiny GET round trip beside it, seconds per sample."""

    wake: list[float]
    tiny_get: list[float]

    @staticmethod
    def percentile(samples: Sequence[float], p: int) -> float:
        """The ``p``-th percentile of ``samples``."""
        if len(samples) < 2:
            return samples[0]
        return statistics.quantiles(samples, n=100, method="inclusive")[p - 1]


def noise_note(ratio: Spread, floor: bool) -> str:
    """What a reader of a ratio must know: under 1 against a floor is noise (the numerator does
    strictly more work), and a ratio whose IQR spans 1 is within noise of it. The table and the
    plot both say it this way."""
    if floor and ratio.median < 1:
        return UNDER_ONE_IS_NOISE
    if ratio.straddles(1.0):
        return WITHIN_NOISE_OF_ONE
    return ""


class Comparison(NamedTuple):
    """``numerator / denominator``, both medians of one run; ``floor`` when the numerator does
    strictly more work than the denominator, so that a ratio under 1 can only be noise."""

    numerator: Case
    denominator: Case
    ratio: Spread
    floor: bool

    @property
    def name(self) -> str:
        """The ratio as the table names it."""
        top, bottom = self.numerator, self.denominator
        if top.what == bottom.what:
            return f"{top.what}: {top.way} / {bottom.way}"
        if top.way == bottom.way:
            return f"{top.way}: {top.what} / {bottom.what}"
        return f"{_label(top)} / {_label(bottom)}"

    @property
    def note(self) -> str:
        """The ratio's :func:`noise_note`."""
        return noise_note(self.ratio, self.floor)


# (numerator, denominator, whether the denominator is the numerator's floor)
COMPARED = (
    (Case(PACKAGE, NEW), Case(FLOOR, NEW), True),
    (Case(PACKAGE, NEW), Case(CV2, NEW), False),
    (Case(PACKAGE, NEW), Case(PILLOW, NEW), False),
    # the package's repeat poll does less than a whole-payload parse (the frame text is split
    # off unparsed and received once): under 1 there is a gain, not noise
    (Case(PACKAGE, REPEAT), Case(FLOOR, REPEAT), False),
    (Case(PACKAGE, NEW), Case(PACKAGE, REPEAT), False),
    (Case(FLOOR, REPEAT), Case(PACKAGE, CACHED), False),
)


def is_floor_of(numerator: Case, denominator: Case) -> bool:
    """Whether ``denominator`` is the least work that ``numerator`` does."""
    return any(a == numerator and b == denominator and f for a, b, f in COMPARED)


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
    interrupted: bool = False  # stopped (Ctrl-C) before the rounds were done

    def poll(self, way: str, poll: str = NEW) -> Spread | None:
        """The median and IQR of one way's poll, or None when it did not run."""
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
        """The ratios of the cases that ran, in the table's order."""
        found = []
        for numerator, denominator, floor in COMPARED:
            ratio = self.ratio(numerator, denominator)
            if ratio is not None:
                found.append(Comparison(numerator, denominator, ratio, floor))
        return found

    def table(self) -> str:
        """The figures as plain text: the machine, medians, ratios, stage costs, wake latency."""
        jpeg_kb, payload_kb = self.jpeg_bytes / 1000, self.payload_bytes / 1000
        lines = [
            f"Poll of a {self.width}x{self.height} JPEG frame at quality {self.quality}: "
            f"JPEG {jpeg_kb:.0f} KB, JSON payload {payload_kb:.0f} KB",
            *describe_machine(self.machine),
            self._rounds_line(),
            "",
            *self._poll_lines(),
            "",
            *self._ratio_lines(),
            "",
            *self._stage_lines(),
            "",
            *self._wake_lines(),
        ]
        return "\n".join(lines).rstrip("\n")

    def _rounds_line(self) -> str:
        known = f"known within {self.spread:.0%} (IQR / sqrt(rounds))"
        if self.converged:
            return f"{self.rounds} interleaved rounds: every ratio's median {known}"
        if self.interrupted:
            return (
                f"{self.rounds} interleaved rounds, then stopped; not every ratio's median {known}"
            )
        return (
            f"{self.rounds} interleaved rounds, the round limit; not every ratio's median {known}"
        )

    def _poll_lines(self) -> list[str]:
        lines = ["Per poll, ms: median and interquartile range (IQR) over the rounds"]
        rows: list[tuple[str, ...]] = [("way", "poll", "calls", "median", "IQR")]
        for way in WAYS:
            for poll in POLLS:
                spread = self.poll(way, poll)
                if spread is not None:
                    calls = str(self.calls.get(Case(way, poll), "-"))
                    rows.append((way, poll, calls, _ms(spread.median), _range(spread)))
        lines += _format_rows(rows, right=(2, 3))
        lines += [f"{way}: {self.missing[way]}" for way in WAYS if way in self.missing]
        if CACHED in self.missing:
            lines.append(f"{PACKAGE} {CACHED}: {self.missing[CACHED]}")
        return lines

    def _ratio_lines(self) -> list[str]:
        rows: list[tuple[str, ...]] = [("ratio", "median", "IQR", "note")]
        for c in self.comparisons():
            rows.append((c.name, _ratio(c.ratio.median), _range(c.ratio, _ratio), c.note))
        return ["Ratios, taken within each round: median and IQR", *_format_rows(rows, (1,))]

    def _stage_lines(self) -> list[str]:
        rows: list[tuple[str, ...]] = [("way", *STAGES, "sum")]
        for way, costs in self.stage_costs().items():
            cells = [_ms(costs[s]) if s in costs else "" for s in STAGES]
            rows.append((way, *cells, _ms(sum(costs.values()))))
        return [
            "Stages alone, median ms per call",
            *_format_rows(rows, right=tuple(range(1, len(STAGES) + 2))),
            "A poll may cost more than its stages' sum: a stage timed alone reuses warm memory.",
        ]

    def _wake_lines(self) -> list[str]:
        if self.wake is None:
            return [f"Wake latency: {self.missing['wake']}"] if "wake" in self.missing else []
        wake, tiny = self.wake
        p = Latency.percentile
        return [
            f"Wake latency, a producer process's SET to the return of wait_for_change, "
            f"{len(wake)} wakes:",
            f"  p50 {_ms(p(wake, 50))} ms, p99 {_ms(p(wake, 99))} ms; the producer's tiny GET "
            f"round trip p50 {_ms(p(tiny, 50))} ms, p99 {_ms(p(tiny, 99))} ms",
        ]

    def summary(self) -> dict[str, Any]:
        """The figures for a script, as JSON-ready values: times in ms (median, q1, q3 over the
        rounds), ratios with the table's notes, what did not run and why."""
        polls = []
        for (way, poll), samples in self.polls.items():
            if samples:
                polls.append(
                    {
                        "way": way,
                        "poll": poll,
                        "calls": self.calls.get(Case(way, poll)),
                        **_spread_ms(Spread.of(samples)),
                    }
                )
        ratios = [
            {
                "name": c.name,
                "numerator": c.numerator._asdict(),
                "denominator": c.denominator._asdict(),
                "median": c.ratio.median,
                "q1": c.ratio.q1,
                "q3": c.ratio.q3,
                "floor": c.floor,
                "note": c.note,
            }
            for c in self.comparisons()
        ]
        stages = {
            way: {stage: seconds * 1e3 for stage, seconds in costs.items()}
            for way, costs in self.stage_costs().items()
        }
        return {
            "frame": {"width": self.width, "height": self.height, "quality": self.quality},
            "jpeg_bytes": self.jpeg_bytes,
            "payload_bytes": self.payload_bytes,
            "rounds": self.rounds,
            "converged": self.converged,
            "interrupted": self.interrupted,
            "spread": self.spread,
            "machine": dict(self.machine),
            "polls": polls,
            "ratios": ratios,
            "stages_ms": stages,
            "wake": self._wake_summary(),
            "missing": dict(self.missing),
        }

    def _wake_summary(self) -> dict[str, Any] | None:
        if self.wake is None:
            return None
        wake, tiny = self.wake
        p = Latency.percentile
        return {
            "samples": len(wake),
            "p50_ms": p(wake, 50) * 1e3,
            "p99_ms": p(wake, 99) * 1e3,
            "tiny_get_p50_ms": p(tiny, 50) * 1e3,
            "tiny_get_p99_ms": p(tiny, 99) * 1e3,
        }


def _spread_ms(spread: Spread) -> dict[str, float]:
    return {"median_ms": spread.median * 1e3, "q1_ms": spread.q1 * 1e3, "q3_ms": spread.q3 * 1e3}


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
