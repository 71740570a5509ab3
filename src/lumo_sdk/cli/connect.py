"""Reaching Redis: the URL in effect, the store client, and the embedded server.

Cheap to import: `--help` and `--version` load no Redis client.
"""

from __future__ import annotations

import os
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any

from ..redis.urls import DEFAULT_URL, ENV_URL, URL_FORMS
from .errors import CliError, UsageError, redis_failure

__all__ = [
    "URL_FORMS_HELP",
    "URL_HELP",
    "can_wait",
    "check_store",
    "effective_url",
    "embedded_or_url",
    "open_store",
]


URL_HELP = (
    f"the Redis URL, in one of the forms below; default ${ENV_URL}, else {DEFAULT_URL}. "
    f"A password here shows in the process list: prefer ${ENV_URL} or --redis-url-file"
)
# The forms, one a line, for the end of a command's help (rediss:// is TLS).
URL_FORMS_HELP = "Redis URL forms:\n" + "\n".join(f"  {form}" for form in URL_FORMS.values())


def effective_url(url: str | None) -> str:
    """The URL a command talks to: the option (or the file's), else $LUMO_REDIS_URL, else the
    local default. A URL from the environment that holds a control character (a newline, a
    NUL) is bad usage, as it is in --redis-url."""
    if url:
        return url
    from_env = os.environ.get(ENV_URL)
    if not from_env:
        return DEFAULT_URL
    from .options import control_character_in

    bad = control_character_in(from_env)
    if bad is not None:
        raise UsageError(f"${ENV_URL}: {bad}")
    return from_env


@contextmanager
def open_store(url: str, timeout: float, *, client_cache: bool = False) -> Iterator[Any]:
    """A `RedisWrapper` on `url` whose every call is bounded by `timeout` seconds.

    `client_cache`: ask for the wrapper's change tracking; a wrapper or server without it
    gives a plain store (see `can_wait`).
    """
    from redis.exceptions import RedisClusterException, RedisError

    from lumo_sdk.redis.redis_wrapper import RedisWrapper
    from lumo_sdk.redis.urls import mask_url, mask_urls_in

    options: dict[str, Any] = {"socket_timeout": timeout, "socket_connect_timeout": timeout}
    store = None
    if client_cache:
        try:
            store = RedisWrapper(url, client_cache=True, **options)
        except Exception:
            # a topology or server that refuses tracking (a Cluster, an older server) is
            # read without it; a bad URL fails again just below, and is reported there
            store = None
    if store is None:
        try:
            store = RedisWrapper(url, **options)
        except ValueError as exc:
            raise CliError(
                f"invalid Redis URL {mask_url(url)}: {mask_urls_in(str(exc), url)}"
            ) from None
        except (RedisError, RedisClusterException, OSError) as exc:
            # a Cluster or Sentinel client asks its nodes when it is made
            raise redis_failure(url, exc) from None
    try:
        yield store
    finally:
        store.close()


def can_wait(store: Any, key: str) -> bool:
    """Whether `store` can wait for a change of `key` (its change tracking is on and the
    server accepts it): one wait that does not block."""
    wait = getattr(store, "wait_for_change", None)
    if not callable(wait):
        return False
    from redis.exceptions import RedisError

    try:
        wait([key], timeout=0.001)
    except (RedisError, OSError, ValueError, TypeError, RuntimeError):
        return False
    return True


def check_store(store: Any, url: str, key: str) -> None:
    """Read `key` once, so that a server that does not answer is reported before any work."""
    from redis.exceptions import RedisError

    try:
        store.read_lumo_data(redis_key=key)
    except (RedisError, OSError) as exc:
        raise redis_failure(url, exc, key) from None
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
