"""Store clients for a Redis Cluster and for a master watched by Redis Sentinel.

Two URL forms, registered with :class:`~lumo_sdk.redis.redis_wrapper.RedisWrapper`::

    redis+cluster://[[user]:password@]host:port[,host:port...][/0]
    redis+sentinel://[[user]:password@]host:port[,host:port...]/service_name[/db]

The hosts are startup nodes (cluster) or sentinels (sentinel); a missing port means 6379 for a
cluster node and 26379 for a sentinel. The password, like the user, comes only from the URL
(percent-encoded when it holds reserved characters) and authenticates to the data nodes: the
cluster's masters, or the master and replicas behind Sentinel. The sentinels themselves are
asked without a password. It is handed to redis-py as a credential provider, so no repr of a
client, pool or connection shows it, and every message here masks it.

Both clients get the options :class:`RedisWrapper` gives a single server: its timeouts, its
retry policy and no ``CLIENT SETINFO``.
"""

from __future__ import annotations

from typing import Any, Callable
from urllib.parse import unquote

import redis
from redis.cluster import ClusterNode, RedisCluster
from redis.credentials import UsernamePasswordCredentialProvider
from redis.exceptions import RedisClusterException
from redis.sentinel import Sentinel

# redis_wrapper imports this module to register the factories: take the module, not its names
from . import redis_wrapper as _wrapper

__all__ = [
    "CLUSTER_SCHEME",
    "SENTINEL_SCHEME",
    "TopologyURL",
    "cluster_client",
    "parse_topology_url",
    "sentinel_client",
]

CLUSTER_SCHEME = "redis+cluster"
SENTINEL_SCHEME = "redis+sentinel"
_DEFAULT_PORTS = {CLUSTER_SCHEME: 6379, SENTINEL_SCHEME: 26379}
_FORMS = {
    CLUSTER_SCHEME: "redis+cluster://[[user]:password@]host:port[,host:port...][/0]",
    SENTINEL_SCHEME: (
        "redis+sentinel://[[user]:password@]host:port[,host:port...]/service_name[/db]"
    ),
}
# The option under which RedisWrapper hands the factories a function that each new connection
# gets called with before its handshake (it wraps the socket); popped before redis-py sees it.
REPLY_GUARD = "lumo_reply_guard"
# Connection options that only a single-server URL can carry.
_SENTINEL_KWARGS = ("socket_timeout", "socket_connect_timeout", "lib_name", "lib_version")


def mask_url(url: str) -> str:
    return _wrapper.mask_url(url)


class TopologyURL:
    """The parts of a cluster or sentinel URL. ``repr`` never shows the password."""

    __slots__ = ("db", "hosts", "password", "scheme", "service_name", "username")

    def __init__(
        self,
        scheme: str,
        hosts: list[tuple[str, int]],
        username: str | None,
        password: str | None,
        service_name: str | None,
        db: int,
    ) -> None:
        self.scheme = scheme
        self.hosts = hosts
        self.username = username
        self.password = password
        self.service_name = service_name
        self.db = db

    def __repr__(self) -> str:
        secret = None if self.password is None else "***"
        return (
            f"TopologyURL(scheme={self.scheme!r}, hosts={self.hosts!r}, "
            f"username={self.username!r}, password={secret!r}, "
            f"service_name={self.service_name!r}, db={self.db!r})"
        )

    def credential_provider(self) -> UsernamePasswordCredentialProvider | None:
        if self.username is None and self.password is None:
            return None
        return UsernamePasswordCredentialProvider(self.username, self.password or "")


def with_reply_guard(options: dict[str, Any]) -> dict[str, Any]:
    """``options`` for redis-py, the reply guard given as its ``redis_connect_func``."""
    kwargs = dict(options)
    guard: Callable[[Any], None] | None = kwargs.pop(REPLY_GUARD, None)
    if guard is not None:

        def connect(connection: Any) -> None:
            guard(connection)
            connection.on_connect()

        kwargs["redis_connect_func"] = connect
    return kwargs


def _malformed(url: str, scheme: str, why: str) -> ValueError:
    expected = _FORMS[scheme]
    return ValueError(f"malformed {scheme}:// URL {mask_url(url)}: {why} (expected {expected})")


def _parse_host(url: str, scheme: str, item: str) -> tuple[str, int]:
    default_port = _DEFAULT_PORTS[scheme]
    if item.startswith("["):  # [IPv6]:port
        end = item.find("]")
        if end < 0:
            raise _malformed(url, scheme, f"unclosed '[' in host {item!r}")
        host, rest = item[1:end], item[end + 1 :]
        if rest and not rest.startswith(":"):
            raise _malformed(url, scheme, f"unexpected {rest!r} after ']' in host {item!r}")
        port_text = rest[1:] if rest else None
    elif item.count(":") > 1:
        raise _malformed(url, scheme, f"IPv6 address {item!r} must be written as [address]:port")
    else:
        host, sep, port_text = item.partition(":")
        if not sep:
            port_text = None
    if not host:
        raise _malformed(url, scheme, f"empty host in {item!r}")
    if port_text is None:
        return host, default_port
    if not port_text.isdigit() or not 0 < int(port_text) < 65536:
        raise _malformed(url, scheme, f"port {port_text!r} of host {host!r} is not within 1..65535")
    return host, int(port_text)


