from __future__ import annotations

import os
import subprocess
import time
from pathlib import Path

import pytest
import redis

from lumo_sdk.redis import RedisWrapper
from lumo_sdk.redis.server import (
    BUNDLE_DISTRIBUTION,
    ENV_CLI,
    ENV_SERVER,
    EmbeddedRedis,
    RedisServerNotFoundError,
    bundled_executable,
    find_redis_cli,
    find_redis_server,
    free_port,
    sentinel_command,
)

FINDERS = {
    # tool on PATH: (finder, its environment variable, the name of the server extra's binary)
    "redis-server": (find_redis_server, ENV_SERVER, "valkey-server"),
    "redis-cli": (find_redis_cli, ENV_CLI, "valkey-cli"),
}


def _fake_executable(folder: Path, name: str) -> str:
    path = folder / name
    path.write_text("#!/bin/sh\nexit 0\n")
    path.chmod(0o755)
    return str(path)


@pytest.mark.parametrize("tool", FINDERS)
def test_lookup_order_argument_environment_path_then_extra(
    monkeypatch: pytest.MonkeyPatch, tmp_path: Path, tool: str
) -> None:
    find, env, bundled_name = FINDERS[tool]
    (tmp_path / "path").mkdir()
    (tmp_path / "env").mkdir()
    on_path = _fake_executable(tmp_path / "path", tool)
    from_env = _fake_executable(tmp_path / "env", tool)
    argument = _fake_executable(tmp_path, "chosen")
    monkeypatch.setenv("PATH", str(tmp_path / "path"))
    monkeypatch.setenv(env, from_env)
    assert find(argument) == argument
    assert find() == from_env
    monkeypatch.delenv(env)
    assert find() == on_path
    monkeypatch.setenv("PATH", str(tmp_path / "env-less"))
    bundled = bundled_executable(bundled_name)
    if bundled is None:
        pytest.skip(f"the server extra ({BUNDLE_DISTRIBUTION}) is not installed")
    assert find() == bundled
    assert os.path.basename(bundled) == bundled_name


@pytest.mark.parametrize("tool", FINDERS)
@pytest.mark.parametrize("source", ["argument", "environment", "path"])
def test_missing_executable_says_how_to_install_one(
    monkeypatch: pytest.MonkeyPatch, tmp_path: Path, source: str, tool: str
) -> None:
    find, env, _ = FINDERS[tool]
    missing = str(tmp_path / f"no-such-{tool}")
    monkeypatch.delenv(env, raising=False)
    monkeypatch.setenv("PATH", str(tmp_path))
    if source == "environment":
        monkeypatch.setenv(env, missing)
    # a path named outright is refused even where the server extra could stand in for it
    bundle = None if source == "path" else BUNDLE_DISTRIBUTION
    with pytest.raises(RedisServerNotFoundError) as info:
        find(missing if source == "argument" else None, bundle=bundle)
    message = str(info.value)
    assert message.index("pip install '.[server]'") < message.index("apt-get install")
    assert "pip install 'lumo-frame-reader[server]'" in message and env in message
    if source != "path":
        assert repr(missing) in message
    if tool == "redis-server" and source != "path":
        with pytest.raises(RedisServerNotFoundError):
            EmbeddedRedis(executable=missing if source == "argument" else None)


def test_bundled_server_and_cli_answer() -> None:
    server_path = bundled_executable("valkey-server")
    cli_path = bundled_executable("valkey-cli")
    if server_path is None or cli_path is None:
        pytest.skip(f"the server extra ({BUNDLE_DISTRIBUTION}) is not installed")
    assert bundled_executable("valkey-server", "no-such-distribution") is None
    assert bundled_executable("no-such-binary") is None
    with EmbeddedRedis(executable=server_path) as server:
        with RedisWrapper(server.url) as wrapper:
            wrapper.write_lumo_data("lumo:frames:bundled", {"meta": {"ts": 1}})
            assert wrapper.read_lumo_data(redis_key="lumo:frames:bundled") == {"meta": {"ts": 1}}
        answer = subprocess.run(
            [cli_path, "-h", "127.0.0.1", "-p", str(server.port), "GET", "lumo:frames:bundled"],
            capture_output=True, text=True, timeout=10, stdin=subprocess.DEVNULL, check=True,
        )  # fmt: skip
        assert answer.stdout.strip() == '{"meta":{"ts":1}}'


