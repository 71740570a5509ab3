"""Change-driven reads for :class:`~lumo_sdk.redis.redis_wrapper.RedisWrapper`.

``RedisWrapper(url, client_cache=True)`` keeps the last payload it read under each key and
answers a repeat read from memory, without a round trip or a parse of the payload, until the
server says the key changed; ``wait_for_change`` sleeps until it does. The server says so
through Redis's key tracking (Redis 6.2 and later, Valkey):

- One connection of our own, the *listener*, runs ``SUBSCRIBE __redis__:invalidate`` (RESP2, so
  any server since 6.2 and any redis-py serve). A thread waits on it and drops the keys that
  each invalidation message names; a null message (``FLUSHALL``, ``FLUSHDB``) drops them all.
- A read that misses goes out on the cache's own data connection (not the pool's: the server
  tracks keys per connection and tells nobody when one closes, so every entry is dropped when
  the data connection closes, at our end or the server's, which the listener thread and each
  cached read watch for) as one pipelined round trip: ``CLIENT TRACKING ON REDIRECT <listener
  id>``, ``CLIENT LIST ID <listener id>``, then ``GET`` and ``PTTL`` of each key that missed.
  Turning tracking on in the same round trip as the GET covers a reconnected data connection;
  the client list proves that the id names our listener on the very server that ran the GET
  (ids are per server: after a restart or a Sentinel failover the old id may name a stranger);
  and the time to live bounds the entry, since an expiry is announced only when the server
  gets round to deleting the key.
- The key is marked pending before the GET. An invalidation that arrives while the GET is in
  flight removes the mark, and the answer is then handed out but not kept: the known race of
  client-side caching, where the server invalidated the value before it was stored.
- ``read_many`` and ``fetch_many`` look at all their keys in one instant, under the same
  conditions, and read the ones that miss in one such round trip (the misses of several
  threads take turns on the one data connection). A read that failed for its key alone (a bad
  or oversized payload, a key of another type) keeps its error, answered again until the key
  changes, so that a wait does not hand such a key back at once, again and again.
- The listener PINGs twice per ``check_interval``. A cached answer is served only while
  the last answered PING was sent less than ``check_interval`` ago, and only when nothing is
  waiting unread on the listener's socket (read first, then answer). A PING unanswered for
  ``check_interval``, a closed listener connection or a failed read empty the cache and
  reconnect the listener, with a new id; reads in the meantime go to the server.

A change is seen once its invalidation reaches this process: a cached read that starts in the
moment between a write on another connection and the arrival of its invalidation (tens of
microseconds on loopback) still answers the value before the write, as any client-side cache
without a round trip per read does. ``wait_for_change`` returns only after the invalidation
has arrived, so a read after it answers the new value.

No kept object is ever handed out: an entry is the JSON of the payload without its long
top-level strings (the base64 image), and each answer is parsed afresh from those few hundred
bytes with the strings put back (shared: they are immutable). So a caller, the reader or
``LumoData.parse_lumo_data`` may change an answer, nested dicts and lists included, without
changing the next one, and a repeat read costs a small parse, not the payload's.
"""

from __future__ import annotations

import contextlib
import copy
import heapq
import itertools
import math
import os
import select
import socket
import threading
import time
import uuid
import weakref
from collections import deque
from collections.abc import Iterable
from contextlib import AbstractContextManager, nullcontext
from typing import Any, Callable

import orjson
import redis

from .cache_waiters import Waiter, WaiterIndex
from .checks import check_key_list
from .errors import PayloadError, PayloadTooLargeError

__all__ = ["INVALIDATE_CHANNEL", "ClientCache", "Fetched"]

INVALIDATE_CHANNEL = "__redis__:invalidate"
_CHANNEL = INVALIDATE_CHANNEL.encode()
# redis-py 5 speaks RESP3 too and takes a protocol option; 4.x speaks only RESP2
_HAS_PROTOCOL_OPTION = int(redis.__version__.split(".")[0]) >= 5
# PINGs per check interval: a PONG may come half an interval late before a cached answer
# waits for the next one; each costs the process some 0.2 ms of CPU
_PINGS_PER_INTERVAL = 2
# a wait looks at its keys at least every this many check intervals, woken or not
_SAFETY_WAKES = 8
# a cached read that finds messages coming in reads them and looks again, this many times in
# all (another thread may be reading them at that moment), then goes to the server
_LOOKS = 3

Payload = dict[str, Any]
Parse = Callable[[str, bytes], Payload]


# What an entry holds: the key was missing; a payload; read and tracked but not kept (not
# JSON that orjson writes back); the error that reading it raised (a bad or oversized
# payload, a key of another type), answered again while the key does not change
_MISSING, _PAYLOAD, _UNREAD, _FAILED = 0, 1, 2, 3
# the socket events of a connection that the server closed
_CLOSED = (
    select.POLLRDHUP | select.POLLHUP | select.POLLERR
    if hasattr(select, "POLLRDHUP")
    else (select.POLLIN | select.POLLHUP | select.POLLERR)
)
# top-level strings longer than this (the base64 image) are kept aside, not re-parsed
_SHARED_TEXT = 256


