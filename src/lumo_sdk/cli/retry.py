"""Asking a lost server again: the library's growing pause, for a bounded time, and what a
lost server raises."""

from __future__ import annotations

from lumo_sdk.redis.streams.backoff import Backoff

__all__ = ["Backoff", "store_errors"]


def store_errors() -> tuple[type[BaseException], ...]:
    """What a call to the store raises when the server is lost, refuses or cannot be reached
    (a Cluster client raises its own kind, outside RedisError)."""
    from redis.exceptions import RedisClusterException, RedisError

    return (RedisError, RedisClusterException, OSError)
