"""The live figures of running streams, and the summary at the end.

On a terminal the figures are a rich table redrawn in place; otherwise (a pipe, a log file, a
test reading the output) a plain line per stream is printed every few seconds, so that the
output stays readable and small.
"""

from __future__ import annotations

import sys
import time
from typing import TextIO

from rich.console import Console
from rich.live import Live
from rich.table import Table

from .stats import Snapshot, StreamStats

__all__ = ["LiveFigures", "format_ms", "summary_lines"]


def format_ms(seconds: float | None) -> str:
    if seconds is None:
        return "-"
    ms = seconds * 1e3
    return f"{ms:.2f} ms" if ms < 100 else f"{ms:.0f} ms"


class _Rates:
    """Polls and new frames per second since the previous look, per stream."""

    def __init__(self) -> None:
        self._last: dict[str, tuple[float, int, int]] = {}

    def __call__(self, snap: Snapshot, now: float) -> tuple[float, float]:
        before = self._last.get(snap.name)
        self._last[snap.name] = (now, snap.polls, snap.new)
        if before is None or now <= before[0]:
            return 0.0, 0.0
        dt = now - before[0]
        return (snap.polls - before[1]) / dt, (snap.new - before[2]) / dt


class LiveFigures:
    """Shows the figures of `streams` while a command runs; use as a context manager and call
    `tick()` often from the thread that owns the display."""

    def __init__(
        self,
        streams: list[StreamStats],
        *,
        title: str,
        out: TextIO | None = None,
        plain_interval: float = 2.0,
    ) -> None:
        self._streams = streams
        self._title = title
        self._out = out if out is not None else sys.stdout
        self._tty = self._out.isatty()
        self._console = Console(file=self._out, highlight=False)
        self._interval = 0.25 if self._tty else plain_interval
        self._rates = _Rates()
        self._live: Live | None = None
        self._start = self._next = 0.0
        self.status = ""

    def __enter__(self) -> LiveFigures:
        self._start = time.monotonic()
        self._next = self._start + self._interval
        for stats in self._streams:
            self._rates(stats.snapshot(), self._start)
        if self._tty:
            self._live = Live(
                self._table(), console=self._console, auto_refresh=False, transient=False
            )
            self._live.__enter__()
        return self

    def __exit__(self, *exc: object) -> None:
        if self._live is not None:
            self._live.update(self._table(), refresh=True)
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
            self._live.update(self._table(), refresh=True)
        else:
            self._plain(now)

    def _plain(self, now: float) -> None:
        elapsed = now - self._start
        for stats in self._streams:
            snap = stats.snapshot()
            polls, new = self._rates(snap, now)
            print(
                f"[{elapsed:6.1f} s] {snap.name}: {polls:.0f} polls/s, {new:.1f} new frames/s, "
                f"{snap.repeats} repeats skipped, decode p50 {format_ms(snap.decode_p50)} "
                f"p95 {format_ms(snap.decode_p95)}, latency ts->decoded "
                f"p50 {format_ms(snap.latency_p50)} p95 {format_ms(snap.latency_p95)}"
                + (f" ({self.status})" if self.status else ""),
                file=self._out,
                flush=True,
            )

    def _table(self) -> Table:
        now = time.monotonic()
        caption = f"{now - self._start:.1f} s, times in ms" + (
            f" - {self.status}" if self.status else ""
        )
        table = Table(title=self._title, caption=caption, expand=False)
        table.add_column("stream", style="bold")
        for name in ("polls/s", "new/s", "repeats skipped"):
            table.add_column(name, justify="right")
        for name in ("decode p50", "decode p95", "latency p50", "latency p95"):
            table.add_column(name, justify="right")
        for stats in self._streams:
            snap = stats.snapshot()
            polls, new = self._rates(snap, now)
            table.add_row(
                snap.name,
                f"{polls:,.0f}",
                f"{new:.1f}",
                f"{snap.repeats:,}",
                *(
                    _ms_cell(v)
                    for v in (snap.decode_p50, snap.decode_p95, snap.latency_p50, snap.latency_p95)
                ),
            )
        return table


def _ms_cell(seconds: float | None) -> str:
    return "-" if seconds is None else f"{seconds * 1e3:.2f}"


def summary_lines(streams: list[StreamStats], elapsed: float) -> list[str]:
    """What the run did, per stream and in total, and what the repeat check saved."""
    snaps = [s.snapshot() for s in streams]
    lines = [f"Summary after {elapsed:.1f} s:"]
    for snap in snaps:
        lines.append(
            f"  {snap.name}: {snap.polls} polls, {snap.new} frames decoded, "
            f"{snap.repeats} repeats skipped, {snap.missing} polls before the first frame; "
            f"decode p50 {format_ms(snap.decode_p50)} p95 {format_ms(snap.decode_p95)}; "
            f"latency ts->decoded p50 {format_ms(snap.latency_p50)} "
            f"p95 {format_ms(snap.latency_p95)}"
        )
    polls = sum(s.polls for s in snaps)
    new = sum(s.new for s in snaps)
    repeats = sum(s.repeats for s in snaps)
    found = new + repeats
    spent = sum(s.decode_total for s in snaps)
    lines.append(f"Polls: {polls}, frames decoded: {new}, repeats skipped: {repeats}.")
    if found:
        lines.append(
            f"Decode work saved: {100.0 * repeats / found:.2f}% of the polls that read a frame."
        )
    if new:
        mean = spent / new
        lines.append(
            f"Decoding every poll would have cost about {found * mean:.2f} s of decode time "
            f"({found} x {format_ms(mean)} mean); decoding only new frames took {spent:.2f} s."
        )
    return lines
