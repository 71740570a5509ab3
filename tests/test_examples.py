"""The programs of examples/ against real servers: the runner script that CI calls, and each
program's way out when the server is missing, the URL is wrong or a signal comes."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest
from process_signals import wait_until_catching

ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
CONSUMERS = ["consumer", "many_streams", "asyncio_consumer"]
ALL = ["producer", *CONSUMERS]


def run_example(name: str, *args: str, timeout: float = 60) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, str(EXAMPLES / f"{name}.py"), *args],
        capture_output=True,
        text=True,
        timeout=timeout,
        env={**os.environ, "LUMO_REDIS_URL": ""},
    )


def test_the_runner_script_runs_every_example_against_its_own_server() -> None:
    done = subprocess.run(
        ["bash", str(ROOT / "scripts" / "run-examples.sh")],
        capture_output=True,
        text=True,
        timeout=240,
        env={**os.environ, "PYTHON": sys.executable, "LUMO_EXAMPLE_SECONDS": "20"},
    )
    assert done.returncode == 0, done.stdout + done.stderr
    for name in ALL:
        assert f"--- {name}" in done.stdout
    assert "asyncio_consumer: new frames per camera: cam-1: 5, cam-2: 5" in done.stdout
    assert "run-examples: all examples ran" in done.stdout


@pytest.mark.parametrize("name", CONSUMERS)
def test_a_consumer_says_when_no_server_answers(name: str) -> None:
    done = run_example(name, "--url", "redis://127.0.0.1:1/0", "--seconds", "5")
    assert done.returncode == 1
    assert f"{name}: no Redis answers at redis://127.0.0.1:1/0" in done.stderr
    assert "Traceback" not in done.stderr


@pytest.mark.parametrize("name", ALL)
def test_a_malformed_url_is_refused_without_its_password(name: str) -> None:
    done = run_example(name, "--url", "redis://:hunter2@127.0.0.1:notaport/0", "--seconds", "1")
    assert done.returncode == 2
    assert "malformed Redis URL" in done.stderr
    assert "hunter2" not in done.stdout + done.stderr
    assert "Traceback" not in done.stderr


@pytest.mark.parametrize("name", ALL)
@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_a_signal_stops_an_example_with_status_130(
    name: str, signum: signal.Signals, redis_url: str
) -> None:
    process = subprocess.Popen(
        [sys.executable, str(EXAMPLES / f"{name}.py"), "--url", redis_url, "--src-id", "quiet"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        # started, and waiting for a frame (or publishing): its handlers are in place
        wait_until_catching(process.pid, signal.SIGTERM)
        assert process.poll() is None
        process.send_signal(signum)
        out, err = process.communicate(timeout=20)
    finally:
        process.kill()
    assert process.returncode == 130, out + err
    assert "Traceback" not in err


def test_a_consumer_fails_when_fewer_frames_came_than_asked(redis_url: str) -> None:
    done = run_example(
        "consumer", "--url", redis_url, "--src-id", "silent", "--seconds", "0.5", "--frames", "1"
    )
    assert done.returncode == 1
    assert "consumer: 0 new frames" in done.stdout
    assert "expected 1 frames" in done.stderr
