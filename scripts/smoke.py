"""Smoke test of an installed build: the extension loads and one poll reads and decodes a frame.

    python scripts/smoke.py            # a private redis-server, any that find_redis_server finds
    python scripts/smoke.py --bundled  # it must be the server extra's valkey-server

Where no server can be had (the server extra has no wheel for some platforms) it says so and
polls a store stand-in instead, so that the import and the decode are still checked. Run it
from anywhere but src/, so that the installed package is the one imported.
"""

from __future__ import annotations

import argparse
import sys
from typing import Any

import numpy as np
import orjson

import lumo_sdk
from lumo_sdk.redis import LumoData, RedisWrapper, gen_redis_key_local
from lumo_sdk.redis.frame_reader import FrameReader
from lumo_sdk.redis.payload_check import check_payload, payload_schema
from lumo_sdk.redis.server import (
    EmbeddedRedis,
    RedisServerNotFoundError,
    bundled_executable,
    find_redis_server,
)


class _StoreStandIn:
    """Offers the one call the reader makes on its store client."""

    def __init__(self, payload: dict[str, Any]) -> None:
        self.payload = payload

    def read_lumo_data(self, redis_key: str) -> dict[str, Any]:
        return self.payload


def _check_polls(reader: FrameReader, shape: tuple[int, ...]) -> None:
    is_new, frame = reader.get_frame()
    if not (is_new and isinstance(frame, np.ndarray) and frame.shape == shape):
        raise SystemExit(f"smoke: first poll answered {is_new!r}, {type(frame).__name__}")
    if reader.get_frame() != (False, None):
        raise SystemExit("smoke: a repeated frame was reported as new")


def _check_view_files() -> None:
    """The live view's page ships in the wheel (package data, not Python modules)."""
    from importlib import resources

    folder = resources.files("lumo_sdk.view") / "static"
    for name in ("index.html", "view.js", "view.css"):
        if not (folder / name).is_file():
            raise SystemExit(f"smoke: the view's {name} is missing from the installed package")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bundled", action="store_true", help="require the server extra's binary")
    args = parser.parse_args()

    import lumo_sdk.redis.frame_reader as module

    print(f"smoke: lumo_sdk {lumo_sdk.__version__}, extension {module.__file__}")
    _check_view_files()
    image = np.zeros((48, 64, 3), dtype=np.uint8)
    image[:, 32:] = (40, 160, 250)
    stream = LumoData("smoke")
    payload = stream.create_lumo_data(image, results={"smoke": True})
    key = gen_redis_key_local("smoke")
    # the payload's JSON Schema is package data: a wheel without it would fail here
    schema = payload_schema()
    print(f"smoke: payload schema {schema['title']!r}")
    report = check_payload(key, orjson.dumps(payload))
    if report.problems:
        raise SystemExit(f"smoke: the checker refuses the SDK's own payload: {report.problems}")

    bundled = bundled_executable("valkey-server")
    try:
        executable = bundled if args.bundled else find_redis_server()
    except RedisServerNotFoundError as exc:
        print(f"smoke: no redis-server here ({exc}); polling a store stand-in")
        _check_polls(FrameReader(_StoreStandIn(payload), key, stream), image.shape)
        print("smoke: import and decode passed")
        return 0
    if executable is None:
        raise SystemExit("smoke: --bundled, but the server extra is not installed")
    with EmbeddedRedis(executable=executable) as server, RedisWrapper(server.url) as store:
        store.write_lumo_data(key, payload)
        _check_polls(FrameReader(store, key, stream), image.shape)
    print(f"smoke: one poll against {executable} passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
