"""The summary at the end of a run: a table per stream and in total, what a new frame cost,
and what the run's way of reading saved; or the same as one JSON object for scripts.

On a terminal it is rich text; otherwise plain aligned text, with no line cut to a width and
none ending in spaces.
"""

from __future__ import annotations

import io
import json
import sys
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any, TextIO

from rich.console import Console
from rich.table import Table

from .live import make_table, pair, plural, rate, short_name
from .stats import CostMeter, Costs, Snapshot, percentiles

__all__ = [
    "RunInfo",
    "costs_table",
    "print_summary",
    "summary_json",
    "summary_lines",
    "summary_table",
]


@dataclass(frozen=True)
class RunInfo:
    """How the run read its streams, for the lines that say what that saved."""

    waited: bool = False
    """It waited for changes (read a key only when it changed) instead of polling."""
    poll_interval: float = 0.01
    """The pause between polls that polling would have used, for the comparison."""
    status: str = "completed"
    """completed, interrupted, terminated or gave up."""


def summary_table(snaps: Sequence[Snapshot], elapsed: float, *, tty: bool) -> Table:
    """Counts, rates over the whole run and timings, one row per stream and a total."""
    table = make_table(f"Summary after {elapsed:.1f} s", tty)
    # on a terminal a long key is cut (its end kept), never wrapped; a log keeps it whole
    table.add_column("stream", no_wrap=True)
    for name in ("polls", "new", "repeats", "missing", "errors", "new/s"):
        table.add_column(name, justify="right", no_wrap=True)
    table.add_column("decode ms\np50/p95", justify="right", no_wrap=True)
    table.add_column("latency ms\np50/p95", justify="right", no_wrap=True)

    def cells(parts: Sequence[Snapshot]) -> list[str]:
        new = sum(s.new for s in parts)
        return [
            f"{sum(s.polls for s in parts):,}",
            f"{new:,}",
            f"{sum(s.repeats for s in parts):,}",
            f"{sum(s.missing for s in parts):,}",
            f"{sum(s.error_count for s in parts):,}",
            rate(new / elapsed if elapsed > 0 else None, 1),
            pair([x for s in parts for x in s.decode]),
            pair([x for s in parts for x in s.latency]),
        ]

    for snap in snaps:
        table.add_row(short_name(snap.name) if tty else snap.name, *cells([snap]))
    if len(snaps) > 1:
        table.show_footer = True
        for column, text in zip(table.columns, ["total", *cells(snaps)]):
            column.footer = text
    return table


def reads_per_frame(snaps: Sequence[Snapshot]) -> float | None:
    """The reads that the run's readers made per new frame of their streams: each reader's
    own, whoever else reads the server."""
    new = sum(s.new for s in snaps)
    return sum(s.polls for s in snaps) / new if new else None


def costs_table(
    costs: Costs, decode: float | None, reads: float | None = None, *, tty: bool
) -> Table | None:
    """What a new frame cost, over the whole run; None when nothing is known."""
    figures = [
        ("reads per reader", None if reads is None else f"{reads:,.2f}"),
        ("server GETs", None if costs.gets is None else f"{costs.gets:,.2f}"),
        ("KB read", None if costs.server_bytes is None else f"{costs.server_bytes / 1024:,.1f}"),
        ("CPU ms (process)", None if costs.cpu is None else f"{costs.cpu * 1e3:,.2f}"),
        ("decode ms (wall)", None if decode is None else f"{decode * 1e3:,.2f}"),
    ]
    known = [(name, value) for name, value in figures if value is not None]
    if not known:
        return None
    table = make_table("Per new frame", tty)
    for name, _ in known:
        table.add_column(name, justify="right", no_wrap=True)
    table.add_row(*(value for _, value in known))
    return table


def _costs_notes(costs: Costs, meter: CostMeter) -> list[str]:
    notes = []
    if costs.cpu is not None:
        notes.append(
            "CPU ms (process): this process's CPU time, all its threads, per new frame; "
            "decode ms (wall): the time each decode took by the clock, whatever ran meanwhile."
        )
    if costs.gets is not None:
        notes.append(
            "reads per reader: the GETs each of this run's readers made per new frame of its "
            "stream; server GETs and KB read: the server's own counts (INFO) of every "
            "client's, per new frame of this run (two readers of one key: twice the reads)."
        )
    if meter.spans_left_out:
        notes.append(
            "The server restarted or was lost during the run: the frames and GETs of "
            "the spans around it are left out of the server's counts."
        )
    return notes


def _errors_line(snaps: Sequence[Snapshot]) -> str | None:
    errors: dict[str, int] = {}
    for snap in snaps:
        for kind, n in snap.errors.items():
            errors[kind] = errors.get(kind, 0) + n
    if not errors:
        return None
    listed = ", ".join(f"{n:,} {kind}" for kind, n in sorted(errors.items()))
    return f"{plural(sum(errors.values()), 'poll')} failed: {listed}."


