"""The client cache's data connection: the one its reads go out on, mixed into
:class:`~lumo_sdk.redis._cache.link.Link`.

The server tracks keys per connection and says nothing when one closes (its idle timeout, a
``CLIENT KILL``, a reply refused from its length), so the keys read over this connection are
kept only while it is known open: its close drops every entry. The listener thread and each
cached read watch its socket for that (``check_data``).

Fields: ``_data`` (the connection) is guarded by ``data_lock``, which serialises the round
trips; ``_data_fd``, ``_data_watch`` and ``_data_lost`` by the link's ``lock``, which is taken
after ``data_lock``, never before.
"""

from __future__ import annotations

import select
import threading
from typing import TYPE_CHECKING, Any

import redis

from .._wire.call_deadline import socket_bounded
from .._wire.redis_internals import connection_socket
from .entries import Entries
from .inbox import CLOSED, Inbox

if TYPE_CHECKING:
    from .link import LinkId

__all__ = ["DataConnection"]


def _text(value: Any) -> bytes:
    if isinstance(value, bytes):
        return value
    return str(value).encode()


class DataConnection:
    """The data connection's part of the link."""

    # the link's own, which this part uses
    lock: threading.Lock
    entries: Entries
    interval: float
    _inbox: Inbox | None

    def _wake(self) -> None:
        raise NotImplementedError

    def _init_data(self, pool: redis.ConnectionPool, kwargs: dict[str, Any]) -> None:
        self._data_pool = pool
        self._data_kwargs = kwargs
        self.data_lock = threading.Lock()
        # guarded by data_lock
        self._data: Any = None
        self._data_serial = 0  # of the connection, one more at each connect
        # (connection serial, link epoch) for which the server confirmed the tracking
        self._tracked_for: tuple[int, int] | None = None
        # guarded by lock
        self._data_fd = -1
        self._data_watch: Any = None  # select.poll of the data socket, for its close
        self._data_lost = False

    def round_trip(self, commands: list[tuple[Any, ...]]) -> list[Any]:
        """Send ``commands`` in one round trip on the data connection and answer the replies,
        a server error in its reply's place. A failure closes the connection, forgetting every
        key it tracked, and raises."""
        with self.data_lock:
            return self._send(commands, None)[1]

    def tracked_round_trip(
        self, commands: list[tuple[Any, ...]], link: LinkId
    ) -> tuple[bool, list[Any]]:
        """``round_trip`` of ``commands`` with the keys they read tracked towards ``link``'s
        listener, and whether the server confirmed that it is ours (``CLIENT LIST`` names it
        on the very server that ran the commands). Sent with the commands once per life of
        the data connection and of the listener: until either ends, it holds."""
        with self.data_lock:
            return self._send(commands, link)

    def _send(self, commands: list[tuple[Any, ...]], link: LinkId | None) -> tuple[bool, list[Any]]:
        """Under ``data_lock``: one round trip, with the tracking turned on first for ``link``
        unless the server confirmed it for this connection and this listener already."""
        self._close_lost_data()
        conn = self._data
        if conn is None:
            conn = self._data = self._connect_data()
            self._data_serial += 1
        life = (self._data_serial, -1 if link is None else link.epoch)
        prefix: list[tuple[Any, ...]] = []
        if link is not None and self._tracked_for != life:
            prefix.append(("CLIENT", "TRACKING", "ON", "REDIRECT", link.client_id))
            prefix.append(("CLIENT", "LIST", "ID", link.client_id))
        try:
            # within the calling consumer's deadline, but at least one check interval
            with socket_bounded(connection_socket(conn), self.interval):
                replies = self._exchange(conn, prefix + commands)
        except BaseException:
            self._data = None
            with self.lock:
                self._unwatch_data()
                self.entries.clear()
            conn.disconnect()
            raise
        self._close_lost_data()  # closed by the server meanwhile: already forgotten
        if link is None:
            return False, replies
        if not prefix:
            return True, replies
        on, listing = replies[0], replies[1]
        tracked = (
            on in (b"OK", "OK")
            and isinstance(listing, (bytes, str))
            and b" name=" + link.name + b" " in _text(listing)
        )
        if tracked:
            self._tracked_for = life
        return tracked, replies[2:]

    @staticmethod
    def _exchange(conn: Any, commands: list[tuple[Any, ...]]) -> list[Any]:
        conn.send_packed_command(conn.pack_commands(commands), check_health=False)
        replies: list[Any] = []
        for _ in commands:
            try:
                replies.append(conn.read_response())
            except redis.ResponseError as exc:
                replies.append(exc)
        return replies

    def _close_lost_data(self) -> None:
        """Under ``data_lock``: disconnect a data connection that ``check_data`` found closed."""
        with self.lock:
            lost, self._data_lost = self._data_lost, False
        if lost and self._data is not None:
            self._data.disconnect()
            self._data = None

    def _connect_data(self) -> Any:
        conn = self._data_pool.connection_class(**self._data_kwargs)
        try:
            conn.connect()
            sock = connection_socket(conn)
            if sock is None:
                raise redis.ConnectionError("the cache's data connection has no socket")
            watch = select.poll()
            watch.register(sock.fileno(), CLOSED)
        except BaseException:
            conn.disconnect()
            raise
        with self.lock:
            self._data_watch, self._data_fd, self._data_lost = watch, sock.fileno(), False
            if self._inbox is not None:
                self._inbox.watch(self._data_fd, CLOSED)
        self._wake()  # the listener thread watches the new socket
        return conn

    def _unwatch_data(self) -> None:
        if self._inbox is not None and self._data_fd >= 0:
            self._inbox.forget(self._data_fd)
        self._data_watch, self._data_fd = None, -1

    def check_data(self) -> None:
        """Forget what the data connection tracked if the server closed it."""
        with self.lock:
            watch = self._data_watch
            if watch is None or not watch.poll(0):
                return
            self._unwatch_data()
            self._data_lost = True
            self.entries.clear()
        # a round trip in progress fails on it, or closes it when done
        if self.data_lock.acquire(blocking=False):
            try:
                self._close_lost_data()
            finally:
                self.data_lock.release()
