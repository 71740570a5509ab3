"""`lumo-frames bench` and `python -m lumo_sdk.bench` as subprocesses on a real redis-server, and
its table, JSON summary and plot from a run's figures."""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

import pytest
import redis

from lumo_sdk.bench import (
    CACHED,
    FLOOR,
    NEW,
    PACKAGE,
    REPEAT,
    BenchResult,
    Case,
    server_software,
)
from lumo_sdk.cli import main

RUN_TIMEOUT = 120
# a bench run short enough for a test: tiny frame, two rounds, calls of half a millisecond
QUICK = ("--size", "96x64", "--rounds", "2", "--min-rounds", "2", "--sample-seconds", "0.0005")


def run(*args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, *args], capture_output=True, text=True, timeout=RUN_TIMEOUT
    )


def test_bench_prints_the_machine_medians_and_ratios_and_draws_the_plot(
    redis_url: str, tmp_path: Path
) -> None:
    out = tmp_path / "bench.png"
    proc = run("-m", "lumo_sdk", "bench", *QUICK, "--plot", str(out), "--redis-url", redis_url)
    assert proc.returncode == 0, proc.stderr
    text = proc.stdout
    assert text.startswith("Poll of a 96x64 JPEG frame") and "round 2/2" in proc.stderr
    for line in (
        "Poll of a 96x64 JPEG frame at quality 90",
        "Machine: ",
        f"CPython {sys.version.split()[0]}",
        "Software: lumo_sdk ",
        "2 interleaved rounds",
        "Per poll, ms: median and interquartile range (IQR) over the rounds",
        "new-frame poll: lumo_sdk / floor",
        "repeat poll: lumo_sdk / floor",
        f"Wrote {out}",
    ):
        assert line in text
    # the figures are compared, not judged: the project's targets live in benchmarks/
    assert "target" not in text and "MISS" not in text
    png = out.read_bytes()
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    width, height = int.from_bytes(png[16:20], "big"), int.from_bytes(png[20:24], "big")
    assert width > height > 400


def test_python_m_lumo_sdk_bench_is_the_same_command() -> None:
    lumo_frames = run("-m", "lumo_sdk", "bench", "--help")
    module = run("-m", "lumo_sdk.bench", "--help")
    assert lumo_frames.returncode == module.returncode == 0
    assert module.stdout == lumo_frames.stdout
    assert "--spread F" in module.stdout and "--rounds N" in module.stdout


@pytest.mark.parametrize(
    ("argv", "complaint"),
    [
        (["--spread", "0"], "must be above 0 and at most 1"),
        (["--spread", "150%"], "must be above 0 and at most 1"),
        (["--spread", "tight"], "invalid spread 'tight'"),
        (["--rounds", "0"], "must be at least 1"),
        (["--size", "96by64"], "expected WxH"),
    ],
)
def test_bench_bad_usage_exits_2(
    argv: list[str], complaint: str, capsys: pytest.CaptureFixture[str]
) -> None:
    with pytest.raises(SystemExit) as exc:
        main(["bench", *argv])
    assert exc.value.code == 2
    assert complaint in capsys.readouterr().err


def test_the_project_targets_live_with_the_benchmarks(redis_url: str) -> None:
    script = Path(__file__).resolve().parent.parent / "benchmarks" / "targets.py"
    proc = run(str(script), *QUICK, "--redis-url", redis_url)
    # a tiny frame on a busy machine may miss targets: exit 1 then, never a crash
    assert proc.returncode in (0, 1), proc.stderr
    verdicts = [line for line in proc.stdout.splitlines() if line[:4] in ("met ", "MISS", "skip")]
    assert len(verdicts) == 8, proc.stdout
    assert (proc.returncode == 1) == any(line.startswith("MISS") for line in verdicts)


def test_a_plot_that_cannot_be_written_fails_before_the_run(tmp_path: Path) -> None:
    proc = run("-m", "lumo_sdk", "bench", "--plot", str(tmp_path / "no" / "such" / "x.png"))
    assert proc.returncode == 1 and proc.stdout == ""
    assert proc.stderr.startswith("lumo-frames: error: cannot write plot ")


