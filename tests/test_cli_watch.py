"""`lumo-frames watch` as a subprocess on a real redis-server: bad frames, a lost server,
usage errors, the URL kept out of argv."""

from __future__ import annotations

import base64
import os
import time
from pathlib import Path

import pytest
from test_cli import LineReader, cli, error_line, running, summary_rows

from lumo_sdk.redis import Encoder, LumoData, RedisWrapper
from lumo_sdk.redis.server import EmbeddedRedis
from lumo_sdk.redis.urls import ENV_URL
from lumo_sdk.synthetic import SyntheticStream


def everything(lines: LineReader) -> str:
    """All the lines of a finished child's stdout."""
    lines.thread.join(timeout=60)
    while not lines.lines.empty():
        lines.seen.append(lines.lines.get_nowait())
    return "".join(lines.seen)


def payloads(lumo: LumoData, frame_ids: range) -> list[dict]:
    """A good frame, then one of each fault, then a good frame again."""
    small = SyntheticStream(128, 64).frame(1)
    good = [lumo.create_lumo_data(small, frame_id=i) for i in frame_ids]
    big = lumo.create_lumo_data(SyntheticStream(640, 480).frame(2), frame_id=frame_ids[0] + 100)
    png = lumo.create_lumo_data(small, frame_id=frame_ids[0] + 101, encoder=Encoder.PNG)
    corrupt = lumo.create_lumo_data(small, frame_id=frame_ids[0] + 102)
    corrupt["frame"] = base64.b64encode(b"\xff\xd8\xff\xe0 not a JPEG").decode()
    return [good[0], big, png, corrupt, good[1]]


def test_watch_goes_on_through_bad_frames(
    redis_url: str, redis_wrapper: RedisWrapper, stream_key: str
) -> None:
    watch = (
        "watch", "--key", stream_key, "--frames", "3", "--seconds", "60", "--max-pixels",
        "100000", "--interval", "0.01", "--redis-url", redis_url,
    )  # fmt: skip
    with running(*watch) as (proc, lines):
        lines.wait_for("waiting for the key")
        for payload in payloads(LumoData("check"), range(2)):
            redis_wrapper.write_lumo_data(stream_key, payload)
            time.sleep(0.3)  # read before the next one replaces it
        assert proc.wait(timeout=60) == 0
        out = everything(lines)
        assert proc.stderr is not None and proc.stderr.read() == ""
    # the first of each kind is shown; the PNG payload was decoded with the encoder it names
    assert out.count("error (ImageTooLargeError") == 1
    assert out.count("error (FrameDecodeError") == 1
    row = summary_rows(out)[stream_key]
    assert (row["new"], row["errors"]) == ("3", "2")
    assert "2 polls failed: 1 FrameDecodeError, 1 ImageTooLargeError." in out


def test_watch_gives_up_on_a_lost_server_with_the_summary(stream_key: str) -> None:
    server = EmbeddedRedis()
    server.start()
    try:
        with RedisWrapper(server.url) as store:
            store.write_lumo_data(stream_key, LumoData("check").create_lumo_data(
                SyntheticStream(128, 64).frame(1)))  # fmt: skip
        watch = (
            "watch", "--key", stream_key, "--retry-for", "1.5", "--timeout", "0.5",
            "--redis-url", server.url,
        )  # fmt: skip
        with running(*watch) as (proc, lines):
            lines.wait_for(r"age \d")  # the frame was read
            server.stop()
            assert proc.wait(timeout=60) == 1
            out = everything(lines)
            assert proc.stderr is not None
            err = proc.stderr.read()
    finally:
        server.stop()
    assert f"Redis at {server.url} lost" in out
    assert summary_rows(out)[stream_key]["new"] == "1"
    assert "gave up after 1.5 s" in err and err.count("\n") == 1
    # the read's key named, no "." before the "; ", nor a hint to start a server
    assert "refused (reading key " in err and "'); gave up" in err


def test_watch_carries_on_when_the_server_comes_back(tmp_path: Path, stream_key: str) -> None:
    server = EmbeddedRedis()
    server.start()
    lumo = LumoData("check")
    frame = SyntheticStream(128, 64).frame(1)
    try:
        watch = ("watch", "--key", stream_key, "--frames", "2", "--seconds", "60",
                 "--timeout", "0.5", "--redis-url", server.url)  # fmt: skip
        with running(*watch) as (proc, lines):
            with RedisWrapper(server.url) as store:
                store.write_lumo_data(stream_key, lumo.create_lumo_data(frame, frame_id=1))
            lines.wait_for(r"age \d")
            port = server.port
            server.stop()
            lines.wait_for("lost")
            server = EmbeddedRedis(port=port)
            server.start()
            with RedisWrapper(server.url) as store:
                store.write_lumo_data(stream_key, lumo.create_lumo_data(frame, frame_id=2))
            assert proc.wait(timeout=60) == 0
            out = everything(lines)
    finally:
        server.stop()
    assert "answers again" in out
    assert summary_rows(out)[stream_key]["new"] == "2"


