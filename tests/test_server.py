from __future__ import annotations

import os
import shutil

import pytest
import redis

from lumo_sdk.redis import RedisWrapper
from lumo_sdk.redis.server import EmbeddedRedis, RedisServerNotFoundError, find_redis_server


def test_find_redis_server_prefers_argument_then_environment(
    monkeypatch: pytest.MonkeyPatch, redis_server: EmbeddedRedis
) -> None:
    real = redis_server.executable
    monkeypatch.setenv("LUMO_REDIS_SERVER", real)
    assert find_redis_server() == real
    assert find_redis_server(real) == real
    monkeypatch.delenv("LUMO_REDIS_SERVER")
    assert find_redis_server() == shutil.which("redis-server")


@pytest.mark.parametrize("source", ["argument", "environment", "path"])
def test_missing_server_says_how_to_install_one(
    monkeypatch: pytest.MonkeyPatch, tmp_path: os.PathLike[str], source: str
) -> None:
    missing = os.path.join(os.fspath(tmp_path), "no-such-redis-server")
    monkeypatch.delenv("LUMO_REDIS_SERVER", raising=False)
    monkeypatch.setenv("PATH", os.fspath(tmp_path))
    if source == "environment":
        monkeypatch.setenv("LUMO_REDIS_SERVER", missing)
    with pytest.raises(RedisServerNotFoundError, match="apt-get install redis-server") as info:
        find_redis_server(missing if source == "argument" else None)
    assert "LUMO_REDIS_SERVER" in str(info.value) and "--redis-url" in str(info.value)
    with pytest.raises(RedisServerNotFoundError):
        EmbeddedRedis(executable=missing if source == "argument" else None)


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
            wrapper.write_lumo_data("lumo:frames:s", {"a": 1})
            assert wrapper.read_lumo_data(redis_key="lumo:frames:s") == {"a": 1}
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
            wrapper.write_lumo_data("lumo:frames:k", {"a": 1})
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
            wrapper.write_lumo_data(stream_key, {"a": 1})
            assert wrapper.read_lumo_data(redis_key=stream_key) == {"a": 1}


def test_unix_socket_and_port_are_exclusive() -> None:
    with pytest.raises(ValueError, match="not both"):
        EmbeddedRedis(unix_socket=True, port=6379)
