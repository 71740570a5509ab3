"""The chart of a run: stacked bars on a linear scale, the cost per poll of each way of reading
split into its stages, the whole poll's median with its IQR whiskers, the repeat polls in a
panel of their own, and the machine at the foot. Needs the ``plot`` extra (matplotlib)."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, NamedTuple

from .machine import describe_machine
from .result import (
    CACHED,
    FLOOR,
    NEW,
    PACKAGE,
    REPEAT,
    STAGES,
    UNDER_ONE_IS_NOISE,
    WAYS,
    WITHIN_NOISE_OF_ONE,
    BenchResult,
    Case,
    is_floor_of,
    noise_note,
)

if TYPE_CHECKING:
    from matplotlib.figure import Figure

__all__ = ["bars", "figure", "save"]

# stage -> colour; "rest" is the poll's median less the sum of its stages measured alone
COLOURS = {
    "GET": "#4c78a8",
    "parse": "#f58518",
    "check": "#54a24b",
    "base64": "#b279a2",
    "decode": "#e45756",
    "rest": "#d9d9d9",
}
# the hatch takes a patch's edge colour: a grey one, so that the hatch shows on the light fill
_REST_EDGE = "#7f7f7f"
_TICKS = {
    "redis-py+json+base64+cv2": "redis-py + json\n+ base64 + cv2",
    "redis-py+json+base64+Pillow": "redis-py + json\n+ base64 + Pillow",
}
# the table's notes, as short as a bar's label allows
_SHORT_NOTES = {UNDER_ONE_IS_NOISE: "under 1 is noise", WITHIN_NOISE_OF_ONE: "within noise of 1"}


def _duration(ms: float) -> str:
    """Three significant digits, trailing zeros kept: 24.0 ms, 1.21 ms, 11.0 µs."""
    value, unit = (ms, "ms") if ms >= 0.1 else (ms * 1e3, "µs")
    decimals = 0 if value >= 100 else 1 if value >= 10 else 2 if value >= 1 else 3
    return f"{value:.{decimals}f} {unit}"


class Bar(NamedTuple):
    """One bar: its tick label, its stages (ms, bottom up), the whole poll's median and
    quartiles (ms) and the text written above it."""

    tick: str
    segments: dict[str, float]
    total: float
    q1: float
    q3: float
    text: str


# (way, poll kind, the stages drawn, tick label)
_Plan = list[tuple[str, str, tuple[str, ...], str]]


def _plan(poll_kind: str) -> tuple[_Plan, Case]:
    if poll_kind == NEW:
        plan: _Plan = [(way, NEW, STAGES, way) for way in WAYS]
        plan[-1] = (FLOOR, NEW, ("GET", "decode"), "floor:\nGET + JPEG decode")
        return plan, Case(FLOOR, NEW)
    return [
        (PACKAGE, REPEAT, ("GET", "parse", "check"), PACKAGE),
        (PACKAGE, CACHED, (), f"{PACKAGE}\nclient_cache=True"),
        (FLOOR, REPEAT, ("GET", "parse"), "floor:\nGET + parse"),
    ], Case(FLOOR, REPEAT)


def _ratio_text(result: BenchResult, case: Case, floor: Case) -> str:
    """The ratio against the floor, with the table's rule: under 1 against a floor is noise."""
    ratio = result.ratio(case, floor)
    if ratio is None:
        return ""
    shown = f"{ratio.median:.2f}x floor" if ratio.median >= 0.1 else f"1/{1 / ratio.median:.0f}"
    if ratio.median < 0.1:
        shown += " of floor"
    note = noise_note(ratio, is_floor_of(case, floor))
    return f"\n{shown}" + (f"\n({_SHORT_NOTES[note]})" if note else "")


def bars(result: BenchResult, poll_kind: str) -> list[Bar]:
    """The bars of one panel: the new-frame poll of each way (``NEW``), or the repeat polls."""
    stage_costs = result.stage_costs()
    plan, floor = _plan(poll_kind)
    found = []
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
        if way != FLOOR:
            text += _ratio_text(result, Case(way, kind), floor)
        found.append(
            Bar(_TICKS.get(tick, tick), segments, total, spread.q1 * 1e3, spread.q3 * 1e3, text)
        )
    return found


