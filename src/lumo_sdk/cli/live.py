"""The live figures of running streams, and the summary at the end.

On a terminal the figures are a rich table redrawn in place, with rates over the latest second
and, once the run ends, over the whole run; otherwise (a pipe, a log file, a test reading the
output) a plain line per stream is printed every few seconds. The summary is a table per stream
and in total, plain aligned text when the output is not a terminal.
"""

from __future__ import annotations

import sys
import time
from collections.abc import Sequence
from typing import TextIO

from rich import box
from rich.console import Console
from rich.live import Live
from rich.table import Table
from rich.text import Text

from .stats import CostMeter, Costs, Rates, Snapshot, StreamStats, percentiles

__all__ = [
    "LiveFigures",
    "costs_table",
    "format_ms",
    "plural",
    "print_summary",
    "summary_lines",
    "summary_table",
]


def plural(n: int, word: str, many: str | None = None) -> str:
    """``1 frame``, ``2 frames`` (with thousands separators)."""
    return f"{n:,} {word if n == 1 else (many or word + 's')}"


def format_ms(seconds: float | None) -> str:
    if seconds is None:
        return "-"
    ms = seconds * 1e3
    return f"{ms:.2f} ms" if ms < 100 else f"{ms:.0f} ms"


def _ms(seconds: float | None) -> str:
    if seconds is None:
        return "-"
    ms = seconds * 1e3
    return f"{ms:.2f}" if ms < 10 else f"{ms:.1f}" if ms < 1000 else f"{ms:,.0f}"


def _pair(samples: list[float]) -> str:
    p50, p95 = percentiles(samples, 50, 95)
    return f"{_ms(p50)}/{_ms(p95)}"


def _rate(value: float | None, digits: int) -> str:
    return "-" if value is None else f"{value:,.{digits}f}"


def _age(snap: Snapshot, stale: bool, now_wall: float) -> Text:
    age = snap.age(now_wall)
    text = Text("-" if age is None else f"{age:.2f} s" if age < 10 else f"{age:,.0f} s")
    if stale:
        text.append(" stale", style="bold red")
    return text


def _costs_text(costs: Costs) -> str:
    parts = []
    if costs.gets is not None:
        parts.append(f"{costs.gets:,.2f} GETs")
    if costs.server_bytes is not None:
        parts.append(f"{costs.server_bytes / 1024:,.1f} KB read")
    if costs.cpu is not None:
        parts.append(f"{costs.cpu * 1e3:,.2f} ms CPU")
    return "per new frame: " + ", ".join(parts) if parts else ""


def _table(title: str | None, tty: bool, caption: str | None = None) -> Table:
    # No vertical rules and one space between columns: nine columns fit 80 characters.
    return Table(
        title=title,
        caption=caption,
        box=box.SIMPLE if tty else None,
        padding=(0, 1),
        collapse_padding=True,
        pad_edge=False,
        show_edge=False,
        expand=False,
        title_justify="left",
        caption_justify="left",
    )


class LiveFigures:
    """Shows the figures of `streams` while a command runs; use as a context manager and call
    `tick()` often from the thread that owns the display.

    `stale` is the time without a new frame after which a stream is marked stale (None: 5
    frame intervals when the rate is known, else 2 s); `costs` adds what a new frame cost.
    """

    def __init__(
        self,
        streams: list[StreamStats],
        *,
        title: str,
        out: TextIO | None = None,
        plain_interval: float = 2.0,
        stale: float | None = None,
        costs: CostMeter | None = None,
    ) -> None:
        self._streams = streams
        self._title = title
        self._out = out if out is not None else sys.stdout
        self._tty = self._out.isatty()
        self._console = Console(file=self._out, highlight=False)
        self._interval = 0.25 if self._tty else plain_interval
        self._rates = Rates(1.0)
        self._stale = stale
        self._costs = costs
        self._live: Live | None = None
        self._start = self._next = 0.0
        self.status = ""

    @property
    def elapsed(self) -> float:
        return time.monotonic() - self._start

    def __enter__(self) -> LiveFigures:
        self._start = time.monotonic()
        self._next = self._start + self._interval
        if self._costs is not None:
            self._costs.start()
        for stats in self._streams:
            self._rates(stats.snapshot())
        if self._tty:
            self._live = Live(
                self._table(final=False),
                console=self._console,
                auto_refresh=False,
                transient=False,
            )
            self._live.__enter__()
        return self

    def __exit__(self, *exc: object) -> None:
        if self._live is not None:
            # the table left on screen shows whole-run rates, not the last moment's
            self._live.update(self._table(final=True), refresh=True)
            self._live.__exit__(None, None, None)
            self._live = None

    def print(self, text: str) -> None:
        """A line of output above the live table (or in between the plain lines)."""
        if self._live is not None:
            self._live.console.print(text, markup=False, highlight=False)
        else:
            print(text, file=self._out, flush=True)

    def tick(self) -> None:
        now = time.monotonic()
        if now < self._next:
            return
        self._next = now + self._interval
        if self._live is not None:
            self._live.update(self._table(final=False), refresh=True)
        else:
            self._plain(now)

    def _plain(self, now: float) -> None:
        elapsed = now - self._start
        wall = time.time()
        for stats in self._streams:
            snap = stats.snapshot()
            polls, new = self._rates(snap)
            stale = snap.stale(self._stale, elapsed)
            age = snap.age(wall)
            print(
                f"[{elapsed:6.1f} s] {snap.name}: {_rate(polls, 0)} polls/s, "
                f"{_rate(new, 1)} new/s, age {'-' if age is None else f'{age:.2f} s'}"
                f"{' STALE' if stale else ''}, {plural(snap.error_count, 'error')}, "
                f"decode p50 {format_ms(percentiles(snap.decode, 50)[0])}, "
                f"latency p50 {format_ms(percentiles(snap.latency, 50)[0])}"
                + (f" ({self.status})" if self.status else ""),
                file=self._out,
                flush=True,
            )
        if self._costs is not None:
            text = _costs_text(self._costs.costs(sum(s.snapshot().new for s in self._streams)))
            if text:
                print(f"[{elapsed:6.1f} s] {text}", file=self._out, flush=True)

    def _table(self, *, final: bool) -> Table:
        elapsed = time.monotonic() - self._start
        wall = time.time()
        snaps = [s.snapshot() for s in self._streams]
        caption = [f"{elapsed:.1f} s" + (", rates over the whole run" if final else "")]
        if self._costs is not None:
            text = _costs_text(self._costs.costs(sum(s.new for s in snaps), fresh=final))
            if text:
                caption.append(text)
        if self.status:
            caption.append(self.status)
        table = _table(self._title, True, "\n".join(caption))
        table.add_column("stream", style="bold", overflow="fold", max_width=24)
        for name in ("polls/s", "new/s", "age", "repeats", "errors"):
            table.add_column(name, justify="right", no_wrap=True)
        table.add_column("decode ms\np50/p95", justify="right", no_wrap=True)
        table.add_column("latency ms\np50/p95", justify="right", no_wrap=True)
        for snap in snaps:
            if final:
                polls: float | None = snap.polls / elapsed if elapsed > 0 else None
                new: float | None = snap.new / elapsed if elapsed > 0 else None
            else:
                polls, new = self._rates(snap)
            table.add_row(
                snap.name,
                _rate(polls, 0),
                _rate(new, 1),
                _age(snap, snap.stale(self._stale, elapsed), wall),
                f"{snap.repeats:,}",
                Text(f"{snap.error_count:,}", style="bold red" if snap.error_count else ""),
                _pair(snap.decode),
                _pair(snap.latency),
            )
        return table


