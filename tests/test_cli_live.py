"""The live table and the summary as a person sees them: in a pseudo-terminal of 80 columns,
and as plain text in a pipe."""

from __future__ import annotations

import json
import os
import pty
import re
import select
import struct
import subprocess
import sys
import time
from fcntl import ioctl
from pathlib import Path
from termios import TIOCSWINSZ

import pytest
from test_cli import cli, summary_rows

from lumo_sdk.redis import LumoData, RedisWrapper
from lumo_sdk.redis.server import EmbeddedRedis
from lumo_sdk.synthetic import SyntheticStream

_ANSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]|\x1b\][^\x07]*\x07|\r")


def in_terminal(*args: str, columns: int = 80, timeout: float = 90) -> tuple[int, str]:
    """Run the command on a pseudo-terminal `columns` wide: its exit status and everything
    it wrote, escape sequences removed."""
    leader, follower = pty.openpty()
    ioctl(follower, TIOCSWINSZ, struct.pack("HHHH", 40, columns, 0, 0))
    env = {k: v for k, v in os.environ.items() if k not in ("COLUMNS", "LINES")}
    env["TERM"] = "xterm-256color"
    proc = subprocess.Popen(
        [sys.executable, "-m", "lumo_sdk", *args],
        stdin=follower,
        stdout=follower,
        stderr=follower,
        env=env,
        close_fds=True,
    )
    os.close(follower)
    chunks = []
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([leader], [], [], 0.5)
            if ready:
                try:
                    data = os.read(leader, 65536)
                except OSError:  # the child closed the terminal
                    break
                if not data:
                    break
                chunks.append(data)
            elif proc.poll() is not None:
                break
        status = proc.wait(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
        os.close(leader)
    # each redraw moves the cursor and erases lines: a line break in their place leaves
    # every drawn line on its own
    text = b"".join(chunks).decode("utf-8", "replace")
    return status, _ANSI.sub(lambda m: "" if m.group().endswith("m") else "\n", text)


def test_demo_in_a_terminal_ends_on_whole_run_rates_within_80_columns() -> None:
    status, screen = in_terminal("demo", "--seconds", "3", "--streams", "2", "--size", "320x180")
    assert status == 0, screen
    for line in screen.splitlines():
        assert len(line.rstrip()) <= 80, line
    # the live table left on screen: its last drawing, with the rates of the whole run
    live = screen[: screen.index("Summary after")]
    assert "rates over the whole run" in live[-1000:]
    final = live[-2000:]
    rates = re.findall(r"^(cam\d) +[\d,]+ +([\d.]+) +\d", final, re.MULTILINE)
    assert {name for name, _ in rates} == {"cam0", "cam1"}
    for _, new_per_second in rates[-2:]:
        # 15 fps, less the start (and less on a loaded machine): not a last-moment 0
        assert 0 < float(new_per_second) <= 16
    summary = screen[screen.index("Summary after") :]
    assert re.search(r"^total +[\d,]+ +[\d,]+ ", summary, re.MULTILINE)
    assert "Per new frame" in summary
    assert re.search(
        r"^ *1\.\d\d +1\.\d\d +[\d.]+ +[\d.]+ +[\d.]+ *$", summary, re.MULTILINE
    )  # reads, GETs


def test_summary_in_a_pipe_is_plain_aligned_text() -> None:
    proc = cli("demo", "--seconds", "2", "--streams", "3", "--size", "320x180")
    assert proc.returncode == 0, proc.stderr
    assert "\x1b[" not in proc.stdout
    rows = summary_rows(proc.stdout)
    assert list(rows) == ["cam0", "cam1", "cam2", "total"]
    assert int(rows["total"]["new"].replace(",", "")) == sum(
        int(rows[f"cam{i}"]["new"].replace(",", "")) for i in range(3)
    )
    header = next(line for line in proc.stdout.splitlines() if line.startswith("stream "))
    row = next(line for line in proc.stdout.splitlines() if line.startswith("cam0 "))
    assert len(header.rstrip()) == len(row.rstrip())  # right-aligned columns end together


def test_one_frame_is_one_frame(
    redis_url: str, redis_wrapper: RedisWrapper, stream_key: str, tmp_path: Path
) -> None:
    lumo = LumoData("check")
    redis_wrapper.write_lumo_data(
        stream_key, lumo.create_lumo_data(SyntheticStream(128, 64).frame(1))
    )
    proc = cli(
        "watch", "--key", stream_key, "--frames", "1", "--seconds", "30", "--save",
        str(tmp_path), "--redis-url", redis_url,
    )  # fmt: skip
    assert proc.returncode == 0, proc.stderr
    assert "Saved 1 frame in" in proc.stdout
    assert "Waiting for changes: 1 read for 1 new frame;" in proc.stdout
    assert not re.search(r"\b1 (frames|polls|repeats|errors)\b", proc.stdout)


def test_a_stream_that_stops_is_marked_stale(
    redis_url: str, redis_wrapper: RedisWrapper, stream_key: str
) -> None:
    lumo = LumoData("check")
    redis_wrapper.write_lumo_data(
        stream_key, lumo.create_lumo_data(SyntheticStream(128, 64).frame(1))
    )
    proc = cli(
        "watch", "--key", stream_key, "--seconds", "4.5", "--stale", "1", "--redis-url", redis_url
    )
    assert proc.returncode == 0, proc.stderr
    figures = [line for line in proc.stdout.splitlines() if "polls/s" in line]
    assert figures and all("STALE" in line for line in figures), proc.stdout
    fresh = cli(
        "watch", "--key", stream_key, "--seconds", "2.5", "--stale", "60", "--redis-url", redis_url
    )
    assert "STALE" not in fresh.stdout


@pytest.mark.parametrize("command", ["watch", "demo"])
def test_help_loads_no_heavy_module(command: str) -> None:
    code = (
        "import sys\n"
        "from lumo_sdk.cli import main\n"
        "try:\n"
        f"    main([{command!r}, '--help'])\n"
        "except SystemExit:\n"
        "    pass\n"
        # lumo_sdk.redis itself loads its modules lazily; these are the ones that cost
        "heavy = ('numpy', 'redis', 'orjson', 'simplejpeg', 'rich',\n"
        "         'lumo_sdk.redis.redis_wrapper', 'lumo_sdk.redis.lumo_data')\n"
        "print(sorted(m for m in heavy if m in sys.modules), file=sys.stderr)\n"
    )
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr.strip() == "[]"


def test_cost_figures_leave_out_what_a_server_restart_hides(server: EmbeddedRedis) -> None:
    """GETs per new frame stay the run's own across a restart (the server's counters start
    again at 0) and across a reading that failed while it was away."""
    import redis

    from lumo_sdk.cli.stats import CostMeter

    client = redis.Redis.from_url(server.url, socket_timeout=1.0)
    meter = CostMeter(client, every=0.0)
    meter.start(0)
    new = 0

    def frames(n: int, gets_each: int) -> float | None:
        nonlocal new
        for _ in range(n * gets_each):
            client.get("lumo:frames:none")
        new += n
        return meter.costs(new).gets

    assert frames(10, 2) == pytest.approx(2.0)
    server.kill()
    assert meter.costs(new).gets == pytest.approx(2.0)  # unknown now: the old figure stands
    server.restart()
    frames(5, 7)  # the first reading after: a new baseline, these 5 frames are left out
    assert frames(10, 2) == pytest.approx(2.0)
    # a restart between two readings, with no failed one in between
    server.kill()
    server.restart()
    frames(3, 9)
    assert frames(10, 2) == pytest.approx(2.0)
    assert meter.spans_left_out == 2
    client.close()


def test_a_demo_reads_one_get_per_new_frame() -> None:
    proc = cli("demo", "--seconds", "3", "--streams", "2", "--size", "320x180", "--json")
    assert proc.returncode == 0, proc.stderr
    summary = json.loads(proc.stdout)
    new = sum(s["new"] for s in summary["streams"])
    reads = sum(s["polls"] for s in summary["streams"])
    gets = summary["per_new_frame"]["gets"]
    # every new frame took its GET; the only others are the reads that found no key yet
    assert 1.0 <= gets <= reads / new + 0.01, summary
    # each reader's own reads, apart from the server's count of every client's
    assert summary["per_new_frame"]["reads_per_reader"] == pytest.approx(reads / new, abs=1e-3)


def test_a_long_key_going_stale_keeps_every_row_on_one_line(
    redis_url: str, redis_wrapper: RedisWrapper
) -> None:
    key = "lumo:frames:loading-dock-north-entrance-camera-7"
    redis_wrapper.write_lumo_data(key, LumoData("s").create_lumo_data(
        SyntheticStream(128, 64).frame(1)))  # fmt: skip
    status, screen = in_terminal(
        "watch", "--key", key, "--seconds", "3", "--stale", "0.5", "--redis-url", redis_url
    )
    assert status == 0, screen
    assert all(len(line.rstrip()) <= 80 for line in screen.splitlines()), screen
    rows = [line for line in screen.splitlines() if line.startswith("\u2026")]
    # the key is cut at its start, and nothing else in the row
    assert rows and all("\u2026" not in row[1:] for row in rows), rows
    assert any(re.search(r" \d+\.\d\d s ! ", row) for row in rows), rows
    assert "! stale" in screen


def test_in_a_pipe_the_title_comes_first_and_no_line_ends_in_spaces(
    redis_url: str, redis_wrapper: RedisWrapper, stream_key: str
) -> None:
    redis_wrapper.write_lumo_data(stream_key, LumoData("s").create_lumo_data(
        SyntheticStream(128, 64).frame(1)))  # fmt: skip
    proc = cli("watch", "--key", stream_key, "--seconds", "2.5", "--redis-url", redis_url)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] == f"lumo-frames watch {stream_key} (waiting for changes)"
    assert [line for line in lines if line != line.rstrip()] == []
    assert "CPU ms (process)" in proc.stdout and "decode ms (wall)" in proc.stdout


