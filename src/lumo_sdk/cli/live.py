"""The live figures of running streams.

On a terminal the figures are a rich table redrawn in place, with rates over the latest second
and, once the run ends, over the whole run; otherwise (a pipe, a log file, a test reading the
output) the title and then a plain line per stream every few seconds. The summary at the end
is :mod:`.summary`'s.
"""

from __future__ import annotations

import sys
import time
from typing import TextIO

from rich import box
from rich.console import Console, Group
from rich.live import Live
from rich.table import Table
from rich.text import Text

from .stats import CostMeter, Costs, Rates, Snapshot, StreamStats, percentiles

__all__ = ["LiveFigures", "format_ms", "make_table", "pair", "plural", "rate", "short_name"]

# The stream column's width: with the eight other columns, a row fits 80 characters; a wider
# terminal gives the names what the other columns leave.
_NAME_WIDTH = 18
_OTHER_COLUMNS = 62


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


def pair(samples: list[float]) -> str:
    p50, p95 = percentiles(samples, 50, 95)
    return f"{_ms(p50)}/{_ms(p95)}"


def rate(value: float | None, digits: int) -> str:
    return "-" if value is None else f"{value:,.{digits}f}"


def short_name(name: str, width: int = _NAME_WIDTH) -> str:
    """`name` cut to `width` characters, keeping its end (where keys differ): a row never
    wraps."""
    return name if len(name) <= width else "\u2026" + name[-(width - 1) :]


def _age(snap: Snapshot, stale: bool, now_wall: float) -> Text:
    age = snap.age(now_wall)
    text = Text("-" if age is None else f"{age:.2f} s" if age < 10 else f"{age:,.0f} s")
    if stale:
        text.append(" !", style="bold red")
    return text


def _costs_text(costs: Costs, snaps: list[Snapshot]) -> str:
    parts = []
    new = sum(s.new for s in snaps)
    if new:
        parts.append(f"{sum(s.polls for s in snaps) / new:,.2f} reads per reader")
    if costs.gets is not None:
        parts.append(f"{costs.gets:,.2f} server GETs")
    if costs.server_bytes is not None:
        parts.append(f"{costs.server_bytes / 1024:,.1f} KB read")
    if costs.cpu is not None:
        parts.append(f"{costs.cpu * 1e3:,.2f} ms CPU (process)")
    return "per new frame: " + ", ".join(parts) if parts else ""


def make_table(title: str | None, tty: bool, caption: str | None = None) -> Table:
    # No vertical rules and one space between columns: nine columns fit 80 characters. On a
    # terminal the box's blank vertical rule is that space; in plain text, the padding.
    return Table(
        title=title,
        caption=caption,
        box=box.SIMPLE if tty else None,
        padding=(0, 0) if tty else (0, 1),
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
        self.final: tuple[float, list[Snapshot]] | None = None
        """Once the figures are closed: the run's seconds and each stream's counts, as the
        final table shows them; the summary is made from the same."""

    @property
    def elapsed(self) -> float:
        return time.monotonic() - self._start

    def start_clock(self) -> None:
        """The run starts now (its frames, say, once their producers are up): rates and the
        summary count from here."""
        self._start = time.monotonic()
        self._next = self._start + self._interval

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
        else:
            # a log or a pipe sees what the terminal's table shows at its top
            print(self._title, file=self._out, flush=True)
        return self

    def __exit__(self, *exc: object) -> None:
        self.final = (time.monotonic() - self._start, [s.snapshot() for s in self._streams])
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
                f"[{elapsed:6.1f} s] {snap.name}: {rate(polls, 0)} polls/s, "
                f"{rate(new, 1)} new/s, age {'-' if age is None else f'{age:.2f} s'}"
                f"{' STALE' if stale else ''}, {plural(snap.error_count, 'error')}, "
                f"decode wall p50 {format_ms(percentiles(snap.decode, 50)[0])}, "
                f"latency p50 {format_ms(percentiles(snap.latency, 50)[0])}"
                + (f" ({self.status})" if self.status else ""),
                file=self._out,
                flush=True,
            )
        if self._costs is not None:
            snaps = [s.snapshot() for s in self._streams]
            text = _costs_text(self._costs.costs(sum(s.new for s in snaps)), snaps)
            if text:
                print(f"[{elapsed:6.1f} s] {text}", file=self._out, flush=True)

    def _table(self, *, final: bool) -> Group:
        if final and self.final is not None:
            elapsed, snaps = self.final
        else:
            elapsed = time.monotonic() - self._start
            snaps = [s.snapshot() for s in self._streams]
        wall = time.time()
        caption = [f"{elapsed:.1f} s" + (", rates over the whole run" if final else "")]
        if any(s.stale(self._stale, elapsed) for s in snaps):
            caption.append("! stale: no new frame for a while")
        if self._costs is not None:
            text = _costs_text(self._costs.costs(sum(s.new for s in snaps), fresh=final), snaps)
            if text:
                caption.append(text)
        if self.status:
            caption.append(self.status)
        # the title above the table, wrapped (between words) to the terminal, not to the table
        table = make_table(None, True, "\n".join(caption))
        width = max(_NAME_WIDTH, self._console.width - _OTHER_COLUMNS)
        table.add_column("stream", style="bold", no_wrap=True, overflow="ellipsis")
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
                short_name(snap.name, width),
                rate(polls, 0),
                rate(new, 1),
                _age(snap, snap.stale(self._stale, elapsed), wall),
                f"{snap.repeats:,}",
                Text(f"{snap.error_count:,}", style="bold red" if snap.error_count else ""),
                pair(snap.decode),
                pair(snap.latency),
            )
        return Group(Text(self._title, style="bold"), table)