def summary_lines(
    snaps: Sequence[Snapshot], elapsed: float = 0.0, run: RunInfo | None = None
) -> list[str]:
    """What the way of reading saved, and which errors there were."""
    run = run or RunInfo()
    lines = []
    new = sum(s.new for s in snaps)
    repeats = sum(s.repeats for s in snaps)
    found = new + repeats
    spent = sum(s.decode_total for s in snaps)
    if run.waited:
        polls = sum(s.polls for s in snaps)
        instead = len(snaps) * elapsed / run.poll_interval if run.poll_interval > 0 else 0
        lines.append(
            f"Waiting for changes: {plural(polls, 'read')} for {plural(new, 'new frame')}; "
            f"a poll every {run.poll_interval:g} s would have read the "
            f"{'key' if len(snaps) == 1 else 'keys'} about {instead:,.0f} times."
        )
        if new:
            lines.append(f"Decoding took {spent:.2f} s, new frames only.")
    elif found:
        lines.append(
            f"Decode work saved: {100.0 * repeats / found:.2f}% of "
            f"{plural(found, 'poll')} read a repeat, which was not decoded."
        )
        if new:
            lines.append(
                f"Decoding every poll would have cost about {found * spent / new:.2f} s; "
                f"new frames only: {spent:.2f} s."
            )
    errors = _errors_line(snaps)
    if errors is not None:
        lines.append(errors)
    return lines


def _ms_points(samples: list[float]) -> dict[str, float | None]:
    p50, p95 = percentiles(samples, 50, 95)
    return {
        "p50": None if p50 is None else round(p50 * 1e3, 4),
        "p95": None if p95 is None else round(p95 * 1e3, 4),
    }


def _per_frame(costs: Costs | None, decode: float | None) -> dict[str, float | None]:
    def scaled(value: float | None, factor: float) -> float | None:
        return None if value is None else round(value * factor, 4)

    return {
        "gets": scaled(costs.gets if costs else None, 1.0),
        "kb_read": scaled(costs.server_bytes if costs else None, 1 / 1024),
        "cpu_ms": scaled(costs.cpu if costs else None, 1e3),
        "decode_wall_ms": scaled(decode, 1e3),
    }


def summary_json(
    snaps: Sequence[Snapshot],
    elapsed: float,
    *,
    costs: CostMeter | None = None,
    run: RunInfo | None = None,
    extra: dict[str, Any] | None = None,
) -> str:
    """The summary as one line of JSON: the run, each stream's counts, and the costs per new
    frame (null where not known)."""
    run = run or RunInfo()
    new = sum(s.new for s in snaps)
    decode = sum(s.decode_total for s in snaps) / new if new else None
    known = costs.costs(new, fresh=True) if costs is not None else None
    body: dict[str, Any] = {
        "status": run.status,
        "seconds": round(elapsed, 3),
        "waited_for_changes": run.waited,
        "streams": [
            {
                "stream": s.name,
                "polls": s.polls,
                "new": s.new,
                "repeats": s.repeats,
                "missing": s.missing,
                "errors": dict(sorted(s.errors.items())),
                "new_per_second": round(s.new / elapsed, 3) if elapsed > 0 else None,
                "decode_wall_ms": _ms_points(s.decode),
                "latency_ms": _ms_points(s.latency),
            }
            for s in snaps
        ],
        "per_new_frame": {
            "reads_per_reader": None if (r := reads_per_frame(snaps)) is None else round(r, 4),
            **_per_frame(known, decode),
        },
        **(extra or {}),
    }
    return json.dumps(body, ensure_ascii=False)


def print_summary(
    snaps: Sequence[Snapshot],
    elapsed: float,
    *,
    out: TextIO | None = None,
    costs: CostMeter | None = None,
    extra: Sequence[str] = (),
    run: RunInfo | None = None,
) -> None:
    """The summary table and lines of ``snaps``, the run's counts at its end (those of the
    final live table: ``LiveFigures.final``), on a terminal as rich text, otherwise
    plain."""
    out = out if out is not None else sys.stdout
    tty = out.isatty()
    buffer = io.StringIO()
    # plain text is not cut to a terminal's width: a log keeps every figure on one line
    console = Console(
        file=buffer,
        highlight=False,
        width=Console(file=out).width if tty else 200,
        force_terminal=tty,
        color_system="auto" if tty else None,
    )
    console.print(summary_table(snaps, elapsed, tty=tty))
    if costs is not None:
        new = sum(s.new for s in snaps)
        decode = sum(s.decode_total for s in snaps) / new if new else None
        known = costs.costs(new, fresh=True)
        table = costs_table(known, decode, reads_per_frame(snaps), tty=tty)
        if table is not None:
            console.print(table)
            for note in _costs_notes(known, costs):
                console.print(note, markup=False, highlight=False, soft_wrap=not tty)
    for line in [*summary_lines(snaps, elapsed, run), *extra]:
        console.print(line, markup=False, highlight=False, soft_wrap=not tty)
    out.write("".join(line.rstrip() + "\n" for line in buffer.getvalue().splitlines()))
    out.flush()
