"""What a store's tracked cache offers, on one server or over a Cluster's masters.

:class:`~lumo_sdk.redis._cache.client.ClientCache` and
:class:`~lumo_sdk.redis._cluster.cache.ClusterCache` both answer it; the wrapper, the streams,
the pollers and the view use a cache only through it. ``read_many`` is the same for both:
each answer of ``fetch_many`` taken in turn (:func:`take_each`).
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import TYPE_CHECKING, Any, Protocol

if TYPE_CHECKING:
    from .client import Fetched
    from .waiters import Waiter

__all__ = ["StoreCache", "take_each"]

Payload = dict[str, Any]


class StoreCache(Protocol):
    """Change-driven reads of a store's keys and waits on them."""

    @property
    def check_interval(self) -> float: ...

    @property
    def last_error(self) -> BaseException | None: ...

    def link_alive(self) -> bool: ...

    def __len__(self) -> int: ...

    def read(self, redis_key: str) -> Payload | None: ...

    def read_many(self, redis_keys: Iterable[str]) -> list[Payload | Exception | None]: ...

    def fetch_many(self, redis_keys: Iterable[str]) -> list[Fetched]: ...

    def watch(self, redis_keys: Iterable[str], waiter: Waiter) -> None: ...

    def unwatch(self, redis_keys: Iterable[str], waiter: Waiter) -> None: ...

    def sleep(self, waiter: Waiter, seconds: float | None) -> bool: ...

    def wait(self, redis_keys: Iterable[str], timeout: float | None) -> set[str]: ...

    def close(self) -> None: ...


def take_each(fetched: Iterable[Fetched]) -> list[Payload | Exception | None]:
    """``read_many``'s answers from ``fetch_many``'s: each taken in order, the exception of a
    key whose read failed in its place (a bad or oversized payload fails only its own key)."""
    answers: list[Payload | Exception | None] = []
    for one in fetched:
        try:
            answers.append(one.take())
        except Exception as exc:
            answers.append(exc)
    return answers
