"""Change-driven reads on a Redis Cluster: one :class:`ClientCache` per master, kept honest.

``RedisWrapper("redis+cluster://...", client_cache=True)`` gets a :class:`ClusterCache`, which
offers what a :class:`ClientCache` offers (``read``, ``read_many``, ``fetch_many``, ``wait``,
``watch``...), over the cluster's masters:

- Each master has a cache of its own, with its own listener and data connection on that
  master (the server sends invalidations only to a listener on the node that tracked the
  key). A key is read and tracked on the master that owns its slot; a master whose link is
  lost drops its entries and tells its waiters, as on one server.
- A read answered MOVED (the slot moved: its keys' entries on the old master were invalidated
  when they were migrated) is read again on the master named, and the slot goes there; one
  answered ASK (the slot is being migrated) is read through the cluster client, which follows
  the redirection, and is not kept.
- A thread asks every master ``CLUSTER MYID`` and ``CLUSTER SLOTS`` twice per check interval.
  A master's cache answers from memory only while the last such answer that confirmed it
  still serves its slots was asked for less than ``check_interval`` ago; a master that lost
  a slot or changed its id (a failover, a restart) has its cache replaced by a new one, so
  nothing is answered from what it tracked (a failover sends no invalidation, and the new
  master tracks nothing), and its waiters are told. Meanwhile, and for a master not yet
  confirmed, reads go through the cluster client to the server.

A wait watches its keys on each master's cache with one :class:`Waiter`.
"""

from __future__ import annotations

import math
import os
import threading
import time
import weakref
from collections import Counter
from collections.abc import Iterable
from contextlib import AbstractContextManager, nullcontext
from typing import Any, Callable

import redis
from redis.exceptions import AskError, MovedError

from .._cache.client import ClientCache, Fetched, fresh_error
from .._cache.entries import DEFAULT_MAX_BYTES, DEFAULT_MAX_ENTRIES
from .._cache.store_cache import take_each
from .._cache.waiters import Waiter, check_waiter
from .._wire.replies import timeout_typed
from ..checks import check_cache_options, check_key_list, check_timeout
from .masters import Master, Masters, check_topology
from .slots import SLOTS

__all__ = ["ClusterCache"]


Payload = dict[str, Any]
Parse = Callable[[str, bytes], Payload]
ReadRaw = Callable[[list[str]], list[Any]]


class _ClusterFetched(Fetched):
    """One key's answer from :meth:`ClusterCache.fetch_many`: a master cache's answer, or a
    value read through the cluster client (an exception for a failed read)."""

    __slots__ = ("_inner", "_key", "_raw", "_taken")

    def __init__(self, cache: ClusterCache, key: str, inner: Fetched | None, raw: Any) -> None:
        self.cache = cache  # type: ignore[assignment]  # what RedisWrapper.prefetched checks
        self._key = key
        self._inner = inner
        self._raw = raw
        self._taken = False

    @property
    def from_memory(self) -> bool:
        return self._inner is not None and self._inner.from_memory

    def take(self) -> Payload | None:
        if self._taken:
            raise RuntimeError("a fetched answer is taken only once")
        self._taken = True
        inner, raw = self._inner, self._raw
        self._inner = self._raw = None
        cluster: ClusterCache = self.cache  # type: ignore[assignment]
        if inner is not None:
            try:
                return inner.take()
            except AskError as exc:  # MovedError is one too
                return cluster.answer_redirected(self._key, exc)
        return cluster.answer_read(self._key, raw)