@pytest.mark.parametrize(
    ("extra", "complaint"),
    [
        (["--save", "{file}"], "is not a folder"),
        (["--save", "{file}/x"], "cannot be made"),
        (["--save", "/dev/null/x"], "cannot be made"),
        (["--save", "/proc/x"], "cannot write into /proc/x"),
        (["--interval", "-1"], "must be a number of 0 or more"),
        (["--every", "2"], "--every needs --save"),
        (["--interval", "1", "--busy"], "not allowed with"),
        (["--metrics-port", "70000"], "between 1 and 65535"),
        (["--redis-url-file", "{missing}"], "cannot read --redis-url-file"),
        (["--redis-url-file", "{two_lines}"], "must hold one line"),
    ],
)
def test_watch_usage_errors_exit_2(
    extra: list[str], complaint: str, tmp_path: Path, redis_url: str
) -> None:
    (tmp_path / "file").write_text("x")
    (tmp_path / "two").write_text(f"{redis_url}\n{redis_url}\n")
    names = {"file": tmp_path / "file", "missing": tmp_path / "nope", "two_lines": tmp_path / "two"}
    argv = [a.format(**names) for a in extra]
    proc = cli("watch", "--key", "lumo:frames:x", "--seconds", "1", *argv)
    assert proc.returncode == 2, proc.stderr
    lines = proc.stderr.strip().splitlines()
    assert lines[0].startswith("usage: lumo-frames watch")
    assert complaint in lines[-1] and "Traceback" not in proc.stderr


def test_help_says_how_watch_polls() -> None:
    out = cli("watch", "--help").stdout
    assert "waits for the key to change" in " ".join(out.split())
    assert "redis+sentinel://" in out and "redis+cluster://" in out


@pytest.mark.parametrize("via", ["env", "file"])
def test_url_out_of_argv(via: str, tmp_path: Path, redis_url: str, stream_key: str) -> None:
    """A password given in the environment or a file reaches the server; one given in argv
    draws a warning."""
    server = EmbeddedRedis(extra_args=["--requirepass", "S3cr/et#x"])
    server.start()
    try:
        url = server.url.replace("redis://", "redis://:S3cr%2Fet%23x@")
        env = dict(os.environ)
        args = ["watch", "--key", stream_key, "--seconds", "1"]
        if via == "env":
            env[ENV_URL] = url
        else:
            (tmp_path / "url").write_text(url + "\n")
            (tmp_path / "url").chmod(0o600)
            args += ["--redis-url-file", str(tmp_path / "url")]
        proc = cli(*args, env=env)
        assert proc.returncode == 1  # the key never appears: the server answered
        assert "did not appear within 1 s" in error_line(proc)
        assert "S3cr" not in proc.stderr + proc.stdout
        warned = cli("watch", "--key", stream_key, "--seconds", "1", "--redis-url", url)
        assert "warning: a password in --redis-url shows in the process list" in warned.stderr
        assert "S3cr" not in warned.stderr + warned.stdout
    finally:
        server.stop()


CLUSTER_COMMANDS = [
    ["watch", "--key", "lumo:frames:x", "--seconds", "1"],
    ["watch", "--busy", "--key", "lumo:frames:x", "--seconds", "1"],
    ["publish", "--synthetic", "--key", "lumo:frames:x", "--count", "1"],
]


@pytest.mark.parametrize("command", CLUSTER_COMMANDS, ids=" ".join)
@pytest.mark.parametrize("there", ["nothing listening", "a server that is no cluster"])
def test_a_cluster_url_that_cannot_connect_is_one_line(
    command: list[str], there: str, redis_server: EmbeddedRedis
) -> None:
    from lumo_sdk.redis.server import free_port

    port = free_port() if there == "nothing listening" else redis_server.port
    proc = cli(*command, "--redis-url", f"redis+cluster://127.0.0.1:{port}", "--timeout", "1")
    assert proc.returncode == 1
    line = error_line(proc)
    assert f"Redis at redis+cluster://127.0.0.1:{port}" in line


