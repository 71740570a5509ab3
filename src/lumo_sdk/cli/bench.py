"""`lumo-frames bench` (also `python -m lumo_sdk.bench`): the poll benchmark of `lumo_sdk.bench`,
its table, and a chart of the cost per poll."""

from __future__ import annotations

import argparse
import os
import sys
from typing import TYPE_CHECKING, Any, NamedTuple

from .errors import CliError, missing_extra, redis_failure
from .options import (
    Size,
    add_connection_options,
    parse_size,
    positive_float,
    positive_int,
    quality,
)

if TYPE_CHECKING:
    from lumo_sdk.bench import BenchResult

__all__ = ["add_parser", "plot_result", "run"]


def fraction(text: str) -> float:
    """A spread as a fraction (0.05) or a percentage (5%), above 0 and at most 1."""
    try:
        value = float(text[:-1]) / 100 if text.endswith("%") else float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid spread {text!r}: e.g. 0.05 or 5%") from None
    if not 0 < value <= 1:
        raise argparse.ArgumentTypeError(f"spread {text!r} must be above 0 and at most 1 (100%)")
    return value


def add_parser(subparsers: Any) -> None:
    p = subparsers.add_parser(
        "bench",
        help="measure a poll against the floor and the common way",
        description="Run the poll benchmark against a real redis-server and print the machine, "
        "the medians with their interquartile ranges, and the ratios taken within each round. "
        "Rounds go on until every ratio is known within --spread or the round limit is reached. "
        "Without --redis-url a private redis-server is started.",
    )
    p.add_argument(
        "--size",
        type=parse_size,
        default=Size(1920, 1080),
        metavar="WxH",
        help="frame size (default 1920x1080)",
    )
    p.add_argument(
        "--quality", type=quality, default=90, metavar="Q", help="JPEG quality (default 90)"
    )
    p.add_argument(
        "--rounds",
        type=positive_int,
        default=25,
        metavar="N",
        help="the round limit (default 25)",
    )
    p.add_argument(
        "--min-rounds",
        type=positive_int,
        default=5,
        metavar="N",
        help="rounds run whatever the spread (default 5, at most --rounds)",
    )
    p.add_argument(
        "--spread",
        type=fraction,
        default=0.05,
        metavar="F",
        help="stop when every ratio's median is known within F: its interquartile range over "
        "the square root of the rounds, relative to the median (default 0.05, or write 5%%)",
    )
    p.add_argument(
        "--sample-seconds",
        type=positive_float,
        default=0.1,
        metavar="S",
        help=argparse.SUPPRESS,  # short runs for the tests
    )
    p.add_argument("--plot", metavar="FILE.png", help="draw the cost per poll as a bar chart")
    add_connection_options(
        p,
        url_help="use this Redis instead of a private redis-server",
        timeout_help="Redis socket timeout for the reachability check (default 5)",
    )
    p.set_defaults(run=run)


# stage -> colour; "rest" is the poll's median less the sum of its stages measured alone
_COLOURS = {
    "GET": "#4c78a8",
    "parse": "#f58518",
    "check": "#54a24b",
    "base64": "#b279a2",
    "decode": "#e45756",
    "rest": "#d9d9d9",
}
_TICKS = {
    "redis-py+json+base64+cv2": "redis-py + json\n+ base64 + cv2",
    "redis-py+json+base64+Pillow": "redis-py + json\n+ base64 + Pillow",
}


def _duration(ms: float) -> str:
    """Three significant digits, trailing zeros kept: 24.0 ms, 1.21 ms, 11.0 µs."""
    value, unit = (ms, "ms") if ms >= 0.1 else (ms * 1e3, "µs")
    decimals = 0 if value >= 100 else 1 if value >= 10 else 2 if value >= 1 else 3
    return f"{value:.{decimals}f} {unit}"


class _Bar(NamedTuple):
    tick: str
    segments: dict[str, float]  # stage or "rest" -> ms, bottom up
    total: float  # the whole poll's median, ms
    text: str


def _bars(result: BenchResult, poll_kind: str) -> list[_Bar]:
    """The bars of one panel: the new-frame poll of each way, or the repeat polls."""
    from lumo_sdk import bench

    stage_costs = result.stage_costs()
    plan: list[tuple[str, str, tuple[str, ...], str]]
    if poll_kind == bench.NEW:
        plan = [(way, bench.NEW, bench.STAGES, way) for way in bench.WAYS]
        plan[-1] = (bench.FLOOR, bench.NEW, ("GET", "decode"), "floor:\nGET + JPEG decode")
        floor = bench.Case(bench.FLOOR, bench.NEW)
    else:
        plan = [
            (bench.PACKAGE, bench.REPEAT, ("GET", "parse", "check"), bench.PACKAGE),
            (bench.PACKAGE, bench.CACHED, (), f"{bench.PACKAGE}\nclient_cache=True"),
            (bench.FLOOR, bench.REPEAT, ("GET", "parse"), "floor:\nGET + parse"),
        ]
        floor = bench.Case(bench.FLOOR, bench.REPEAT)
    bars = []
    for way, kind, stages, tick in plan:
        spread = result.poll(way, kind)
        if spread is None:
            continue
        costs = stage_costs.get(way, {})
        segments = {s: costs[s] * 1e3 for s in stages if s in costs}
        total = spread.median * 1e3
        rest = total - sum(segments.values())
        if rest > 0:
            segments["rest"] = rest
        text = _duration(total)
        ratio = result.ratio(bench.Case(way, kind), floor) if way != bench.FLOOR else None
        if ratio is not None:
            if ratio.median >= 0.1:
                text += f"\n{ratio.median:.2f}x floor"
            else:
                text += f"\n1/{1 / ratio.median:.0f} of floor"
        bars.append(_Bar(_TICKS.get(tick, tick), segments, total, text))
    return bars


