"""Store clients for a Redis Cluster and for a master watched by Redis Sentinel.

Two URL forms, read by :func:`lumo_sdk.redis.urls.parse_topology_url`::

    redis+cluster://[[user]:password@]host:port[,host:port...][/0]
    redis+sentinel://[[user]:password@]host:port[,host:port...]/service_name[/db]

The hosts are startup nodes (cluster) or sentinels (sentinel); a missing port means 6379 for a
cluster node and 26379 for a sentinel. The password, like the user, comes only from the URL
(percent-encoded when it holds reserved characters) and authenticates to the data nodes: the
cluster's masters, or the master and replicas behind Sentinel. The sentinels themselves are
asked without a password. It is handed to redis-py as a credential provider, so no repr of a
client, pool or connection shows it, and no message here names it.

Both clients get the options :class:`~lumo_sdk.redis.redis_wrapper.RedisWrapper` gives a
single server: its timeouts, no retries, no ``CLIENT SETINFO`` and its reply guard.
"""

from __future__ import annotations

from typing import Any, Callable

import redis
from redis.cluster import ClusterNode, RedisCluster
from redis.credentials import UsernamePasswordCredentialProvider
from redis.exceptions import RedisClusterException
from redis.sentinel import Sentinel

from ..urls import CLUSTER_SCHEME, SENTINEL_SCHEME, TopologyURL, mask_url, parse_topology_url

__all__ = [
    "CLUSTER_SCHEME",
    "REPLY_GUARD",
    "SENTINEL_SCHEME",
    "TopologyURL",
    "cluster_client",
    "parse_topology_url",
    "sentinel_client",
    "with_reply_guard",
]

# The option under which RedisWrapper hands the factories a function that each new connection
# gets called with before its handshake (it wraps the socket); popped before redis-py sees it.
REPLY_GUARD = "lumo_reply_guard"
# Connection options that only a single-server URL can carry.
_SENTINEL_KWARGS = ("socket_timeout", "socket_connect_timeout", "lib_name", "lib_version")


def with_reply_guard(options: dict[str, Any]) -> dict[str, Any]:
    """``options`` for redis-py, the reply guard given as its ``redis_connect_func``."""
    kwargs = dict(options)
    guard: Callable[[Any], None] | None = kwargs.pop(REPLY_GUARD, None)
    if guard is not None:
        # a caller's own redis_connect_func does the handshake in its place, after the guard
        handshake: Callable[[Any], None] | None = kwargs.get("redis_connect_func")

        def connect(connection: Any) -> None:
            guard(connection)
            if handshake is None:
                connection.on_connect()
            else:
                handshake(connection)

        kwargs["redis_connect_func"] = connect
    return kwargs


def _credential_provider(parts: TopologyURL) -> UsernamePasswordCredentialProvider | None:
    if parts.username is None and parts.password is None:
        return None
    return UsernamePasswordCredentialProvider(parts.username, parts.password or "")


class _ClusterPools:
    """What :meth:`RedisWrapper.close` calls ``connection_pool``: every node's pool at once."""

    def __init__(self, cluster: RedisCluster) -> None:
        self._cluster = cluster

    def disconnect(self) -> None:
        for node in self._cluster.get_nodes():  # type: ignore[no-untyped-call]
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
        super().on_connect(connection)  # type: ignore[no-untyped-call]

    @property
    def connection_pool(self) -> _ClusterPools:
        return _ClusterPools(self)

    def __repr__(self) -> str:
        # the nodes manager's: redis-py 4.x keeps no startup_nodes on the client itself
        manager = getattr(self, "nodes_manager", None)
        known = getattr(manager, "startup_nodes", {})
        nodes = ",".join(f"{n.host}:{n.port}" for n in known.values())
        return f"<{type(self).__qualname__}(startup_nodes={nodes})>"


def cluster_client(url: str, options: dict[str, Any]) -> LumoRedisCluster:
    """Client factory for ``redis+cluster://`` URLs (see :data:`RedisWrapper` URL schemes)."""
    parts = parse_topology_url(url)
    if parts.scheme != CLUSTER_SCHEME:
        raise ValueError(f"not a {CLUSTER_SCHEME}:// URL (scheme {parts.scheme}://)")
    kwargs = dict(options)
    kwargs.pop("db", None)
    guard = kwargs.pop(REPLY_GUARD, None)
    provider = _credential_provider(parts)
    if provider is not None:
        kwargs["credential_provider"] = provider
    startup_nodes = [
        ClusterNode(host, port)  # type: ignore[no-untyped-call]
        for host, port in parts.hosts
    ]
    try:
        return LumoRedisCluster(startup_nodes=startup_nodes, reply_guard=guard, **kwargs)
    except (redis.RedisError, RedisClusterException) as exc:
        # redis-py leaves the connection open to a startup node that answered but is no
        # cluster node
        for node in startup_nodes:
            if node.redis_connection is not None:
                node.redis_connection.connection_pool.disconnect()
        # redis-py reports startup nodes that all failed as one RedisClusterException, caused
        # by the last node's error: a refused password is no unreachable cluster
        cause = exc.__cause__ if isinstance(exc.__cause__, redis.RedisError) else exc
        if isinstance(cause, redis.AuthenticationError):
            raise type(cause)(
                f"the Redis Cluster at {mask_url(url)} refused the user name or password: {cause}"
            ) from None
        raise redis.ConnectionError(
            f"cannot reach the Redis Cluster at {mask_url(url)}: {exc}"
        ) from None


def sentinel_client(url: str, options: dict[str, Any]) -> redis.Redis:
    """Client factory for ``redis+sentinel://`` URLs: the current master of the service.

    Every command goes to the master that the sentinels name at connect time. A command that
    meets a failover fails (nothing is retried); the next connection asks the sentinels again.
    """
    parts = parse_topology_url(url)
    if parts.scheme != SENTINEL_SCHEME:
        raise ValueError(f"not a {SENTINEL_SCHEME}:// URL (scheme {parts.scheme}://)")
    assert parts.service_name is not None
    kwargs = with_reply_guard(options)
    kwargs["db"] = parts.db
    provider = _credential_provider(parts)
    if provider is not None:
        kwargs["credential_provider"] = provider
    sentinel_kwargs = {k: kwargs[k] for k in _SENTINEL_KWARGS if k in kwargs}
    sentinel: Any = Sentinel(parts.hosts, sentinel_kwargs=sentinel_kwargs)  # type: ignore[no-untyped-call]
    client: redis.Redis = sentinel.master_for(parts.service_name, **kwargs)
    return client
