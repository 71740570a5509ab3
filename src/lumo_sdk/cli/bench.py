"""`lumo-frames bench`: the benchmark of `lumo_sdk.bench`, its table, and a bar chart."""

from __future__ import annotations

import argparse
from typing import Any

from .errors import CliError, missing_extra
from .options import Size, add_connection_options, parse_size, positive_int, quality

__all__ = ["add_parser", "plot_stage_costs", "run"]


def add_parser(subparsers: Any) -> None:
    p = subparsers.add_parser(
        "bench",
        help="measure our poll against the floor and the common way",
        description="Run the poll benchmark against a real redis-server and print its table of "
        "medians and ratios. Without --redis-url a private redis-server is started.",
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
        default=9,
        metavar="N",
        help="rounds of measurement, medians taken over them (default 9)",
    )
    p.add_argument("--plot", metavar="FILE.png", help="draw per-stage costs as a bar chart")
    add_connection_options(
        p,
        url_help="use this Redis instead of a private redis-server",
        timeout_help="Redis socket timeout for the reachability check (default 5)",
    )
    p.set_defaults(run=run)


def _ms(seconds: float | None) -> float:
    # nothing to draw on a log scale for a missing or zero cost
    return seconds * 1e3 if seconds is not None and seconds > 0 else float("nan")


def plot_stage_costs(costs: dict[str, dict[str, float]], path: str, title: str) -> None:
    """A grouped bar chart: one group per stage, one bar per pipeline, in milliseconds."""
    try:
        import matplotlib
    except ImportError:
        raise missing_extra("--plot", "plot") from None
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    pipelines = list(costs)
    stages: list[str] = []
    for stage_costs in costs.values():
        stages.extend(s for s in stage_costs if s not in stages)
    if not pipelines or not stages:
        raise CliError("the benchmark reported no stage costs to plot")
    width = 0.8 / len(pipelines)
    fig, ax = plt.subplots(figsize=(max(6.0, 1.6 * len(stages) + 2.0), 4.5), dpi=120)
    for i, pipeline in enumerate(pipelines):
        xs = [s + (i - (len(pipelines) - 1) / 2) * width for s in range(len(stages))]
        # a stage a pipeline does not have gets no bar, rather than a misleading zero
        values = [_ms(costs[pipeline].get(stage)) for stage in stages]
        bars = ax.bar(xs, values, width, label=pipeline)
        labels = ["" if v != v else f"{v:.3g}" for v in values]
        ax.bar_label(bars, labels=labels, fontsize=7, padding=2)
    ax.set_xticks(range(len(stages)))
    ax.set_xticklabels(stages)
    # stages differ by three orders of magnitude: a log scale keeps the cheap ones visible
    ax.set_yscale("log")
    ax.set_ylabel("median time per call (ms, log scale)")
    ax.set_title(title)
    ax.legend(fontsize=8)
    ax.grid(axis="y", alpha=0.3)
    ax.set_axisbelow(True)
    fig.tight_layout()
    try:
        fig.savefig(path)
    except OSError as exc:
        raise CliError(f"cannot write plot {path!r}: {exc.strerror or exc}") from None
    finally:
        plt.close(fig)


def run(args: argparse.Namespace) -> int:
    from .connect import check_store, embedded_or_url, open_store

    if args.plot:
        # fail before a long run, not after it
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            raise missing_extra("--plot", "plot") from None
    try:
        from lumo_sdk import bench
    except ImportError as exc:
        raise missing_extra(f"the benchmark ({exc.name or exc})", "bench") from None
    with embedded_or_url(args.redis_url) as url:
        with open_store(url, args.timeout) as store:
            check_store(store, url, "lumo:bench:probe")

        def progress(message: str) -> None:
            print(message, flush=True)

        try:
            result = bench.run(
                size=(args.size.width, args.size.height),
                quality=args.quality,
                redis_url=url,
                rounds=args.rounds,
                progress=progress,
            )
        except ImportError as exc:
            raise missing_extra(f"the benchmark ({exc.name or exc})", "bench") from None
    print(result.table(), flush=True)
    if args.plot:
        plot_stage_costs(
            result.stage_costs(),
            args.plot,
            f"Cost per poll by stage, {args.size} JPEG at quality {args.quality}",
        )
        print(f"Wrote {args.plot}", flush=True)
    return 0
