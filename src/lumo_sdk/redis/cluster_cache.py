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
from redis.crc import key_slot
from redis.exceptions import AskError, MovedError

from .cache_waiters import Waiter
from .checks import check_key_list, check_timeout
from .client_cache import ClientCache, Fetched, fresh_error
from .cluster_slots import SLOTS, Ranges, View, covers, parse_view, route

__all__ = ["ClusterCache"]

# topology checks per check interval: one may come half an interval late
_CHECKS_PER_INTERVAL = 2
# the least time between two checks, in check intervals, however often a MOVED asks for one
_LEAST_GAP = 0.05
_HAS_PROTOCOL_OPTION = int(redis.__version__.split(".")[0]) >= 5

Payload = dict[str, Any]
Parse = Callable[[str, bytes], Payload]
ReadRaw = Callable[[list[str]], list[Any]]


class _Node:
    """One master: its cache, what it last claimed, and until when its cache may answer."""

    __slots__ = (
        "cache",
        "claimed",
        "client",
        "confirmed_until",
        "host",
        "name",
        "node_id",
        "port",
        "probe",
        "watching",
    )

    def __init__(self, host: str, port: int, client: redis.Redis | None) -> None:
        self.host = host
        self.port = port
        self.name = f"{host}:{port}" if host else ""
        self.client = client
        self.cache: ClientCache | None = None
        self.claimed: Ranges = ()
        self.confirmed_until = 0.0
        self.node_id: str | None = None
        self.probe: Any = None  # the topology check's connection, the check thread's alone
        # the keys each waiter watches here, with how many watch calls asked for each
        self.watching: dict[Waiter, Counter[str]] = {}

    def usable(self, now: float) -> bool:
        return self.cache is not None and now < self.confirmed_until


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
                return cluster._redirected(self._key, exc)
        return cluster._answer(self._key, raw)