class _Entry:
    """One key's cached answer: its payload as the JSON of everything but its long top-level
    strings, which are kept aside, so that each answer is a fresh object parsed from a few
    hundred bytes and no kept object is ever handed out."""

    __slots__ = ("error", "expires", "kind", "skeleton", "strings")

    def __init__(
        self,
        kind: int,
        expires: float,
        skeleton: bytes = b"",
        strings: tuple[tuple[str, str], ...] = (),
        error: BaseException | None = None,
    ) -> None:
        self.kind = kind
        self.expires = expires
        self.skeleton = skeleton
        self.strings = strings
        self.error = error

    @classmethod
    def of(cls, payload: Payload | None, expires: float) -> _Entry:
        if payload is None:
            return cls(_MISSING, expires)
        strings = tuple(
            (k, v) for k, v in payload.items() if type(v) is str and len(v) > _SHARED_TEXT
        )
        shell = payload.copy()
        for name, _value in strings:
            shell[name] = None  # keeps the key's place in the order
        try:
            skeleton = orjson.dumps(shell)
        except orjson.JSONEncodeError:  # not from orjson.loads after all: read it each time
            return cls(_UNREAD, expires)
        return cls(_PAYLOAD, expires, skeleton, strings)

    def answer(self) -> Payload:
        if self.error is not None:
            raise fresh_error(self.error) from None
        payload: Payload = orjson.loads(self.skeleton)
        for name, text in self.strings:
            payload[name] = text
        return payload


class _LinkId:
    """The listener as the server knows it, for one life of its connection."""

    __slots__ = ("client_id", "epoch", "name")

    def __init__(self, client_id: int, name: bytes, epoch: int) -> None:
        self.client_id = client_id
        self.name = name
        self.epoch = epoch


def fresh_error(exc: BaseException) -> BaseException:
    """A new exception of ``exc``'s type and arguments, with no traceback of its own yet."""
    try:
        return copy.copy(exc)
    except Exception:
        # a constructor that does not take back its own args: make one without calling it
        fresh = type(exc).__new__(type(exc))
        fresh.args = exc.args
        fresh.__dict__.update(vars(exc))
        return fresh


def _text(value: Any) -> bytes:
    if isinstance(value, bytes):
        return value
    return str(value).encode()


def _timeout_typed(exc: redis.ConnectionError) -> redis.RedisError:
    """hiredis on Python 3.9 raises the builtin TimeoutError on a read timeout, which redis-py
    reports as a ConnectionError there; the wrapper's reads raise redis-py's TimeoutError."""
    if isinstance(exc.__context__, TimeoutError) and not isinstance(exc, redis.TimeoutError):
        return redis.TimeoutError(str(exc))
    return exc


