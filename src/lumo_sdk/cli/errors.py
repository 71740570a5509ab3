"""Errors of the command-line tool: each becomes one line on stderr and exit status 1."""

from __future__ import annotations

from urllib.parse import unquote, urlsplit

__all__ = ["CliError", "missing_extra", "redis_failure", "scrub"]


class CliError(Exception):
    """A runtime failure that the user can act on; its message is the whole report."""


def missing_extra(what: str, extra: str) -> CliError:
    """The error for an optional dependency that is not installed."""
    return CliError(f"{what} needs the optional extra '{extra}': pip install 'lumo_sdk[{extra}]'")


def scrub(text: str, url: str) -> str:
    """`text` with the password of `url` (raw or percent-decoded) replaced by ``***``."""
    try:
        password = urlsplit(url).password
    except ValueError:
        return text
    if password:
        for form in {password, unquote(password)}:
            text = text.replace(form, "***")
    return text


def redis_failure(url: str, exc: BaseException) -> CliError:
    """An error that names the server by its masked URL and says what went wrong."""
    from redis.exceptions import ConnectionError as RedisConnectionError
    from redis.exceptions import TimeoutError as RedisTimeoutError

    from lumo_sdk.redis.redis_wrapper import mask_url

    detail = scrub(str(exc) or type(exc).__name__, url)
    if isinstance(exc, (RedisConnectionError, RedisTimeoutError, OSError)):
        return CliError(f"Redis at {mask_url(url)} does not answer: {detail}")
    return CliError(f"Redis at {mask_url(url)} failed: {detail}")