def plot_result(result: BenchResult, path: str) -> None:
    """Stacked bars on a linear scale: the cost per poll of each way of reading, split into
    its stages, with the repeat poll in a panel of its own beside it."""
    try:
        import matplotlib
    except ImportError:
        raise missing_extra("--plot", "plot") from None
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    from lumo_sdk import bench

    new_bars, repeat_bars = _bars(result, bench.NEW), _bars(result, bench.REPEAT)
    if not new_bars:
        raise CliError("the benchmark reported no poll to plot")
    panels = [
        ("New-frame poll", new_bars),
        ("Repeat poll (frame already seen; own scale)", repeat_bars),
    ]
    fig, axes = plt.subplots(
        1,
        2,
        figsize=(11.0, 5.6),
        dpi=120,
        gridspec_kw={"width_ratios": [len(new_bars), max(2, len(repeat_bars))]},
    )
    seen: dict[str, Any] = {}
    for ax, (title, bars) in zip(axes, panels):
        top = max((bar.total for bar in bars), default=1.0)
        for x, (_, segments, total, text) in enumerate(bars):
            bottom = 0.0
            for segment, ms in segments.items():
                handle = ax.bar(
                    x,
                    ms,
                    0.6,
                    bottom=bottom,
                    color=_COLOURS[segment],
                    edgecolor="white",
                    linewidth=0.5,
                    hatch="//" if segment == "rest" else None,
                )
                seen.setdefault(segment, handle)
                bottom += ms
            # the whole poll's median, which the stages measured alone may overshoot
            line = ax.hlines(total, x - 0.36, x + 0.36, color="black", linewidth=1.6)
            seen.setdefault("poll", line)
            height = max(bottom, total)
            ax.text(x, height + top * 0.02, text, ha="center", va="bottom", fontsize=9)
        ax.set_xticks(range(len(bars)))
        ax.set_xticklabels([bar.tick for bar in bars], fontsize=8.5)
        ax.set_ylim(0, top * 1.25)
        ax.set_ylabel("ms per poll (median over the rounds)")
        ax.set_title(title, fontsize=11)
        ax.grid(axis="y", alpha=0.3)
        ax.set_axisbelow(True)
        for side in ("top", "right"):
            ax.spines[side].set_visible(False)
    names = [s for s in (*_COLOURS, "poll") if s in seen]
    words = {"rest": "rest of the poll", "poll": "median of the whole poll"}
    labels = [words.get(s, s) for s in names]
    fig.legend(
        [seen[s] for s in names],
        labels,
        fontsize=8,
        loc="upper center",
        ncol=len(names),
        frameon=False,
        bbox_to_anchor=(0.5, 0.945),
    )
    fig.suptitle(
        f"lumo_sdk: cost per poll of a {result.width}x{result.height} JPEG frame at quality "
        f"{result.quality} (JPEG {result.jpeg_bytes / 1000:.0f} KB, "
        f"payload {result.payload_bytes / 1000:.0f} KB), {result.rounds} rounds",
        fontsize=11,
    )
    fig.text(
        0.01,
        0.01,
        "\n".join(bench.describe_machine(result.machine, width=190)),
        fontsize=7,
        color="#555555",
        va="bottom",
        wrap=True,
    )
    fig.tight_layout(rect=(0, 0.07, 1, 0.91))
    try:
        fig.savefig(path)
    except OSError as exc:
        raise CliError(f"cannot write plot {path!r}: {exc.strerror or exc}") from None
    finally:
        plt.close(fig)


def run(args: argparse.Namespace) -> int:
    from redis.exceptions import RedisError

    from .connect import check_store, embedded_or_url, open_store

    if args.plot:
        # fail before a long run, not after it
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            raise missing_extra("--plot", "plot") from None
        folder = os.path.dirname(os.path.abspath(args.plot))
        if not os.path.isdir(folder) or not os.access(folder, os.W_OK):
            raise CliError(f"cannot write plot {args.plot!r}: no writable folder {folder!r}")
    try:
        from lumo_sdk import bench
    except ImportError as exc:
        raise missing_extra(f"the benchmark ({exc.name or exc})", "bench") from None
    with embedded_or_url(args.redis_url) as url:
        with open_store(url, args.timeout) as store:
            check_store(store, url, "lumo:bench:probe")

        def progress(message: str) -> None:
            # on stderr: stdout is the table alone, for a file or a pipe
            print(message, file=sys.stderr, flush=True)

        try:
            result = bench.run(
                size=args.size,
                quality=args.quality,
                redis_url=url,
                min_rounds=min(args.min_rounds, args.rounds),
                max_rounds=args.rounds,
                spread=args.spread,
                sample_seconds=args.sample_seconds,
                progress=progress,
            )
        except ImportError as exc:
            raise missing_extra(f"the benchmark ({exc.name or exc})", "bench") from None
        except (RedisError, OSError) as exc:
            raise redis_failure(url, exc) from None
        except RuntimeError as exc:  # the reader or the store client did not do its part
            raise CliError(f"the benchmark stopped: {exc}") from None
    print(result.table(), flush=True)
    if args.plot:
        plot_result(result, args.plot)
        print(f"Wrote {args.plot}", flush=True)
    return 0
