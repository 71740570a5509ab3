"""The client cache's link to the server: what tells it that kept answers went stale.

- The *listener*, a connection of its own, runs ``SUBSCRIBE __redis__:invalidate`` (RESP2). A
  thread reads it and applies each invalidation to the entries; a null one (``FLUSHALL``,
  ``FLUSHDB``) drops them all. It PINGs twice per check interval; a PING unanswered for a
  check interval, a closed connection or a failed read drop every entry and reconnect.
- The *checker*, another connection, sends ``INFO commandstats`` once per check interval: the
  server sends no invalidation for ``SWAPDB``, so a change of its call count drops every entry;
  an entry is served only while the last answered check was sent less than two check
  intervals ago. A
  server that refuses ``INFO`` (an ACL) gets no checker; entries then live at most
  ``UNCHECKED_AGE`` check intervals.
- The *data connection* (:mod:`~lumo_sdk.redis._cache.data`) carries the cache's reads; its
  close drops every entry.

Both the listener's and the checker's replies are read through :class:`BoundedReplies`.

Locks, always taken in this order and never the other way round:

- ``data_lock``: one round trip at a time on the data connection; guards ``_data``.
- ``io``: every read and write of the listener's and the checker's sockets; guards
  ``_listener``, ``_checker``, ``_pings``, ``_checks``.
- ``lock``: the state that reads and waits look at; guards ``entries``, ``link``,
  ``pong_until``, ``checked_until``, ``alive_until``, ``swaps``, ``partial``, ``broken``,
  ``closed``, ``last_error``, ``_inbox``, ``_data_fd``, ``_data_watch``, ``_data_lost``,
  ``listen_fd``, ``reader``, ``parked``.

The listener thread reads the listener's socket, except while a waiting thread is the
``reader``: the one waiter, it sleeps on that socket itself and reads what comes in (under
``io``, as any reader does), so that a change wakes one thread, not two one after the other;
the listener thread leaves the socket to it meanwhile (``parked``) and goes on with the PINGs
and checks. A reader that lets go does not wake it: it takes the socket back at its next turn
(half a check interval at most, in time for the PONGs), and sooner when a waiter that sleeps on
its own event needs it (:meth:`Link.claim` wakes it then). A stream that waits again and again
thus costs that thread no wake-up per change; a read meanwhile reads what waits unread itself.

No lock is held while waiting for the server, except ``data_lock`` and ``io`` around their own
connection's I/O (each bounded by a timeout).
"""

from __future__ import annotations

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
from typing import Any

import redis

from .._wire.cache_replies import BoundedReplies, Peer, swapdb_calls
from .data import DataConnection
from .entries import DEFAULT_MAX_BYTES, DEFAULT_MAX_ENTRIES, Entries
from .inbox import CLOSED, Inbox
from .waiters import Waiter

__all__ = ["INVALIDATE_CHANNEL", "NEEDS", "Link", "LinkId"]

INVALIDATE_CHANNEL = "__redis__:invalidate"
_CHANNEL = INVALIDATE_CHANNEL.encode()
# redis-py 5 speaks RESP3 too and takes a protocol option; 4.x speaks only RESP2
_HAS_PROTOCOL_OPTION = int(redis.__version__.split(".")[0]) >= 5
# PINGs per check interval: a PONG may come half an interval late before a cached answer
# waits for the next one
_PINGS_PER_INTERVAL = 2
# the checker's INFO goes with every other PING (each send costs the process some 0.1 ms of
# CPU); an answered check vouches for this many check intervals from its sending
_CHECK_EVERY = 2
_CHECK_SPAN = 2.0
# without the checker, an entry lives at most this many check intervals
UNCHECKED_AGE = 20
# a watched key that a read left untracked is read again after this many check intervals
RECHECK_PAUSE = 0.25
NEEDS = (
    "client_cache=True needs Redis 6.2 or later (or Valkey) and, for an ACL user, the commands "
    f"CLIENT ID, CLIENT LIST, CLIENT SETNAME, CLIENT TRACKING, SUBSCRIBE (channel "
    f"{INVALIDATE_CHANNEL}), PING, GET and PTTL"
)


class LinkId:
    """The listener as the server knows it, for one life of its connection."""

    __slots__ = ("client_id", "epoch", "name")

    def __init__(self, client_id: int, name: bytes, epoch: int) -> None:
        self.client_id = client_id
        self.name = name
        self.epoch = epoch


