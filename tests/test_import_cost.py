"""Importing the frame reader loads neither redis-py nor the cache stack: they load when a
wrapper is first made."""

from __future__ import annotations

import subprocess
import sys

import pytest

from lumo_sdk._lazy import lazy_module

# what a wrapper needs only once made or once an error is caught
DEFERRED = (
    "redis",
    "asyncio",
    "orjson",
    "lumo_sdk.redis._cache.client",
    "lumo_sdk.redis._cluster.cache",
    "lumo_sdk.redis._wire.replies",
    "lumo_sdk.redis._wire.direct_gets",
    "lumo_sdk.redis.store_clients",
    "lumo_sdk.redis.payload.parse",
)


def _loaded_after(code: str) -> list[str]:
    probe = f"import sys\n{code}\nprint(*sorted(m for m in {DEFERRED!r} if m in sys.modules))"
    proc = subprocess.run(
        [sys.executable, "-c", probe], capture_output=True, text=True, timeout=60, check=True
    )
    return proc.stdout.split()


def test_the_reader_import_loads_no_redis_py_nor_cache() -> None:
    assert _loaded_after("import lumo_sdk.redis.frame_reader") == []


def test_a_wrapper_made_loads_what_it_reads_with() -> None:
    # no round trip: a client connects at its first command
    code = (
        "from lumo_sdk.redis.frame_reader import RedisWrapper\n"
        "w = RedisWrapper('redis://127.0.0.1:1/0')\n"
        "assert type(w.client).__name__ == 'Redis', w.client\n"
        "w.close()"
    )
    # a read imports nothing: one from a signal handler amid that import finds a half-made module
    assert set(_loaded_after(code)) >= {
        "redis",
        "lumo_sdk.redis.store_clients",
        "lumo_sdk.redis.payload.parse",
        "lumo_sdk.redis._wire.replies",
        "lumo_sdk.redis._wire.direct_gets",
    }


def test_a_lazy_module_imports_on_first_name() -> None:
    json = lazy_module("json")
    assert json.loads("[1]") == [1]
    assert json.__dict__["loads"] is sys.modules["json"].loads
    with pytest.raises(AttributeError, match="no_such_name"):
        json.no_such_name  # noqa: B018
