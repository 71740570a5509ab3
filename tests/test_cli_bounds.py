"""The command line's bounds and what it says about the values it meets: out-of-range options
and unusable URLs are usage errors, a bad value under publish's key is named (and replaced
only when asked), watch tells an implausible ts once, a killed demo leaves no process."""

from __future__ import annotations

import os
import signal
import sys
import time
from pathlib import Path

import orjson
import pytest
from test_cli import cli, error_line, running

from lumo_sdk.redis import LumoData, RedisWrapper
from lumo_sdk.redis.urls import ENV_URL
from lumo_sdk.synthetic import SyntheticStream


@pytest.mark.parametrize(
    ("argv", "complaint"),
    [
        (["publish", "--synthetic", "--key", "k", "--ttl", "1e300"], "TTL '1e300' must be"),
        (["publish", "--synthetic", "--key", "k", "--fps", "1e-300"], "between 0.01 and 1000"),
        (["demo", "--fps", "1e-300"], "frame rate '1e-300' must be between 0.01 and 1000"),
        (["demo", "--streams", "100000"], "the demo runs 1 to 64"),
        (
            ["watch", "--key", "k", "--redis-url", "redis://localhost:6379/0\nx"],
            "'\\n' at offset 24",
        ),
        (["check", "k", "--redis-url", "redis://local\thost/0"], "'\\t' at offset 13"),
    ],
)
def test_out_of_bounds_is_a_usage_error(argv: list[str], complaint: str) -> None:
    proc = cli(*argv)
    assert proc.returncode == 2, proc.stderr
    last = proc.stderr.strip().splitlines()[-1]
    assert complaint in last and "Traceback" not in proc.stderr


def test_a_url_from_the_environment_with_a_newline_is_a_usage_error() -> None:
    env = {**os.environ, ENV_URL: "redis://localhost:6379/0\n"}
    proc = cli("check", "lumo:frames:cam-1", env=env)
    assert proc.returncode == 2
    assert error_line(proc).endswith(
        f"${ENV_URL}: the Redis URL holds the control character '\\n' at offset 24"
    )


def test_a_url_file_with_a_nul_is_refused(tmp_path: Path) -> None:
    path = tmp_path / "url"
    path.write_bytes(b"redis://localhost:6379/0\0\n")
    path.chmod(0o600)
    proc = cli("check", "k", "--redis-url-file", str(path))
    assert proc.returncode == 2 and "holds a NUL character" in proc.stderr


@pytest.mark.parametrize("replace", [False, True])
def test_publish_over_a_bad_value_names_it_and_replaces_it_when_asked(
    replace: bool, redis_url: str, redis_wrapper: RedisWrapper, stream_key: str
) -> None:
    redis_wrapper.client.set(stream_key, b'{"meta": {"ts": 1,}')
    argv = ["publish", "--synthetic", "--count", "1", "--key", stream_key, "--redis-url", redis_url]
    proc = cli(*argv, *(["--replace"] if replace else []))
    if replace:
        assert proc.returncode == 0, proc.stderr
        assert f"key {stream_key!r} held a value readers cannot use" in proc.stdout
        assert redis_wrapper.read_lumo_data(stream_key) is not None
    else:
        assert proc.returncode == 1
        line = error_line(proc)
        assert "not valid JSON" in line and "pass --replace" in line
        assert f"lumo-frames check {stream_key}" in line
        assert redis_wrapper.client.get(stream_key) == b'{"meta": {"ts": 1,}'


def test_watch_tells_a_ts_in_milliseconds_once(
    redis_url: str, redis_wrapper: RedisWrapper, stream_key: str
) -> None:
    lumo = LumoData("cam")
    image = SyntheticStream(128, 64).frame(1)
    watch = (
        "watch",
        "--key",
        stream_key,
        "--frames",
        "3",
        "--seconds",
        "60",
        "--redis-url",
        redis_url,
    )
    with running(*watch) as (proc, lines):
        lines.wait_for("waiting for the key")
        for frame_id in range(3):
            data = lumo.create_lumo_data(image, frame_id=frame_id, ts=time.time() * 1000)
            redis_wrapper.client.set(stream_key, orjson.dumps(data))
            time.sleep(0.3)  # read before the next one replaces it
        assert proc.wait(timeout=60) == 0
        lines.thread.join(timeout=60)
        while not lines.lines.empty():
            lines.seen.append(lines.lines.get_nowait())
    out = "".join(lines.seen)
    assert out.count("looks like milliseconds") == 1, out
    assert f"warning (shown once): stream {stream_key!r}" in out


def _children(pid: int) -> list[int]:
    found: list[int] = []
    for task in Path(f"/proc/{pid}/task").iterdir():
        found += [int(p) for p in (task / "children").read_text().split()]
    return found


def _gone(pid: int) -> bool:
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except (FileNotFoundError, ProcessLookupError):
        return True
    return stat.rsplit(")", 1)[1].split()[0] == "Z"  # a zombie that no reaper took yet


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
def test_a_killed_demo_leaves_no_process_behind() -> None:
    with running("demo", "--seconds", "120") as (proc, lines):
        lines.wait_for("new/s", timeout=60)  # the live table: producers and readers run
        children = _children(proc.pid)
        assert len(children) >= 2  # the private server and the producers' process
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait(timeout=30)
    deadline = time.monotonic() + 60
    while not all(_gone(pid) for pid in children) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert [pid for pid in children if not _gone(pid)] == []
