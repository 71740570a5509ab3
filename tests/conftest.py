"""Fixtures: one real redis-server for the whole session (one per xdist worker), a client on it,
fresh keys.

SIGTERM (a CI job's timeout, `timeout`, `docker stop`) ends the run as Ctrl-C does, so that the
fixtures' teardown stops their servers; a server also dies with the run if it is killed.
"""

from __future__ import annotations

import contextlib
import glob
import os
import signal
import threading
import uuid
from collections.abc import Iterator
from types import FrameType

import pytest
import redis
from hypothesis import HealthCheck, settings

from lumo_sdk.redis import RedisWrapper, gen_redis_key_local
from lumo_sdk.redis.server import EmbeddedRedis, RedisServerNotFoundError

# Set in an xdist controller, whose workers run the tests and hold their servers.
_workers_to_stop = False


def _children() -> list[int]:
    pids: list[int] = []
    for path in glob.glob(f"/proc/{os.getpid()}/task/*/children"):
        with contextlib.suppress(OSError), open(path) as f:
            pids.extend(int(pid) for pid in f.read().split())
    return pids


def _interrupt(signum: int, frame: FrameType | None) -> None:
    signal.signal(signal.SIGTERM, signal.SIG_IGN)  # once: let the teardown finish
    if _workers_to_stop:
        # a SIGTERM reaches this process alone (Ctrl-C reaches the whole group): the workers
        # would finish their running test before they stop their servers
        for pid in _children():
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGTERM)
    raise KeyboardInterrupt


# Each worker starts its own servers and the tests start more processes (servers, workers,
# commands): past a few workers they only compete for the same cores.
MAX_WORKERS = 4


@pytest.hookimpl(optionalhook=True)
def pytest_xdist_auto_num_workers(config: pytest.Config) -> int:
    try:
        cpus = len(os.sched_getaffinity(0))  # what this process may use: taskset, a cgroup
    except AttributeError:  # macOS
        cpus = os.cpu_count() or 1
    return max(1, min(cpus, MAX_WORKERS))


def pytest_addoption(parser: pytest.Parser) -> None:
    parser.addoption(
        "--slow",
        action="store_true",
        help="also run the tests marked slow, the long runs (or LUMO_SLOW_TESTS=1)",
    )


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line("markers", "slow: a long run, skipped unless --slow is given")
    global _workers_to_stop
    _workers_to_stop = getattr(config.option, "dist", "no") != "no" and not hasattr(
        config, "workerinput"
    )
    if threading.current_thread() is threading.main_thread():
        signal.signal(signal.SIGTERM, _interrupt)


def pytest_collection_modifyitems(config: pytest.Config, items: list[pytest.Item]) -> None:
    if config.getoption("--slow") or os.environ.get("LUMO_SLOW_TESTS"):
        return
    skip = pytest.mark.skip(reason="slow: run with --slow")
    for item in items:
        if "slow" in item.keywords:
            item.add_marker(skip)


@pytest.fixture(scope="session")
def redis_server() -> Iterator[EmbeddedRedis]:
    try:
        server = EmbeddedRedis()
    except RedisServerNotFoundError as exc:
        # Integration tests need a real server: fail loudly rather than skip.
        pytest.fail(str(exc), pytrace=False)
    server.start()
    yield server
    server.stop()


@pytest.fixture(scope="session")
def redis_url(redis_server: EmbeddedRedis) -> str:
    return redis_server.url


@pytest.fixture(scope="session")
def redis_wrapper(redis_url: str) -> Iterator[RedisWrapper]:
    wrapper = RedisWrapper(redis_url)
    yield wrapper
    wrapper.close()


@pytest.fixture
def admin(redis_url: str) -> Iterator[redis.Redis]:
    """A plain redis-py client of the test's server, for what a test sets up or looks at."""
    client = redis.Redis.from_url(redis_url)
    yield client
    client.close()


@pytest.fixture
def stream_key() -> str:
    return gen_redis_key_local(f"test-{uuid.uuid4().hex[:12]}")


# Hypothesis profiles: "dev" by default, "ci" for CI's thousands of examples, "sanitizer" for the
# slower ASan and valgrind runs. The differential test picks one (LUMO_HYPOTHESIS_PROFILE, or CI).
_SLOW_RUN_CHECKS = [HealthCheck.too_slow, HealthCheck.data_too_large]
settings.register_profile("dev", max_examples=300, deadline=None)
settings.register_profile(
    "ci", max_examples=3000, deadline=None, database=None, suppress_health_check=_SLOW_RUN_CHECKS
)
settings.register_profile(
    "sanitizer",
    max_examples=300,
    deadline=None,
    database=None,
    suppress_health_check=_SLOW_RUN_CHECKS,
)


@pytest.fixture
def server() -> Iterator[EmbeddedRedis]:
    """A server of the test's own, to kill, freeze or restart; resumed if left frozen."""
    own = EmbeddedRedis(startup_timeout=10.0)
    own.start()
    try:
        yield own
    finally:
        if own.process is not None and own.process.poll() is None:
            os.kill(own.process.pid, signal.SIGCONT)
        own.stop()
