"""The store client's GETs on a single server, read without redis-py's reply parser.

A GET of one key goes out on a connection that the calling thread keeps for these reads, and
native code (:func:`~lumo_sdk.redis._wire._payload_text.get_value`) sends it and receives the
reply without the GIL: a payload's frame text is received straight into the str that holds
it, so the long text is copied once, by the kernel. What that code leaves to Python (an error
reply, an unexpected type, a value over the limit, a TLS socket) and the GETs of many keys
are read by :func:`~lumo_sdk.redis._wire.replies.read_replies`: the header once, the value
received into the thread's reused buffer and handed to the caller's parse there, every bound
checked once per reply rather than per receive. Anything that goes wrong drops the
connection, so no read ever starts on one with a reply half read.
"""

from __future__ import annotations

import math
import os
import socket
import threading
import weakref
from collections.abc import Sequence
from typing import Any, Callable

import redis

from ..errors import PayloadError
from ._payload_text import get_value
from .call_deadline import LEAST_ROUND_TRIP, bounded, socket_bounded, time_left
from .redis_internals import connection_socket, reply_error
from .replies import BoundedSocket, Taker, WrongReply, pool_connection_getter, read_replies

__all__ = ["DirectGets", "Failed", "SplitTaker", "copy_value"]

# get_value's answers, by their first item
_NULL, _VALUE, _SPLIT, _CONTINUE, _TIMEOUT, _CLOSED, _NO_CRLF, _STALE = range(8)
_MAX_COMMANDS = 4096  # GET commands kept packed, by key


class _Process:
    """This process's id, kept current across forks without a system call per read."""

    pid = os.getpid()

    @classmethod
    def forked(cls) -> None:
        cls.pid = os.getpid()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_Process.forked)

# what a GET whose frame text was split off is handed to: (before, key_at, text, after)
SplitTaker = Callable[[bytes, int, str, bytes], Any]


class Failed:
    """A parse that failed on a reply read in full (the connection is fine)."""

    __slots__ = ("error",)

    def __init__(self, error: PayloadError) -> None:
        self.error = error


def copy_value(view: memoryview, start: int, end: int) -> bytes:
    return view[start:end].tobytes()


class _ThreadConnection(threading.local):
    conn: Any = None
    busy = False  # a one-key GET is under way on conn


def _socket_of(conn: Any) -> socket.socket:
    """The plain socket under ``conn``'s reply guard; ConnectionError once it was closed (by
    close() in another thread, say)."""
    guarded = connection_socket(conn)
    if guarded is None:
        raise redis.ConnectionError(_reading_failed(conn, "the connection was closed"))
    raw: socket.socket = guarded.raw
    return raw


