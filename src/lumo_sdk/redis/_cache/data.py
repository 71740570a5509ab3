"""The client cache's data connection: the one its reads go out on, mixed into
:class:`~lumo_sdk.redis._cache.link.Link`.

A one-key read whose tracking the server already confirmed on the connection goes out as
``PTTL`` and ``GET`` in one send and is read natively
(:func:`~lumo_sdk.redis._wire._payload_text.get_value`): no reply objects, the value received
into the call's buffer (a payload's frame text straight into its str). Everything else (the
first read of each connection and listener, many keys, TLS) goes through redis-py's reader.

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
import socket
import threading
from typing import TYPE_CHECKING, Any

import redis

from .._wire._payload_text import get_value
from .._wire.call_deadline import bounded, socket_bounded
from .._wire.redis_internals import connection_socket, reply_error
from .._wire.replies import BoundedSocket, WrongReply, read_replies
from .entries import Entries
from .inbox import CLOSED, Inbox

if TYPE_CHECKING:
    from .link import LinkId

__all__ = ["DataConnection", "Split"]

# get_value's answers, by their first item
_NULL, _VALUE, _SPLIT, _CONTINUE, _TIMEOUT, _CLOSED, _NO_CRLF, _STALE, _BAD_LEAD, _LEAD = range(10)
_MAX_COMMANDS = 4096  # PTTL and GET commands kept packed, by key


class Split:
    """A value whose frame text the native read landed in a str of its own:
    ``before + text + after`` is the value, and the frame's key starts at ``before[key_at]``."""

    __slots__ = ("after", "before", "key_at", "text")

    def __init__(self, before: bytes, key_at: int, text: str, after: bytes) -> None:
        self.before = before
        self.key_at = key_at
        self.text = text
        self.after = after

    def joined(self) -> bytes:
        return self.before + self.text.encode("ascii") + self.after


def _copy(view: memoryview, start: int, end: int) -> bytes:
    return view[start:end].tobytes()


def _failed(conn: Any, key: str, kind: int) -> redis.RedisError:
    """The error of a native read that ended as ``kind``, its reply not read to its end."""
    if kind == _TIMEOUT:
        return redis.TimeoutError(
            f"Timeout reading from {_server(conn)}: no complete reply to the cache's read of "
            f"key {key!r}"
        )
    if kind == _CLOSED:
        return redis.ConnectionError(f"Error while reading from {_server(conn)}: closed")
    if kind == _NO_CRLF:
        return WrongReply("a bulk string without its CRLF")
    return WrongReply("an answer to PTTL that is neither an integer nor an error")


def _server(conn: Any) -> str:
    path = getattr(conn, "path", None)
    return str(path) if path else f"{conn.host}:{conn.port}"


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
        # a TLS socket's bytes are not the replies: those reads take redis-py's reader
        self._data_native = not issubclass(pool.connection_class, redis.SSLConnection)
        self._ttl_gets: dict[str, bytes] = {}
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

    def tracked_get(self, key: str, link: LinkId, limit: int) -> tuple[Any, Any] | None:
        """``key``'s value (bytes, a :class:`Split`, None for a missing key, or the server's
        error for it) and its ``PTTL`` reply, from one round trip read natively, the key
        tracked towards ``link``; None where this read does not apply (the tracking not yet
        confirmed on the connection for ``link``, TLS): ``tracked_round_trip`` then. A value
        over ``limit`` is refused from its header. A failure closes the connection, forgetting
        every key it tracked, and raises."""
        with self.data_lock:
            if self._data_lost:  # a peek: a loss flagged after it cleared the marks already
                self._close_lost_data()
            conn = self._data
            if (
                conn is None
                or not self._data_native
                or self._tracked_for != (self._data_serial, link.epoch)
            ):
                return None
            sock = connection_socket(conn)
            # under the reply guard, or a client's own: the bounds are applied here
            raw = sock.raw if isinstance(sock, BoundedSocket) else sock
            if type(raw) is not socket.socket:
                return None
            try:
                answer = self._native_get(conn, raw, key, limit)
            except BaseException:
                self._data_failed(conn)
                raise
            if answer is None:  # bytes were waiting: a fresh connection, tracked anew
                self._data_failed(conn)
            # a close by the server meanwhile was seen by check_data, which forgot the marks
            # and flagged it: the next round trip disconnects it
            return answer

    def _native_get(
        self, conn: Any, raw: socket.socket, key: str, limit: int
    ) -> tuple[Any, Any] | None:
        command = self._ttl_gets.get(key)
        if command is None:
            if len(self._ttl_gets) >= _MAX_COMMANDS:
                self._ttl_gets.clear()
            command = b"".join(conn.pack_commands([("PTTL", key), ("GET", key)]))
            self._ttl_gets[key] = command
        # within the calling consumer's deadline, but at least one check interval
        timeout = bounded(raw.gettimeout(), self.interval)
        try:
            answer = get_value(raw, command, timeout, limit, True)
        except OSError as exc:
            raise redis.ConnectionError(f"Error while reading from {_server(conn)}: {exc}") from exc
        if answer[0] == _LEAD:
            first, answer = answer[1], answer[2]
            pttl = first if type(first) is int else reply_error(conn)(first)
            kind = answer[0]
            if kind == _VALUE:
                return answer[1], pttl
            if kind == _SPLIT:
                return Split(answer[1], answer[2], answer[3], answer[4]), pttl
            if kind == _NULL:
                return None, pttl
            if kind == _CONTINUE:
                error = reply_error(conn)
                with socket_bounded(raw, self.interval):
                    value = read_replies(raw, 1, limit, _copy, error, answer[1], answer[2])
                return value[0], pttl
        if answer[0] == _STALE:
            return None
        raise _failed(conn, key, answer[0])

    def _data_failed(self, conn: Any) -> None:
        """Under ``data_lock``: the data connection failed; what it tracked is forgotten."""
        self._data = None
        with self.lock:
            self._unwatch_data()
            self.entries.clear()
        conn.disconnect()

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
            self._data_failed(conn)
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
                # a reply, kept without the traceback of its parse: that traceback holds this
                # frame, which holds the list that holds it, and through the frames above, the
                # caller's cycle and the frames it decoded, until a garbage collection
                replies.append(exc.with_traceback(None))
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
