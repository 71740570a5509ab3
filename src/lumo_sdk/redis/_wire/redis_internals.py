"""The redis-py internals the store client uses: each in one place, with the versions checked.

redis-py offers no public way to reach a connection's socket, nor the error class its reply
parser makes of an error reply; the reply guard, the native GET and the client cache's own
connections need both. Every use in the package goes through the functions below, and
``tests/test_redis_internals.py`` fails, naming the attribute and the installed redis-py, when
a redis-py release no longer has one.

Checked against redis-py 4.6, 5.x, 6.x and 7.0 (the range ``pyproject.toml`` allows).
"""

from __future__ import annotations

from typing import Any, Callable

import redis

__all__ = ["connection_socket", "reply_error", "set_connection_socket"]


def connection_socket(connection: Any) -> Any:
    """The socket under ``connection`` (a ``redis.connection.AbstractConnection``), None
    while it is not connected or once another thread closed it.

    ``AbstractConnection._sock``: set by ``connect()``, cleared by ``disconnect()``; redis-py
    4.6 to 7.0."""
    return getattr(connection, "_sock", None)


def set_connection_socket(connection: Any, sock: Any) -> None:
    """Put ``sock`` under ``connection`` in place of its socket: the reply guard's wrapper,
    from ``on_connect`` (before the handshake, so every reply goes through it).

    ``AbstractConnection._sock``, read by its parser through ``on_connect``; redis-py 4.6 to
    7.0."""
    connection._sock = sock


def reply_error(connection: Any) -> Callable[[str], redis.RedisError]:
    """What makes the exception of an error reply's text on ``connection``: the subclass for
    its prefix (``WRONGTYPE``, ``NOSCRIPT``, ...), else ``redis.ResponseError``.

    ``_parser.parse_error``, the class method ``BaseParser.parse_error`` that the Python and
    hiredis parsers share; redis-py 4.6 to 7.0."""
    parser = getattr(connection, "_parser", None)
    make: Callable[[str], redis.RedisError] = getattr(parser, "parse_error", redis.ResponseError)
    return make