def summary_table(snaps: Sequence[Snapshot], elapsed: float, *, tty: bool) -> Table:
    """Counts, rates over the whole run and timings, one row per stream and a total."""
    table = _table(f"Summary after {elapsed:.1f} s", tty)
    table.add_column("stream", overflow="fold", max_width=24 if tty else None)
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
            _rate(new / elapsed if elapsed > 0 else None, 1),
            _pair([x for s in parts for x in s.decode]),
            _pair([x for s in parts for x in s.latency]),
        ]

    for snap in snaps:
        table.add_row(snap.name, *cells([snap]))
    if len(snaps) > 1:
        table.show_footer = True
        for column, text in zip(table.columns, ["total", *cells(snaps)]):
            column.footer = text
    return table


def costs_table(costs: Costs, decode: float | None, *, tty: bool) -> Table | None:
    """What a new frame cost, over the whole run; None when nothing is known."""
    figures = [
        ("GETs", None if costs.gets is None else f"{costs.gets:,.2f}"),
        ("KB read", None if costs.server_bytes is None else f"{costs.server_bytes / 1024:,.1f}"),
        ("CPU ms", None if costs.cpu is None else f"{costs.cpu * 1e3:,.2f}"),
        ("decode ms", None if decode is None else f"{decode * 1e3:,.2f}"),
    ]
    known = [(name, value) for name, value in figures if value is not None]
    if not known:
        return None
    table = _table("Per new frame", tty)
    for name, _ in known:
        table.add_column(name, justify="right", no_wrap=True)
    table.add_row(*(value for _, value in known))
    return table


def summary_lines(snaps: Sequence[Snapshot]) -> list[str]:
    """What the repeat check saved, and which errors there were."""
    lines = []
    new = sum(s.new for s in snaps)
    repeats = sum(s.repeats for s in snaps)
    found = new + repeats
    spent = sum(s.decode_total for s in snaps)
    if found:
        lines.append(
            f"Decode work saved: {100.0 * repeats / found:.2f}% of "
            f"{plural(found, 'poll')} read a repeat."
        )
    if new:
        lines.append(
            f"Decoding every poll would have cost about {found * spent / new:.2f} s; "
            f"new frames only: {spent:.2f} s."
        )
    errors: dict[str, int] = {}
    for snap in snaps:
        for kind, n in snap.errors.items():
            errors[kind] = errors.get(kind, 0) + n
    if errors:
        listed = ", ".join(f"{n:,} {kind}" for kind, n in sorted(errors.items()))
        lines.append(f"{plural(sum(errors.values()), 'poll')} failed: {listed}.")
    return lines


def print_summary(
    streams: Sequence[StreamStats],
    elapsed: float,
    *,
    out: TextIO | None = None,
    costs: CostMeter | None = None,
    extra: Sequence[str] = (),
) -> None:
    """The summary table and lines, on a terminal as rich text, otherwise plain."""
    out = out if out is not None else sys.stdout
    tty = out.isatty()
    # plain text is not cut to a terminal's width: a log keeps every figure on one line
    console = Console(file=out, highlight=False, width=None if tty else 120)
    snaps = [s.snapshot() for s in streams]
    console.print(summary_table(snaps, elapsed, tty=tty))
    if costs is not None:
        new = sum(s.new for s in snaps)
        decode = sum(s.decode_total for s in snaps) / new if new else None
        table = costs_table(costs.costs(new, fresh=True), decode, tty=tty)
        if table is not None:
            console.print(table)
            if costs.costs(new).gets is not None:
                console.print(
                    "GETs and KB read are the server's own counts (INFO), the run's alone when "
                    "nothing else reads from that server.",
                    markup=False,
                    highlight=False,
                )
    for line in [*summary_lines(snaps), *extra]:
        console.print(line, markup=False, highlight=False)
    out.flush()