def _server_named_by_info(redis_url: str) -> tuple[str, str]:
    client = redis.Redis.from_url(redis_url)
    try:
        info = client.info("server")
    finally:
        client.close()
    if "valkey_version" in info:
        return "valkey-server", str(info["valkey_version"])
    return "redis-server", str(info["redis_version"])


def test_bench_json_summary_names_the_server_that_ran(redis_url: str, tmp_path: Path) -> None:
    out = tmp_path / "bench.png"
    proc = run(
        "-m", "lumo_sdk", "bench", *QUICK, "--json", "--plot", str(out), "--redis-url", redis_url
    )
    assert proc.returncode == 0, proc.stderr
    summary = json.loads(proc.stdout)  # stdout is the JSON alone, "Wrote" went to stderr
    assert f"Wrote {out}" in proc.stderr and out.exists()
    name, version = _server_named_by_info(redis_url)
    assert summary["machine"][name] == version
    if name == "valkey-server":  # valkey's redis_version is a compatibility answer
        assert "redis-server" not in summary["machine"]
    assert summary["frame"] == {"width": 96, "height": 64, "quality": 90}
    assert summary["rounds"] == 2
    polls = {(p["way"], p["poll"]): p for p in summary["polls"]}
    new = polls[("lumo_sdk", "new-frame poll")]
    assert 0 < new["q1_ms"] <= new["median_ms"] <= new["q3_ms"]
    ratios = {r["name"]: r for r in summary["ratios"]}
    floor = ratios["new-frame poll: lumo_sdk / floor"]
    assert floor["floor"] is True
    assert (floor["median"] < 1) == floor["note"].startswith("under 1 is noise")
    assert set(summary["stages_ms"]["lumo_sdk"]) == {"GET", "parse", "check", "base64", "decode"}


def test_the_table_names_the_server_that_ran(redis_url: str) -> None:
    proc = run("-m", "lumo_sdk", "bench", *QUICK, "--redis-url", redis_url)
    assert proc.returncode == 0, proc.stderr
    name, version = _server_named_by_info(redis_url)
    software = " ".join(proc.stdout.split("Software: ", 1)[1].split("\n")[:3])
    assert f"{name} {version}" in software


@pytest.mark.parametrize(
    ("info", "named"),
    [
        (
            {"server_name": "valkey", "valkey_version": "8.1.8", "redis_version": "7.2.4"},
            ("valkey-server", "8.1.8"),
        ),
        ({"redis_version": "7.0.15"}, ("redis-server", "7.0.15")),
        ({"server_name": "valkey", "redis_version": "7.2.4"}, ("valkey-server", "7.2.4")),
        ({}, ("redis-server", "?")),
    ],
)
def test_server_software_from_info(info: dict[str, str], named: tuple[str, str]) -> None:
    assert server_software(info) == named


def _result(new_over_floor: float) -> BenchResult:
    """A run whose new-frame poll is ``new_over_floor`` times its floor in every round."""
    floor_new = [0.010, 0.011, 0.012]
    polls = {
        Case(PACKAGE, NEW): [t * new_over_floor for t in floor_new],
        Case(FLOOR, NEW): floor_new,
        Case(PACKAGE, REPEAT): [0.0012, 0.0013, 0.0014],
        Case(FLOOR, REPEAT): [0.0011, 0.0012, 0.0013],
        Case(PACKAGE, CACHED): [1.0e-5, 1.1e-5, 1.2e-5],
    }
    stages = {
        Case(PACKAGE, "GET"): [0.0006] * 3,
        Case(PACKAGE, "parse"): [0.0005] * 3,
        Case(PACKAGE, "check"): [4.5e-7] * 3,  # far too thin to see as a segment
        Case(PACKAGE, "base64"): [0.00005] * 3,
        Case(PACKAGE, "decode"): [0.008] * 3,
        Case(FLOOR, "GET"): [0.0006] * 3,
        Case(FLOOR, "parse"): [0.0005] * 3,
        Case(FLOOR, "decode"): [0.008] * 3,
    }
    return BenchResult(
        width=1920,
        height=1080,
        quality=90,
        jpeg_bytes=436_000,
        payload_bytes=582_000,
        rounds=3,
        converged=True,
        spread=0.05,
        calls=dict.fromkeys(polls, 5),
        polls=polls,
        stages=stages,
        machine={"CPU": "test CPU", "cores": "4", "valkey-server": "8.1.8"},
    )


