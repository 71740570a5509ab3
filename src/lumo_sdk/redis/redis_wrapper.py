"""Store client for stream payloads: one GET and an orjson parse per poll."""

from __future__ import annotations

import inspect
import os
import re
from collections.abc import Mapping
from typing import Any, Callable
from urllib.parse import urlsplit

import orjson
import redis
from redis.backoff import NoBackoff
from redis.retry import Retry

from .errors import PayloadFormatError, PayloadTooLargeError
from .topology import cluster_client, sentinel_client

__all__ = ["DEFAULT_URL", "ENV_URL", "RedisWrapper", "mask_url"]

ENV_URL = "LUMO_REDIS_URL"
DEFAULT_URL = "redis://localhost:6379/0"
_MASK = "***"
_QUERY_PASSWORD = re.compile(r"([?&]password=)[^&#]*", re.IGNORECASE)

# redis-py >= 5 sends CLIENT SETINFO after connecting unless told not to; a least-privilege
# ACL user (allowed GET on lumo:* only) may not run it. 7.1+ takes driver_info=None for
# that (and warns about lib_name), 5.0 to 7.0 lib_name/lib_version=None, 4.x nothing.
_CONNECTION_CLASS = getattr(redis.connection, "AbstractConnection", redis.connection.Connection)
_CONNECTION_PARAMETERS = inspect.signature(_CONNECTION_CLASS.__init__).parameters
_NO_SETINFO: dict[str, Any] = (
    {"driver_info": None}
    if "driver_info" in _CONNECTION_PARAMETERS
    else {"lib_name": None, "lib_version": None}
    if "lib_name" in _CONNECTION_PARAMETERS
    else {}
)


def mask_url(url: str) -> str:
    """Return ``url`` with its password replaced by ``***``, for messages and reprs.

    Masks the password of the authority part and a ``password=`` query parameter (the form
    ``unix://`` URLs use). Never raises: text that does not parse as a URL is masked by pattern.
    """
    text = str(url)
    try:
        netloc = urlsplit(text).netloc
    except ValueError:
        netloc = ""
    if "@" in netloc:
        userinfo, _, hostport = netloc.rpartition("@")
        if ":" in userinfo:
            user = userinfo.split(":", 1)[0]
            text = text.replace(netloc, f"{user}:{_MASK}@{hostport}", 1)
    elif "@" in text:
        text = re.sub(r"(://[^:/@]*):[^@]*@", rf"\1:{_MASK}@", text)
    return _QUERY_PASSWORD.sub(rf"\1{_MASK}", text)


class _ConnectionPool(redis.ConnectionPool):
    """redis-py's pool, with a repr that leaves the password out.

    redis-py >= 5 shows every connection option in the pool's repr (and so in the client's),
    the password included; containers log their clients, so only these options are shown.
    """

    _SHOWN = ("host", "port", "path", "db", "username", "client_name")

    def __repr__(self) -> str:
        kwargs = self.connection_kwargs
        shown = ",".join(f"{k}={kwargs[k]}" for k in self._SHOWN if kwargs.get(k) is not None)
        return f"<{type(self).__qualname__}(<{self.connection_class.__name__}({shown})>)>"


def _standalone_client(url: str, options: dict[str, Any]) -> redis.Redis:
    pool = _ConnectionPool.from_url(url, **options)
    return redis.Redis(connection_pool=pool)


# The one place that turns a URL into a client. A cluster or sentinel scheme is one more
# entry here, returning a client that offers get/set/close like redis.Redis does.
_CLIENT_FACTORIES: dict[str, Callable[[str, dict[str, Any]], redis.Redis]] = {
    "redis": _standalone_client,
    "rediss": _standalone_client,
    "unix": _standalone_client,
    "redis+cluster": cluster_client,
    "redis+sentinel": sentinel_client,
}


def _client_from_url(url: str, options: dict[str, Any]) -> redis.Redis:
    scheme = urlsplit(url).scheme.lower()
    factory = _CLIENT_FACTORIES.get(scheme)
    if factory is None:
        known = ", ".join(f"{s}://" for s in _CLIENT_FACTORIES)
        raise ValueError(f"unsupported Redis URL scheme {scheme!r} in {mask_url(url)} ({known})")
    return factory(url, options)


