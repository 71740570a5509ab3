"""Store client for stream payloads: one GET and an orjson parse per poll."""

from __future__ import annotations

import functools
import math
import os
import threading
from collections.abc import Iterable, Mapping
from contextlib import AbstractContextManager
from typing import TYPE_CHECKING, Any, Callable, Union

from .._lazy import lazy_module, load_now
from ._cache.entries import DEFAULT_MAX_BYTES, DEFAULT_MAX_ENTRIES
from .checks import check_key_list, check_positive_int, check_seconds
from .errors import (
    PayloadError,
    PayloadFormatError,
    PayloadTooLargeError,
    json_error_message,
    json_kind,
    naming_key,
    reply_kind,
    wrong_reply,
)
from .payload import layout as payload
from .urls import DEFAULT_URL, ENV_URL, mask_url

# redis-py and the cache stack load when first used (a wrapper made, an error caught), so that
# importing the frame reader, which binds RedisWrapper, stays cheap
if TYPE_CHECKING:
    import orjson
    import redis

    import lumo_sdk.redis.store_clients as store_clients

    from ._cache import client as cache_client
    from ._cache import recent
    from ._cache.client import Fetched
    from ._cache.recent import Received, RecentPayloads, Repeat
    from ._cache.store_cache import StoreCache
    from ._cluster import cache as cluster_cache
    from ._cluster import topology
    from ._wire import direct_gets, replies
    from ._wire.direct_gets import DirectGets
    from .payload import parse as payload_parse
else:
    orjson = lazy_module("orjson")
    redis = lazy_module("redis")
    store_clients = lazy_module("lumo_sdk.redis.store_clients")
    cache_client = lazy_module("lumo_sdk.redis._cache.client")
    recent = lazy_module("lumo_sdk.redis._cache.recent")
    cluster_cache = lazy_module("lumo_sdk.redis._cluster.cache")
    topology = lazy_module("lumo_sdk.redis._cluster.topology")
    direct_gets = lazy_module("lumo_sdk.redis._wire.direct_gets")
    replies = lazy_module("lumo_sdk.redis._wire.replies")
    payload_parse = lazy_module("lumo_sdk.redis.payload.parse")

__all__ = ["DEFAULT_URL", "ENV_URL", "RedisWrapper", "mask_url"]

# what prefetched() takes per key
_Prefetch = Union[bytes, "Fetched", "Repeat", "Received", BaseException, None]


class _ThreadState(threading.local):
    # a class default: a read finds it without the cost of a missing attribute
    prefetched: dict[str, _Prefetch] | None = None
    # a call that takes the cache's locks (a read, a wait) is under way on this thread
    in_cache = False


def _socket_seconds(value: object, name: str) -> float | None:
    if value is None:
        return None
    seconds = check_seconds(value, name, none=True, positive=True)
    return None if math.isinf(seconds) else seconds


