"""Reaching Redis: the URL in effect, the store client, and the embedded server."""

from __future__ import annotations

import os
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any

from lumo_sdk.redis.redis_wrapper import DEFAULT_URL, ENV_URL

from .errors import CliError, redis_failure, scrub

__all__ = ["URL_HELP", "check_store", "effective_url", "embedded_or_url", "open_store"]

URL_HELP = (
    "Redis URL (redis://, rediss:// or unix://); default $LUMO_REDIS_URL, else " + DEFAULT_URL
)


def effective_url(url: str | None) -> str:
    """The URL a command talks to: the option, else $LUMO_REDIS_URL, else the local default."""
    return url or os.environ.get(ENV_URL) or DEFAULT_URL


@contextmanager
def open_store(url: str, timeout: float) -> Iterator[Any]:
    """A `RedisWrapper` on `url` whose every call is bounded by `timeout` seconds."""
    from lumo_sdk.redis.redis_wrapper import RedisWrapper, mask_url

    try:
        store = RedisWrapper(url, socket_timeout=timeout, socket_connect_timeout=timeout)
    except ValueError as exc:
        raise CliError(f"invalid Redis URL {mask_url(url)}: {scrub(str(exc), url)}") from None
    try:
        yield store
    finally:
        store.close()


def check_store(store: Any, url: str, key: str) -> None:
    """Read `key` once, so that a server that does not answer is reported before any work."""
    from redis.exceptions import RedisError

    try:
        store.read_lumo_data(redis_key=key)
    except (RedisError, OSError) as exc:
        raise redis_failure(url, exc) from None
    except ValueError as exc:
        raise CliError(str(exc)) from None


@contextmanager
def embedded_or_url(url: str | None) -> Iterator[str]:
    """`url` when given; otherwise a private redis-server, started now and stopped on exit
    (Ctrl-C included)."""
    if url:
        yield url
        return
    from lumo_sdk.redis.server import EmbeddedRedis

    try:
        server = EmbeddedRedis()
    except (RuntimeError, OSError) as exc:  # no redis-server to run: says how to get one
        raise CliError(str(exc)) from None
    try:
        server.start()
    except (RuntimeError, OSError, ValueError) as exc:
        server.stop()
        raise CliError(f"cannot start redis-server: {exc}") from None
    try:
        yield server.url
    finally:
        server.stop()