class RedisWrapper:
    """Reads and writes stream payloads in a Redis server.

    One connection pool, shared safely between readers and threads. The URL defaults to the
    environment variable ``LUMO_REDIS_URL``, else ``redis://localhost:6379/0``; a password
    comes only from the URL. Every network call is bounded by ``socket_connect_timeout`` and
    ``socket_timeout``, and nothing is retried: a poll of an unreachable or frozen server
    fails within one timeout, with redis-py's ``ConnectionError`` or ``TimeoutError``.

    A ``client`` passed in is used as it is (its own timeouts apply) and never closed here.
    """

    def __init__(
        self,
        url: str | None = None,
        *,
        client: Any = None,
        socket_timeout: float | None = 5.0,
        socket_connect_timeout: float | None = 2.0,
        max_payload_bytes: int = 64 * 2**20,
        **redis_options: Any,
    ) -> None:
        if "password" in redis_options:
            raise TypeError(
                "RedisWrapper takes no password argument: put it in the URL or in "
                f"{ENV_URL} (redis://:PASSWORD@host:6379/0)"
            )
        if type(max_payload_bytes) is not int or max_payload_bytes <= 0:
            raise ValueError(f"max_payload_bytes must be a positive int, got {max_payload_bytes!r}")
        self.max_payload_bytes = max_payload_bytes
        if client is not None:
            if url is not None or redis_options:
                raise TypeError("pass either client= or a URL with connection options, not both")
            self._client = client
            self._owns_client = False
            self._url: str | None = None
            return
        if url is None:
            url = os.environ.get(ENV_URL) or DEFAULT_URL
        options: dict[str, Any] = {
            "socket_timeout": socket_timeout,
            "socket_connect_timeout": socket_connect_timeout,
            # No retries: a poll costs at most one timeout. A pooled connection that a server
            # restart closed is found and replaced when the pool hands it out.
            "retry": Retry(NoBackoff(), 0),
            **_NO_SETINFO,
        }
        options.update(redis_options)
        # Values stay bytes so that orjson parses them without an intermediate str.
        options["decode_responses"] = False
        self._client = _client_from_url(url, options)
        self._owns_client = True
        self._url = url

    @property
    def client(self) -> Any:
        """The underlying redis-py client."""
        return self._client

    @property
    def url(self) -> str | None:
        """The URL with its password masked, or None for a client passed in."""
        return None if self._url is None else mask_url(self._url)

    def __repr__(self) -> str:
        if self._url is None:
            return f"RedisWrapper(client={type(self._client).__name__})"
        return f"RedisWrapper({mask_url(self._url)!r})"

    def read_lumo_data(self, redis_key: str) -> dict[str, Any] | None:
        """Single Redis GET, returns the parsed JSON dict or None."""
        try:
            raw = self._client.get(redis_key)
        except redis.ConnectionError as exc:
            if _is_read_timeout(exc):
                raise redis.TimeoutError(str(exc)) from exc
            raise
        if raw is None:
            return None
        if len(raw) > self.max_payload_bytes:
            raise PayloadTooLargeError(
                f"payload under key {redis_key!r} is {len(raw)} bytes, over the limit of "
                f"{self.max_payload_bytes} (max_payload_bytes)"
            )
        try:
            data = orjson.loads(raw)
        except orjson.JSONDecodeError as exc:
            raise PayloadFormatError(_json_error_message(redis_key, raw, exc)) from None
        if type(data) is not dict:
            raise PayloadFormatError(
                f"payload under key {redis_key!r} is a JSON {_json_kind(data)}, "
                "expected a JSON object"
            )
        return data

    def read_many_raw(self, redis_keys: list[str]) -> list[bytes | redis.RedisError | None]:
        """The GETs of all ``redis_keys`` in one pipelined round trip (one per node on a cluster).

        Answers per key, in order: the stored bytes, unparsed and unchecked; None for a missing
        key; or the error that the server answered for that key alone (such as WRONGTYPE), so
        that one bad key costs the others nothing. A failed round trip raises. Each value gets
        the checks of :meth:`read_lumo_data` when that reads it from a ``RedisWrapper(client=...)``
        that answers it, which is what :class:`lumo_sdk.redis.poller.FramePoller` does.
        """
        with self._client.pipeline(transaction=False) as pipe:
            for key in redis_keys:
                pipe.get(key)
            return pipe.execute(raise_on_error=False)

    def write_lumo_data(
        self, redis_key: str, data: Mapping[str, Any], *, ttl: float | None = None
    ) -> None:
        """Store ``data`` as JSON under ``redis_key``, expiring after ``ttl`` seconds if given."""
        if ttl is not None and (
            isinstance(ttl, bool) or not isinstance(ttl, (int, float)) or not 0 < ttl < float("inf")
        ):
            raise ValueError(f"ttl must be a positive number of seconds, got {ttl!r}")
        try:
            raw = orjson.dumps(data, option=orjson.OPT_SERIALIZE_NUMPY)
        except orjson.JSONEncodeError as exc:
            raise PayloadFormatError(f"cannot encode payload for key {redis_key!r}: {exc}") from exc
        if len(raw) > self.max_payload_bytes:
            raise PayloadTooLargeError(
                f"payload for key {redis_key!r} is {len(raw)} bytes, over the limit of "
                f"{self.max_payload_bytes} (max_payload_bytes) that readers apply"
            )
        expiry = None if ttl is None else max(1, round(ttl * 1000))
        try:
            self._client.set(redis_key, raw, px=expiry)
        except redis.ConnectionError as exc:
            if _is_read_timeout(exc):
                raise redis.TimeoutError(str(exc)) from exc
            raise

    def close(self) -> None:
        """Close the pool's connections; a client passed in is left open."""
        if self._owns_client:
            self._client.close()
            self._client.connection_pool.disconnect()

    def __enter__(self) -> RedisWrapper:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()


def _is_read_timeout(exc: redis.ConnectionError) -> bool:
    """redis-py's hiredis parser raises the builtin TimeoutError on a read timeout, which on
    Python 3.9 (where it is not socket.timeout) redis-py reports as a ConnectionError; the
    wrapper gives it back redis-py's TimeoutError, as other Pythons and parsers do."""
    return isinstance(exc.__context__, TimeoutError) and not isinstance(exc, redis.TimeoutError)


def _json_kind(value: object) -> str:
    if isinstance(value, list):
        return "array"
    if isinstance(value, str):
        return "string"
    if isinstance(value, bool):
        return "boolean"
    if isinstance(value, (int, float)):
        return "number"
    return "null" if value is None else type(value).__name__


def _json_error_message(key: str, raw: bytes | str, exc: orjson.JSONDecodeError) -> str:
    start = max(0, exc.pos - 16)
    found = raw[start : exc.pos + 16]
    return (
        f"payload under key {key!r} is not valid JSON: {exc.msg} at line {exc.lineno} "
        f"column {exc.colno} (byte {exc.pos}), near {found!r}"
    )