class RedisWrapper:
    """Reads and writes stream payloads in a Redis server.

    One connection pool, shared safely between readers and threads. The URL defaults to the
    environment variable ``LUMO_REDIS_URL``, else ``redis://localhost:6379/0`` (the forms:
    :data:`lumo_sdk.redis.urls.URL_FORMS`, schemes in any case); a password comes only from
    the URL, percent-encoded. Every network call is bounded by ``socket_connect_timeout`` and
    ``socket_timeout``, and nothing is retried: a poll of an unreachable or frozen server
    fails within one timeout, with redis-py's ``ConnectionError`` or ``TimeoutError``.

    A command's replies must arrive within ``socket_timeout`` of sending it, however the
    server spreads them out; past it the connection is dropped and the call raises
    ``TimeoutError``. A stored value longer than ``max_payload_bytes`` is refused from the
    length that precedes it in the server's reply, before it is received
    (:class:`PayloadTooLargeError`), and so is a reply whose lines, element counts or total
    size are past the bounds of :mod:`lumo_sdk.redis._wire.replies`: the connection is closed under
    it, so no buffer of its size is ever held. A payload that is not a JSON object, whose
    ``meta`` or ``meta.source`` is not one, or from which no frame can be told new (no
    ``meta.ts`` and no ``meta.source.frame_id``), and a reply to a GET that is no string, are
    refused with :class:`PayloadFormatError`; all these errors name the key.

    A ``client`` passed in is used as it is (its own timeouts apply) and never closed here;
    its values are measured against ``max_payload_bytes`` once received.
    """

    def __init__(
        self,
        url: str | None = None,
        *,
        client: Any = None,
        socket_timeout: float | None = 5.0,
        socket_connect_timeout: float | None = 2.0,
        max_payload_bytes: int = 64 * 2**20,
        client_cache: bool = False,
        cache_check_interval: float = 0.5,
        cache_max_entries: int = DEFAULT_MAX_ENTRIES,
        cache_max_bytes: int = DEFAULT_MAX_BYTES,
        repeat_memory_bytes: int = 64 * 2**20,
        **redis_options: Any,
    ) -> None:
        # all that a read may need, before the first read: one begun in a signal handler
        # amid the import of one of them would find it half made
        load_now(
            orjson,
            redis,
            store_clients,
            cache_client,
            recent,
            cluster_cache,
            topology,
            direct_gets,
            replies,
            payload_parse,
        )
        self._local = _ThreadState()
        self._prefetching = _Count()
        self._cache: StoreCache | None = None
        # the single-server cache's two halves of a read (from memory, under its lock), if any
        self._cache_reads: tuple[Callable[[str, object], Any], Callable[[str], Any]] | None = None
        self._cache_bounds = (cache_max_entries, cache_max_bytes)
        if type(repeat_memory_bytes) is not int or repeat_memory_bytes < 0:
            raise ValueError(
                f"repeat_memory_bytes must be an int >= 0, got {repeat_memory_bytes!r}"
            )
        if "password" in redis_options:
            raise TypeError(
                "RedisWrapper takes no password argument: put it in the URL or in "
                f"{ENV_URL} (redis://:PASSWORD@host:6379/0)"
            )
        self.max_payload_bytes = check_positive_int(max_payload_bytes, "max_payload_bytes")
        # None, infinity or past what a wait counts: no bound, as redis-py takes it (None)
        socket_timeout = _socket_seconds(socket_timeout, "socket_timeout")
        socket_connect_timeout = _socket_seconds(socket_connect_timeout, "socket_connect_timeout")
        self._gets: DirectGets | None = None
        # each key's payload from the last fetch_many, for a repeat to be answered uncopied
        self._recent: RecentPayloads | None = None
        if client is not None:
            if url is not None or redis_options:
                raise TypeError("pass either client= or a URL with connection options, not both")
            self._client = client
            self._owns_client = False
            self._url: str | None = None
            self._start_cache(client_cache, cache_check_interval)
            self._choose_reads()
            return
        if url is None:
            url = os.environ.get(ENV_URL) or DEFAULT_URL
        from redis.backoff import NoBackoff
        from redis.retry import Retry

        options: dict[str, Any] = {
            "socket_timeout": socket_timeout,
            "socket_connect_timeout": socket_connect_timeout,
            # No retries: a poll costs at most one timeout. A pooled connection that a server
            # restart closed is found and replaced when the pool hands it out.
            "retry": Retry(NoBackoff(), 0),
            **store_clients.NO_SETINFO,
            # not a redis-py option: each client factory puts it on its connections
            topology.REPLY_GUARD: replies.bound_replies,
        }
        options.update(redis_options)
        # Values stay bytes so that orjson parses them without an intermediate str.
        options["decode_responses"] = False
        self._client = store_clients.client_from_url(url, options)
        self._owns_client = True
        self._url = url
        pool = getattr(self._client, "connection_pool", None)
        if type(pool) is store_clients.ConnectionPool:
            # a single server: the wrapper reads its GETs' replies itself
            self._gets = direct_gets.DirectGets(pool)
            if repeat_memory_bytes:
                self._recent = recent.RecentPayloads(payload.FRAME, max_bytes=repeat_memory_bytes)
        self._start_cache(client_cache, cache_check_interval)
        self._choose_reads()

    def _start_cache(self, enabled: bool, check_interval: float) -> None:
        if type(enabled) is not bool:
            raise TypeError(f"client_cache must be True or False, got {enabled!r}")
        if not enabled:
            return

        # the cache's round trip also carries a CLIENT LIST line of some 400 bytes; a value
        # between the limit and this floor is refused by the parse
        def guard() -> replies.StoreCall:
            return replies.StoreCall(max(self.max_payload_bytes, 2**16))

        from redis.cluster import RedisCluster

        try:
            if isinstance(self._client, RedisCluster):
                # one cache per master, and the cluster client for what they cannot answer
                self._cache = cluster_cache.ClusterCache(
                    self._client,
                    self._parse_payload,
                    check_interval=check_interval,
                    read_raw=self.read_many_raw,
                    guard=guard,
                    too_large=self._too_large,
                    max_entries=self._cache_bounds[0],
                    max_bytes=self._cache_bounds[1],
                )
            else:
                single = cache_client.ClientCache(
                    self._client,
                    self._parse_payload,
                    check_interval=check_interval,
                    guard=guard,
                    too_large=self._too_large,
                    max_entries=self._cache_bounds[0],
                    max_bytes=self._cache_bounds[1],
                    parse_split=self._parse_split_payload,
                )
                self._cache = single
                self._cache_reads = (single.from_memory, single.read_under_lock)
        except BaseException:
            if self._owns_client:
                self._client.close()
            raise

    @property
    def client(self) -> Any:
        """The underlying redis-py client."""
        return self._client

    @property
    def client_cache(self) -> StoreCache | None:
        """The cache of a wrapper made with ``client_cache=True`` (None otherwise): its
        :meth:`~lumo_sdk.redis._cache.store_cache.StoreCache.read_many` reads many keys
        through it, the reads that miss in one round trip."""
        return self._cache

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

    def read_lumo_data(self, redis_key: str, *, fresh: bool = False) -> dict[str, Any] | None:
        """Single Redis GET, returns the parsed JSON dict or None.

        With ``client_cache=True`` a read may answer from memory the payload that another
        connection replaced a moment ago, while the server's invalidation is still on its way
        (see the client cache's page for how long); ``fresh=True`` reads the server, past the
        cache and any prefetched value, for a caller that must see every write that completed
        before the call.

        Raises:
            redis.ConnectionError: the server cannot be reached or the connection broke; the
                message names the server and the key.
            redis.TimeoutError: no complete reply within ``socket_timeout``.
            redis.AuthenticationError: the server refused the credentials.
            PayloadTooLargeError: the value is over ``max_payload_bytes``, refused before it
                was received.
            PayloadFormatError: the value is not JSON, not an object, not a stored string
                (WRONGTYPE), or lacks both ``meta.ts`` and ``meta.source.frame_id``.
        """
        if fresh:
            return self._read_server(redis_key)
        # the thread's own state is looked at only while some thread has prefetched values;
        # a prefetched value comes first: its caller already read the server
        if self._prefetching.active:
            pending = self._local.prefetched
            if pending is not None and redis_key in pending:
                return self._read_prefetched(pending, redis_key)
        memory = self._memory
        if memory is not None:  # inline: the cached repeat read is the hottest path
            miss = cache_client.MISS
            answer = memory(redis_key, miss)
            if answer is not miss:
                return answer  # type: ignore[no-any-return]
        return self._read(redis_key)

    # -- the ways to read one key, one of which __init__ chooses --------------------------

    def _choose_reads(self) -> None:
        """Fix, once, how :meth:`read_lumo_data` reads a key: a single server's cache answers
        from memory first (``_memory``), then under its lock; a Cluster's cache reads through
        itself; without a cache the server answers: the native GET on a single server, else
        redis-py's."""
        self._read_server: Callable[[str], dict[str, Any] | None] = (
            self._read_plain if self._gets is None else self._read_direct
        )
        self._memory: Callable[[str, object], Any] | None = None
        if self._cache_reads is not None:
            self._memory, under_lock = self._cache_reads
            self._read: Callable[[str], dict[str, Any] | None] = functools.partial(
                self._read_cached, under_lock
            )
        elif self._cache is not None:
            self._read = functools.partial(self._read_cached, self._cache.read)
        else:
            self._read = self._read_server

    def _read_prefetched(
        self, pending: dict[str, _Prefetch], redis_key: str
    ) -> dict[str, Any] | None:
        raw = _take(pending, redis_key)
        if isinstance(raw, cache_client.Fetched):
            if raw.cache is not self._cache:
                raise ValueError(
                    f"the prefetched answer for key {redis_key!r} comes from the cache of "
                    "another RedisWrapper"
                )
            return raw.take()
        if isinstance(raw, recent.Repeat):
            return raw.take()
        if isinstance(raw, recent.Received):
            parsed = self._parse_payload(redis_key, raw.raw)
            raw.recent.keep(raw, parsed)
            return parsed
        return None if raw is None else self._parse_payload(redis_key, raw)

    def _read_cached(self, read: Callable[[str], Any], redis_key: str) -> dict[str, Any] | None:
        """``read(redis_key)`` through the cache, which takes its locks (not reentrant)."""
        local = self._local
        if local.in_cache:
            # begun inside this thread's own read (a signal handler's), which may hold the
            # cache's locks: the server answers it, past the cache
            return self._read_server(redis_key)
        local.in_cache = True
        try:
            return read(redis_key)  # type: ignore[no-any-return]
        except (redis.ConnectionError, redis.TimeoutError) as exc:
            naming_key(exc, redis_key)
            raise
        finally:
            local.in_cache = False

    def _read_plain(self, redis_key: str) -> dict[str, Any] | None:
        """The server's answer through redis-py's GET, parsed here."""
        raw = self._get_raw(redis_key)
        return None if raw is None else self._parse_payload(redis_key, raw)

    def _read_direct(self, redis_key: str) -> dict[str, Any] | None:
        """One GET whose value is parsed where it landed, in this thread's reused buffer."""
        assert self._gets is not None

        def parse(view: memoryview, start: int, end: int) -> Any:
            try:
                return self._parse_payload(redis_key, view.obj, start, end)
            except PayloadError as exc:
                return direct_gets.Failed(exc)  # the reply is all in: the connection stays usable

        def parse_split(before: bytes, key_at: int, text: str, after: bytes) -> Any:
            try:
                return self._parse_split_payload(redis_key, before, key_at, text, after)
            except PayloadError as exc:
                return direct_gets.Failed(exc)

        with _GetErrors(self, redis_key):
            answer = self._gets.get(redis_key, self.max_payload_bytes, parse, parse_split)
        if isinstance(answer, direct_gets.Failed):
            raise answer.error
        if isinstance(answer, redis.RedisError):
            raise answer
        return answer  # type: ignore[no-any-return]

    def wait_for_change(self, redis_keys: Iterable[str], timeout: float | None = None) -> set[str]:
        """Block until one of ``redis_keys`` may have changed since this wrapper last read it.

        Needs ``client_cache=True`` (a RuntimeError otherwise): the cache's key tracking is
        what says a key changed. Answers the keys that changed, were never read through this
        wrapper, or are not cached (their last read failed, raced a write, or expired); at
        once if there are any. Otherwise sleeps, woken by the server's invalidation, until one
        of them changes or ``timeout`` seconds pass (None: no limit), and then answers the
        empty set. Costs nothing while nothing changes: no polling, no round trips. A key read
        with :meth:`read_lumo_data` counts as read, whether its payload was new or not::

            while True:
                redis.wait_for_change([key], timeout=1.0)
                is_new, frame = reader.get_frame()

        While the server cannot be reached (the link that carries the invalidations is down),
        it waits at most ``cache_check_interval`` for the link to come back and then answers
        every key, so that the caller's read reports the fault: a dead or frozen server never
        holds it past ``timeout`` or that interval.

        Raises:
            RuntimeError: the wrapper was made without ``client_cache=True``.
            ValueError: ``timeout`` is negative or not a number.
            TypeError: ``redis_keys`` is one key, or holds something other than ``str``.
        """
        if self._cache is None:
            raise RuntimeError("wait_for_change needs a RedisWrapper made with client_cache=True")
        local = self._local
        held, local.in_cache = local.in_cache, True  # its look at the link takes the locks
        try:
            return self._cache.wait(redis_keys, timeout)
        finally:
            local.in_cache = held

    def prefetched(self, values: Mapping[str, _Prefetch]) -> AbstractContextManager[None]:
        """Answer :meth:`read_lumo_data` for the keys of ``values`` from them, on this thread.

        The seam for callers that read many keys at once: fetch the values in one round trip
        (:meth:`read_many_raw`), then poll each key's reader inside the context; the reader
        calls ``read_lumo_data`` on this client as always and gets the prefetched value::

            values = store.read_many_raw(keys)
            with store.prefetched(dict(zip(keys, values))):
                for reader in readers:
                    reader.get_frame()

        Bytes get the checks and the parse of a value read from the server; an answer of this
        wrapper's ``client_cache.fetch_many`` is taken (parsed, and kept by the cache, on the
        thread that reads it); None answers None;
        an exception is raised as a fresh exception of the same type, chained from the given
        one, so that each key's caller gets its own traceback. Each value answers one read and
        is then dropped (the mapping is copied; drop your own references for a value's memory
        to go once it is parsed); a later read of the key, and of any key not in ``values``,
        reads the server. Other threads are not affected; leaving the context restores what
        an enclosing one left, so contexts nest.
        """
        return _Prefetched(self._local, self._prefetching, values)

    def _get_raw(self, redis_key: str) -> bytes | None:
        """One GET of ``redis_key``: the stored bytes, or None when the key holds nothing.

        A value over ``max_payload_bytes`` is refused from its length, before it is received.
        """
        with _GetErrors(self, redis_key):
            with replies.StoreCall(self.max_payload_bytes), replies.within_call_deadline():
                raw: bytes | None = self._client.get(redis_key)
        return raw

    def _parse_payload(
        self, redis_key: str, raw: Any, start: int = 0, end: int | None = None
    ) -> dict[str, Any]:
        """The payload stored under ``redis_key`` as ``raw[start:end]``, checked and parsed."""
        if not isinstance(raw, (bytes, bytearray)):
            raise wrong_reply(redis_key, reply_kind(raw))
        if end is None:
            end = len(raw)
        if end - start > self.max_payload_bytes:
            raise self._too_large(redis_key, end - start)
        try:
            data = payload_parse.loads_payload(raw, start, end)
        except orjson.JSONDecodeError as exc:
            near = bytes(raw[start + max(0, exc.pos - 16) : min(end, start + exc.pos + 16)])
            raise PayloadFormatError(json_error_message(redis_key, near, exc)) from None
        return self._checked(redis_key, data)

    def _parse_split_payload(
        self, redis_key: str, before: bytes, key_at: int, text: str, after: bytes
    ) -> dict[str, Any]:
        """The payload stored under ``redis_key`` as ``before + text + after``, where ``text``
        is its frame text and its key starts at ``before[key_at]``; checked and parsed."""
        size = len(before) + len(text) + len(after)
        if size > self.max_payload_bytes:
            raise self._too_large(redis_key, size)
        try:
            data = payload_parse.loads_split(before, key_at, text, after)
        except orjson.JSONDecodeError:
            # the whole payload again, for the error's place in it
            whole = before + text.encode("ascii") + after
            return self._parse_payload(redis_key, whole)
        return self._checked(redis_key, data)

    def _checked(self, redis_key: str, data: Any) -> dict[str, Any]:
        """A parsed payload, checked for what the reader relies on."""
        if type(data) is not dict:
            raise PayloadFormatError(
                f"payload under key {redis_key!r} is a JSON {json_kind(data)}, "
                "expected a JSON object"
            )
        # The reader looks "frame_id" up in meta.source and "ts" in meta; anything else than
        # an object there would fail inside the reader with an error naming neither the key
        # nor what was wrong.
        ts = frame_id = None
        meta = _object_at(redis_key, '"meta"', data.get(_META, _ABSENT))
        if meta is not None:
            ts = meta.get(_TS)
            source = _object_at(redis_key, '"meta"."source"', meta.get(_SOURCE, _ABSENT))
            if source is not None:
                frame_id = source.get(_FRAME_ID)
        # the reader tells a frame new by these two: a payload with neither would answer
        # "no frame yet" for ever, as a missing key does
        if ts is None and frame_id is None:
            raise PayloadFormatError(
                f"payload under key {redis_key!r} has neither meta.ts nor "
                "meta.source.frame_id: no frame of it could ever be told new"
            )
        return data

    def read_many_raw(
        self, redis_keys: list[str]
    ) -> list[bytes | redis.RedisError | PayloadError | None]:
        """The GETs of all ``redis_keys`` in one pipelined round trip (one per node on a cluster).

        Answers per key, in order: the stored bytes, unparsed; None for a missing key; a
        :class:`PayloadTooLargeError` for a value over ``max_payload_bytes``; or the error that
        the server answered for that key alone (such as WRONGTYPE), so that one bad key costs
        the others nothing. A failed round trip raises. Hand the answers to :meth:`prefetched`
        for each value to get the checks and the parse of :meth:`read_lumo_data`.

        Raises:
            redis.ConnectionError: the round trip failed (the server cannot be reached, or
                the connection broke).
            redis.TimeoutError: no complete reply within ``socket_timeout``.
            TypeError: ``redis_keys`` is one key, or holds something other than ``str``.
        """
        keys = check_key_list(redis_keys)
        values = self._read_many(keys)
        # a client passed in bounds nothing: its values are measured once received
        for i, value in enumerate(values):
            if type(value) is bytes:
                if len(value) > self.max_payload_bytes:
                    values[i] = self._too_large(keys[i], len(value))
            elif value is not None and not isinstance(value, (redis.RedisError, PayloadError)):
                values[i] = wrong_reply(keys[i], reply_kind(value))
        return values

    def fetch_many(self, redis_keys: list[str]) -> list[Any]:
        """The GETs of all ``redis_keys`` in one pipelined round trip, as answers for
        :meth:`prefetched`: what :meth:`read_many_raw` answers, except that on a single server
        a value that is byte for byte the payload this wrapper last parsed for its key (from
        an earlier ``fetch_many``) is answered from that parse, compared where it was
        received and neither copied out nor parsed again. A poller of a store without
        ``client_cache=True`` reads this way: most of its streams repeat at each cycle.

        The wrapper keeps, per key, the last such payload (its frame text and a copy of the
        rest), at most 4,096 keys and ``repeat_memory_bytes`` of frame text (64 MiB unless
        given; 0 keeps nothing and reads as :meth:`read_many_raw` does), the least recently
        read let go first.

        Raises:
            redis.ConnectionError: the round trip failed (the server cannot be reached, or
                the connection broke).
            redis.TimeoutError: no complete reply within ``socket_timeout``.
            TypeError: ``redis_keys`` is one key, or holds something other than ``str``.
        """
        memory = self._recent
        if memory is None:  # a Cluster, TLS or a client passed in: the values as they are
            return self.read_many_raw(redis_keys)
        keys = check_key_list(redis_keys)
        return self._read_many(keys, [memory.taker(key) for key in keys])

    def _read_many(
        self, keys: list[str], takes: list[replies.Taker] | None = None
    ) -> list[bytes | redis.RedisError | PayloadError | None]:
        if not keys:
            return []
        try:
            if self._gets is not None:
                return self._gets.read(keys, self.max_payload_bytes, direct_gets.copy_value, takes)
            with (
                replies.StoreCall(self.max_payload_bytes),
                replies.within_call_deadline(),
                self._client.pipeline(transaction=False) as pipe,
            ):
                for key in keys:
                    pipe.get(key)
                values: list[bytes | redis.RedisError | PayloadError | None]
                values = pipe.execute(raise_on_error=False)
                return values
        except (replies.ReplyRefused, replies.WrongReply) as exc:
            if len(keys) == 1:
                if isinstance(exc, replies.WrongReply):
                    return [wrong_reply(keys[0], exc.kind)]
                return [self._refused(keys[0], exc)]
            # The connection was closed at the oversized value's length, taking the replies
            # after it along; each half again, until the keys at fault stand alone: a few more
            # round trips while such a value is stored, none otherwise.
            half = len(keys) // 2
            if takes is None:
                return self._read_many(keys[:half]) + self._read_many(keys[half:])
            return self._read_many(keys[:half], takes[:half]) + self._read_many(
                keys[half:], takes[half:]
            )

    def _refused(self, redis_key: str, exc: replies.ReplyRefused) -> PayloadTooLargeError:
        if exc.size is not None:
            return self._too_large(redis_key, exc.size)
        return PayloadTooLargeError(
            f"the reply to the GET of key {redis_key!r} holds {exc.what}, past the bounds of "
            f"a reply (max_payload_bytes={self.max_payload_bytes}); the connection was dropped"
        )

    def _too_large(self, redis_key: str, size: int) -> PayloadTooLargeError:
        return PayloadTooLargeError(
            f"payload under key {redis_key!r} is {size} bytes, over the limit of "
            f"{self.max_payload_bytes} (max_payload_bytes)"
        )

    def write_lumo_data(
        self, redis_key: str, data: Mapping[str, Any], *, ttl: float | None = None
    ) -> None:
        """Store ``data`` as JSON under ``redis_key``, expiring after ``ttl`` seconds if given.

        Raises:
            ValueError: ``ttl`` is not a positive, finite number of seconds.
            PayloadFormatError: ``data`` cannot be encoded as JSON.
            PayloadTooLargeError: the JSON is over ``max_payload_bytes``, which readers apply;
                nothing was sent.
            redis.ConnectionError: the server cannot be reached or the connection broke.
            redis.TimeoutError: no reply within ``socket_timeout``.
        """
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
        with replies.StoreCall(replies.WRITE_LIMIT):
            self._client.set(redis_key, raw, px=expiry)

    def close(self) -> None:
        """Close the pool's connections; a client passed in is left open."""
        if self._cache is not None:
            self._cache.close()
        if self._owns_client:
            if self._gets is not None:
                self._gets.close()
            self._client.close()
            self._client.connection_pool.disconnect()

    def __enter__(self) -> RedisWrapper:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()