def test_a_refused_password_says_so(stream_key: str) -> None:
    with EmbeddedRedis(extra_args=["--requirepass", "right"]) as server:
        wrong = {**os.environ, ENV_URL: server.url.replace("redis://", "redis://:wrong@")}
        proc = cli("watch", "--key", stream_key, "--seconds", "1", env=wrong)
        assert "refused the credentials" in error_line(proc)
        assert "does not answer" not in proc.stderr and "wrong" not in proc.stderr
    with EmbeddedRedis() as server:  # no password set, one given
        given = {**os.environ, ENV_URL: server.url.replace("redis://", "redis://:spare@")}
        proc = cli("watch", "--key", stream_key, "--seconds", "1", env=given)
        assert "refused the credentials" in error_line(proc)
        assert "spare" not in proc.stderr


def test_a_key_of_another_type_is_named(
    redis_url: str, redis_wrapper: RedisWrapper, stream_key: str
) -> None:
    redis_wrapper.client.rpush(stream_key, b"a")
    for command in (["watch", "--seconds", "1"], ["publish", "--synthetic", "--count", "1"]):
        proc = cli(*command, "--key", stream_key, "--redis-url", redis_url)
        line = error_line(proc)
        assert f"key {stream_key!r}" in line and "WRONGTYPE" in line


def test_a_bare_name_suggests_the_stream_key_that_exists(
    redis_url: str, redis_wrapper: RedisWrapper, stream_key: str
) -> None:
    redis_wrapper.write_lumo_data(stream_key, LumoData("s").create_lumo_data(
        SyntheticStream(128, 64).frame(1)))  # fmt: skip
    bare = stream_key.split(":")[-1]
    proc = cli("watch", "--key", bare, "--seconds", "1", "--redis-url", redis_url)
    assert proc.returncode == 1
    assert f"did you mean --key {stream_key}?" in error_line(proc)


def test_json_summary_for_scripts(
    redis_url: str, redis_wrapper: RedisWrapper, stream_key: str, tmp_path: Path
) -> None:
    import json

    lumo = LumoData("s")
    redis_wrapper.write_lumo_data(stream_key, lumo.create_lumo_data(
        SyntheticStream(128, 64).frame(1), frame_id=17))  # fmt: skip
    proc = cli(
        "watch", "--key", stream_key, "--frames", "1", "--seconds", "30", "--json",
        "--save", str(tmp_path), "--redis-url", redis_url,
    )  # fmt: skip
    assert proc.returncode == 0, proc.stderr
    (line,) = proc.stdout.splitlines()  # stdout holds the summary alone
    summary = json.loads(line)
    assert summary["status"] == "completed" and summary["saved"] == 1
    (stream,) = summary["streams"]
    assert stream["stream"] == stream_key and stream["new"] == 1
    assert set(summary["per_new_frame"]) == {
        "reads_per_reader",
        "gets",
        "kb_read",
        "cpu_ms",
        "decode_wall_ms",
    }
    assert "Summary after" in proc.stderr  # the text went to stderr
    assert [p.name for p in tmp_path.iterdir()] == ["frame-00000017.jpg"]


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o604])
def test_a_url_file_readable_by_others_draws_a_warning(
    mode: int, tmp_path: Path, redis_url: str, stream_key: str
) -> None:
    path = tmp_path / "url"
    path.write_text(redis_url + "\n")
    path.chmod(mode)
    proc = cli("watch", "--key", stream_key, "--seconds", "0.5", "--redis-url-file", str(path))
    warned = f"--redis-url-file {path} can be read by other users (mode {mode:04o})" in proc.stderr
    assert warned == bool(mode & 0o077), proc.stderr
    assert "did not appear" in proc.stderr  # the URL was used all the same


@pytest.mark.parametrize("kind", ["fifo", "folder", "device"])
def test_a_url_file_that_is_not_a_regular_file_is_refused(kind: str, tmp_path: Path) -> None:
    path = tmp_path / "url"
    if kind == "fifo":
        os.mkfifo(path)  # no writer: an open or read would wait for ever
    elif kind == "folder":
        path.mkdir()
    else:
        path = Path("/dev/zero")
    start = time.monotonic()
    proc = cli("watch", "--key", "lumo:frames:x", "--redis-url-file", str(path))
    assert proc.returncode == 2
    assert f"--redis-url-file {path} is not a regular file" in proc.stderr
    assert time.monotonic() - start < 30