class ClusterCache:
    """The cache of a :class:`RedisWrapper` on a Redis Cluster (see the module's text).

    ``cluster`` is the wrapper's ``redis.cluster.RedisCluster``; ``parse``, ``guard`` and
    ``too_large`` are what each master's :class:`ClientCache` takes, as are the bounds
    ``max_entries`` and ``max_bytes``, which hold for each master's cache; ``read_raw(keys)``
    answers the stored bytes of ``keys`` through the cluster client (the wrapper's
    ``read_many_raw``), for the reads that no master's cache may answer.
    """

    def __init__(
        self,
        cluster: Any,
        parse: Parse,
        *,
        check_interval: float,
        read_raw: ReadRaw,
        guard: Callable[[], AbstractContextManager[Any]] = nullcontext,
        too_large: Callable[[str, int], Exception] | None = None,
        max_entries: int = DEFAULT_MAX_ENTRIES,
        max_bytes: int = DEFAULT_MAX_BYTES,
    ) -> None:
        check_cache_options(check_interval, max_entries, max_bytes)
        self._interval = float(check_interval)
        self._parse = parse
        self._read_raw = read_raw
        self._closed = False
        self._poke = threading.Event()
        bounds = {"max_entries": max_entries, "max_bytes": max_bytes}
        self._masters = Masters(cluster, parse, self._interval, guard, too_large, bounds)
        masters = self._masters
        _CACHES.add(self)
        # only the check thread is stopped: each master's cache has a finalizer of its own,
        # and holding them here would hold the wrapper that their parse belongs to
        self._finalizer = weakref.finalize(self, masters.stop.set)
        self._thread = threading.Thread(
            target=check_topology,
            args=(weakref.ref(masters), masters.stop, self._poke, self._interval),
            name="lumo-cluster-topology",
            daemon=True,
        )
        self._thread.start()

    # -- the API of ClientCache ---------------------------------------------------------------

    @property
    def check_interval(self) -> float:
        return self._interval

    @property
    def last_error(self) -> BaseException | None:
        """Why a master's invalidation link or the topology check last failed."""
        with self._masters.lock:
            caches = [n.cache for n in self._masters.nodes.values() if n.cache is not None]
        for cache in caches:
            if cache.last_error is not None:
                return cache.last_error
        return self._masters.error

    def link_alive(self) -> bool:
        """Whether every master's link is up and its slots confirmed within the interval."""
        now = time.monotonic()
        with self._masters.lock:
            nodes = list(self._masters.nodes.values())
            if not nodes or not all(n.usable(now) for n in nodes):
                return False
        return all(n.cache is not None and n.cache.link_alive() for n in nodes)

    def __len__(self) -> int:
        """How many payloads are kept, over all masters."""
        with self._masters.lock:
            caches = [n.cache for n in self._masters.nodes.values() if n.cache is not None]
        return sum(len(cache) for cache in caches)

    def read(self, redis_key: str) -> Payload | None:
        """What ``read_lumo_data(redis_key)`` answers, from the cache of the key's master."""
        [fetched] = self.fetch_many(check_key_list([redis_key], "redis_key"))
        return fetched.take()

    def read_many(self, redis_keys: Iterable[str]) -> list[Payload | Exception | None]:
        """What ``read`` answers for each of ``redis_keys``, in order, an exception in the place
        of a key whose read failed; one round trip per master for the reads that miss."""
        return take_each(self.fetch_many(redis_keys))

    def fetch_many(self, redis_keys: Iterable[str]) -> list[Fetched]:
        """The answers of ``read_many``, each to be taken once (see :meth:`Fetched.take`); the
        keys of each master through its cache's ``fetch_many``, or through the cluster client
        while that cache may not answer. A failed round trip to one master fails its keys."""
        keys = check_key_list(redis_keys)
        now = time.monotonic()
        groups: dict[str, tuple[ClientCache | None, list[str]]] = {}
        # the keys read through the cluster client, by the cache they are watched on
        unconfirmed: dict[int, tuple[ClientCache, list[str]]] = {}
        with self._masters.lock:
            for key in dict.fromkeys(keys):
                node = self._masters.node_of(key)
                cache = node.cache if node.usable(now) else None
                groups.setdefault(node.name if cache is not None else "", (cache, []))[1].append(
                    key
                )
                if cache is None and node.cache is not None:
                    unconfirmed.setdefault(id(node.cache), (node.cache, []))[1].append(key)
        answers: dict[str, Fetched] = {}
        for cache, members in groups.values():
            if cache is None:
                self._read_through_client(members, answers, unconfirmed.values())
                continue
            try:
                inner: list[Any] = cache.fetch_many(members)
            except Exception as exc:
                for key in members:
                    answers[key] = _ClusterFetched(self, key, None, exc)
                continue
            for key, fetched in zip(members, inner):
                answers[key] = _ClusterFetched(self, key, fetched, None)
        seen: set[str] = set()
        result: list[Fetched] = []
        for key in keys:
            if key in seen:  # a key given twice: its second answer reads it again
                result.append(_ClusterFetched(self, key, None, _AGAIN))
            else:
                seen.add(key)
                result.append(answers[key])
        return result

    def _read_through_client(
        self,
        keys: list[str],
        answers: dict[str, Fetched],
        unconfirmed: Iterable[tuple[ClientCache, list[str]]],
    ) -> None:
        raws = self._read_through(keys)
        for key, raw in zip(keys, raws):
            answers[key] = _ClusterFetched(self, key, None, raw)
        # tracked by nothing: read again after a pause while their master is not confirmed
        # (a cache made for a master tells its keys' waiters itself)
        for watched_on, unread in unconfirmed:
            watched_on.recheck(unread)

    def watch(self, redis_keys: Iterable[str], waiter: Waiter) -> None:
        """Tell ``waiter`` from now on which of ``redis_keys`` change, on whichever master
        holds them; a key that no master's cache holds now counts as changed: told at once."""
        keys = check_key_list(redis_keys)
        check_waiter(waiter)
        now = time.monotonic()
        with self._masters.lock:
            groups: dict[Master, Counter[str]] = {}
            for key in keys:
                groups.setdefault(self._masters.node_of(key), Counter())[key] += 1
            for node, counts in groups.items():
                self._masters.watch_on(node, waiter, counts, now)

    def sleep(self, waiter: Waiter, seconds: float | None) -> bool:
        """Sleep until ``waiter`` is told something (True) or ``seconds`` pass (False): each
        master's listener thread tells it."""
        return waiter.wait(seconds)

    def unwatch(self, redis_keys: Iterable[str], waiter: Waiter) -> None:
        """Undo :meth:`watch` of ``redis_keys`` for ``waiter``."""
        keys = check_key_list(redis_keys)
        with self._masters.lock:
            for node in [*self._masters.nodes.values(), self._masters.nowhere]:
                counts = node.watching.get(waiter)
                if counts is None:
                    continue
                gone = []
                for key in keys:
                    if counts.get(key, 0) > 0:
                        counts[key] -= 1
                        if not counts[key]:
                            del counts[key]
                            gone.append(key)
                if not counts:
                    del node.watching[waiter]
                if gone and node.cache is not None:
                    node.cache.unwatch(gone, waiter)

    def wait(self, redis_keys: Iterable[str], timeout: float | None) -> set[str]:
        """See :meth:`RedisWrapper.wait_for_change`: the keys that changed, at once if some
        have; else a sleep until one does or ``timeout`` passes. The keys of a master whose
        link is down are answered after one check interval, for the caller's read to fail."""
        keys = check_key_list(redis_keys)
        limit = check_timeout(timeout)
        if self._closed:
            raise RuntimeError("wait_for_change on a closed RedisWrapper")
        wanted = set(keys)
        waiter = Waiter()
        self.watch(keys, waiter)
        try:
            return self._wait_on(waiter, wanted, limit)
        finally:
            self.unwatch(keys, waiter)

    def _wait_on(self, waiter: Waiter, wanted: set[str], limit: float | None) -> set[str]:
        start = time.monotonic()
        deadline = math.inf if limit is None else start + limit
        give_up = start + self._interval  # for the keys of a master that cannot be reached
        held: set[str] = set()
        while True:
            until = min(deadline, give_up) if held else deadline
            left = None if until == math.inf else max(0.0, until - time.monotonic())
            told = waiter.take() if waiter.wait(left) else set()
            if self._closed:
                raise RuntimeError("wait_for_change on a closed RedisWrapper")
            changed = wanted if told is None else told & wanted
            if changed:
                down = self._unreachable(changed)
                held |= down
                if len(down) < len(changed):
                    return changed - down
            now = time.monotonic()
            if held and now >= give_up:
                return held
            if now >= deadline:
                return set()

    def close(self) -> None:
        self._closed = True
        self._masters.stop.set()
        self._poke.set()
        if self._thread.is_alive() and self._thread is not threading.current_thread():
            self._thread.join(self._interval + 1.0)
        self._finalizer()
        Masters.shut_all(self._masters.stop, self._masters.nodes)
        _CACHES.discard(self)

    def forked(self) -> None:
        """In a forked child: nothing the parent's masters tracked is answered here."""
        self._masters.forked()

    # -- reads that a master's cache does not answer ------------------------------------------

    def answer_read(self, key: str, raw: Any) -> Payload | None:
        """The answer for ``key`` from ``raw``, what a read through the cluster client gave."""
        if raw is _AGAIN:
            return self.read(key)
        if isinstance(raw, BaseException):
            raise fresh_error(raw) from raw
        if raw is None:
            return None
        return self._parse(key, raw)

    def _read_uncached(self, key: str) -> Payload | None:
        [raw] = self._read_through([key])
        return self.answer_read(key, raw)

    def _read_through(self, keys: list[str]) -> list[Any]:
        """``read_raw(keys)``, an exception in the place of each key whose read failed; the
        keys that failed for the cluster client's own part in a migration read once more."""
        raws = self._read_or_fail(keys)
        again = [i for i, raw in enumerate(raws) if _passing(raw)]
        if again:
            self._poke.set()  # the slots are looked at again at once
            for i, raw in zip(again, self._read_or_fail([keys[i] for i in again])):
                raws[i] = raw
        return raws

    def _read_or_fail(self, keys: list[str]) -> list[Any]:
        try:
            return self._read_raw(keys)
        except Exception as exc:
            return [exc] * len(keys)

    def answer_redirected(self, key: str, exc: AskError) -> Payload | None:
        """The answer for ``key``, which its master's cache was told is served elsewhere."""
        self._poke.set()  # the slots are looked at again at once
        cache = None
        if isinstance(exc, MovedError) and 0 <= exc.slot_id < SLOTS:
            with self._masters.lock:
                node = self._masters.nodes.get(f"{exc.host}:{exc.port}")
                if node is not None and node.usable(time.monotonic()):
                    self._masters.owner[exc.slot_id] = node.name
                    self._masters.place_watches()
                    cache = node.cache
        if cache is not None:
            try:
                return cache.read(key)
            except AskError:
                pass  # moved on again meanwhile
        # ASK, or a master not known yet: the cluster client follows the redirection; nothing
        # tracks what it read (the writes go to the importing node, which tracks nothing for
        # us): the key's waiters read it again soon, and again while it stays so
        with self._masters.lock:
            watched_on = self._masters.node_of(key).cache
        if watched_on is not None:
            watched_on.recheck([key], _ASKED_RECHECK * self._interval)
        return self._read_uncached(key)

    def _unreachable(self, keys: set[str]) -> set[str]:
        """Those of ``keys`` whose master's invalidation link is down."""
        with self._masters.lock:
            caches = {key: self._masters.node_of(key).cache for key in keys}
        alive: dict[int, bool] = {}
        down = set()
        for key, cache in caches.items():
            if cache is None:
                down.add(key)
                continue
            if id(cache) not in alive:
                alive[id(cache)] = cache.link_alive()
            if not alive[id(cache)]:
                down.add(key)
        return down


def _passing(raw: Any) -> bool:
    """Whether a read through the cluster client failed for a cause that one more read
    outlives: a redirection it did not follow to its end, or its connection closed under the
    reply, as redis-py's slot map refresh after a MOVED does to the pools of the nodes it
    asks (other threads' reads in flight included). A timeout is not read again: the caller's
    bound would double."""
    if isinstance(raw, AskError):  # MovedError is one too
        return True
    if not isinstance(raw, redis.ConnectionError) or isinstance(raw, redis.TimeoutError):
        return False
    return timeout_typed(raw) is raw  # not a read timeout as Python 3.9 and hiredis report it


_AGAIN = object()
# a key answered ASK (its slot is being migrated) is read again after this many check
# intervals, until its slot settles: often enough to see each frame of a camera's stream
_ASKED_RECHECK = 0.05
_CACHES: weakref.WeakSet[ClusterCache] = weakref.WeakSet()


def _after_fork_in_child() -> None:
    for cache in list(_CACHES):
        cache.forked()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)