_ABSENT = object()
# the payload's names, looked up once: every read checks them
_META, _TS, _SOURCE, _FRAME_ID = payload.META, payload.TS, payload.SOURCE, payload.FRAME_ID


def _object_at(redis_key: str, where: str, value: Any) -> dict[str, Any] | None:
    """The payload's ``value`` at ``where``: a JSON object, or None where it is absent; any
    other JSON is refused, naming the key and the place."""
    if value is _ABSENT:
        return None
    if type(value) is not dict:
        raise PayloadFormatError(
            f"payload under key {redis_key!r} has a {where} that is a JSON "
            f"{json_kind(value)}, expected a JSON object"
        )
    return value


class _GetErrors:
    """A GET's failures as a read raises them: a reply refused from its header as
    :class:`PayloadTooLargeError`, a reply of the wrong kind as :class:`PayloadFormatError`
    (both naming the key), and a lost server's error with the key added to its message."""

    __slots__ = ("_key", "_wrapper")

    def __init__(self, wrapper: RedisWrapper, redis_key: str) -> None:
        self._wrapper = wrapper
        self._key = redis_key

    def __enter__(self) -> None:
        return None

    def __exit__(self, kind: object, exc: BaseException | None, traceback: object) -> None:
        if exc is None:
            return
        if isinstance(exc, replies.ReplyRefused):
            raise self._wrapper._refused(self._key, exc) from None
        if isinstance(exc, replies.WrongReply):
            raise wrong_reply(self._key, exc.kind) from None
        if isinstance(exc, (redis.ConnectionError, redis.TimeoutError)):
            naming_key(exc, self._key)  # and the error goes on


