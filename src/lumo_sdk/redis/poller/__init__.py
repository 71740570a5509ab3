"""Many streams polled in cycles.

Lives here: the thread poller (``threaded``: :class:`FramePoller`), the seam between a poller
and its readers (``seam``), how a cycle fetches and hands out payloads (``fetch``), how a
waiting cycle learns of changes (``watch``), and the sharded poller's parts (``sharded_*``:
its streams, worker process and shared memory; the poller itself is
:mod:`lumo_sdk.redis.sharded_poller`).

May import: ``lumo_sdk.redis``'s top modules, ``_cache`` (its waiters) and the native reader.
Not ``streams``, which builds on this.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

from ..._lazy import lazy_names

if TYPE_CHECKING:
    from .threaded import FramePoller, FrameResult, MetadataResult

__all__ = ["FramePoller", "FrameResult", "MetadataResult"]

__getattr__, __dir__ = lazy_names(__name__, dict.fromkeys(__all__, "threaded"), globals())
