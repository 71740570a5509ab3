"""The redis-py internals the store client uses are still there: a redis-py release that drops
or renames one fails here, naming it, rather than somewhere deep in a read."""

from __future__ import annotations

import socket

import pytest
import redis

from lumo_sdk.redis import RedisWrapper
from lumo_sdk.redis._wire.redis_internals import (
    connection_socket,
    reply_error,
    set_connection_socket,
)
from lumo_sdk.redis._wire.replies import BoundedSocket

VERSION = f"redis-py {redis.__version__}"


@pytest.fixture
def connection(redis_server) -> redis.Connection:  # type: ignore[no-untyped-def]
    conn = redis.Connection(host="127.0.0.1", port=redis_server.port, socket_timeout=5)
    yield conn
    conn.disconnect()


def test_a_connection_has_a_socket_while_connected_and_none_after(connection) -> None:
    assert hasattr(connection, "_sock"), f"{VERSION}: Connection has no _sock"
    assert connection_socket(connection) is None
    connection.connect()
    assert isinstance(connection_socket(connection), socket.socket), VERSION
    connection.disconnect()
    assert connection_socket(connection) is None, VERSION


def test_a_socket_put_under_a_connection_carries_its_replies(connection) -> None:
    connection.connect()
    guarded = BoundedSocket(connection_socket(connection))
    set_connection_socket(connection, guarded)
    connection.send_command("PING")
    assert connection.read_response() in (b"PONG", "PONG"), VERSION
    assert connection_socket(connection) is guarded


@pytest.mark.parametrize(
    ("reply", "kind"),
    [
        ("WRONGTYPE Operation against a key holding the wrong kind of value", redis.ResponseError),
        ("NOSCRIPT No matching script", redis.exceptions.NoScriptError),
        ("ERR something else", redis.ResponseError),
    ],
)
def test_the_parser_makes_the_error_of_a_reply(connection, reply: str, kind: type) -> None:
    connection.connect()
    assert hasattr(connection, "_parser"), f"{VERSION}: Connection has no _parser"
    assert hasattr(connection._parser, "parse_error"), f"{VERSION}: its parser has no parse_error"
    error = reply_error(connection)(reply)
    assert type(error) is kind, f"{VERSION}: {reply!r} made {error!r}"
    assert str(error) in reply


def test_the_wrappers_connections_carry_the_reply_guard(redis_url: str) -> None:
    with RedisWrapper(redis_url) as store:
        store.client.ping()
        pool = store.client.connection_pool
        try:
            conn = pool.get_connection()
        except TypeError:  # before redis-py 5.3 it takes the command's name
            conn = pool.get_connection("PING")
        try:
            assert isinstance(connection_socket(conn), BoundedSocket), VERSION
        finally:
            pool.release(conn)