class _Count:
    """How many prefetched() contexts are open, in all threads."""

    __slots__ = ("_lock", "active")

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self.active = 0

    def add(self, change: int) -> None:
        with self._lock:
            self.active += change


class _Prefetched:
    """The context of :meth:`RedisWrapper.prefetched`."""

    __slots__ = ("_count", "_local", "_previous", "_values")

    def __init__(self, local: _ThreadState, count: _Count, values: Mapping[str, _Prefetch]) -> None:
        self._local = local
        self._count = count
        self._values: dict[str, _Prefetch] | None = dict(values)
        self._previous: dict[str, _Prefetch] | None = None

    def __enter__(self) -> None:
        if self._values is None:
            raise RuntimeError("a prefetched() context can be entered only once")
        self._count.add(1)  # before the values are there: a read looks for them from now
        self._previous = self._local.prefetched
        # from here the thread's state holds the values, so that each goes once it is read
        self._local.prefetched, self._values = self._values, None

    def __exit__(self, *exc_info: object) -> None:
        self._local.prefetched, self._previous = self._previous, None
        self._count.add(-1)


def _take(
    pending: dict[str, _Prefetch], redis_key: str
) -> bytes | Fetched | Repeat | Received | None:
    value = pending.pop(redis_key)
    if isinstance(value, BaseException):
        raise cache_client.fresh_error(value) from value
    return value
