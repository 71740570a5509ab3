"""The redis-py clients a store URL names: a single server's (a pool whose repr hides the
password), a Cluster's or a Sentinel's. Loaded by
:class:`~lumo_sdk.redis.redis_wrapper.RedisWrapper` when it makes its client, so that
importing the wrapper loads no redis-py."""

from __future__ import annotations

import inspect
from typing import Any, Callable

import redis

from ._cluster.topology import cluster_client, sentinel_client, with_reply_guard
from .urls import check_url, mask_urls_in

# redis-py >= 5 sends CLIENT SETINFO after connecting unless told not to; a least-privilege
# ACL user (allowed GET on lumo:* only) may not run it. 7.1+ takes driver_info=None for
# that (and warns about lib_name), 5.0 to 7.0 lib_name/lib_version=None, 4.x nothing.
_CONNECTION_CLASS = getattr(redis.connection, "AbstractConnection", redis.connection.Connection)
_CONNECTION_PARAMETERS = inspect.signature(_CONNECTION_CLASS.__init__).parameters
NO_SETINFO: dict[str, Any] = (
    {"driver_info": None}
    if "driver_info" in _CONNECTION_PARAMETERS
    else {"lib_name": None, "lib_version": None}
    if "lib_name" in _CONNECTION_PARAMETERS
    else {}
)


class ConnectionPool(redis.ConnectionPool):
    """redis-py's pool, with a repr that leaves the password out.

    redis-py >= 5 shows every connection option in the pool's repr (and so in the client's),
    the password included; containers log their clients, so only these options are shown.
    """

    _SHOWN = ("host", "port", "path", "db", "username", "client_name")

    def __repr__(self) -> str:
        kwargs = self.connection_kwargs
        shown = ",".join(f"{k}={kwargs[k]}" for k in self._SHOWN if kwargs.get(k) is not None)
        return f"<{type(self).__qualname__}(<{self.connection_class.__name__}({shown})>)>"


def _standalone_client(url: str, options: dict[str, Any]) -> redis.Redis:
    options = with_reply_guard(options)
    try:
        pool = ConnectionPool.from_url(url, **options)
    except ValueError as exc:
        # redis-py quotes the part of the URL it could not read, which may be the password's
        raise ValueError(f"malformed Redis URL: {mask_urls_in(str(exc), url)}") from None
    return redis.Redis(connection_pool=pool)


# The one place that turns a URL into a client. A cluster or sentinel scheme is one more
# entry here, returning a client that offers get/set/close like redis.Redis does.
_CLIENT_FACTORIES: dict[str, Callable[[str, dict[str, Any]], Any]] = {
    "redis": _standalone_client,
    "rediss": _standalone_client,
    "unix": _standalone_client,
    "redis+cluster": cluster_client,
    "redis+sentinel": sentinel_client,
}


def client_from_url(url: str, options: dict[str, Any]) -> Any:
    scheme, url = check_url(url)
    return _CLIENT_FACTORIES[scheme](url, options)
