"""`lumo-frames bench` and `python -m lumo_sdk.bench` as subprocesses on a real redis-server."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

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
