"""The masters of a Redis Cluster as the cluster cache knows them: each one's cache, the slot
map, the watches placed on each, and the topology check that keeps them honest.

A thread asks every master ``CLUSTER MYID`` and ``CLUSTER SLOTS`` twice per check interval,
all at once (one timeout for all). A master's cache may answer until one check interval after
the last check that confirmed it; a master that lost a slot or changed its id gets a new cache
(nothing kept, nothing tracked), one that serves nothing any more is closed, and one that the
views name and that we did not know gets a cache of its own.
"""

from __future__ import annotations

import threading
import time
import weakref
from collections import Counter
from collections.abc import Iterable
from contextlib import AbstractContextManager
from typing import Any, Callable

import redis
from redis.backoff import NoBackoff
from redis.crc import key_slot
from redis.retry import Retry

from .._cache.client import ClientCache
from .._cache.waiters import Waiter
from .._wire.call_deadline import call_deadline, cut_round_trips
from .slots import SLOTS, Ranges, View, covers, parse_view, route

__all__ = ["Master", "Masters", "check_topology"]

# topology checks per check interval, each begun this long after the one before began: one
# may come half an interval late
_CHECKS_PER_INTERVAL = 2
# how long, in check intervals, a check waits for all answers: a master that answers within it
# is confirmed before the confirmation it had ends, however long another (frozen) one is silent
_ANSWERS_WITHIN = 0.4
# the least time between two checks, in check intervals, however often a MOVED asks for one
_LEAST_GAP = 0.05
# Redis Cluster's own advice is at most 1,000 nodes
_MOST_MASTERS = 1000
_HAS_PROTOCOL_OPTION = int(redis.__version__.split(".")[0]) >= 5


class Master:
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


