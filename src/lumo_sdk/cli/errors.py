"""Errors of the command-line tool: each becomes one line on stderr and exit status 1."""

from __future__ import annotations

__all__ = ["DISTRIBUTION", "CliError", "missing_extra", "redis_failure"]


# The name on the package index (the import package is lumo_sdk, a name taken there by others).
DISTRIBUTION = "lumo-frame-reader"


class CliError(Exception):
    """A runtime failure that the user can act on; its message is the whole report."""


def missing_extra(what: str, extra: str) -> CliError:
    """The error for an optional dependency that is not installed."""
    return CliError(
        f"{what} needs the optional extra '{extra}': pip install '{DISTRIBUTION}[{extra}]'"
    )


def redis_failure(url: str, exc: BaseException) -> CliError:
    """An error that names the server by its masked URL and says what went wrong."""
    from redis.exceptions import ConnectionError as RedisConnectionError
    from redis.exceptions import TimeoutError as RedisTimeoutError

    from lumo_sdk.redis.urls import mask_url, mask_urls_in

    detail = mask_urls_in(str(exc) or type(exc).__name__, url)
    if isinstance(exc, (RedisConnectionError, RedisTimeoutError, OSError)):
        return CliError(f"Redis at {mask_url(url)} does not answer: {detail}")
    return CliError(f"Redis at {mask_url(url)} failed: {detail}")