def test_at_120_columns_the_title_is_whole_and_the_last_table_agrees_with_the_summary() -> None:
    status, screen = in_terminal(
        "demo", "--seconds", "3", "--streams", "2", "--size", "320x180", columns=120
    )
    assert status == 0, screen
    assert "lumo-frames demo: 2 streams, 320x180 at 15 fps, waiting for changes\n" in screen
    live, summary = screen.split("Summary after ", 1)
    seconds = re.findall(r"([\d.]+) s, rates over the whole run", live)[-1]
    assert summary.startswith(f"{seconds} s")  # one clock for both
    last = {n: r for n, r in re.findall(r"^(cam\d) +[\d,]+ +([\d.]+) ", live[-2000:], re.M)}
    rows = {n: r for n, r in re.findall(r"^(cam\d)(?: +[\d,]+){5} +([\d.]+) ", summary, re.M)}
    assert last == rows and len(rows) == 2  # one set of counters for both


def test_at_120_columns_a_long_key_is_shown_whole(
    redis_url: str, redis_wrapper: RedisWrapper
) -> None:
    key = "lumo:frames:" + "entrance-camera-north-building-" + "x" * 8
    lumo = LumoData("check")
    redis_wrapper.write_lumo_data(key, lumo.create_lumo_data(SyntheticStream(128, 64).frame(1)))
    status, screen = in_terminal(
        "watch", "--key", key, "--frames", "1", "--seconds", "30", "--redis-url", redis_url,
        columns=120,
    )  # fmt: skip
    assert status == 0, screen
    live = screen.split("Summary after ", 1)[0]
    assert re.search(rf"^{re.escape(key)} +\d", live, re.M), live[-1500:]
