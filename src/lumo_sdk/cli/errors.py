"""Errors of the command-line tool: each becomes one line on stderr and exit status 1."""

from __future__ import annotations

__all__ = ["DISTRIBUTION", "CliError", "UsageError", "missing_extra", "redis_failure"]


# The name on the package index (the import package is lumo_sdk, a name taken there by others).
DISTRIBUTION = "lumo-frame-reader"


class CliError(Exception):
    """A runtime failure that the user can act on; its message is the whole report."""


class UsageError(CliError):
    """Bad usage found after the options were parsed (a URL from the environment): exit 2."""


def missing_extra(what: str, extra: str) -> CliError:
    """The error for an optional dependency that is not installed."""
    return CliError(
        f"{what} needs the optional extra '{extra}': pip install '{DISTRIBUTION}[{extra}]'"
    )


_LOCAL_HOSTS = ("localhost", "127.0.0.1", "[::1]")


def _runs_here(url: str) -> bool:
    from urllib.parse import urlsplit

    try:
        host = (urlsplit(url).hostname or "").lower()
    except ValueError:
        return False
    return host in _LOCAL_HOSTS or f"[{host}]" in _LOCAL_HOSTS


def redis_failure(
    url: str, exc: BaseException, key: str | None = None, *, first_contact: bool = True
) -> CliError:
    """An error that names the server by its masked URL (and `key`, when the key's value was
    at fault) and says what went wrong, in one sentence that a "; ..." may follow.
    `first_contact`: the server was never reached (a local one refusing is then pointed to
    the server command); False for a server lost during the run."""
    from redis.exceptions import AuthenticationError, ResponseError
    from redis.exceptions import ConnectionError as RedisConnectionError
    from redis.exceptions import TimeoutError as RedisTimeoutError

    from lumo_sdk.redis.urls import mask_url, mask_urls_in

    where = f"Redis at {mask_url(url)}"
    detail = mask_urls_in(str(exc) or type(exc).__name__, url).strip().rstrip(".")
    if isinstance(exc, AuthenticationError):
        return CliError(f"{where} refused the credentials (check the user and password): {detail}")
    if isinstance(exc, ResponseError) and detail.startswith("WRONGTYPE") and key is not None:
        return CliError(f"key {key!r} holds a value of another type than a payload: {detail}")
    if isinstance(exc, (RedisConnectionError, RedisTimeoutError, OSError)):
        hint = ""
        if first_contact and _runs_here(url) and "refused" in detail.lower():
            hint = " (no server on this machine? 'lumo-frames server' runs one)"
        return CliError(f"{where} does not answer: {detail}{hint}")
    return CliError(f"{where} failed: {detail}")