class ClusterCache:
    """The cache of a :class:`RedisWrapper` on a Redis Cluster (see the module's text).

    ``cluster`` is the wrapper's ``redis.cluster.RedisCluster``; ``parse``, ``guard`` and
    ``too_large`` are what each master's :class:`ClientCache` takes; ``read_raw(keys)``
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
    ) -> None:
        if (
            isinstance(check_interval, bool)
            or not isinstance(check_interval, (int, float))
            or not 0 < check_interval < math.inf
        ):
            raise ValueError(
                f"cache_check_interval must be a positive number of seconds, got {check_interval!r}"
            )
        self._interval = float(check_interval)
        self._cluster = cluster
        self._parse = parse
        self._guard = guard
        self._too_large = too_large
        self._read_raw = read_raw
        self._lock = threading.Lock()
        self._nodes: dict[str, _Node] = {}
        self._owner: list[str] = [""] * SLOTS
        self._nowhere = _Node("", 0, None)  # the keys of slots that no known master serves
        self._error: BaseException | None = None
        self._closed = False
        self._stop = threading.Event()
        self._poke = threading.Event()
        try:
            for primary in cluster.get_primaries():
                self._add(primary.host, int(primary.port))
            self._tick()
        except BaseException:
            self._shut(self._nodes.values())
            raise
        _CACHES.add(self)
        self._finalizer = weakref.finalize(self, ClusterCache._shut_all, self._stop, self._nodes)
        self._thread = threading.Thread(
            target=_check_topology,
            args=(weakref.ref(self), self._stop, self._poke, self._interval),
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
        with self._lock:
            caches = [n.cache for n in self._nodes.values() if n.cache is not None]
        for cache in caches:
            if cache.last_error is not None:
                return cache.last_error
        return self._error

    def link_alive(self) -> bool:
        """Whether every master's link is up and its slots confirmed within the interval."""
        now = time.monotonic()
        with self._lock:
            nodes = list(self._nodes.values())
            if not nodes or not all(n.usable(now) for n in nodes):
                return False
        return all(n.cache is not None and n.cache.link_alive() for n in nodes)

    def __len__(self) -> int:
        """How many payloads are kept, over all masters."""
        with self._lock:
            caches = [n.cache for n in self._nodes.values() if n.cache is not None]
        return sum(len(cache) for cache in caches)

    def read(self, redis_key: str) -> Payload | None:
        """What ``read_lumo_data(redis_key)`` answers, from the cache of the key's master."""
        [fetched] = self.fetch_many(check_key_list([redis_key], "redis_key"))
        return fetched.take()

    def read_many(self, redis_keys: Iterable[str]) -> list[Payload | Exception | None]:
        """What ``read`` answers for each of ``redis_keys``, in order, an exception in the place
        of a key whose read failed; one round trip per master for the reads that miss."""
        answers: list[Payload | Exception | None] = []
        for fetched in self.fetch_many(redis_keys):
            try:
                answers.append(fetched.take())
            except Exception as exc:
                answers.append(exc)
        return answers

    def fetch_many(self, redis_keys: Iterable[str]) -> list[Fetched]:
        """The answers of ``read_many``, each to be taken once (see :meth:`Fetched.take`); the
        keys of each master through its cache's ``fetch_many``, or through the cluster client
        while that cache may not answer. A failed round trip to one master fails its keys."""
        keys = check_key_list(redis_keys)
        now = time.monotonic()
        groups: dict[str, tuple[ClientCache | None, list[str]]] = {}
        with self._lock:
            for key in dict.fromkeys(keys):
                node = self._node_of(key)
                cache = node.cache if node.usable(now) else None
                groups.setdefault(node.name if cache is not None else "", (cache, []))[1].append(
                    key
                )
        answers: dict[str, Fetched] = {}
        for cache, members in groups.values():
            if cache is None:
                try:
                    raws = self._read_raw(members)
                except Exception as exc:
                    raws = [exc] * len(members)
                for key, raw in zip(members, raws):
                    answers[key] = _ClusterFetched(self, key, None, raw)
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

    def watch(self, redis_keys: Iterable[str], waiter: Waiter) -> None:
        """Tell ``waiter`` from now on which of ``redis_keys`` change, on whichever master
        holds them; a key that no master's cache holds now counts as changed: told at once."""
        keys = check_key_list(redis_keys)
        if not isinstance(waiter, Waiter):
            raise TypeError(f"waiter must be a Waiter, got {type(waiter).__name__}")
        now = time.monotonic()
        with self._lock:
            groups: dict[_Node, Counter[str]] = {}
            for key in keys:
                groups.setdefault(self._node_of(key), Counter())[key] += 1
            for node, counts in groups.items():
                self._watch_on(node, waiter, counts, now)

    def unwatch(self, redis_keys: Iterable[str], waiter: Waiter) -> None:
        """Undo :meth:`watch` of ``redis_keys`` for ``waiter``."""
        keys = check_key_list(redis_keys)
        with self._lock:
            for node in [*self._nodes.values(), self._nowhere]:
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
        self._stop.set()
        self._poke.set()
        if self._thread.is_alive() and self._thread is not threading.current_thread():
            self._thread.join(self._interval + 1.0)
        self._finalizer()
        _CACHES.discard(self)

    # -- reads that a master's cache does not answer ------------------------------------------

    def _answer(self, key: str, raw: Any) -> Payload | None:
        if raw is _AGAIN:
            return self.read(key)
        if isinstance(raw, BaseException):
            raise fresh_error(raw) from raw
        if raw is None:
            return None
        return self._parse(key, raw)

    def _read_uncached(self, key: str) -> Payload | None:
        [raw] = self._read_raw([key])
        return self._answer(key, raw)

    def _redirected(self, key: str, exc: AskError) -> Payload | None:
        """The answer for ``key``, which its master's cache was told is served elsewhere."""
        self._poke.set()  # the slots are looked at again at once
        cache = None
        if isinstance(exc, MovedError):
            with self._lock:
                node = self._nodes.get(f"{exc.host}:{exc.port}")
                if node is not None and node.usable(time.monotonic()):
                    self._owner[exc.slot_id] = node.name
                    self._place_watches()
                    cache = node.cache
        if cache is not None:
            try:
                return cache.read(key)
            except AskError:
                pass  # moved on again meanwhile
        # ASK, or a master not known yet: the cluster client follows the redirection
        return self._read_uncached(key)

    def _unreachable(self, keys: set[str]) -> set[str]:
        """Those of ``keys`` whose master's invalidation link is down."""
        with self._lock:
            caches = {key: self._node_of(key).cache for key in keys}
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

    # -- the masters and their slots, under ``_lock`` -------------------------------------------

    def _node_of(self, key: str) -> _Node:
        name = self._owner[key_slot(key.encode())]
        return self._nodes.get(name, self._nowhere) if name else self._nowhere

    def _add(self, host: str, port: int) -> _Node:
        kwargs = dict(self._cluster.get_connection_kwargs())
        for name in ("host", "port"):
            kwargs.pop(name, None)
        node = _Node(host, port, redis.Redis(host=host, port=port, **kwargs))
        self._nodes[node.name] = node
        return node

    def _watch_on(self, node: _Node, waiter: Waiter, counts: Counter[str], now: float) -> None:
        held = node.watching.setdefault(waiter, Counter())
        fresh = [key for key in counts if not held[key]]
        held.update(counts)
        if not fresh:
            return
        if node.cache is not None:
            node.cache.watch(fresh, waiter)
        if not node.usable(now):
            waiter.notify(fresh)  # read through the cluster client: changed, as far as we know

    def _place_watches(self, leaving: Iterable[_Node] = ()) -> None:
        """Move each watched key to the master that now owns its slot (``leaving``: masters
        just removed, whose watches go too)."""
        now = time.monotonic()
        for node in [*self._nodes.values(), self._nowhere, *leaving]:
            for waiter, counts in list(node.watching.items()):
                moving: dict[_Node, Counter[str]] = {}
                for key, count in counts.items():
                    target = self._node_of(key)
                    if target is not node:
                        moving.setdefault(target, Counter())[key] = count
                if not moving:
                    continue
                for target, moved in moving.items():
                    for key in moved:
                        del counts[key]
                    if node.cache is not None:
                        node.cache.unwatch(list(moved), waiter)
                    self._watch_on(target, waiter, moved, now)
                if not counts:
                    del node.watching[waiter]

    # -- the topology check ----------------------------------------------------------------------

    def _tick(self) -> None:
        """Ask every master for its slots, and act on what changed."""
        with self._lock:
            nodes = list(self._nodes.values())
        sent = time.monotonic()
        answers = self._probe_all(nodes)
        with self._lock:
            resets, dropped = self._judge(answers, sent)
            needing = [n for n in self._nodes.values() if n.cache is None or n in resets]
        for node in needing:
            self._renew(node, sent)
        self._shut(dropped)

    def _judge(
        self, answers: list[tuple[_Node, View | BaseException]], sent: float
    ) -> tuple[list[_Node], list[_Node]]:
        """Under ``_lock``: the masters whose cache must be renewed, and those that serve
        nothing any more (removed); the slot map and the watches follow the views."""
        views: list[tuple[str, View]] = []
        resets: list[_Node] = []
        for node, answer in answers:
            if isinstance(answer, BaseException):
                self._error = answer
                continue
            views.append((node.name, answer))
            claims = answer.claims()
            moved = node.node_id not in (None, answer.node_id) or not covers(claims, node.claimed)
            node.node_id, node.claimed = answer.node_id, claims
            if moved:
                node.confirmed_until = 0.0  # nothing from what it tracked, from here on
                resets.append(node)
            elif node.cache is not None:
                node.confirmed_until = sent + self._interval
        if not views:
            return resets, []
        # a slot that no view names stays where it was
        owner = [new or old for new, old in zip(route(views), self._owner)]
        changed = owner != self._owner
        self._owner = owner
        serving = set(owner)
        for name in serving - set(self._nodes) - {""}:
            host, _, port = name.rpartition(":")
            self._add(host, int(port)).claimed = _ranges_of(owner, name)
            changed = True
        dropped = [n for n in self._nodes.values() if n.name not in serving]
        for node in dropped:
            del self._nodes[node.name]
            node.confirmed_until = 0.0
        if changed or dropped:
            self._place_watches(dropped)
        return resets, dropped

    def _probe_all(self, nodes: list[_Node]) -> list[tuple[_Node, View | BaseException]]:
        """Each master's view, asked of all at once: one timeout for all, not one each."""
        answers: list[tuple[_Node, View | BaseException]] = []
        asked = []
        for node in nodes:
            try:
                if node.probe is None:
                    node.probe = self._connect_probe(node)
                conn = node.probe
                commands = [("CLUSTER", "MYID"), ("CLUSTER", "SLOTS")]
                conn.send_packed_command(conn.pack_commands(commands), check_health=False)
                asked.append(node)
            except Exception as exc:
                self._drop_probe(node)
                answers.append((node, exc))
        for node in asked:
            try:
                with self._guard():
                    myid = node.probe.read_response()
                    slots = node.probe.read_response()
                answers.append((node, parse_view(myid, slots, node.host)))
            except Exception as exc:
                self._drop_probe(node)
                answers.append((node, exc))
        return answers

    def _connect_probe(self, node: _Node) -> Any:
        assert node.client is not None
        pool = node.client.connection_pool
        kwargs = dict(pool.connection_kwargs)
        kwargs.update(socket_timeout=self._interval, health_check_interval=0)
        if _HAS_PROTOCOL_OPTION:
            kwargs["protocol"] = 2
        conn = pool.connection_class(**kwargs)
        conn.connect()
        return conn

    @staticmethod
    def _drop_probe(node: _Node) -> None:
        conn, node.probe = node.probe, None
        if conn is not None:
            conn.disconnect()

    def _renew(self, node: _Node, sent: float) -> None:
        """A new cache for ``node`` (nothing kept, nothing tracked), its watches moved to it."""
        assert node.client is not None
        try:
            fresh = ClientCache(
                node.client,
                self._parse,
                check_interval=self._interval,
                guard=self._guard,
                too_large=self._too_large,
            )
        except Exception as exc:  # tried again at the next check
            self._error = exc
            with self._lock:
                old, node.cache = node.cache, None
            if old is not None:
                old.close()
            return
        with self._lock:
            old, node.cache = node.cache, fresh
            if self._nodes.get(node.name) is node:
                node.confirmed_until = sent + self._interval
            for waiter, counts in node.watching.items():
                fresh.watch(list(counts), waiter)
        if old is not None:
            old.close()  # tells its waiters that everything may have changed

    @staticmethod
    def _shut(nodes: Iterable[_Node]) -> None:
        for node in list(nodes):
            ClusterCache._drop_probe(node)
            cache, node.cache = node.cache, None
            if cache is not None:
                cache.close()

    @staticmethod
    def _shut_all(stop: threading.Event, nodes: dict[str, _Node]) -> None:
        stop.set()
        ClusterCache._shut(list(nodes.values()))

    def _forked(self) -> None:
        # in a forked child the check thread is the parent's: the masters go unconfirmed,
        # and reads go to the server; a lock a parent's thread held would stay held
        self._lock = threading.Lock()
        self._stop.set()
        for node in self._nodes.values():
            node.confirmed_until = 0.0
            node.probe = None


def _ranges_of(owner: list[str], name: str) -> Ranges:
    ranges: list[tuple[int, int]] = []
    for slot, who in enumerate(owner):
        if who == name:
            if ranges and ranges[-1][1] == slot - 1:
                ranges[-1] = (ranges[-1][0], slot)
            else:
                ranges.append((slot, slot))
    return tuple(ranges)


def _check_topology(
    ref: weakref.ref[ClusterCache], stop: threading.Event, poke: threading.Event, interval: float
) -> None:
    """The check thread: holds the cache only while it checks, so that a wrapper dropped
    without ``close`` is collected."""
    while not stop.is_set():
        poke.wait(interval / _CHECKS_PER_INTERVAL)
        poke.clear()
        cache = ref()
        if cache is None or stop.is_set():
            return
        try:
            cache._tick()
        except Exception as exc:  # a check that failed as a whole: the next one tries again
            cache._error = exc
        del cache
        stop.wait(interval * _LEAST_GAP)


_AGAIN = object()
_CACHES: weakref.WeakSet[ClusterCache] = weakref.WeakSet()


def _after_fork_in_child() -> None:
    for cache in list(_CACHES):
        cache._forked()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)
