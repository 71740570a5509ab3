"""How the commands end: SIGTERM as Ctrl-C, a reader of stdout that goes away, and the
`server` command; and the test suite's own servers when the run is stopped."""

from __future__ import annotations

import json
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest
from process_signals import wait_until_catching
from test_cli import cli, private_tmpdir, running, write_jpeg

from lumo_sdk.redis import LumoData, RedisWrapper
from lumo_sdk.redis.server import EmbeddedRedis, free_port
from lumo_sdk.synthetic import SyntheticStream


def gone(pid: int, timeout: float = 20.0) -> bool:
    """Whether process `pid` has ended (or is a zombie no one reaped) within `timeout`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().split(") ")[-1].startswith("Z"):
                    return True
        except FileNotFoundError:
            return True
        time.sleep(0.05)
    return False


def servers_of(pid: int) -> list[int]:
    """The processes whose parent is `pid`."""
    out = subprocess.run(["ps", "-o", "pid=", "--ppid", str(pid)], capture_output=True, text=True)
    return [int(x) for x in out.stdout.split()]


@pytest.mark.parametrize(("sig", "status"), [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_demo_stopped_by_a_signal_prints_the_summary_and_stops_its_server(
    private_tmpdir: dict[str, str], sig: signal.Signals, status: int
) -> None:
    with running("demo", "--seconds", "600", "--streams", "1", env=private_tmpdir) as (
        proc,
        lines,
    ):
        lines.wait_for(r"cam0: .* polls/s")
        children = servers_of(proc.pid)
        assert children, "the demo runs its own server"
        proc.send_signal(sig)
        assert proc.wait(timeout=60) == status
        lines.wait_for(r"^cam0 +[\d,]+ +[\d,]+ ")  # the summary's row
    assert all(gone(pid) for pid in children)
    assert os.listdir(private_tmpdir["TMPDIR"]) == []


def test_timeout_leaves_no_server_behind(private_tmpdir: dict[str, str]) -> None:
    timeout = shutil.which("timeout")
    if timeout is None:
        pytest.skip("no timeout(1) here")
    proc = subprocess.run(
        [timeout, "--preserve-status", "4", sys.executable, "-m", "lumo_sdk", "demo",
         "--streams", "1", "--size", "320x180"],
        capture_output=True, text=True, timeout=120, env=private_tmpdir,
    )  # fmt: skip
    assert proc.returncode == 143, proc.stderr
    assert "Summary after" in proc.stdout
    assert os.listdir(private_tmpdir["TMPDIR"]) == []


@pytest.mark.parametrize("command", ["publish", "watch"])
def test_sigterm_ends_publish_and_watch_with_their_summary(
    command: str, redis_url: str, stream_key: str
) -> None:
    argv = {
        "publish": ["publish", "--synthetic", "--fps", "20"],
        "watch": ["watch", "--interval", "0.05"],
    }[command]
    if command == "watch":
        with RedisWrapper(redis_url) as store:
            store.write_lumo_data(stream_key, LumoData("s").create_lumo_data(
                SyntheticStream(128, 64).frame(1)))  # fmt: skip
    with running(*argv, "--key", stream_key, "--redis-url", redis_url) as (proc, lines):
        lines.wait_for(r"published \d+ frame|^\[ *\d")
        wait_until_catching(proc.pid, signal.SIGTERM)
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=60) == 143
        lines.wait_for(r"^Published \d+ frames|^lumo:frames:\S+ +\d")


def frames_folder(tmp_path: Path) -> Path:
    folder = tmp_path / "frames"
    folder.mkdir()
    for i in range(30):
        write_jpeg(folder / f"f{i}.jpg", np.full((32, 64, 3), i, np.uint8))
    return folder


@pytest.mark.parametrize("command", ["demo", "publish", "watch --results"])
def test_a_closed_stdout_ends_quietly(
    command: str, redis_url: str, stream_key: str, tmp_path: Path
) -> None:
    if command == "demo":
        argv = ["demo", "--seconds", "30", "--streams", "1", "--size", "320x180"]
    elif command == "publish":
        argv = ["publish", "--images", str(frames_folder(tmp_path)), "--fps", "50"]
        argv += ["--key", stream_key, "--redis-url", redis_url]
    else:
        argv = ["watch", "--results", "--key", stream_key, "--redis-url", redis_url]
        argv += ["--interval", "0.01", "--seconds", "60"]
    producer = None
    if command.startswith("watch"):
        producer = subprocess.Popen(
            [sys.executable, "-m", "lumo_sdk", "publish", "--synthetic", "--size", "128x64",
             "--fps", "30", "--key", stream_key, "--redis-url", redis_url],
            stdout=subprocess.DEVNULL,
        )  # fmt: skip
    try:
        proc = subprocess.Popen(
            [sys.executable, "-m", "lumo_sdk", *argv],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        assert proc.stdout is not None and proc.stderr is not None
        assert proc.stdout.readline()
        proc.stdout.close()  # as `| head -1` does
        status = proc.wait(timeout=90)
        err = proc.stderr.read()
        proc.stderr.close()
    finally:
        if producer is not None:
            producer.terminate()
            producer.wait(timeout=30)
    assert status == 141, err
    assert "Traceback" not in err and "BrokenPipe" not in err


def test_the_server_command_serves_until_sigterm(private_tmpdir: dict[str, str]) -> None:
    port = free_port()
    with running("server", "--port", str(port), env=private_tmpdir) as (proc, lines):
        line = lines.wait_for(r"^Redis server at ")
        url = f"redis://127.0.0.1:{port}/0"
        assert url in line
        # what the other commands need to reach it
        assert url in lines.wait_for(r"^For the other commands: export LUMO_REDIS_URL=")
        with RedisWrapper(url) as store:
            store.write_lumo_data("lumo:frames:t", {"meta": {"ts": 1}})
            assert store.read_lumo_data(redis_key="lumo:frames:t") == {"meta": {"ts": 1}}
        children = servers_of(proc.pid)
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=60) == 143
    assert children and all(gone(pid) for pid in children)
    assert os.listdir(private_tmpdir["TMPDIR"]) == []


def test_the_server_command_on_a_port_in_use(redis_server: EmbeddedRedis) -> None:
    proc = cli("server", "--port", str(redis_server.port))
    assert proc.returncode == 1
    assert f"cannot start a server on 127.0.0.1:{redis_server.port}" in proc.stderr
    assert "--port N" in proc.stderr and "Traceback" not in proc.stderr


def test_not_answering_points_to_the_server_command() -> None:
    proc = cli(
        "watch", "--key", "lumo:frames:x", "--redis-url", f"redis://127.0.0.1:{free_port()}/0"
    )
    assert proc.returncode == 1
    assert "'lumo-frames server' runs one" in proc.stderr


_INNER_TEST = """
import os, time

