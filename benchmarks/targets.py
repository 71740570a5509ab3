"""The project's targets for the poll benchmark, checked on one run of `lumo-frames bench`.

The library reports figures and comparisons; what counts as good enough for this project is
written here, beside the other benchmarks:

    python benchmarks/targets.py [--size 1920x1080] [--rounds 25] [--redis-url URL]

prints the benchmark's table, then one line per target with the median of the ratio, its
interquartile range and the verdict; exit status 1 when a target is missed. A verdict is taken
on the median; "within noise" marks a target whose limit lies inside the ratio's IQR, where
another run may well land on the other side.
"""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence
from typing import NamedTuple

from lumo_sdk import bench
from lumo_sdk.bench import CACHED, CV2, FLOOR, NEW, PACKAGE, PILLOW, REPEAT, Case, Spread
from lumo_sdk.cli.bench import fraction
from lumo_sdk.cli.options import Size, parse_size, positive_float, positive_int


class Target(NamedTuple):
    """`numerator / denominator` (a ratio of one run), or a latency in ms, against a limit."""

    name: str
    numerator: Case | None
    denominator: Case | None
    limit: float
    at_most: bool = True

    def met(self, value: float) -> bool:
        return value <= self.limit if self.at_most else value >= self.limit


TARGETS = (
    Target("new-frame poll / floor", Case(PACKAGE, NEW), Case(FLOOR, NEW), 1.15),
    Target(f"new-frame poll / {CV2}", Case(PACKAGE, NEW), Case(CV2, NEW), 1.0),
    Target(f"new-frame poll / {PILLOW}", Case(PACKAGE, NEW), Case(PILLOW, NEW), 1.0),
    Target("repeat poll / floor", Case(PACKAGE, REPEAT), Case(FLOOR, REPEAT), 1.2),
    Target("new-frame / repeat poll", Case(PACKAGE, NEW), Case(PACKAGE, REPEAT), 10, False),
    # a repeat answered from memory against the GET and parse it saves
    Target(
        "floor repeat / cached repeat poll", Case(FLOOR, REPEAT), Case(PACKAGE, CACHED), 100, False
    ),
    Target("wake latency p50, ms", None, None, 0.5),
    Target("wake latency p99, ms", None, None, 2.0),
)


def _value(result: bench.BenchResult, target: Target) -> Spread | None:
    if target.numerator is not None and target.denominator is not None:
        return result.ratio(target.numerator, target.denominator)
    if result.wake is None:
        return None
    percentile = 50 if "p50" in target.name else 99
    ms = bench.Latency.percentile(result.wake.wake, percentile) * 1e3
    return Spread(ms, ms, ms)


def verdicts(result: bench.BenchResult) -> list[tuple[str, bool | None]]:
    """One line per target and whether it is met (None: not measured in this run)."""
    lines: list[tuple[str, bool | None]] = []
    for target in TARGETS:
        sign = "<=" if target.at_most else ">="
        value = _value(result, target)
        if value is None:
            lines.append(
                (f"skip  {target.name}: not measured (target {sign} {target.limit:g})", None)
            )
            continue
        met = target.met(value.median)
        spread = "" if value.q1 == value.q3 else f" (IQR {value.q1:.3f}..{value.q3:.3f})"
        noise = ", within noise" if value.q1 < target.limit < value.q3 else ""
        lines.append(
            (
                f"{'met ' if met else 'MISS'}  {target.name}: {value.median:.3f}{spread} "
                f"(target {sign} {target.limit:g}{noise})",
                met,
            )
        )
    return lines


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size", type=parse_size, default=Size(1920, 1080), metavar="WxH")
    parser.add_argument("--quality", type=int, default=90, choices=range(1, 101), metavar="Q")
    parser.add_argument("--rounds", type=positive_int, default=25, metavar="N")
    parser.add_argument("--min-rounds", type=positive_int, default=5, metavar="N")
    parser.add_argument("--spread", type=fraction, default=0.05, metavar="F")
    parser.add_argument("--sample-seconds", type=positive_float, default=0.1, metavar="S")
    parser.add_argument("--redis-url", help="use this Redis instead of a private redis-server")
    args = parser.parse_args(argv)
    result = bench.run(
        args.size,
        args.quality,
        args.redis_url,
        min_rounds=min(args.min_rounds, args.rounds),
        max_rounds=args.rounds,
        spread=args.spread,
        sample_seconds=args.sample_seconds,
        progress=lambda message: print(message, file=sys.stderr, flush=True),
    )
    print(result.table())
    print()
    lines = verdicts(result)
    for line, _ in lines:
        print(line)
    return 1 if any(met is False for _, met in lines) else 0


if __name__ == "__main__":
    sys.exit(main())