@pytest.mark.parametrize(
    ("new_over_floor", "note"),
    [(0.98, "under 1 is noise"), (1.143, None)],
)
def test_plot_and_table_apply_the_same_noise_rule(new_over_floor: float, note: str | None) -> None:
    pytest.importorskip("matplotlib")
    from lumo_sdk.bench import plot

    result = _result(new_over_floor)
    (package_bar,) = [b for b in plot.bars(result, NEW) if b.tick == PACKAGE]
    floor_row = next(line for line in result.table().splitlines() if "lumo_sdk / floor" in line)
    if note is None:
        assert "noise" not in package_bar.text and "noise" not in floor_row
    else:
        assert f"({note})" in package_bar.text and note in floor_row
    # a repeat answered from memory is far under its floor, and that is no noise
    cached = next(b for b in plot.bars(result, REPEAT) if "client_cache" in b.tick)
    assert "of floor" in cached.text and "noise" not in cached.text


def test_plot_has_iqr_whiskers_and_a_visible_swatch_for_every_legend_entry(
    tmp_path: Path,
) -> None:
    pytest.importorskip("matplotlib")
    from matplotlib.colors import to_rgba
    from matplotlib.container import ErrorbarContainer
    from matplotlib.patches import Patch

    from lumo_sdk.bench import plot

    result = _result(1.1)
    fig = plot.figure(result)
    new_ax, repeat_ax = fig.axes
    for ax, kind in ((new_ax, NEW), (repeat_ax, REPEAT)):
        whiskers = [c for c in ax.containers if isinstance(c, ErrorbarContainer)]
        assert len(whiskers) == len(plot.bars(result, kind))
    (legend,) = fig.legends
    handles = getattr(legend, "legend_handles", None) or legend.legendHandles
    labels = [t.get_text() for t in legend.get_texts()]
    assert "check" in labels and "rest of the poll" in labels and "IQR over the rounds" in labels
    background = to_rgba("white")
    for handle, label in zip(handles, labels):
        if isinstance(handle, Patch):
            face, edge = handle.get_facecolor(), handle.get_edgecolor()
            assert face[3] > 0 and face != background, label
            if handle.get_hatch():  # a hatch is drawn in the edge colour
                assert edge[:3] != face[:3], label
        else:
            assert handle.get_visible() and handle.get_linewidth() > 0, label
    out = tmp_path / "plot.png"
    plot.save(result, str(out))
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize("signal_name", ["SIGINT", "SIGTERM"])
def test_a_stopped_bench_prints_what_it_measured(redis_url: str, signal_name: str) -> None:
    import signal

    argv = [
        "--size",
        "96x64",
        "--rounds",
        "1000",
        "--min-rounds",
        "1000",
        "--sample-seconds",
        "0.0005",
    ]
    proc = subprocess.Popen(
        [sys.executable, "-m", "lumo_sdk", "bench", *argv, "--redis-url", redis_url],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert proc.stderr is not None
        for line in proc.stderr:  # the progress lines, one per round
            if line.startswith("round 2/"):
                break
        proc.send_signal(getattr(signal, signal_name))
        out, err = proc.communicate(timeout=RUN_TIMEOUT)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == (130 if signal_name == "SIGINT" else 143), err
    assert "stopped after " in err and "the figures so far, not converged" in err
    assert (
        out.startswith("Poll of a 96x64 JPEG frame") and "new-frame poll: lumo_sdk / floor" in out
    )
    assert "interleaved rounds, then stopped; not every ratio's median" in out


def test_bench_help_has_examples() -> None:
    out = run("-m", "lumo_sdk", "bench", "--help").stdout
    assert "examples:\n  lumo-frames bench " in out and "Ctrl-C stops it" in out
