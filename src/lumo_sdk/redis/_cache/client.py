"""Change-driven reads for :class:`~lumo_sdk.redis.redis_wrapper.RedisWrapper`.

``RedisWrapper(url, client_cache=True)`` keeps the last payload it read under each key and
answers a repeat read from memory, without a round trip or a parse of the payload, until the
server says the key changed; ``wait_for_change`` sleeps until it does. The server says so
through Redis's key tracking (Redis 6.2 and later, Valkey). Three parts:

- :mod:`~lumo_sdk.redis._cache.entries`: the kept answers, bounded in entries and bytes;
- :mod:`~lumo_sdk.redis._cache.link`: the listener that brings the invalidations, the checker,
  the data connection, and the link check;
- this module: the reads and the waits (and :mod:`~lumo_sdk.redis._cache.fetch`, the reads
  that go to the server).

A key is answered from memory only while its entry is current, the link's last check (PING on
the listener, and ``INFO`` on the checker) was sent less than ``check_interval`` ago, and
nothing is waiting unread on the listener's socket (read first, then answer). ``read_many``
and ``fetch_many`` look at all their keys in one instant, under the same conditions, and read
the ones that miss in one round trip. A read that failed for its key alone (a bad or oversized
payload, a key of another type) keeps its error, answered again until the key changes, so that
a wait does not hand such a key back at once, again and again.

A change is seen once its invalidation reaches this process: a cached read that starts in the
moment between a write on another connection and the arrival of its invalidation (tens of
microseconds on loopback) still answers the value before the write, as any client-side cache
without a round trip per read does. ``wait_for_change`` returns only after the invalidation
has arrived, so a read after it answers the new value.

No kept object is ever handed out: each answer is parsed afresh from the few hundred bytes of
the payload's JSON without its long top-level strings (the base64 image), which are put back
(shared: they are immutable). So a caller may change an answer, nested dicts and lists
included, without changing the next one.
"""

from __future__ import annotations

import functools
import math
import time
import weakref
from collections.abc import Iterable
from contextlib import AbstractContextManager, nullcontext
from typing import Any, Callable

import redis

from ..checks import check_cache_options, check_key_list, check_timeout
from ._cache_hit import cached_answer
from .entries import DEFAULT_MAX_BYTES, DEFAULT_MAX_ENTRIES, Entry, fresh_error
from .fetch import Fetcher, Fill, ParseSplit
from .link import INVALIDATE_CHANNEL, NEEDS, Link, LinkId
from .store_cache import take_each
from .waiters import Waiter, check_waiter

_monotonic = time.monotonic
MISS = object()  # what from_memory answers where a read must decide under the lock

__all__ = ["INVALIDATE_CHANNEL", "MISS", "ClientCache", "Fetched", "Waiter", "fresh_error"]

# a wait looks at its keys at least every this many check intervals, woken or not
_SAFETY_WAKES = 8
# a cached read that finds messages coming in reads them and looks again, this many times in
# all (another thread may be reading them at that moment), then goes to the server
_LOOKS = 3

Payload = dict[str, Any]
Parse = Callable[[str, bytes], Payload]


class Fetched:
    """One key's answer from :meth:`ClientCache.fetch_many`, as of that call: a payload kept
    in memory, or a value read from the server and not parsed yet. ``take`` answers it
    once, as ``read`` would have."""

    __slots__ = ("_entry", "_fill", "cache")

    def __init__(self, cache: ClientCache, entry: Entry | None, fill: Fill | None) -> None:
        self.cache = cache
        self._entry = entry
        self._fill = fill

    @property
    def from_memory(self) -> bool:
        """Whether the answer is a kept payload, not a value read from the server."""
        return self._entry is not None

    def take(self) -> Payload | None:
        """The payload (a fresh dict), None for a missing key, or the read's exception."""
        entry, fill = self._entry, self._fill
        self._entry = self._fill = None
        if entry is not None:
            return entry.answer()
        if fill is None:
            raise RuntimeError("a fetched answer is taken only once")
        return self.cache.finish(fill)