def test_sentinel_command_runs_a_sentinel(redis_server: EmbeddedRedis, tmp_path: Path) -> None:
    port = free_port()
    conf = tmp_path / "sentinel.conf"
    conf.write_text(
        f"port {port}\nbind 127.0.0.1\ndaemonize no\ndir {tmp_path}\n"
        f"sentinel monitor lumo 127.0.0.1 {redis_server.port} 1\n"
    )
    with open(tmp_path / "sentinel.log", "wb") as log:
        process = subprocess.Popen(
            sentinel_command(str(conf)), stdin=subprocess.DEVNULL, stdout=log,
            stderr=subprocess.STDOUT, start_new_session=True,
        )  # fmt: skip
    try:
        client = redis.Redis(port=port, socket_timeout=2, socket_connect_timeout=1)
        deadline = time.monotonic() + 10
        while True:
            try:
                address = client.execute_command("SENTINEL", "GET-MASTER-ADDR-BY-NAME", "lumo")
                break
            except redis.ConnectionError:
                if time.monotonic() > deadline or process.poll() is not None:
                    raise
                time.sleep(0.05)
        assert [int(part) if i else part.decode() for i, part in enumerate(address)] == [
            "127.0.0.1",
            redis_server.port,
        ]
        client.close()
    finally:
        process.terminate()
        process.wait(timeout=5)


@pytest.mark.parametrize("unix_socket", [False, True])
def test_start_serve_stop(unix_socket: bool) -> None:
    server = EmbeddedRedis(unix_socket=unix_socket)
    with server:
        assert server.running
        if unix_socket:
            assert server.port is None and server.unix_path is not None
            assert server.url == f"unix://{server.unix_path}?db=0"
            assert os.stat(server.unix_path).st_mode & 0o077 == 0
        else:
            assert server.url == f"redis://127.0.0.1:{server.port}/0"
        folder = os.path.dirname(str(server.log_path))
        with RedisWrapper(server.url) as wrapper:
            wrapper.write_lumo_data("lumo:frames:s", {"meta": {"ts": 1}})
            assert wrapper.read_lumo_data(redis_key="lumo:frames:s") == {"meta": {"ts": 1}}
            info = wrapper.client.config_get("save")
            assert info["save"] == ""
            assert wrapper.client.config_get("appendonly")["appendonly"] == "no"
    assert not server.running and server.process is not None
    assert server.process.returncode is not None
    assert not os.path.exists(folder)
    server.stop()  # idempotent


def test_kill_and_restart_on_the_same_address() -> None:
    with EmbeddedRedis() as server:
        url, pid = server.url, server.process.pid  # type: ignore[union-attr]
        with RedisWrapper(url) as wrapper:
            wrapper.write_lumo_data("lumo:frames:k", {"meta": {"ts": 1}})
            server.kill()
            assert not server.running
            with pytest.raises(redis.ConnectionError):
                wrapper.read_lumo_data(redis_key="lumo:frames:k")
            server.restart()
            assert server.url == url and server.process.pid != pid  # type: ignore[union-attr]
            # nothing was persisted, and the pool reconnects by itself
            assert wrapper.read_lumo_data(redis_key="lumo:frames:k") is None


def test_restart_of_a_unix_socket_server() -> None:
    with EmbeddedRedis(unix_socket=True) as server:
        path = server.unix_path
        server.kill()
        server.restart()
        assert server.unix_path == path
        with RedisWrapper(server.url) as wrapper:
            assert wrapper.read_lumo_data(redis_key="lumo:frames:k") is None


def test_fixed_port_and_workdir(tmp_path: os.PathLike[str]) -> None:
    with EmbeddedRedis() as probe:
        port = probe.port
    with EmbeddedRedis(port=port, workdir=os.fspath(tmp_path)) as server:
        assert server.port == port
        assert os.path.dirname(str(server.log_path)).startswith(os.fspath(tmp_path))
        with RedisWrapper(server.url) as wrapper:
            assert wrapper.read_lumo_data(redis_key="lumo:frames:x") is None


def test_a_server_that_cannot_start_reports_its_log() -> None:
    server = EmbeddedRedis(extra_args=["--no-such-option", "1"])
    with pytest.raises(RuntimeError, match=r"exited with code .*no-such-option"):
        server.start()
    server.stop()


def test_password_given_by_extra_args(stream_key: str) -> None:
    with EmbeddedRedis(extra_args=["--requirepass", "pw"]) as server:
        url = server.url.replace("redis://", "redis://:pw@")
        with RedisWrapper(url) as wrapper:
            wrapper.write_lumo_data(stream_key, {"meta": {"ts": 1}})
            assert wrapper.read_lumo_data(redis_key=stream_key) == {"meta": {"ts": 1}}


def test_unix_socket_and_port_are_exclusive() -> None:
    with pytest.raises(ValueError, match="not both"):
        EmbeddedRedis(unix_socket=True, port=6379)


def test_a_fixed_port_another_server_holds_is_refused(redis_server: EmbeddedRedis) -> None:
    """The other server would answer the PING meant for ours."""
    server = EmbeddedRedis(port=redis_server.port)
    with pytest.raises(RuntimeError, match=f"port {redis_server.port} on 127.0.0.1 is in use"):
        server.start()
    server.stop()
    assert redis_server.running