def test_sleeps(redis_server, tmp_path_factory):
    folder = os.path.dirname(redis_server.log_path)
    with open(os.environ["REPORT"], "w") as f:
        f.write(f"{redis_server.process.pid} {folder}\\n")
    time.sleep(120)
"""


@pytest.mark.parametrize("workers", [[], ["-n", "1"]], ids=["in-process", "on-a-worker"])
def test_a_stopped_test_run_leaves_no_server_behind(tmp_path: Path, workers: list[str]) -> None:
    shutil.copy(Path(__file__).with_name("conftest.py"), tmp_path / "conftest.py")
    (tmp_path / "test_inner.py").write_text(_INNER_TEST)
    report = tmp_path / "report"
    proc = subprocess.Popen(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *workers, str(tmp_path)],
        cwd=tmp_path,
        env={**os.environ, "REPORT": str(report)},
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    try:
        deadline = time.monotonic() + 60
        while not (report.exists() and report.read_text().endswith("\n")):
            assert time.monotonic() < deadline and proc.poll() is None
            time.sleep(0.1)
        pid_text, folder = report.read_text().split()
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert gone(int(pid_text))
    assert not os.path.exists(folder)


_KILLED_PARENT = """
import sys, time
from lumo_sdk.redis.server import EmbeddedRedis
server = EmbeddedRedis().start()
print(server.process.pid, flush=True)
time.sleep(120)
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the kernel's parent-death signal")
def test_a_private_server_dies_with_a_killed_parent(private_tmpdir: dict[str, str]) -> None:
    # its temporary folder stays behind (nothing of ours runs): in the test's own folder
    proc = subprocess.Popen(
        [sys.executable, "-c", _KILLED_PARENT], stdout=subprocess.PIPE, text=True,
        env=private_tmpdir,
    )  # fmt: skip
    assert proc.stdout is not None
    pid = int(proc.stdout.readline())
    proc.kill()  # SIGKILL: no cleanup of ours runs
    proc.wait(timeout=30)
    proc.stdout.close()
    assert gone(pid)


def test_watch_summary_of_a_signal_names_it(redis_url: str, stream_key: str) -> None:
    with RedisWrapper(redis_url) as store:
        store.write_lumo_data(stream_key, LumoData("s").create_lumo_data(
            SyntheticStream(128, 64).frame(1)))  # fmt: skip
    # --results: the frame's line says it was read, before the signal comes
    argv = ["watch", "--key", stream_key, "--json", "--results", "--redis-url", redis_url]
    with running(*argv) as (proc, lines):
        lines.wait_for(r'"frame_id"')
        wait_until_catching(proc.pid, signal.SIGTERM)
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=60) == 143
        summary = json.loads(lines.wait_for(r'^\{.*"status"'))
    assert summary["status"] == "terminated"
    assert summary["streams"][0]["new"] == 1


__all__ = ["private_tmpdir"]  # a fixture, used by name


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_a_stop_signal_dropped_by_a_finalizer_still_stops_the_loop() -> None:
    # the interpreter prints and drops an exception raised in a __del__: a Ctrl-C that lands
    # there must still end the command's loop at its next turn
    from lumo_sdk.cli.exits import check_stop, signals_as_interrupts

    class SignalsWhileCollected:
        def __del__(self) -> None:
            os.kill(os.getpid(), signal.SIGINT)
            for _ in range(1000):  # the handler runs, and raises, in here
                pass

    with signals_as_interrupts():
        check_stop()  # nothing asked yet
        SignalsWhileCollected()
        with pytest.raises(KeyboardInterrupt):
            check_stop()