def _draw_panel(ax: Any, title: str, panel: list[Bar]) -> set[str]:
    """One panel's bars; the segments drawn."""
    drawn: set[str] = set()
    top = max((max(bar.total, bar.q3) for bar in panel), default=1.0)
    for x, bar in enumerate(panel):
        bottom = 0.0
        for segment, ms in bar.segments.items():
            rest = segment == "rest"
            ax.bar(
                x,
                ms,
                0.6,
                bottom=bottom,
                color=COLOURS[segment],
                edgecolor=_REST_EDGE if rest else "white",
                linewidth=0.5,
                hatch="//" if rest else None,
            )
            drawn.add(segment)
            bottom += ms
        # the whole poll's median, which the stages measured alone may overshoot, and its IQR
        ax.hlines(bar.total, x - 0.36, x + 0.36, color="black", linewidth=1.6)
        low, high = max(bar.total - bar.q1, 0.0), max(bar.q3 - bar.total, 0.0)
        ax.errorbar(x, bar.total, yerr=[[low], [high]], fmt="none", ecolor="black", capsize=4)
        height = max(bottom, bar.q3, bar.total)
        ax.text(x, height + top * 0.02, bar.text, ha="center", va="bottom", fontsize=9)
    ax.set_xticks(range(len(panel)))
    ax.set_xticklabels([bar.tick for bar in panel], fontsize=8.5)
    ax.set_ylim(0, top * 1.35)
    ax.set_ylabel("ms per poll (median over the rounds)")
    ax.set_title(title, fontsize=11)
    ax.grid(axis="y", alpha=0.3)
    ax.set_axisbelow(True)
    for side in ("top", "right"):
        ax.spines[side].set_visible(False)
    return drawn


def _legend(fig: Any, drawn: set[str]) -> None:
    """A swatch of its own for every entry, made for the legend: a segment too thin to see
    in the bars still shows its colour here."""
    from matplotlib.lines import Line2D
    from matplotlib.patches import Patch

    handles: list[Any] = []
    labels: list[str] = []
    for segment, colour in COLOURS.items():
        if segment in drawn:
            rest = segment == "rest"
            handles.append(
                Patch(
                    facecolor=colour,
                    edgecolor=_REST_EDGE if rest else colour,
                    hatch="//" if rest else None,
                )
            )
            labels.append("rest of the poll" if rest else segment)
    handles.append(Line2D([], [], color="black", linewidth=1.6))
    labels.append("median of the whole poll")
    # a whisker stands upright: a bar-like mark, unlike the median's flat line
    handles.append(Line2D([], [], color="black", linestyle="none", marker="|", markersize=11))
    labels.append("IQR over the rounds")
    fig.legend(
        handles,
        labels,
        fontsize=8,
        loc="upper center",
        ncol=len(handles),
        frameon=False,
        bbox_to_anchor=(0.5, 0.945),
    )


def figure(result: BenchResult) -> Figure:
    """The chart of ``result``, as a matplotlib figure; ValueError when no poll ran."""
    from matplotlib.figure import Figure

    new_bars, repeat_bars = bars(result, NEW), bars(result, REPEAT)
    if not new_bars:
        raise ValueError("the benchmark reported no poll to plot")
    fig = Figure(figsize=(11.0, 5.8), dpi=120)
    axes = fig.subplots(
        1, 2, gridspec_kw={"width_ratios": [len(new_bars), max(2, len(repeat_bars))]}
    )
    drawn = _draw_panel(axes[0], "New-frame poll", new_bars)
    drawn |= _draw_panel(axes[1], "Repeat poll (frame already seen; own scale)", repeat_bars)
    _legend(fig, drawn)
    fig.suptitle(
        f"lumo_sdk: cost per poll of a {result.width}x{result.height} JPEG frame at quality "
        f"{result.quality} (JPEG {result.jpeg_bytes / 1000:.0f} KB, "
        f"payload {result.payload_bytes / 1000:.0f} KB), {result.rounds} rounds",
        fontsize=11,
    )
    fig.text(
        0.01,
        0.01,
        "\n".join(describe_machine(result.machine, width=190)),
        fontsize=7,
        color="#555555",
        va="bottom",
        wrap=True,
    )
    fig.tight_layout(rect=(0, 0.07, 1, 0.91))
    return fig


def save(result: BenchResult, path: str) -> None:
    """Draw ``result`` into the PNG file ``path``."""
    figure(result).savefig(path)