class ClientCache:
    """The cache of one :class:`RedisWrapper`: ``read`` for ``read_lumo_data``, ``wait``.

    ``client`` must be a ``redis.Redis`` on one server or on a Sentinel-managed master.
    ``parse(key, raw)`` turns stored bytes into the checked payload or raises (a
    :class:`PayloadError` is kept as the key's answer until it changes); ``guard()``
    is entered around each round trip (the wrapper's reply size limit); a
    :class:`PayloadTooLargeError` with a ``size`` raised inside it is answered as
    ``too_large(key, size)``; ``parse_split(key, before, key_at, text, after)`` parses a
    value whose frame text was read into a str of its own (by default, the value joined and
    given to ``parse``). At most ``max_entries`` keys and ``max_bytes`` of payloads are kept,
    the least recently used let go first.
    """

    def __init__(
        self,
        client: Any,
        parse: Parse,
        *,
        check_interval: float,
        guard: Callable[[], AbstractContextManager[Any]] = nullcontext,
        too_large: Callable[[str, int], Exception] | None = None,
        max_entries: int = DEFAULT_MAX_ENTRIES,
        max_bytes: int = DEFAULT_MAX_BYTES,
        parse_split: ParseSplit | None = None,
    ) -> None:
        check_cache_options(check_interval, max_entries, max_bytes)
        pool = getattr(client, "connection_pool", None)
        if not isinstance(client, redis.Redis) or not isinstance(pool, redis.ConnectionPool):
            raise ValueError(
                "client_cache=True works on a single server (redis://, rediss://, unix://) or "
                "a Sentinel-managed master (redis+sentinel://), not on "
                f"{type(client).__name__}: a Redis Cluster client does not support it"
            )
        self._client = client
        self._link = Link(pool, float(check_interval), max_entries, max_bytes)
        # from_memory(key, MISS): read()'s answer where memory alone gives it, else MISS (then
        # read_under_lock decides); for a caller that cannot spare read()'s own call
        self.from_memory = functools.partial(cached_answer, self._link)
        self._fetcher = Fetcher(self._link, parse, guard, too_large, parse_split)
        self._link.start()
        try:
            self._probe()
        except BaseException:
            self._link.close(0.0)
            raise
        self._finalizer = weakref.finalize(self, self._link.close, 0.0)
        self._close_timeout = float(
            (pool.connection_kwargs.get("socket_connect_timeout") or 0)
            + (pool.connection_kwargs.get("socket_timeout") or 0)
            + check_interval
        )

    def _probe(self) -> None:
        """Refuse, with the server's reason, a server that takes the listener but not the
        tracking of the data connections; an unreachable one is left to later reads."""
        with self._link.lock:
            link = self._link.link
        if link is None:
            return
        try:
            _tracked, answers = self._fetcher.round_trip(
                [
                    ("CLIENT", "TRACKING", "ON", "REDIRECT", link.client_id),
                    ("CLIENT", "LIST", "ID", link.client_id),
                ]
            )
        except (redis.ConnectionError, redis.TimeoutError):
            return
        for answer in answers:
            if isinstance(answer, redis.ResponseError):
                raise RuntimeError(f"{NEEDS}; the server answered: {answer}")

    @property
    def check_interval(self) -> float:
        return self._link.interval

    @property
    def last_error(self) -> BaseException | None:
        """Why the invalidation link last failed (None while it is up)."""
        with self._link.lock:
            return self._link.last_error

    def link_alive(self) -> bool:
        link = self._link
        with link.lock:
            return time.monotonic() < link.alive_until

    def __len__(self) -> int:
        """How many payloads are kept."""
        with self._link.lock:
            return len(self._link.entries)

    @property
    def kept_bytes(self) -> int:
        """What the kept payloads hold, about, in bytes."""
        with self._link.lock:
            return self._link.entries.kept_bytes

    # -- reads ------------------------------------------------------------------------------

    def read(self, redis_key: str) -> Payload | None:
        """What ``read_lumo_data(redis_key)`` answers: from memory when the cached payload
        is known current, else from one round trip that also tracks the key."""
        # the common case in one native step: the same checks as below, made while the GIL
        # shows the lock free; anything less plain decides under the lock
        answer = self.from_memory(redis_key, MISS)
        if answer is not MISS:
            return answer  # type: ignore[no-any-return]
        return self.read_under_lock(redis_key)

    def read_under_lock(self, redis_key: str) -> Payload | None:
        """``read`` once ``from_memory`` has answered MISS."""
        link = self._link
        now = _monotonic()
        with link.lock:
            # alive_until is 0 while the link is down or broken
            hit = link.entries.hit(redis_key, now) if now < link.alive_until else None
            if hit is not None and link.inbox_waiting():
                hit, coming_in = None, True
            else:
                coming_in = False
        if hit is not None:
            return hit.answer()  # outside the lock: an entry is never changed once kept
        return self._read_looking(redis_key, coming_in)

    def _read_looking(self, redis_key: str, coming_in: bool) -> Payload | None:
        """A read whose first look found no answer: while messages are coming in, read them
        and look again (``_LOOKS`` looks in all); else one round trip."""
        link = self._link
        entries = link.entries
        for _look in range(1, _LOOKS):
            if not coming_in:
                break
            link.drain()
            now = time.monotonic()
            with link.lock:
                hit = entries.hit(redis_key, now) if now < link.alive_until else None
                usable = hit is not None and not link.inbox_waiting()
            if usable:
                assert hit is not None
                return hit.answer()
            coming_in = hit is not None
        with link.lock:
            token = entries.mark(redis_key)
            link_id = link.link
        [fill] = self._fetcher.fetch([redis_key], [token], link_id)
        return self._fetcher.finish(fill)

    def read_many(self, redis_keys: Iterable[str]) -> list[Payload | Exception | None]:
        """What ``read`` answers for each of ``redis_keys``, in order, with the reads that
        miss in one pipelined round trip: a payload, None for a missing key, or the exception
        that key's read raises (a bad or oversized payload fails only its own key). A failed
        round trip raises."""
        return take_each(self.fetch_many(redis_keys))

    def fetch_many(self, redis_keys: Iterable[str]) -> list[Fetched]:
        """The answers of ``read_many``, each to be taken once with :meth:`Fetched.take`,
        which parses a value read from the server (and keeps it) on the thread that takes
        it. Hand them to :meth:`RedisWrapper.prefetched` for the readers of the keys to take
        them; one that is never taken costs its key one more read from the server.

        A key is answered from memory under the same conditions as ``read`` (cached, link
        alive, nothing unread on the listener), all keys looked at in one instant; the others
        are marked pending and read in one round trip that also tracks them. A failed round
        trip raises, the keys counted as not read."""
        keys = check_key_list(redis_keys)
        hits, misses, tokens, link_id = self._look_many(keys)
        fills = dict(zip(misses, self._fetcher.fetch(misses, tokens, link_id))) if misses else {}
        return [Fetched(self, hits.get(key), fills.get(key)) for key in keys]

    def finish(self, fill: Fill) -> Payload | None:
        """A value that ``fetch_many`` read from the server, parsed and kept (or the read's
        exception raised, kept as the key's answer when it is the key's own)."""
        return self._fetcher.finish(fill)

    def _look_many(
        self, keys: list[str]
    ) -> tuple[dict[str, Entry], list[str], list[object], LinkId | None]:
        link = self._link
        entries = link.entries
        for look in range(_LOOKS):
            if look:
                link.drain()  # something came in: read it, then look again
            now = time.monotonic()
            with link.lock:
                hits: dict[str, Entry] = {}
                if now < link.alive_until:
                    for key in keys:
                        entry = entries.hit(key, now)
                        if entry is not None:
                            hits[key] = entry
                if hits and link.inbox_waiting():
                    if look < _LOOKS - 1:
                        continue
                    hits = {}  # still coming in: every key from the server
                misses = [key for key in dict.fromkeys(keys) if key not in hits]
                return hits, misses, [entries.mark(key) for key in misses], link.link
        raise AssertionError("unreachable")  # pragma: no cover

    # -- waits ------------------------------------------------------------------------------

    def watch(self, redis_keys: Iterable[str], waiter: Waiter) -> None:
        """Tell ``waiter`` from now on which of ``redis_keys`` change: each key the server
        invalidates, each entry whose time to live runs out or that is let go, and None
        whenever entries are dropped wholesale (a flush, the link or data connection lost, a
        reconnect, a ``SWAPDB``, a fork, :meth:`close`). A key with no current entry counts
        as changed: it is told at once."""
        keys = check_key_list(redis_keys)
        check_waiter(waiter)
        link = self._link
        now = time.monotonic()
        with link.lock:
            link.entries.watch(keys, waiter, now)
            if link.closed:
                waiter.notify(None)

    def unwatch(self, redis_keys: Iterable[str], waiter: Waiter) -> None:
        """Undo :meth:`watch` of ``redis_keys`` for ``waiter``."""
        keys = check_key_list(redis_keys)
        with self._link.lock:
            self._link.entries.unwatch(keys, waiter)

    def recheck(self, redis_keys: list[str], pause: float | None = None) -> None:
        """``redis_keys`` were read elsewhere, untracked (a Cluster's reads through its
        client): their waiters are told again after ``pause`` seconds (by default a quarter
        of the check interval) unless a read here made them current meanwhile."""
        with self._link.lock:
            self._link.untracked(redis_keys, pause)

    def wait(self, redis_keys: Iterable[str], timeout: float | None) -> set[str]:
        """See :meth:`RedisWrapper.wait_for_change`."""
        keys = check_key_list(redis_keys)
        seconds = check_timeout(timeout)
        deadline = math.inf if seconds is None else time.monotonic() + seconds
        waiter = Waiter()
        self.watch(keys, waiter)
        try:
            return self._wait_on(keys, waiter, deadline)
        finally:
            self.unwatch(keys, waiter)

    def _wait_on(self, keys: list[str], waiter: Waiter, deadline: float) -> set[str]:
        link = self._link
        down_since: float | None = None
        looked_in = False  # at the messages that came in, before answering none changed
        carried: set[str] = set()  # told while the link was down, still to answer
        while True:
            told = waiter.take()
            now = time.monotonic()
            with link.lock:
                if link.closed:
                    raise RuntimeError("wait_for_change on a closed RedisWrapper")
                alive = now < link.alive_until
                changed = set(keys) if told is None else told
                changed |= carried
                changed.update(link.entries.changed(keys, now))
                soonest = link.entries.soonest(keys)
                waiting = link.inbox_waiting()
            if not alive:
                # nothing is known while the link is down: give it one check interval to
                # come back, then hand every key back for the caller to read
                down_since = now if down_since is None else down_since
                give_up = min(deadline, down_since + link.interval)
                if now >= give_up:
                    return set(keys)
                carried = changed
                # a late PONG brings the link back with no word to the waiter: look again soon
                waiter.wait(min(give_up, now + link.interval / 4) - now)
                continue
            down_since = None
            if changed:
                return changed
            if now >= deadline:
                if looked_in or not waiting:
                    return set()
                looked_in = True  # arrived, perhaps not yet applied: read it, look again
                link.drain()
                continue
            # the listener tells the waiter of a change or a fault; the bound is a safety net
            self.sleep(waiter, min(deadline, soonest, now + _SAFETY_WAKES * link.interval) - now)

    def sleep(self, waiter: Waiter, seconds: float | None) -> bool:
        """Sleep until ``waiter`` (watching keys here) is told something (True), or
        ``seconds`` pass (False; None: no bound). The one waiter reads the listener's socket
        itself: a change then wakes this thread alone, with no hand-off from the listener's."""
        link = self._link
        if not link.claim(waiter):
            return waiter.wait(seconds)
        try:
            link.read_for(waiter, math.inf if seconds is None else seconds)
        finally:
            link.release(waiter)
        return waiter.pending()

    def close(self) -> None:
        self._finalizer.detach()
        self._link.close(self._close_timeout)