def parse_topology_url(url: str) -> TopologyURL:
    """Split a ``redis+cluster://`` or ``redis+sentinel://`` URL; ValueError names what is wrong."""
    if type(url) is not str:
        raise TypeError(f"a Redis URL must be a str, got {type(url).__name__}")
    scheme, sep, rest = url.partition("://")
    scheme = scheme.lower()
    if not sep or scheme not in _FORMS:
        known = ", ".join(f"{s}://" for s in _FORMS)
        raise ValueError(f"not a cluster or sentinel URL: {mask_url(url)} ({known})")
    if "?" in rest or "#" in rest:
        raise _malformed(url, scheme, "query options and fragments are not supported")
    authority, _, path = rest.partition("/")
    # the password may hold '@' when percent-encoding was forgotten: split at the last one
    userinfo, at, hostlist = authority.rpartition("@")
    username = password = None
    if at:
        user_text, colon, password_text = userinfo.partition(":")
        username = unquote(user_text) or None
        if colon:
            password = unquote(password_text)
    if not hostlist:
        raise _malformed(url, scheme, "no host")
    hosts = [_parse_host(url, scheme, item) for item in hostlist.split(",")]
    segments = path.split("/") if path else []
    if segments and segments[-1] == "":
        segments.pop()  # one trailing slash
    service_name = None
    db_text = None
    if scheme == CLUSTER_SCHEME:
        if len(segments) > 1:
            raise _malformed(url, scheme, f"unexpected path /{path}")
        db_text = segments[0] if segments else None
        if db_text is not None and db_text != "0":
            raise _malformed(url, scheme, f"a cluster has only database 0, got /{db_text}")
    else:
        if not segments or not segments[0]:
            raise _malformed(url, scheme, "no service name")
        if len(segments) > 2:
            raise _malformed(url, scheme, f"unexpected path /{path}")
        service_name = unquote(segments[0])
        db_text = segments[1] if len(segments) == 2 else None
        if db_text is not None and not db_text.isdigit():
            raise _malformed(url, scheme, f"database {db_text!r} is not a number")
    db = int(db_text) if db_text else 0
    return TopologyURL(scheme, hosts, username, password, service_name, db)


class _ClusterPools:
    """What :meth:`RedisWrapper.close` calls ``connection_pool``: every node's pool at once."""

    def __init__(self, cluster: RedisCluster) -> None:
        self._cluster = cluster

    def disconnect(self) -> None:
        for node in self._cluster.get_nodes():
            if node.redis_connection is not None:
                node.redis_connection.connection_pool.disconnect()


class LumoRedisCluster(RedisCluster):
    """redis-py's cluster client, with the close/repr surface of a single-server client."""

    def __init__(self, *args: Any, reply_guard: Callable[[Any], None] | None = None, **kwargs: Any):
        self._reply_guard = reply_guard
        super().__init__(*args, **kwargs)

    def on_connect(self, connection: Any) -> None:
        # RedisCluster hands its own on_connect to every node's connections; a user's
        # redis_connect_func would run after the handshake, too late to wrap the socket
        if self._reply_guard is not None:
            self._reply_guard(connection)
        super().on_connect(connection)

    @property
    def connection_pool(self) -> _ClusterPools:
        return _ClusterPools(self)

    def __repr__(self) -> str:
        nodes = ",".join(f"{n.host}:{n.port}" for n in self.startup_nodes)
        return f"<{type(self).__qualname__}(startup_nodes={nodes})>"


def cluster_client(url: str, options: dict[str, Any]) -> LumoRedisCluster:
    """Client factory for ``redis+cluster://`` URLs (see :data:`RedisWrapper` URL schemes)."""
    parts = parse_topology_url(url)
    if parts.scheme != CLUSTER_SCHEME:
        raise ValueError(f"not a {CLUSTER_SCHEME}:// URL: {mask_url(url)}")
    kwargs = dict(options)
    kwargs.pop("db", None)
    guard = kwargs.pop(REPLY_GUARD, None)
    provider = parts.credential_provider()
    if provider is not None:
        kwargs["credential_provider"] = provider
    try:
        return LumoRedisCluster(
            startup_nodes=[ClusterNode(host, port) for host, port in parts.hosts],
            reply_guard=guard,
            **kwargs,
        )
    except (redis.RedisError, RedisClusterException) as exc:
        # redis-py reports unreachable startup nodes as a RedisClusterException listing them
        raise redis.ConnectionError(
            f"cannot reach the Redis Cluster at {mask_url(url)}: {exc}"
        ) from None


def sentinel_client(url: str, options: dict[str, Any]) -> redis.Redis:
    """Client factory for ``redis+sentinel://`` URLs: the current master of the service.

    Every command goes to the master that the sentinels name at connect time; after a failover
    the next connection (the retry of a failed command included) asks them again.
    """
    parts = parse_topology_url(url)
    if parts.scheme != SENTINEL_SCHEME:
        raise ValueError(f"not a {SENTINEL_SCHEME}:// URL: {mask_url(url)}")
    assert parts.service_name is not None
    kwargs = with_reply_guard(options)
    kwargs["db"] = parts.db
    provider = parts.credential_provider()
    if provider is not None:
        kwargs["credential_provider"] = provider
    sentinel_kwargs = {k: kwargs[k] for k in _SENTINEL_KWARGS if k in kwargs}
    sentinel = Sentinel(parts.hosts, sentinel_kwargs=sentinel_kwargs)
    return sentinel.master_for(parts.service_name, **kwargs)