class Link(DataConnection):
    """The listener and its thread, the checker, the data connection, and the state that
    they change (see the module's notes for which lock guards what).

    Holds no reference to the wrapper or to the cache object, so that a wrapper dropped
    without ``close`` is collected and its finalizer stops the thread."""

    def __init__(
        self,
        pool: redis.ConnectionPool,
        check_interval: float,
        max_entries: int = DEFAULT_MAX_ENTRIES,
        max_bytes: int = DEFAULT_MAX_BYTES,
    ) -> None:
        self.interval = check_interval
        self._pool = pool
        kwargs = dict(pool.connection_kwargs)
        # the wrapper's connect hook bounds payload replies; this link bounds its own
        kwargs.pop("redis_connect_func", None)
        self._encoding = str(kwargs.get("encoding", "utf-8"))
        self._name = f"lumo-invalidations-{uuid.uuid4().hex[:16]}"
        kwargs.update(
            decode_responses=False,
            # a PING of redis-py's own would expect "PONG", not a subscriber's ["pong", ""]
            health_check_interval=0,
            # every answer on these connections must come within the link check
            socket_timeout=check_interval,
            socket_connect_timeout=kwargs.get("socket_connect_timeout") or check_interval,
        )
        if _HAS_PROTOCOL_OPTION:
            kwargs["protocol"] = 2  # invalidations arrive as pub/sub messages on RESP2
        self._kwargs = kwargs
        data_kwargs = dict(pool.connection_kwargs)
        data_kwargs["health_check_interval"] = 0
        if _HAS_PROTOCOL_OPTION:
            data_kwargs["protocol"] = 2
        self._init_data(pool, data_kwargs)
        self._connect_deadline = float(kwargs["socket_connect_timeout"]) + check_interval
        self.io = threading.Lock()
        self.lock = threading.Lock()
        # guarded by io
        self._listener: Peer | None = None
        self._checker: Peer | None = None
        self._pings: deque[tuple[bytes, float]] = deque()
        self._checks: deque[float] = deque()
        # guarded by lock
        self.entries = Entries(max_entries, max_bytes)
        self.epoch = 0
        self.link: LinkId | None = None
        self.pong_until = 0.0
        self.checked_until = 0.0
        self.alive_until = 0.0  # the sooner of the two; 0 while the link is down or broken
        self.swaps: int | None = None  # SWAPDB's call count; None: no checker
        self.partial = False  # a part of a message read, the rest still to come
        self.broken: BaseException | None = None
        self.closed = False
        self.last_error: BaseException | None = None
        self._inbox: Inbox | None = None  # the listener's socket and the data socket
        self.listen_fd = -1  # the listener's socket while the link is up
        self.reader: Waiter | None = None  # the waiter whose thread reads the listener
        self.parked = False  # the listener thread's last turn left the socket to a reader
        # the listener thread's own
        self._tokens = itertools.count()
        self._stop = threading.Event()
        self._wake_r, self._wake_w = socket.socketpair()
        # wakes the reader's thread, asleep on the listener's socket
        self._alarm_r, self._alarm_w = socket.socketpair()
        for end in (self._wake_r, self._wake_w, self._alarm_r, self._alarm_w):
            end.setblocking(False)
        self._thread = threading.Thread(
            target=self._run, name="lumo-cache-invalidations", daemon=True
        )
        _LINKS.add(self)

    # -- state, under ``lock`` ------------------------------------------------------------

    def inbox_waiting(self) -> bool:
        """Whether an invalidation may be on its way in: unread bytes, a read in progress,
        or the data connection closed (``drain`` sees to it). Under ``lock``."""
        if self.io.locked() or self.partial:
            return True
        inbox = self._inbox
        return inbox is None or inbox.waiting()

    def expiry(self, sent: float, pttl: int) -> float:
        """When an entry read at ``sent`` with time to live ``pttl`` (ms) stops being served.
        Under ``lock``."""
        expires = math.inf if pttl < 0 else sent + pttl / 1000.0
        if self.swaps is None:  # nothing would see a SWAPDB: bound the entry's life
            expires = min(expires, sent + UNCHECKED_AGE * self.interval)
        return expires

    def untracked(self, keys: list[str], pause: float | None = None) -> None:
        """Reads left ``keys`` untracked: their waiters are told again after ``pause``
        seconds (by default ``RECHECK_PAUSE`` check intervals). Under ``lock``."""
        due = time.monotonic() + (RECHECK_PAUSE * self.interval if pause is None else pause)
        scheduled = False
        for key in keys:
            scheduled = self.entries.recheck(key, due) or scheduled
        if scheduled:
            self.wake_for(due)

    def _refresh(self) -> None:
        self.alive_until = min(self.pong_until, self.checked_until)

    def _drop_all(self, error: BaseException | None) -> None:
        self.entries.clear()
        self.epoch += 1
        self.link = None
        self.pong_until = self.checked_until = self.alive_until = 0.0
        if self._inbox is not None:
            self._inbox.close()
        self._inbox = None
        self.listen_fd = -1
        if error is not None:
            self.last_error = error

    # -- the listener and the checker -----------------------------------------------------

    def start(self) -> None:
        """Connect the link once on the caller's thread, then hand it to the thread.

        A server that refuses a command (an old version, an ACL) fails here, with the reason;
        an unreachable one does not: the thread keeps trying, and reads go to the server."""
        try:
            self._establish()
        except redis.ResponseError as exc:
            self._close_wake()
            self._close_alarm()
            _LINKS.discard(self)
            raise RuntimeError(f"{NEEDS}; the server answered: {exc}") from None
        except (redis.RedisError, OSError) as exc:
            with self.lock:
                self.last_error = exc
        self._thread.start()

    def _peer(self, replies: BoundedReplies, name: str | None) -> Peer:
        conn = self._pool.connection_class(**dict(self._kwargs, client_name=name))
        try:
            conn.connect()
            return Peer(conn, replies)
        except BaseException:
            conn.disconnect()
            raise

    def _establish(self) -> None:
        deadline = time.monotonic() + self._connect_deadline
        listener = self._peer(BoundedReplies(), self._name)
        checker: Peer | None = None
        try:
            client_id = int(listener.call(deadline, "CLIENT", "ID"))
            listener.call(deadline, "SUBSCRIBE", INVALIDATE_CHANNEL)
            token = self._token()
            sent = time.monotonic()
            pong = listener.call(deadline, "PING", token)
            if not (isinstance(pong, list) and pong[:2] == [b"pong", token]):
                raise redis.ConnectionError(f"unexpected answer to PING: {pong!r}")
            checker = self._peer(BoundedReplies(max_bulk=2**20), None)
            try:
                swaps: int | None = swapdb_calls(checker.call(deadline, "INFO", "commandstats"))
            except redis.ResponseError:  # not allowed: entries get a bounded life instead
                checker.close()
                checker, swaps = None, None
        except BaseException:
            listener.close()
            if checker is not None:
                checker.close()
            raise
        listener.unblock()
        if checker is not None:
            checker.unblock()
        inbox = Inbox()
        inbox.watch(listener.fd, select.POLLIN)
        with self.io, self.lock:
            self._listener, self._checker = listener, checker
            self._pings.clear()
            self._checks.clear()
            self.broken = None
            self.partial = False
            if self._data_fd >= 0:
                inbox.watch(self._data_fd, CLOSED)
            if self._inbox is not None:
                self._inbox.close()
            self._inbox = inbox
            self.listen_fd = listener.fd
            self.link = LinkId(client_id, self._name.encode(), self.epoch)
            self.swaps = swaps
            self.pong_until = sent + self.interval
            self.checked_until = math.inf if checker is None else sent + _CHECK_SPAN * self.interval
            self._refresh()
            self.last_error = None
            # waits that slept through the outage look again
            self.entries.watchers.notify_all()

    def _token(self) -> bytes:
        return b"%d" % next(self._tokens)

    def _run(self) -> None:
        backoff = 0.0
        try:
            while not self._stop.is_set():
                with self.io:
                    connected = self._listener is not None
                if not connected:
                    if backoff and self._stop.wait(backoff):
                        break
                    try:
                        self._establish()
                    except Exception as exc:
                        with self.lock:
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
        """Read invalidations, PONGs and checks until the link fails (raises) or ``stop``."""
        with self.io:
            listener, checker = self._listener, self._checker
        assert listener is not None
        # with the listener's socket, and without it while a waiting thread reads it
        reading, parked = select.poll(), select.poll()
        reading.register(listener.fd, select.POLLIN)
        fds = [self._wake_r.fileno()] + ([] if checker is None else [checker.fd])
        for poller in (reading, parked):
            for fd in fds:
                poller.register(fd, select.POLLIN)
        watched = -1  # the data connection's socket
        step = self.interval / _PINGS_PER_INTERVAL
        next_tick = time.monotonic()
        ticks = itertools.count()
        while not self._stop.is_set():
            with self.lock:
                data_fd, claimed = self._data_fd, self.reader is not None
                self.parked = claimed
            watched = _follow_data((reading, parked), watched, data_fd)
            poller = parked if claimed else reading
            now = time.monotonic()
            if now >= next_tick:
                self._tick(now, check=next(ticks) % _CHECK_EVERY == 0)
                next_tick = now + step
            with self.lock:
                soonest = self.entries.expire(now)
            until = min(next_tick, soonest, self._answers_due())
            events = poller.poll(max(0.0, until - now) * 1000.0)
            ready = {fd for fd, _mask in events}
            if self._wake_r.fileno() in ready:
                _drain_bytes(self._wake_r)
            if watched in ready:
                self.check_data()
            if listener.fd in ready:
                self.drain()
            if checker is not None and checker.fd in ready:
                self._read_checks(checker)
            with self.lock:
                broken = self.broken
            if broken is not None:
                raise broken
            if time.monotonic() > self._answers_due():
                raise redis.TimeoutError(
                    f"no answer on the invalidation link within {self.interval}s"
                )

    def _tick(self, now: float, *, check: bool) -> None:
        with self.io:
            token = self._token()
            if self._listener is not None:
                self._pings.append((token, now))
                self._listener.send("PING", token)
            if check and self._checker is not None:
                self._checks.append(now)
                self._checker.send("INFO", "commandstats")

    def _answers_due(self) -> float:
        """When the oldest unanswered PING or check is overdue."""
        with self.io:
            due = math.inf
            if self._pings:
                due = self._pings[0][1] + self.interval
            if self._checks:
                due = min(due, self._checks[0] + self.interval)
            return due

    def _read_checks(self, checker: Peer) -> None:
        with self.io:
            for reply in checker.receive():
                if not self._checks:
                    raise redis.ConnectionError("an answer to no check")
                sent = self._checks.popleft()
                swaps = swapdb_calls(reply)
                with self.lock:
                    if swaps != self.swaps:  # a SWAPDB, or the counts were reset
                        self.entries.clear()
                        self.swaps = swaps
                    self.checked_until = sent + _CHECK_SPAN * self.interval
                    self._refresh()

    def drain(self) -> None:
        """Read and apply whatever is waiting on the listener; a failure marks the link
        broken, for the listener thread to reset."""
        self.check_data()
        with self.io:
            listener = self._listener
            if listener is None:
                return
            try:
                first = True
                while listener.more(first):
                    first = False
                    for reply in listener.receive():
                        self._apply(reply)
            except Exception as exc:
                with self.lock:
                    self.broken = exc
                    self.alive_until = 0.0
                self._wake()
            with self.lock:
                self.partial = listener.replies.partial()

    def _apply(self, message: Any) -> None:
        """Under ``io``: one message from the listener."""
        if not isinstance(message, list) or not message:
            return
        kind = message[0]
        if kind == b"message" and len(message) == 3 and message[1] == _CHANNEL:
            self._invalidate(message[2])
        elif kind == b"pong" and len(message) == 2:
            while self._pings:
                token, sent = self._pings.popleft()
                if token == message[1]:
                    with self.lock:
                        self.pong_until = sent + self.interval
                        self._refresh()
                    break

    def _invalidate(self, keys: Any) -> None:
        if not isinstance(keys, list):  # null: the server forgot every tracked key
            with self.lock:
                self.entries.clear()
            return
        encoding = self._encoding
        names = [k.decode(encoding, "replace") if isinstance(k, bytes) else str(k) for k in keys]
        with self.lock:
            self.entries.invalidate(names)

    # -- a waiting thread that reads the listener itself --------------------------------

    def claim(self, waiter: Waiter) -> bool:
        """Make ``waiter``'s thread the reader, if it is the one waiter and no thread reads in
        its stead already; the listener thread is told to leave the socket to it unless it
        does already. A waiter refused (it sleeps on its event) wakes the listener thread if
        a reader that let go left it parked: it must read for that waiter now."""
        with self.lock:
            if (
                self.reader is not None
                or self.closed
                or self.listen_fd < 0
                or not self.entries.watchers.only(waiter)
            ):
                claimed, wake = False, self.reader is None and self.parked
            else:
                self.reader = waiter
                waiter.sleep_elsewhere(self._alarm)
                claimed, wake = True, not self.parked
        if wake:
            self._wake()
        return claimed

    def release(self, waiter: Waiter) -> None:
        """``waiter``'s thread reads no more: the listener thread reads again from its next
        turn (see the module's notes)."""
        with self.lock:
            if self.reader is not waiter:
                return
            self.reader = None
            waiter.sleep_elsewhere(None)
            closed = self.closed
        if closed:
            self._close_alarm()

    def read_for(self, waiter: Waiter, seconds: float) -> None:
        """On the reader's thread: sleep on the listener's socket for up to ``seconds``,
        reading and applying what comes in, until ``waiter`` is told something."""
        deadline = time.monotonic() + seconds
        with self.lock:
            fd, epoch = self.listen_fd, self.epoch
            if fd < 0 or self.reader is not waiter:
                return
        poller = select.poll()
        poller.register(fd, select.POLLIN)
        poller.register(self._alarm_r.fileno(), select.POLLIN)
        while True:
            # a reset or a close tells the waiter (and rings) before the socket is closed
            with self.lock:
                if waiter.pending() or self.epoch != epoch or self.reader is not waiter:
                    return
            now = time.monotonic()
            if now >= deadline:
                return
            ready = {fd for fd, _mask in poller.poll((deadline - now) * 1000.0)}
            if self._alarm_r.fileno() in ready:
                _drain_bytes(self._alarm_r)
            if fd in ready:
                self.drain()

    def _alarm(self) -> None:
        _send_byte(self._alarm_w)

    def _close_alarm(self) -> None:
        for end in (self._alarm_r, self._alarm_w):
            end.close()

    def _reset(self, error: BaseException | None) -> None:
        with self.io, self.lock:
            peers = (self._listener, self._checker)
            self._listener = self._checker = None
            self._drop_all(error)
        for peer in peers:
            if peer is not None:
                peer.close()

    def _wake(self) -> None:
        _send_byte(self._wake_w)

    def wake_for(self, expires: float) -> None:
        """The listener thread sleeps until the soonest expiry: wake it for a sooner one.
        Under ``lock``."""
        if expires < math.inf and self.entries.next_expiry() == expires:
            self._wake()

    def _close_wake(self) -> None:
        for end in (self._wake_r, self._wake_w):
            end.close()

    def forked(self) -> None:
        """In a forked child: the link and its thread stay the parent's, so the child caches
        nothing and its waits act as on a link that is down. Locks held by the parent's
        threads at the fork would never be released here: new ones."""
        self.lock = threading.Lock()
        self.io = threading.Lock()
        self.data_lock = threading.Lock()
        self._stop.set()
        self._listener = self._checker = self._data = None
        self.reader = None
        self.parked = False  # no thread of this link runs here: nothing to wake
        self.entries.watchers.forked()
        with self.lock:
            self._data_watch, self._data_fd, self._data_lost = None, -1, False
            self._drop_all(None)

    def close(self, timeout: float) -> None:
        with self.lock:
            self.closed = True
            self.entries.watchers.notify_all()
        self._stop.set()
        self._wake()
        if self._thread.is_alive() and self._thread is not threading.current_thread():
            self._thread.join(timeout)
        if not self._thread.is_alive():
            self._reset(None)
        with self.data_lock:
            conn, self._data = self._data, None
            if conn is not None:
                conn.disconnect()
        with self.lock:
            self._unwatch_data()
            reading = self.reader is not None  # its release closes the alarm
        if not reading:
            self._close_alarm()
        _LINKS.discard(self)


_LINKS: weakref.WeakSet[Link] = weakref.WeakSet()


def _follow_data(pollers: tuple[Any, ...], watched: int, data_fd: int) -> int:
    """Watch the data connection's socket ``data_fd`` in place of ``watched``."""
    if data_fd != watched:
        for poller in pollers:
            if watched >= 0:
                poller.unregister(watched)
            if data_fd >= 0:
                poller.register(data_fd, CLOSED)
    return data_fd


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
    for link in list(_LINKS):
        link.forked()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)