class _Tracker:
    """The listener connection, its thread and the cache state that invalidations change.

    Holds no reference to the wrapper or to the front object, so that a wrapper dropped
    without ``close`` is collected and its finalizer stops the thread.

    Locks: ``_io`` serialises reads of the listener connection (the thread's and those of a
    cached read that finds data waiting); ``lock`` guards the state. ``_io`` is taken first.
    """

    def __init__(self, pool: redis.ConnectionPool, check_interval: float) -> None:
        self.interval = check_interval
        self._pool = pool
        kwargs = dict(pool.connection_kwargs)
        # the wrapper's connect hook bounds payload replies; none come here, and the plain
        # handshake keeps each invalidation's read short
        kwargs.pop("redis_connect_func", None)
        self._encoding = str(kwargs.get("encoding", "utf-8"))
        self._name = f"lumo-invalidations-{uuid.uuid4().hex[:16]}"
        kwargs.update(
            client_name=self._name,
            decode_responses=False,
            # a PING of redis-py's own would expect "PONG", not a subscriber's ["pong", ""]
            health_check_interval=0,
            # every answer on this connection must come within the link check
            socket_timeout=check_interval,
            socket_connect_timeout=kwargs.get("socket_connect_timeout") or check_interval,
        )
        if _HAS_PROTOCOL_OPTION:
            # invalidations arrive as pub/sub messages on RESP2
            kwargs["protocol"] = 2
        self._kwargs = kwargs
        # The cache's reads go over a connection of its own, not the pool's: the server
        # tracks keys per connection and says nothing when one closes (its idle timeout, a
        # CLIENT KILL, a reply refused from its length), so the keys read over a connection
        # are kept only while that connection is known open.
        data_kwargs = dict(pool.connection_kwargs)
        data_kwargs["health_check_interval"] = 0
        if _HAS_PROTOCOL_OPTION:
            data_kwargs["protocol"] = 2
        self._data_kwargs = data_kwargs
        self._data: Any = None
        self._data_lock = threading.Lock()  # one round trip at a time; taken before ``lock``
        self._data_watch: Any = None  # select.poll of the data socket, for its close
        self._data_fd = -1
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self._io = threading.Lock()
        self.entries: dict[str, _Entry] = {}
        self.pending: dict[str, object] = {}
        self.watchers = WaiterIndex()  # under ``lock``
        self.expiring: list[tuple[float, str]] = []  # heap of finite expiries, under ``lock``
        self.epoch = 0
        self.generation = 0  # of the state that waits look at
        self.link: _LinkId | None = None
        self.alive_until = 0.0
        self.closed = False
        self.last_error: BaseException | None = None
        self._conn: Any = None
        self._inbox: Any = None  # select.poll of the listener's socket alone
        self._broken: BaseException | None = None
        self._pings: deque[tuple[bytes, float]] = deque()
        self._tokens = itertools.count()
        self._stop = threading.Event()
        self._wake_r, self._wake_w = socket.socketpair()
        # a waiter that reads the listener itself (the leader) is woken through this pair
        self._lead_r, self._lead_w = socket.socketpair()
        for end in (self._wake_r, self._wake_w, self._lead_r, self._lead_w):
            end.setblocking(False)
        self._leader = False
        self.waiters = 0  # waits in progress, under ``lock``
        # a leader read one message, the rest (perhaps in the parser's buffer) is not yet
        self._undrained = False
        self._leader_thread = 0
        self._lead_poll: Any = None  # select.poll of the listener's socket and _lead_r
        self._thread = threading.Thread(
            target=self._run, name="lumo-cache-invalidations", daemon=True
        )
        _TRACKERS.add(self)

    # -- state, under ``lock`` ------------------------------------------------------------

    def alive(self, now: float) -> bool:
        # 0 while the link is down or broken
        return now < self.alive_until

    def inbox_waiting(self) -> bool:
        """Whether an invalidation may be on its way in: unread bytes, or a read in progress;
        or the data connection that tracked the keys was closed (``drain`` sees to it)."""
        if self._io.locked() or self._undrained:
            return True
        inbox = self._inbox  # watches the data connection too
        return inbox is None or bool(inbox.poll(0))

    def forget(self) -> None:
        """Drop every entry and pending mark: nothing read so far is tracked any more."""
        self.entries.clear()
        self.pending.clear()
        self.expiring.clear()
        self.watchers.notify_all()
        self._notify()

    def expire(self, now: float) -> float:
        """Drop the entries whose time to live ran out, telling their waiters; answers when
        the next one does (under ``lock``)."""
        heap, entries = self.expiring, self.entries
        gone: list[str] = []
        while heap and heap[0][0] <= now:
            expires, key = heapq.heappop(heap)
            entry = entries.get(key)
            if entry is not None and entry.expires == expires:
                del entries[key]
                gone.append(key)
        if len(heap) > 2 * len(entries) + 64:  # replaced entries' stale times
            heap[:] = [(e.expires, k) for k, e in entries.items() if e.expires < math.inf]
            heapq.heapify(heap)
        if gone:
            self.watchers.notify(gone)
            self._notify()
        return heap[0][0] if heap else math.inf

    # -- the data connection ------------------------------------------------------------------

    def round_trip(self, commands: list[tuple[Any, ...]]) -> list[Any]:
        """Send ``commands`` in one round trip on the cache's data connection and answer the
        replies, a server error in its reply's place. A failure closes the connection,
        forgetting every key it tracked, and raises."""
        with self._data_lock:
            conn = self._data
            if conn is None:
                conn = self._connect_data()
            try:
                conn.send_packed_command(conn.pack_commands(commands), check_health=False)
                replies: list[Any] = []
                for _ in commands:
                    try:
                        replies.append(conn.read_response())
                    except redis.ResponseError as exc:
                        replies.append(exc)
            except BaseException:
                self._lose_data(conn)
                raise
            if self._data is not conn:  # closed by the server meanwhile: already forgotten
                conn.disconnect()
            return replies

    def _connect_data(self) -> Any:
        conn = self._pool.connection_class(**self._data_kwargs)
        try:
            conn.connect()
            sock = getattr(conn, "_sock", None)  # redis-py offers no accessor for the socket
            if sock is None:
                raise redis.ConnectionError("the cache's data connection has no socket")
            watch = select.poll()
            watch.register(sock.fileno(), _CLOSED)
        except BaseException:
            conn.disconnect()
            raise
        with self.lock:
            self._data, self._data_watch, self._data_fd = conn, watch, sock.fileno()
            if self._inbox is not None:
                self._inbox.register(self._data_fd, _CLOSED)
        self._wake()  # the listener thread watches the new socket
        return conn

    def _lose_data(self, conn: Any) -> None:
        with self.lock:
            if self._data is conn:
                self._unwatch_data()
                self.forget()
        conn.disconnect()

    def _unwatch_data(self) -> None:
        if self._inbox is not None and self._data_fd >= 0:
            with contextlib.suppress(KeyError):  # a listener's inbox made since
                self._inbox.unregister(self._data_fd)
        self._data, self._data_watch, self._data_fd = None, None, -1

    def check_data(self) -> None:
        """Forget what the data connection tracked if the server closed it."""
        with self.lock:
            conn, watch = self._data, self._data_watch
            if watch is None or not watch.poll(0):
                return
            self._unwatch_data()
            self.forget()
        # a round trip in progress fails on it and closes it itself
        if self._data_lock.acquire(blocking=False):
            try:
                conn.disconnect()
            finally:
                self._data_lock.release()

    def _drop_all(self, error: BaseException | None) -> None:
        self.entries.clear()
        self.pending.clear()
        self.expiring.clear()
        self.watchers.notify_all()
        self.epoch += 1
        self.link = None
        self.alive_until = 0.0
        self._inbox = None
        self._lead_poll = None
        if error is not None:
            self.last_error = error
        self._notify()

    def _notify(self) -> None:
        """Wake the waits: something they look at changed."""
        self.generation += 1
        self.changed.notify_all()
        if self._leader and self._leader_thread != threading.get_ident():
            _send_byte(self._lead_w)

    def lead(self, timeout: float) -> None:
        """Sleep on the listener's socket itself, for a wait that holds ``lock`` (and gets it
        back): the invalidation wakes this thread directly, not through the listener thread.
        The listener thread meanwhile leaves the socket to it; the others wait on ``changed``."""
        poller = self._lead_poll
        self._leader = True
        self._leader_thread = threading.get_ident()
        self.lock.release()
        try:
            if self._undrained:  # the last leader's message may have had others after it
                self.drain()
                return
            events = poller.poll(timeout * 1000.0)
            lead_fd = self._lead_r.fileno()
            if any(fd != lead_fd for fd, _mask in events):
                # one message, at once; the listener thread reads what may follow it
                self.drain(first_of=poller)
            if any(fd == lead_fd for fd, _mask in events):
                _drain_bytes(self._lead_r)
        finally:
            self.lock.acquire()
            self._leader = False
            # the listener thread reads the socket again: at once if another wait depends on
            # it, else at its next PING; what may have come in after the message read (in
            # the parser's buffer) is read by the next cached read or wait first. Not waking
            # it spares the return of this wait a switch to that thread.
            if self.waiters > 1:
                self._wake()

    def can_lead(self, now: float) -> bool:
        return not self._leader and self._lead_poll is not None and self.alive(now)

    # -- the listener connection ------------------------------------------------------------

    def start(self) -> None:
        """Connect the listener once on the caller's thread, then hand it to the thread.

        A server that refuses a command (an old version, an ACL) fails here, with the reason;
        an unreachable one does not: the thread keeps trying, and reads go to the server.
        """
        try:
            self._establish()
        except redis.ResponseError as exc:
            self._close_wake()
            _TRACKERS.discard(self)
            raise RuntimeError(f"{_NEEDS}; the server answered: {exc}") from None
        except (redis.RedisError, OSError) as exc:
            self.last_error = exc
        self._thread.start()

    def _establish(self) -> None:
        conn = self._pool.connection_class(**self._kwargs)
        try:
            conn.connect()
            conn.send_command("CLIENT", "ID", check_health=False)
            client_id = int(conn.read_response())
            conn.send_command("SUBSCRIBE", INVALIDATE_CHANNEL, check_health=False)
            conn.read_response()
            token = self._token()
            sent = time.monotonic()
            conn.send_command("PING", token, check_health=False)
            pong = conn.read_response()
            if not (isinstance(pong, list) and pong[:2] == [b"pong", token]):
                raise redis.ConnectionError(f"unexpected answer to PING: {pong!r}")
            sock = getattr(conn, "_sock", None)  # redis-py offers no accessor for the socket
            if sock is None:
                raise redis.ConnectionError("the listener connection has no socket")
            inbox = select.poll()
            inbox.register(sock.fileno(), select.POLLIN)
            lead_poll = select.poll()
            lead_poll.register(sock.fileno(), select.POLLIN)
            lead_poll.register(self._lead_r.fileno(), select.POLLIN)
        except BaseException:
            conn.disconnect()
            raise
        with self._io, self.lock:
            self._conn = conn
            self._broken = None
            self._undrained = False
            self._pings.clear()
            if self._data_fd >= 0:
                inbox.register(self._data_fd, _CLOSED)
            self._inbox = inbox
            self._lead_poll = lead_poll
            self.link = _LinkId(client_id, self._name.encode(), self.epoch)
            self.alive_until = sent + self.interval
            self.last_error = None
            self._notify()

    def _token(self) -> bytes:
        return b"%d" % next(self._tokens)

    def _run(self) -> None:
        backoff = 0.0
        try:
            while not self._stop.is_set():
                if self._conn is None:
                    if backoff and self._stop.wait(backoff):
                        break
                    try:
                        self._establish()
                    except Exception as exc:
                        self.last_error = exc
                        backoff = min(max(2 * backoff, 0.02), self.interval)
                        continue
                backoff = 0.0
                try:
                    self._serve()
                except Exception as exc:
                    self._reset(exc)
                    backoff = 0.01  # at once, but never a busy loop of connect-and-drop
        finally:
            self._reset(None)
            self._close_wake()

    def _serve(self) -> None:
        """Read invalidations and PONGs until the link fails (raises) or ``stop``."""
        conn = self._conn
        sock = getattr(conn, "_sock", None)
        if sock is None:
            raise redis.ConnectionError("the listener connection was closed")
        poller = select.poll()
        poller.register(sock.fileno(), select.POLLIN)
        poller.register(self._wake_r.fileno(), select.POLLIN)
        # while a wait leads, the socket is its to read
        wake_only = select.poll()
        wake_only.register(self._wake_r.fileno(), select.POLLIN)
        watched = -1  # the data connection's socket, in both
        step = self.interval / _PINGS_PER_INTERVAL
        next_ping = time.monotonic() + step
        while not self._stop.is_set():
            data_fd = self._data_fd
            if data_fd != watched:
                for polled in (poller, wake_only):
                    if watched >= 0:
                        polled.unregister(watched)
                    if data_fd >= 0:
                        polled.register(data_fd, _CLOSED)
                watched = data_fd
            now = time.monotonic()
            if now >= next_ping:
                token = self._token()
                self._pings.append((token, now))
                conn.send_command("PING", token, check_health=False)
                next_ping = now + step
            if self._pings and now - self._pings[0][1] > self.interval:
                raise redis.TimeoutError(
                    f"no answer to PING on the invalidation connection within {self.interval}s"
                )
            with self.lock:
                soonest = self.expire(now)
            until = min(next_ping, soonest)
            if self._pings:
                until = min(until, self._pings[0][1] + self.interval)
            events = (wake_only if self._leader else poller).poll(max(0.0, until - now) * 1000.0)
            woken = any(fd == self._wake_r.fileno() for fd, _mask in events)
            if woken:
                _drain_bytes(self._wake_r)
            if self._broken is not None:
                raise self._broken
            if any(fd == watched for fd, _mask in events):
                self.check_data()
            if self._leader:
                continue  # the socket is the leader's to read
            if self._undrained or any(fd == sock.fileno() for fd, _mask in events):
                self.drain()
                if self._broken is not None:
                    raise self._broken

    def drain(self, *, first_of: Any = None) -> None:
        """Read and apply whatever is waiting on the listener; a failure marks the link
        broken. ``first_of``: the leader's poll object; read just one message, if the socket
        still has one (the listener thread may have read it first)."""
        if first_of is None:  # the leader's poll does not watch the data connection
            self.check_data()
        with self._io:
            conn = self._conn
            if conn is None or self._broken is not None:
                return
            try:
                if first_of is not None:
                    lead_fd = self._lead_r.fileno()
                    if any(fd != lead_fd for fd, _mask in first_of.poll(0)):
                        self._undrained = True
                        self._apply(conn.read_response())
                    return
                while conn.can_read(0):
                    self._apply(conn.read_response())
                self._undrained = False
            except Exception as exc:
                self._broken = exc
                self.alive_until = 0.0
                self._wake()

    def _apply(self, message: Any) -> None:
        if not isinstance(message, list) or not message:
            return
        kind = message[0]
        if kind == b"message" and len(message) == 3 and message[1] == _CHANNEL:
            self._invalidate(message[2])
        elif kind == b"pong" and len(message) == 2:
            with self.lock:
                while self._pings:
                    token, sent = self._pings.popleft()
                    if token == message[1]:
                        self.alive_until = sent + self.interval
                        break

    def _invalidate(self, keys: Any) -> None:
        with self.lock:
            if not isinstance(keys, list):  # null: the server forgot every tracked key
                self.forget()
                return
            woken = False
            names = []
            for key in keys:
                name = key.decode(self._encoding, "replace") if isinstance(key, bytes) else key
                names.append(name)
                self.pending.pop(name, None)
                if self.entries.pop(name, None) is not None:
                    woken = True
            self.watchers.notify(names)
            if woken:
                self._notify()

    def _reset(self, error: BaseException | None) -> None:
        with self._io, self.lock:
            conn, self._conn = self._conn, None
            self._drop_all(error)
        if conn is not None:
            conn.disconnect()

    def _wake(self) -> None:
        _send_byte(self._wake_w)

    def wake_for_expiry(self, expires: float) -> None:
        """The listener thread sleeps until the soonest expiry: wake it for a sooner one."""
        if self.expiring[0][0] == expires:
            self._wake()

    def _close_wake(self) -> None:
        for end in (self._wake_r, self._wake_w, self._lead_r, self._lead_w):
            end.close()

    def forked(self) -> None:
        """In a forked child: the listener and its thread stay the parent's, so the child
        caches nothing and its waits act as on a link that is down. Locks held by the
        parent's threads at the fork would never be released here: new ones."""
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self._io = threading.Lock()
        self._data_lock = threading.Lock()
        self._stop.set()
        self._conn = self._data = self._data_watch = None
        self._data_fd = -1
        self._leader = self._undrained = False
        self.waiters = 0
        self.watchers.forked()
        with self.lock:
            self._drop_all(None)

    def close(self, timeout: float) -> None:
        with self.lock:
            self.closed = True
            self.watchers.notify_all()
            self._notify()
        self._stop.set()
        self._wake()
        if self._thread.is_alive() and self._thread is not threading.current_thread():
            self._thread.join(timeout)
        if not self._thread.is_alive():
            self._reset(None)
        with self._data_lock:
            conn, self._data, self._data_watch, self._data_fd = self._data, None, None, -1
            if conn is not None:
                conn.disconnect()
        _TRACKERS.discard(self)