class Masters:
    """The masters, their slots and their caches; ``lock`` guards everything here but each
    master's ``probe``, which is the check thread's alone."""

    def __init__(
        self,
        cluster: Any,
        parse: Callable[[str, bytes], dict[str, Any]],
        interval: float,
        guard: Callable[[], AbstractContextManager[Any]],
        too_large: Callable[[str, int], Exception] | None,
        bounds: dict[str, int],
    ) -> None:
        self._cluster = cluster
        self._parse = parse
        self._interval = interval
        self._guard = guard
        self._too_large = too_large
        self._bounds = bounds  # max_entries and max_bytes, of each master's cache
        self.lock = threading.Lock()
        self.nodes: dict[str, Master] = {}
        self.owner: list[str] = [""] * SLOTS
        self.nowhere = Master("", 0, None)  # the keys of slots that no known master serves
        self.error: BaseException | None = None
        self.refusal: Exception | None = None  # why a master's cache could not be made
        self.stop = threading.Event()
        try:
            for primary in cluster.get_primaries():
                self.add(primary.host, int(primary.port))
            self.tick()
            # a master that refuses what its cache needs (an old server, an ACL) fails here
            if self.refusal is not None:
                raise self.refusal
        except BaseException:
            self.shut(self.nodes.values())
            raise

    def node_of(self, key: str) -> Master:
        name = self.owner[key_slot(key.encode())]
        return self.nodes.get(name, self.nowhere) if name else self.nowhere

    def add(self, host: str, port: int) -> Master:
        kwargs = dict(self._cluster.get_connection_kwargs())
        for name in ("host", "port"):
            kwargs.pop(name, None)
        # no retries: redis-py's default backs off for seconds on a refused connect, which
        # would hold the check thread on a dead master past every check interval
        kwargs["retry"] = Retry(NoBackoff(), 0)
        node = Master(host, port, redis.Redis(host=host, port=port, **kwargs))
        self.nodes[node.name] = node
        return node

    def watch_on(self, node: Master, waiter: Waiter, counts: Counter[str], now: float) -> None:
        held = node.watching.setdefault(waiter, Counter())
        fresh = [key for key in counts if not held[key]]
        held.update(counts)
        if not fresh:
            return
        if node.cache is not None:
            node.cache.watch(fresh, waiter)
        if not node.usable(now):
            waiter.notify(fresh)  # read through the cluster client: changed, as far as we know

    def place_watches(self, leaving: Iterable[Master] = ()) -> None:
        """Move each watched key to the master that now owns its slot (``leaving``: masters
        just removed, whose watches go too)."""
        now = time.monotonic()
        for node in [*self.nodes.values(), self.nowhere, *leaving]:
            for waiter, counts in list(node.watching.items()):
                moving: dict[Master, Counter[str]] = {}
                for key, count in counts.items():
                    target = self.node_of(key)
                    if target is not node:
                        moving.setdefault(target, Counter())[key] = count
                if not moving:
                    continue
                for target, moved in moving.items():
                    for key in moved:
                        del counts[key]
                    if node.cache is not None:
                        node.cache.unwatch(list(moved), waiter)
                    self.watch_on(target, waiter, moved, now)
                if not counts:
                    del node.watching[waiter]

    def tick(self) -> None:
        """Ask every master for its slots, and act on what changed."""
        with self.lock:
            nodes = list(self.nodes.values())
        sent = time.monotonic()
        answers = self._probe_all(nodes)
        with self.lock:
            resets, dropped = self._judge(answers, sent)
            needing = [n for n in self.nodes.values() if n.cache is None or n in resets]
        for node in needing:
            self._renew(node, sent)
        self.shut(dropped)

    def _judge(
        self, answers: list[tuple[Master, View | BaseException]], sent: float
    ) -> tuple[list[Master], list[Master]]:
        """Under ``_lock``: the masters whose cache must be renewed, and those that serve
        nothing any more (removed); the slot map and the watches follow the views."""
        views: list[tuple[str, View]] = []
        resets: list[Master] = []
        for node, answer in answers:
            if isinstance(answer, BaseException):
                self.error = answer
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
        owner = [new or old for new, old in zip(route(views), self.owner)]
        changed = owner != self.owner
        serving = set(owner)
        if len(serving) > _MOST_MASTERS:
            # each master costs a cache with its connections and thread: a cluster of more is
            # not believed (a broken or hostile peer), and the map stays as it was
            self.error = ValueError(
                f"the cluster's views name {len(serving)} masters, more than {_MOST_MASTERS}"
            )
            return resets, []
        self.owner = owner
        for name in serving - set(self.nodes) - {""}:
            host, _, port = name.rpartition(":")
            self.add(host, int(port)).claimed = _ranges_of(owner, name)
            changed = True
        dropped = [n for n in self.nodes.values() if n.name not in serving]
        for node in dropped:
            del self.nodes[node.name]
            node.confirmed_until = 0.0
        if changed or dropped:
            self.place_watches(dropped)
        return resets, dropped

    def _probe_all(self, nodes: list[Master]) -> list[tuple[Master, View | BaseException]]:
        """Each master's view, asked of all at once: one timeout for all, not one each, so
        that the answers of the others wait for a silent one only so long."""
        with call_deadline(time.monotonic() + _ANSWERS_WITHIN * self._interval):
            with cut_round_trips(0.0):
                return self._probe_each(nodes)

    def _probe_each(self, nodes: list[Master]) -> list[tuple[Master, View | BaseException]]:
        answers: list[tuple[Master, View | BaseException]] = []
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

    def _connect_probe(self, node: Master) -> Any:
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
    def _drop_probe(node: Master) -> None:
        conn, node.probe = node.probe, None
        if conn is not None:
            conn.disconnect()

    def _renew(self, node: Master, sent: float) -> None:
        """A new cache for ``node`` (nothing kept, nothing tracked), its watches moved to it."""
        assert node.client is not None
        try:
            fresh = ClientCache(
                node.client,
                self._parse,
                check_interval=self._interval,
                guard=self._guard,
                too_large=self._too_large,
                parse_split=None,  # a split value is joined for the parse
                **self._bounds,
            )
        except Exception as exc:  # tried again at the next check
            self.error = self.refusal = exc
            with self.lock:
                old, node.cache = node.cache, None
            if old is not None:
                old.close()
            return
        self.refusal = None
        if self.stop.is_set():  # closed meanwhile
            fresh.close()
            return
        with self.lock:
            old, node.cache = node.cache, fresh
            if self.nodes.get(node.name) is node:
                node.confirmed_until = sent + self._interval
            for waiter, counts in node.watching.items():
                fresh.watch(list(counts), waiter)
        if old is not None:
            old.close()  # tells its waiters that everything may have changed

    @staticmethod
    def shut(nodes: Iterable[Master]) -> None:
        for node in list(nodes):
            Masters._drop_probe(node)
            cache, node.cache = node.cache, None
            if cache is not None:
                cache.close()

    @staticmethod
    def shut_all(stop: threading.Event, nodes: dict[str, Master]) -> None:
        stop.set()
        Masters.shut(list(nodes.values()))

    def forked(self) -> None:
        # in a forked child the check thread is the parent's: the masters go unconfirmed,
        # and reads go to the server; a lock a parent's thread held would stay held
        self.lock = threading.Lock()
        self.stop.set()
        for node in self.nodes.values():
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


def check_topology(
    ref: weakref.ref[Masters], stop: threading.Event, poke: threading.Event, interval: float
) -> None:
    """The check thread: holds the masters only while it checks, so that a wrapper dropped
    without ``close`` is collected."""
    due = time.monotonic() + interval / _CHECKS_PER_INTERVAL
    while not stop.is_set():
        poke.wait(max(0.0, due - time.monotonic()))
        poke.clear()
        masters = ref()
        if masters is None or stop.is_set():
            return
        due = time.monotonic() + interval / _CHECKS_PER_INTERVAL
        try:
            masters.tick()
        except Exception as exc:  # a check that failed as a whole: the next one tries again
            masters.error = exc
        del masters
        stop.wait(interval * _LEAST_GAP)