class DirectGets:
    """The GETs of a single server: one key's on the thread's own connection, read natively;
    many keys' on a pooled connection, read by
    :func:`~lumo_sdk.redis._wire.replies.read_replies`."""

    __slots__ = (
        "__weakref__", "_commands", "_get_connection", "_mine", "_native", "_owned", "_pool",
    )  # fmt: skip

    def __init__(self, pool: redis.ConnectionPool) -> None:
        self._pool = pool
        self._get_connection = pool_connection_getter(pool)
        # a TLS socket's bytes are not the reply's: those GETs take the Python reader
        self._native = not issubclass(pool.connection_class, redis.SSLConnection)
        # each thread's connection for one-key GETs: made by the pool, held by the thread
        # (its socket closes when the thread ends) and closed by close()
        self._mine = _ThreadConnection()
        self._owned: weakref.WeakSet[Any] = weakref.WeakSet()
        self._commands: dict[str, bytes] = {}

    def close(self) -> None:
        for conn in list(self._owned):
            conn.disconnect()

    def get(self, key: str, limit: int, take: Taker, take_split: SplitTaker) -> Any:
        """The GET of ``key``: ``take_split(before, key_at, text, after)`` for a payload whose
        frame text is plain, ``take(view, start, end)`` for any other value, None for a
        missing key, or the server's error for it."""
        mine = self._mine
        if not self._native or mine.busy:
            # a read begun while this thread's own is under way (a signal handler's) takes a
            # pooled connection: on the thread's, it would read the other read's reply
            return self.read([key], limit, take)[0]
        mine.busy = True
        try:
            conn = self._connection()
            with _DroppedOnError(conn, [key]):
                return self._get_on(conn, key, limit, take, take_split)
        finally:
            mine.busy = False

    def _get_on(self, conn: Any, key: str, limit: int, take: Taker, take_split: SplitTaker) -> Any:
        answer = self._get_value(conn, self._command(conn, key), limit)
        kind = answer[0]
        if kind == _SPLIT:
            return take_split(answer[1], answer[2], answer[3], answer[4])
        if kind == _VALUE:
            value = answer[1]
            return take(memoryview(value), 0, len(value))
        if kind == _NULL:
            return None
        if kind == _CONTINUE:
            parse_error = reply_error(conn)
            # a duplicate of the socket, made at once: a close() in another thread cannot
            # hand its descriptor to another socket under this read
            with _socket_of(conn).dup() as sock, socket_bounded(sock, LEAST_ROUND_TRIP):
                return read_replies(sock, 1, limit, take, parse_error, answer[1], answer[2])[0]
        conn.disconnect()  # the reply was not read to its end
        if kind == _TIMEOUT:
            raise _timed_out(conn, [key])
        if kind == _NO_CRLF:
            raise WrongReply("a bulk string without its CRLF")
        what = "Connection closed." if kind == _CLOSED else "bytes were waiting unread"
        raise redis.ConnectionError(_reading_failed(conn, what))

    def _get_value(self, conn: Any, command: bytes, limit: int) -> tuple[Any, ...]:
        raw = _socket_of(conn)
        # within the calling stream's deadline, when it set one
        timeout = bounded(raw.gettimeout(), LEAST_ROUND_TRIP)
        answer: tuple[Any, ...] = get_value(raw, command, timeout, limit)
        if answer[0] == _STALE:
            # a reply never read, or the server's goodbye (a restart): a fresh connection
            conn.disconnect()
            conn.connect()
            raw = _socket_of(conn)
            answer = get_value(raw, command, timeout, limit)
        return answer

    def _command(self, conn: Any, key: str) -> bytes:
        command = self._commands.get(key)
        if command is None:
            if len(self._commands) >= _MAX_COMMANDS:
                self._commands.clear()
            command = self._commands[key] = b"".join(conn.pack_command("GET", key))
        return command

    def _connection(self) -> Any:
        """This thread's connection, connected; a fresh one in a forked child."""
        conn = self._mine.conn
        if conn is None or conn.pid != _Process.pid:
            # made as the pool makes its own, but not counted among them: the thread holds it
            pool = self._pool
            conn = self._mine.conn = pool.connection_class(**pool.connection_kwargs)
            self._owned.add(conn)
        if connection_socket(conn) is None:
            conn.connect()
        sock = connection_socket(conn)  # once: a close() in another thread may clear it at any time
        if sock is None:
            raise redis.ConnectionError(_reading_failed(conn, "the connection was closed"))
        if not isinstance(sock, BoundedSocket) or type(sock.raw) is not socket.socket:
            conn.disconnect()
            raise redis.ConnectionError("the connection lost its reply guard")
        return conn

    def read(
        self, keys: list[str], limit: int, take: Taker, takes: Sequence[Taker] | None = None
    ) -> list[Any]:
        """The GETs of ``keys`` in one pipelined round trip: ``take`` (or ``takes[i]`` for the
        i-th key) of each value, still in the receive buffer."""
        conn = self._get_connection()
        try:
            with _DroppedOnError(conn, keys):
                sock = connection_socket(conn)
                if not isinstance(sock, BoundedSocket):
                    raise redis.ConnectionError("the connection lost its reply guard")
                if len(keys) == 1:
                    conn.send_packed_command(conn.pack_command("GET", keys[0]))
                else:
                    conn.send_packed_command(conn.pack_commands([("GET", key) for key in keys]))
                parse_error = reply_error(conn)
                with socket_bounded(sock.raw, LEAST_ROUND_TRIP):
                    return read_replies(sock.raw, len(keys), limit, take, parse_error, takes=takes)
        finally:
            self._pool.release(conn)


class _DroppedOnError:
    """Around a read on ``conn``: any failure drops the connection, and a socket's failure
    is raised as redis-py's error that names the server."""

    __slots__ = ("_conn", "_keys")

    def __init__(self, conn: Any, keys: list[str]) -> None:
        self._conn = conn
        self._keys = keys

    def __enter__(self) -> None:
        pass

    def __exit__(
        self, kind: type[BaseException] | None, exc: BaseException | None, tb: object
    ) -> None:
        if exc is None:
            return
        conn = self._conn
        conn.disconnect()
        if isinstance(exc, socket.timeout):
            raise _timed_out(conn, self._keys) from None
        if isinstance(exc, OSError) or type(exc) is redis.ConnectionError:
            raise redis.ConnectionError(_reading_failed(conn, exc)) from None


def _timed_out(conn: Any, keys: list[str]) -> redis.TimeoutError:
    return redis.TimeoutError(
        f"Timeout reading from {_server(conn)}: no complete reply to the GET of key "
        f"{keys[0]!r}"
        + (f" and {len(keys) - 1} more" if len(keys) > 1 else "")
        + (
            " by the calling stream's deadline"
            if time_left() < (conn.socket_timeout or math.inf)
            else f" within socket_timeout ({conn.socket_timeout} s)"
        )
    )


def _reading_failed(conn: Any, exc: BaseException | str) -> str:
    return f"Error while reading from {_server(conn)}: {exc}"


def _server(conn: Any) -> str:
    """Where a connection goes, as redis-py's own errors name it."""
    path = getattr(conn, "path", None)
    return str(path) if path else f"{conn.host}:{conn.port}"
