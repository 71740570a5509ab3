"""What a poller relies on in the readers it polls, and in their stores.

A :class:`~lumo_sdk.redis.poller.FramePoller` (and any poller built on this module) polls a
reader with its own ``get_frame()`` or ``receive_metadata()``; to read many streams in one
round trip it fetches each reader's payload first and hands it over through the reader's
store. It needs nothing else, and nothing here is specific to
:class:`~lumo_sdk.redis.frame_reader.FrameReader`, which
meets it as it is:

- ``get_frame()`` and ``receive_metadata()``: the polls. Required, checked when a poller
  is made.
- ``_redis`` and ``_redis_key``: where its poll reads, ``_redis.read_lumo_data(redis_key=
  _redis_key)``, as the reader's contract fixes. Optional: without them, or when the store
  is no :class:`BatchStore`, the reader is polled as it is and reads for itself.
- ``_last_ts`` and ``_last_frame_id``: its stream position, only read, so that a reader that
  something else polled between the round trip and its turn is not handed the older payload.

A store (the reader's ``_redis``) takes part in the round trips when it is a
:class:`BatchStore`, as :class:`~lumo_sdk.redis.redis_wrapper.RedisWrapper` is: the keys of
the readers that share it are read with its ``client_cache.fetch_many`` (a store made with
``client_cache=True``), else its own ``fetch_many`` where it has one (a repeat answered from
its last parse) or its ``read_many_raw``, and each payload is handed to its reader
inside ``prefetched({key: value})``. A store that passes every ``read_lumo_data`` on to
another one (a probe that counts, a proxy) names that one as ``__wrapped__``, the attribute
that :func:`functools.wraps` sets for the same purpose: the poller batches on the last store
of the chain, so wrapped readers keep the round trip
(:class:`~lumo_sdk.metrics.InstrumentedReader` forwards all of the above).

The handed-over payload is only an offer: a reader whose poll reads otherwise (a replaced
``_read_raw``) still answers what its own poll answers, at the cost of a read not used.
"""

from __future__ import annotations

from collections.abc import Mapping
from contextlib import AbstractContextManager
from typing import TYPE_CHECKING, Any, Protocol, runtime_checkable

if TYPE_CHECKING:
    from .._cache.store_cache import StoreCache


__all__ = ["BatchStore", "PolledReader", "batch_store", "check_pollable", "position", "target"]

# how many __wrapped__ links are followed: a chain that loops is not followed for ever
_MAX_WRAPPERS = 8


@runtime_checkable
class PolledReader(Protocol):
    """What a poller polls (the other names of the table above are optional)."""

    def get_frame(self) -> Any: ...

    def receive_metadata(self) -> Any: ...


class BatchStore(Protocol):
    """A store whose keys a poller reads in one round trip and hands over per reader."""

    @property
    def client_cache(self) -> StoreCache | None: ...

    def read_many_raw(self, redis_keys: list[str]) -> list[Any]: ...

    def prefetched(self, values: Mapping[str, Any]) -> AbstractContextManager[None]: ...


def check_pollable(readers: tuple[Any, ...]) -> None:
    """Refuse, naming it, a reader given twice or one that offers no polls."""
    seen: set[int] = set()
    for index, reader in enumerate(readers):
        if id(reader) in seen:
            raise ValueError(f"reader {index} ({reader!r}) is given twice")
        seen.add(id(reader))
        for name in ("get_frame", "receive_metadata"):
            try:
                operation = getattr(reader, name, None)
            except Exception:  # a property that raises: its polls would too
                operation = None
            if not callable(operation):
                raise TypeError(
                    f"reader {index} ({reader!r}) cannot be polled: it has no {name}() "
                    "(a FrameReader, or an object that offers its polls, is expected)"
                )


def batch_store(store: object) -> BatchStore | None:
    """The store at the end of ``store``'s ``__wrapped__`` chain, when it is a BatchStore."""
    for _ in range(_MAX_WRAPPERS):
        inner = getattr(store, "__wrapped__", None)
        if inner is None:
            break
        store = inner
    if not (
        callable(getattr(store, "read_many_raw", None))
        and callable(getattr(store, "prefetched", None))
        and hasattr(store, "client_cache")
    ):
        return None
    return store  # type: ignore[return-value]


def target(reader: object) -> tuple[BatchStore | None, str]:
    """The store that a poller batches the reader's key on, and the key; (None, "") for a
    reader polled as it is. A field that raises leaves the reader to its own poll, which
    reports it."""
    try:
        store = getattr(reader, "_redis", None)
        key = getattr(reader, "_redis_key", None)
    except Exception:
        return None, ""
    if type(key) is not str:
        return None, ""
    batched = batch_store(store)
    return (batched, key) if batched is not None else (None, "")


_UNSET = object()


def position(reader: object) -> tuple[object, object]:
    """The reader's stream position, as objects compared by identity."""
    try:
        return getattr(reader, "_last_ts", _UNSET), getattr(reader, "_last_frame_id", _UNSET)
    except Exception:  # its own poll reports it; a new object matches no later look
        return object(), object()
