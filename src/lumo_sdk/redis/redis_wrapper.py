"""Store client for stream payloads: one GET and an orjson parse per poll."""

from __future__ import annotations

import copy
import inspect
import os
import re
import threading
from collections.abc import Mapping
from contextlib import AbstractContextManager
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
        self._local = threading.local()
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
        # getattr: a traceback shows the repr of a wrapper whose __init__ failed half-way
        url = getattr(self, "_url", None)
        if url is not None:
            return f"RedisWrapper({mask_url(url)!r})"
        client = getattr(self, "_client", None)
        if client is None:
            return "RedisWrapper(<not connected>)"
        return f"RedisWrapper(client={type(client).__name__})"

    def read_lumo_data(self, redis_key: str) -> dict[str, Any] | None:
        """Single Redis GET, returns the parsed JSON dict or None."""
        pending = getattr(self._local, "prefetched", None)
        if pending is not None and redis_key in pending:
            raw = _take(pending, redis_key)
        else:
            raw = self._get_raw(redis_key)
        if raw is None:
            return None
        return self._parse_payload(redis_key, raw)

    def prefetched(
        self, values: Mapping[str, bytes | BaseException | None]
    ) -> AbstractContextManager[None]:
        """Answer :meth:`read_lumo_data` for the keys of ``values`` from them, on this thread.

        The seam for callers that read many keys at once: fetch the values in one round trip
        (:meth:`read_many_raw`), then poll each key's reader inside the context; the reader
        calls ``read_lumo_data`` on this client as always and gets the prefetched value::

            values = store.read_many_raw(keys)
            with store.prefetched(dict(zip(keys, values))):
                for reader in readers:
                    reader.get_frame()

        Bytes get the checks and the parse of a value read from the server; None answers None;
        an exception is raised as a fresh exception of the same type, chained from the given
        one, so that each key's caller gets its own traceback. Each value answers one read and
        is then dropped (the mapping is copied; drop your own references for a value's memory
        to go once it is parsed); a later read of the key, and of any key not in ``values``,
        reads the server. Other threads are not affected; leaving the context restores what
        an enclosing one left, so contexts nest.
        """
        return _Prefetched(self._local, values)

    def _get_raw(self, redis_key: str) -> bytes | None:
        """One GET of ``redis_key``: the stored bytes, or None when the key holds nothing."""
        try:
            raw: bytes | None = self._client.get(redis_key)
        except redis.ConnectionError as exc:
            if _is_read_timeout(exc):
                raise redis.TimeoutError(str(exc)) from exc
            raise
        return raw

    def _parse_payload(self, redis_key: str, raw: bytes) -> dict[str, Any]:
        """The payload stored under ``redis_key`` as ``raw``, checked and parsed."""
        if len(raw) > self.max_payload_bytes:
            raise self._too_large(redis_key, len(raw))
        try:
            data = orjson.loads(raw)
        except orjson.JSONDecodeError as exc:
            raise PayloadFormatError(_json_error_message(redis_key, raw, exc)) from None
        if type(data) is not dict:
            raise PayloadFormatError(
                f"payload under key {redis_key!r} is a JSON {_json_kind(data)}, "
                "expected a JSON object"
            )
        # The reader looks "frame_id" up in meta.source and "ts" in meta; anything else than
        # an object there would fail inside the reader with an error naming neither the key
        # nor what was wrong.
        meta = data.get("meta", _ABSENT)
        if meta is not _ABSENT:
            if type(meta) is not dict:
                raise PayloadFormatError(
                    f'payload under key {redis_key!r} has a "meta" that is a JSON '
                    f"{_json_kind(meta)}, expected a JSON object"
                )
            source = meta.get("source", _ABSENT)
            if source is not _ABSENT and type(source) is not dict:
                raise PayloadFormatError(
                    f'payload under key {redis_key!r} has a "meta"."source" that is a JSON '
                    f"{_json_kind(source)}, expected a JSON object"
                )
        return data

    def read_many_raw(
        self, redis_keys: list[str]
    ) -> list[bytes | redis.RedisError | PayloadTooLargeError | None]:
        """The GETs of all ``redis_keys`` in one pipelined round trip (one per node on a cluster).

        Answers per key, in order: the stored bytes, unparsed; None for a missing key; a
        :class:`PayloadTooLargeError` for a value over ``max_payload_bytes``; or the error that
        the server answered for that key alone (such as WRONGTYPE), so that one bad key costs
        the others nothing. A failed round trip raises. Hand the answers to :meth:`prefetched`
        for each value to get the checks and the parse of :meth:`read_lumo_data`.
        """
        with self._client.pipeline(transaction=False) as pipe:
            for key in redis_keys:
                pipe.get(key)
            values: list[bytes | redis.RedisError | PayloadTooLargeError | None] = pipe.execute(
                raise_on_error=False
            )
        for i, value in enumerate(values):
            if type(value) is bytes and len(value) > self.max_payload_bytes:
                values[i] = self._too_large(redis_keys[i], len(value))
        return values

    def _too_large(self, redis_key: str, size: int) -> PayloadTooLargeError:
        return PayloadTooLargeError(
            f"payload under key {redis_key!r} is {size} bytes, over the limit of "
            f"{self.max_payload_bytes} (max_payload_bytes)"
        )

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


_ABSENT = object()


class _Prefetched:
    """The context of :meth:`RedisWrapper.prefetched`."""

    __slots__ = ("_local", "_previous", "_values")

    def __init__(
        self, local: threading.local, values: Mapping[str, bytes | BaseException | None]
    ) -> None:
        self._local = local
        self._values: dict[str, bytes | BaseException | None] | None = dict(values)
        self._previous: dict[str, bytes | BaseException | None] | None = None

    def __enter__(self) -> None:
        if self._values is None:
            raise RuntimeError("a prefetched() context can be entered only once")
        self._previous = getattr(self._local, "prefetched", None)
        # from here the thread's state holds the values, so that each goes once it is read
        self._local.prefetched, self._values = self._values, None

    def __exit__(self, *exc_info: object) -> None:
        self._local.prefetched, self._previous = self._previous, None


def _take(pending: dict[str, bytes | BaseException | None], redis_key: str) -> bytes | None:
    value = pending.pop(redis_key)
    if isinstance(value, BaseException):
        raise _fresh(value) from value
    return value


def _fresh(exc: BaseException) -> BaseException:
    """A new exception of ``exc``'s type and arguments, with no traceback of its own yet."""
    try:
        return copy.copy(exc)
    except Exception:
        # a constructor that does not take back its own args: make one without calling it
        fresh = type(exc).__new__(type(exc))
        fresh.args = exc.args
        fresh.__dict__.update(vars(exc))
        return fresh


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