_TRACKERS: weakref.WeakSet[_Tracker] = weakref.WeakSet()
_NEEDS = (
    "client_cache=True needs Redis 6.2 or later (or Valkey) and, for an ACL user, the commands "
    "CLIENT ID, CLIENT LIST, CLIENT SETNAME, CLIENT TRACKING, SUBSCRIBE (channel "
    f"{INVALIDATE_CHANNEL}), PING, GET and PTTL"
)


def _send_byte(end: socket.socket) -> None:
    try:
        end.send(b"\0")
    except OSError:  # closed, or full: the reader wakes either way
        pass


def _drain_bytes(end: socket.socket) -> None:
    try:
        while end.recv(4096):
            pass
    except OSError:  # nothing more (EAGAIN), or closed
        pass


def _after_fork_in_child() -> None:
    for tracker in list(_TRACKERS):
        tracker.forked()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


class _Fill:
    """A value read from the server for one key, with what keeping it depends on."""

    __slots__ = ("error", "key", "link", "pttl", "raw", "sent", "token", "tracked")

    def __init__(
        self,
        key: str,
        token: object,
        link: _LinkId | None,
        tracked: bool,
        raw: Any,
        pttl: Any,
        sent: float,
    ) -> None:
        self.key = key
        self.token = token
        self.link = link
        self.tracked = tracked
        self.raw = raw
        self.pttl = pttl
        self.sent = sent
        self.error: Exception | None = None  # the key's answer, its mark already settled


