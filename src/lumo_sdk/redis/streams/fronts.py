"""What the blocking and the asyncio form of a stream, and of a set of streams, offer alike
besides their reads: the arguments, the core they make, what they tell of it."""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any, Callable, Generic, TypeVar

from ..poller.threaded import FramePoller
from .core import SetCore, StreamCore, StreamOptions
from .state import ErrorHandler

_Core = TypeVar("_Core", StreamCore, SetCore)


class _Figures(Generic[_Core]):
    """What a stream, or a set, tells of its core."""

    _core: _Core

    @property
    def skipped(self) -> int:
        """How many new frames were skipped for being older than ``max_age``."""
        return self._core.ages.skipped

    @property
    def waits_for_changes(self) -> bool:
        """True when the stream (each cycle of a set) sleeps until a key changes, False when
        it polls."""
        return self._core.pacer.waits

    def __repr__(self) -> str:
        return repr(self._core)


class StreamFront(_Figures[StreamCore]):
    """One stream's arguments and figures; the subclass reads (see
    :class:`~lumo_sdk.redis.streams.FrameStream`)."""

    def __init__(
        self,
        reader: Any,
        *,
        max_age: float | None = None,
        retry_for: float | None = 30.0,
        max_poll_interval: float = 0.05,
        on_error: ErrorHandler | None = None,
        decode_ahead: int = 1,
    ) -> None:
        options = StreamOptions(max_age, retry_for, max_poll_interval, on_error)
        self._core = StreamCore(
            type(self).__name__, reader, options, wake=self._waker(), decode_ahead=decode_ahead
        )
        self.key = self._core.key
        self.reader = reader

    def _waker(self) -> Callable[[], None] | None:
        """How a change of the key or a close ends a wait that sleeps elsewhere than on the
        core's own primitives (an event loop's); None: it does not."""
        return None

    @property
    def max_age(self) -> float | None:
        return self._core.ages.max_age

    @property
    def dropped(self) -> int:
        """How many frames decoded ahead were passed over for a newer one (``decode_ahead``)."""
        ahead = self._core.ahead
        return 0 if ahead is None else ahead.dropped


class StreamSetFront(_Figures[SetCore]):
    """A set of streams' arguments and figures; the subclass reads (see
    :class:`~lumo_sdk.redis.streams.FrameStreamSet`)."""

    def __init__(
        self,
        streams: FramePoller | Iterable[Any],
        *,
        max_age: float | None = None,
        retry_for: float | None = 30.0,
        max_poll_interval: float = 0.05,
        on_error: ErrorHandler | None = None,
        threads: int | None = None,
        processes: int | None = None,
    ) -> None:
        options = StreamOptions(max_age, retry_for, max_poll_interval, on_error)
        self._core = SetCore(
            type(self).__name__, streams, options, threads=threads, processes=processes
        )
        self.poller = self._core.poller
        self._made()

    def _made(self) -> None:
        """Make what this form waits with, once the core is made."""

    @property
    def keys(self) -> list[str]:
        """The streams' keys, in the order of the poller's readers."""
        return list(self._core.keys)

    def __len__(self) -> int:
        return len(self._core.keys)
