"""Every import path users and older code rely on keeps working after the sub-package move."""

from __future__ import annotations

import importlib
import subprocess
import sys

import pytest

import lumo_sdk.redis
from lumo_sdk.redis import _MOVED

# the documented public paths and a name each offers
PUBLIC = [
    ("lumo_sdk.redis.frame_reader", "FrameReader"),
    ("lumo_sdk.redis.poller", "FramePoller"),
    ("lumo_sdk.redis.sharded_poller", "ShardedPoller"),
    ("lumo_sdk.redis.sharded_poller", "StreamDef"),
    ("lumo_sdk.redis.streams", "FrameStream"),
    ("lumo_sdk.redis.streams", "StreamClosedError"),
    ("lumo_sdk.redis.aio", "AsyncFrameStream"),
    ("lumo_sdk.redis.redis_wrapper", "RedisWrapper"),
    ("lumo_sdk.redis.lumo_data", "LumoData"),
    ("lumo_sdk.redis.frame_pool", "FramePool"),
    ("lumo_sdk.redis.payload", "TS"),
    ("lumo_sdk.redis.server", "EmbeddedRedis"),
    ("lumo_sdk.redis.urls", "mask_url"),
]


@pytest.mark.parametrize(("path", "name"), PUBLIC)
def test_a_documented_path_offers_its_names(path: str, name: str) -> None:
    assert getattr(importlib.import_module(path), name) is not None


@pytest.mark.parametrize("name", lumo_sdk.redis.__all__)
def test_the_package_names_are_the_modules_objects(name: str) -> None:
    value = getattr(lumo_sdk.redis, name)
    assert getattr(importlib.import_module(value.__module__), name) is value


@pytest.mark.parametrize(("old", "new"), sorted(_MOVED.items()))
def test_an_old_module_path_is_the_moved_module_itself(old: str, new: str) -> None:
    moved = importlib.import_module(f"lumo_sdk.redis.{new}")
    assert importlib.import_module(f"lumo_sdk.redis.{old}") is moved
    assert getattr(lumo_sdk.redis, old) is moved


def test_old_paths_work_in_a_fresh_interpreter() -> None:
    # before anything has imported the new paths, by each import statement's form
    code = (
        "import lumo_sdk.redis.cache_link as a\n"
        "from lumo_sdk.redis.cluster_cache import ClusterCache\n"
        "from lumo_sdk.redis import poller_seam\n"
        "import lumo_sdk.redis._cache.link as b, lumo_sdk.redis._cluster.cache as c\n"
        "assert a is b and ClusterCache is c.ClusterCache\n"
        "assert poller_seam.__name__ == 'lumo_sdk.redis.poller.seam'\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True, timeout=60)


def test_an_unknown_module_is_still_missing() -> None:
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module("lumo_sdk.redis.no_such_module")
