"""The store client's GETs on a single server, read without redis-py's reply parser.

A GET is sent on a connection of the wrapper's pool as redis-py would send it; its reply is
read by :func:`~lumo_sdk.redis.replies.read_replies`: the header once, the value received
into the thread's reused buffer and handed to the caller's parse there, every bound checked
once per reply rather than per receive. Anything that goes wrong drops the connection, so
the pool never hands out one with a reply half read.
"""

from __future__ import annotations

import socket
from typing import Any

import redis

from .errors import PayloadError
from .replies import BoundedSocket, Taker, pool_connection_getter, read_replies

__all__ = ["DirectGets", "Failed", "copy_value"]


class Failed:
    """A parse that failed on a reply read in full (the connection is fine)."""

    __slots__ = ("error",)

    def __init__(self, error: PayloadError) -> None:
        self.error = error


def copy_value(view: memoryview, start: int, end: int) -> bytes:
    return view[start:end].tobytes()


class DirectGets:
    """The GETs of a single server's pool, sent on a pooled connection and their replies read
    by :func:`~lumo_sdk.redis.replies.read_replies`: headers read once, values received into
    the thread's reused buffer, every bound checked once per reply rather than per receive."""

    __slots__ = ("_get_connection", "_pool")

    def __init__(self, pool: redis.ConnectionPool) -> None:
        self._pool = pool
        self._get_connection = pool_connection_getter(pool)

    def read(self, keys: list[str], limit: int, take: Taker) -> list[Any]:
        conn = self._get_connection()
        try:
            sock = conn._sock
            if not isinstance(sock, BoundedSocket):
                raise redis.ConnectionError("the connection lost its reply guard")
            if len(keys) == 1:
                conn.send_packed_command(conn.pack_command("GET", keys[0]))
            else:
                conn.send_packed_command(conn.pack_commands([("GET", key) for key in keys]))
            parse_error = getattr(conn._parser, "parse_error", redis.ResponseError)
            return read_replies(sock.raw, len(keys), limit, take, parse_error)
        except socket.timeout:
            conn.disconnect()
            raise redis.TimeoutError(
                f"Timeout reading from {_server(conn)}: no complete reply to the GET of key "
                f"{keys[0]!r}"
                + (f" and {len(keys) - 1} more" if len(keys) > 1 else "")
                + f" within socket_timeout ({conn.socket_timeout} s)"
            ) from None
        except OSError as exc:
            conn.disconnect()
            raise redis.ConnectionError(_reading_failed(conn, exc)) from None
        except redis.ConnectionError as exc:
            conn.disconnect()
            if type(exc) is not redis.ConnectionError:
                raise
            raise redis.ConnectionError(_reading_failed(conn, exc)) from None
        except BaseException:
            conn.disconnect()
            raise
        finally:
            self._pool.release(conn)


def _reading_failed(conn: Any, exc: BaseException) -> str:
    return f"Error while reading from {_server(conn)}: {exc}"


def _server(conn: Any) -> str:
    """Where a connection goes, as redis-py's own errors name it."""
    path = getattr(conn, "path", None)
    return str(path) if path else f"{conn.host}:{conn.port}"