class Fetched:
    """One key's answer from :meth:`ClientCache.fetch_many`, as of that call: a payload kept
    in memory, or a value read from the server and not parsed yet. ``take`` answers it
    once, as ``read`` would have."""

    __slots__ = ("_entry", "_fill", "cache")

    def __init__(self, cache: ClientCache, entry: _Entry | None, fill: _Fill | None) -> None:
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
            return None if entry.kind == _MISSING else entry.answer()
        if fill is None:
            raise RuntimeError("a fetched answer is taken only once")
        return self.cache._finish(fill)


class ClientCache:
    """The cache of one :class:`RedisWrapper`: ``read`` for ``read_lumo_data``, ``wait``.

    ``client`` must be a ``redis.Redis`` on one server or on a Sentinel-managed master.
    ``parse(key, raw)`` turns stored bytes into the checked payload or raises (a
    :class:`PayloadError` is kept as the key's answer until it changes); ``guard()``
    is entered around each round trip (the wrapper's reply size limit); a
    :class:`PayloadTooLargeError` with a ``size`` raised inside it is answered as
    ``too_large(key, size)``.
    """

    def __init__(
        self,
        client: Any,
        parse: Parse,
        *,
        check_interval: float,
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
        pool = getattr(client, "connection_pool", None)
        if not isinstance(client, redis.Redis) or not isinstance(pool, redis.ConnectionPool):
            raise ValueError(
                "client_cache=True works on a single server (redis://, rediss://, unix://) or "
                "a Sentinel-managed master (redis+sentinel://), not on "
                f"{type(client).__name__}: a Redis Cluster client does not support it"
            )
        self._client = client
        self._parse = parse
        self._guard = guard
        self._too_large = too_large
        self._tracker = _Tracker(pool, float(check_interval))
        self._tracker.start()
        try:
            self._probe()
        except BaseException:
            self._tracker.close(0.0)
            raise
        self._finalizer = weakref.finalize(self, self._tracker.close, 0.0)
        self._close_timeout = float(
            (pool.connection_kwargs.get("socket_connect_timeout") or 0)
            + (pool.connection_kwargs.get("socket_timeout") or 0)
            + check_interval
        )

    def _probe(self) -> None:
        """Refuse, with the server's reason, a server that takes the listener but not the
        tracking of the data connections; an unreachable one is left to later reads."""
        link = self._tracker.link
        if link is None:
            return
        try:
            with self._guard():
                answers = self._tracker.round_trip(
                    [
                        ("CLIENT", "TRACKING", "ON", "REDIRECT", link.client_id),
                        ("CLIENT", "LIST", "ID", link.client_id),
                    ]
                )
        except (redis.ConnectionError, redis.TimeoutError):
            return
        for answer in answers:
            if isinstance(answer, redis.ResponseError):
                raise RuntimeError(f"{_NEEDS}; the server answered: {answer}")

    @property
    def check_interval(self) -> float:
        return self._tracker.interval

    @property
    def last_error(self) -> BaseException | None:
        """Why the invalidation link last failed (None while it is up)."""
        return self._tracker.last_error

    def link_alive(self) -> bool:
        t = self._tracker
        with t.lock:
            return t.alive(time.monotonic())

    def __len__(self) -> int:
        """How many payloads are kept."""
        t = self._tracker
        with t.lock:
            return sum(1 for e in t.entries.values() if e.kind == _PAYLOAD)

    def read(self, redis_key: str) -> Payload | None:
        """What ``read_lumo_data(redis_key)`` answers: from memory when the cached payload
        is known current, else from one round trip that also tracks the key."""
        t = self._tracker
        hit: _Entry | None = None
        for look in range(_LOOKS):
            now = time.monotonic()
            with t.lock:
                entry = t.entries.get(redis_key)
                # alive_until is 0 while the link is down or broken
                usable = (
                    entry is not None
                    and entry.kind != _UNREAD
                    and now < entry.expires
                    and now < t.alive_until
                )
                if usable and not t.inbox_waiting():
                    hit = entry
                    break
                if not usable or look == _LOOKS - 1:
                    token = self._mark(redis_key)
                    link = t.link
                    miss = True
                else:
                    miss = False  # something came in: read it, then look again
            if miss:
                return self._fill(redis_key, token, link)
            t.drain()
        # outside the lock: an entry is never changed, only replaced
        assert hit is not None
        return None if hit.kind == _MISSING else hit.answer()

    def _mark(self, redis_key: str) -> object:
        token = object()
        self._tracker.pending[redis_key] = token
        return token

    def _unmark(self, redis_key: str, token: object) -> None:
        t = self._tracker
        with t.lock:
            if t.pending.get(redis_key) is token:
                del t.pending[redis_key]

    def _fill(self, redis_key: str, token: object, link: _LinkId | None) -> Payload | None:
        [fill] = self._fetch([redis_key], [token], link)
        return self._finish(fill)

    def read_many(self, redis_keys: Iterable[str]) -> list[Payload | Exception | None]:
        """What ``read`` answers for each of ``redis_keys``, in order, with the reads that
        miss in one pipelined round trip: a payload, None for a missing key, or the exception
        that key's read raises (a bad or oversized payload fails only its own key). A failed
        round trip raises."""
        answers: list[Payload | Exception | None] = []
        for fetched in self.fetch_many(redis_keys):
            try:
                answers.append(fetched.take())
            except Exception as exc:
                answers.append(exc)
        return answers

    def fetch_many(self, redis_keys: Iterable[str]) -> list[Fetched]:
        """The answers of ``read_many``, each to be taken once with :meth:`Fetched.take`,
        which parses a value read from the server (and keeps it) on the thread that takes
        it. Hand them to :meth:`RedisWrapper.prefetched` for the readers of the keys to take
        them; one that is never taken costs its key one more read from the server.

        A key is answered from memory under the same conditions as ``read`` (cached, link
        alive, nothing unread on the listener), all keys looked at in one instant; the others
        are marked pending and read in one round trip that also tracks them. A failed round
        trip raises, the keys counted as not read."""
        if isinstance(redis_keys, (str, bytes)):
            raise TypeError("redis_keys must be a collection of keys, not one key")
        keys = list(redis_keys)
        for key in keys:
            if type(key) is not str:
                raise TypeError(f"redis_keys must hold str keys, got {type(key).__name__}")
        t = self._tracker
        for look in range(_LOOKS):
            if look:
                t.drain()  # something came in: read it, then look again
            now = time.monotonic()
            with t.lock:
                hits: dict[str, _Entry] = {}
                if now < t.alive_until:  # 0 while the link is down or broken
                    entries = t.entries
                    for key in keys:
                        entry = entries.get(key)
                        if entry is not None and entry.kind != _UNREAD and now < entry.expires:
                            hits[key] = entry
                if hits and t.inbox_waiting():
                    if look < _LOOKS - 1:
                        continue
                    hits = {}  # still coming in: every key from the server
                misses = [key for key in dict.fromkeys(keys) if key not in hits]
                tokens = [self._mark(key) for key in misses]
                link = t.link
                break
        fills = dict(zip(misses, self._fetch(misses, tokens, link))) if misses else {}
        return [Fetched(self, hits.get(key), fills.get(key)) for key in keys]

    def _fetch(self, keys: list[str], tokens: list[object], link: _LinkId | None) -> list[_Fill]:
        """Each key's value and time to live from one round trip that tracks them; a
        failure unmarks every key and raises."""
        try:
            return self._fetch_refusing(keys, tokens, link)
        except BaseException:
            t = self._tracker
            with t.lock:
                for key in keys:
                    t.pending.pop(key, None)
            raise

    def _fetch_refusing(
        self, keys: list[str], tokens: list[object], link: _LinkId | None
    ) -> list[_Fill]:
        refused: dict[str, Exception] = {}
        # bounded: each turn finds a key at fault, or a value that changed under a writer
        for turn in itertools.count():
            sent = time.monotonic()
            remaining = [key for key in keys if key not in refused]
            try:
                tracked, answers = self._get_tracked(remaining, link, values=True)
                break
            except PayloadTooLargeError as exc:
                if turn > len(keys):
                    raise
                # refused from its length, the connection closed under it and took what it
                # tracked and every pending mark along: find the key at fault, then read the
                # others again, marked again (a few round trips while such a value is stored
                # and not yet known; once known, its error is answered from memory)
                culprit, size_error = self._culprit(remaining, exc)
                if culprit is not None:
                    refused[culprit] = self._refused(culprit, size_error)
                t = self._tracker
                with t.lock:
                    tokens = [self._mark(key) for key in keys]
                    link = t.link
        token_of = dict(zip(keys, tokens))
        fills = {
            key: _Fill(key, token_of[key], link, tracked, raw, pttl, sent)
            for key, (raw, pttl) in zip(remaining, answers)
        }
        if refused:
            culprits = list(refused)
            errors = [refused[key] for key in culprits]
            # each still counts as read, with its error, or a wait would hand it back at
            # once, again and again
            self._confirm_unread(culprits, [token_of[k] for k in culprits], link, errors)
            for key, error in zip(culprits, errors):
                fill = _Fill(key, token_of[key], link, False, None, None, sent)
                fill.error = error
                fills[key] = fill
        return [fills[key] for key in keys]

    def _culprit(
        self, keys: list[str], exc: PayloadTooLargeError
    ) -> tuple[str | None, PayloadTooLargeError]:
        """The key whose value a round trip of ``keys`` refused, by halves; None when it is
        refused no more (the value changed)."""
        confirmed = len(keys) == 1  # the refused round trip read this key alone
        while len(keys) > 1:
            half = keys[: len(keys) // 2]
            try:
                self._get_tracked(half, None, values=True)
            except PayloadTooLargeError as refusal:
                keys, exc, confirmed = half, refusal, True
                continue
            keys, confirmed = keys[len(half) :], False
        if not confirmed:
            try:
                self._get_tracked(keys, None, values=True)
                return None, exc
            except PayloadTooLargeError as refusal:
                exc = refusal
        return keys[0], exc

    def _finish(self, fill: _Fill) -> Payload | None:
        """The payload of a value read from the server, kept when nothing changed it since."""
        if fill.error is not None:
            raise fill.error
        key, raw = fill.key, fill.raw
        if isinstance(raw, Exception):
            # the server's error for this key alone (a list, not a string): kept like a bad
            # payload's (PTTL tracked the key), or a wait would hand it back at once
            self._store(fill, None, error=raw)
            raise raw
        try:
            payload = None if raw is None else self._parse(key, raw)
        except PayloadError as exc:  # what the stored bytes are: the same at each read
            self._store(fill, None, error=exc)
            raise
        except BaseException:
            self._unmark(key, fill.token)
            raise
        self._store(fill, payload)
        return payload  # the cache keeps its own copy

    def _refused(self, redis_key: str, exc: PayloadTooLargeError) -> Exception:
        size = getattr(exc, "size", None)
        if self._too_large is None or type(size) is not int:
            return exc
        return self._too_large(redis_key, size)

    def _confirm_unread(
        self, keys: list[str], tokens: list[object], link: _LinkId | None, errors: list[Exception]
    ) -> None:
        """Track ``keys`` with a PTTL each and keep their ``errors`` as their answers."""
        sent = time.monotonic()
        try:
            tracked, answers = self._get_tracked(keys, link, values=False)
        except Exception:
            for key, token in zip(keys, tokens):
                self._unmark(key, token)
            return
        for key, token, error, (_none, pttl) in zip(keys, tokens, errors, answers):
            # a value is there (PTTL is not -2): it is what was refused
            self._store(_Fill(key, token, link, tracked, b"", pttl, sent), None, error=error)

    def _get_tracked(
        self, keys: list[str], link: _LinkId | None, *, values: bool
    ) -> tuple[bool, list[tuple[Any, Any]]]:
        """GET (when ``values``) and PTTL of ``keys`` in one round trip, tracked for ``link``
        when given; and whether the server confirmed the tracking, towards our listener."""
        commands: list[tuple[Any, ...]] = []
        if link is not None:
            commands.append(("CLIENT", "TRACKING", "ON", "REDIRECT", link.client_id))
            commands.append(("CLIENT", "LIST", "ID", link.client_id))
        for key in keys:
            if values:
                commands.append(("GET", key))
            commands.append(("PTTL", key))
        try:
            with self._guard():
                answers = self._tracker.round_trip(commands)
        except redis.ConnectionError as exc:
            typed = _timeout_typed(exc)
            if typed is exc:
                raise
            raise typed from exc
        tracked = False
        if link is not None:
            on, listing = answers[0], answers[1]
            answers = answers[2:]
            tracked = (
                on in (b"OK", "OK")
                and isinstance(listing, (bytes, str))
                and b" name=" + link.name + b" " in _text(listing)
            )
        if not values:
            return tracked, [(None, pttl) for pttl in answers]
        return tracked, list(zip(answers[0::2], answers[1::2]))

    def _store(
        self, fill: _Fill, payload: Payload | None, *, error: Exception | None = None
    ) -> None:
        raw, pttl, link = fill.raw, fill.pttl, fill.link
        # PTTL -2 with a value, or a TTL without one: the key changed between the two
        # commands, and the invalidation for it is on its way
        consistent = type(pttl) is int and (pttl == -2) == (raw is None)
        entry: _Entry | None = None
        if fill.tracked and consistent and link is not None:
            expires = math.inf if pttl < 0 else fill.sent + pttl / 1000.0
            if error is not None:
                entry = _Entry(_FAILED, expires, error=error)
            else:
                entry = _Entry.of(payload, expires)
        t = self._tracker
        with t.lock:
            if t.pending.get(fill.key) is not fill.token:
                return
            del t.pending[fill.key]
            if entry is not None and link is not None and link.epoch == t.epoch:
                t.entries[fill.key] = entry
                if entry.expires < math.inf:
                    heapq.heappush(t.expiring, (entry.expires, fill.key))
                    t.wake_for_expiry(entry.expires)

    def wait(self, redis_keys: Iterable[str], timeout: float | None) -> set[str]:
        """See :meth:`RedisWrapper.wait_for_change`."""
        if isinstance(redis_keys, (str, bytes)):
            raise TypeError("redis_keys must be a collection of keys, not one key")
        keys = list(redis_keys)
        for key in keys:
            if type(key) is not str:
                raise TypeError(f"redis_keys must hold str keys, got {type(key).__name__}")
        if timeout is not None and (
            isinstance(timeout, bool)
            or not isinstance(timeout, (int, float))
            or math.isnan(timeout)
            or timeout < 0
        ):
            raise ValueError(f"timeout must be None or a number of seconds >= 0, got {timeout!r}")
        t = self._tracker
        start = time.monotonic()
        deadline = math.inf if timeout is None else start + timeout
        with t.changed:
            t.waiters += 1
            try:
                return self._wait_held(keys, deadline)
            finally:
                t.waiters -= 1

    def _wait_held(self, keys: list[str], deadline: float) -> set[str]:
        """The wait, with ``lock`` held (``changed`` releases it while asleep)."""
        t = self._tracker
        down_since: float | None = None
        looked_in = False  # at the messages that came in, before answering none changed
        while True:
            if t.closed:
                raise RuntimeError("wait_for_change on a closed RedisWrapper")
            now = time.monotonic()
            if t.alive(now):
                down_since = None
                changed: set[str] = set()
                soonest = math.inf
                entries = t.entries
                for key in keys:
                    entry = entries.get(key)
                    if entry is None or now >= entry.expires:
                        changed.add(key)
                    elif entry.expires < soonest:
                        soonest = entry.expires
                if changed:
                    return changed
                if now >= deadline:
                    if looked_in or not t.inbox_waiting():
                        return set()
                    # arrived, perhaps read into the parser's buffer with an earlier one
                    looked_in = True
                    t.lock.release()
                    try:
                        t.drain()
                    finally:
                        t.lock.acquire()
                    continue
                # the listener wakes us for a change or a fault; the bound is a safety net
                wake = min(deadline, soonest, now + _SAFETY_WAKES * t.interval)
                if t.can_lead(now):
                    # a PONG wakes the leader too: look at the keys again only when
                    # something they depend on changed
                    seen = t.generation
                    while t.generation == seen and t.can_lead(now) and now < wake:
                        t.lead(wake - now)
                        now = time.monotonic()
                    continue
            else:
                # nothing is known while the link is down: give it one check interval
                # to come back, then hand every key back for the caller to read
                if down_since is None:
                    down_since = now
                give_up = min(deadline, down_since + t.interval)
                if now >= give_up:
                    return set(keys)
                wake = give_up
            t.changed.wait(max(0.0, wake - now))

    def watch(self, redis_keys: Iterable[str], waiter: Waiter) -> None:
        """Tell ``waiter`` from now on which of ``redis_keys`` change: each key the server
        invalidates, each entry whose time to live runs out, and None whenever entries are
        dropped wholesale. A key with no current entry counts as changed: told at once."""
        keys = check_key_list(redis_keys)
        if not isinstance(waiter, Waiter):
            raise TypeError(f"waiter must be a Waiter, got {type(waiter).__name__}")
        t = self._tracker
        now = time.monotonic()
        with t.lock:
            t.watchers.add(keys, waiter)
            entries = t.entries
            missing = []
            for key in keys:
                entry = entries.get(key)
                if entry is None or now >= entry.expires:
                    missing.append(key)
            if missing:
                waiter.notify(missing)

    def unwatch(self, redis_keys: Iterable[str], waiter: Waiter) -> None:
        """Undo :meth:`watch` of ``redis_keys`` for ``waiter``."""
        keys = check_key_list(redis_keys)
        t = self._tracker
        with t.lock:
            t.watchers.remove(keys, waiter)

    def close(self) -> None:
        self._finalizer.detach()
        self._tracker.close(self._close_timeout)
