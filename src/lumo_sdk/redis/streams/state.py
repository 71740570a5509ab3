"""What the frame streams decide between polls, kept apart from the waiting and the reading.

Plain state, no I/O: which answer is a frame to hand out, when to poll next, and how long a lost
server is asked again: the parts that the streams' core (:mod:`lumo_sdk.redis.streams.core`)
is made of.
"""

from __future__ import annotations

import collections
import math
import threading
import time
import warnings
from collections.abc import Iterable
from typing import TYPE_CHECKING, Any, Callable, NamedTuple

import numpy as np
import redis

from .._cache.waiters import Waiter
from ..checks import check_seconds, check_timeout
from ..errors import PayloadWarning
from ..payload.layout import frame_id_of, ts_of
from ..payload.stamps import ts_problem
from .backoff import Backoff

if TYPE_CHECKING:
    from .._cache.store_cache import StoreCache

__all__ = ["StreamClosedError", "StreamFrame", "StreamLostError"]

# What a server that went away (refused, reset, frozen past the socket timeout, still loading)
# raises, and a Cluster between two states (down while a replica is promoted, a key in a slot
# being migrated); a WRONGTYPE or any other reply is an answer, not a lost server.
LOST_SERVER_ERRORS: tuple[type[BaseException], ...] = (
    redis.ConnectionError,
    redis.TimeoutError,
    OSError,
    redis.exceptions.ClusterDownError,  # MASTERDOWN too
    redis.exceptions.TryAgainError,
)
# the same replies as redis-py 4's plain (not cluster) connections raise them
_CLUSTER_PAUSES = (b"CLUSTERDOWN ", b"MASTERDOWN ", b"TRYAGAIN ")
# While its cache's link is up, a watched key is looked at after this many check intervals
# without a word from the cache: a link that froze is told only once found so.
_SAFETY_LOOKS = 8
# Without change tracking, the pause after a poll that found nothing new starts here and doubles
# up to the stream's max_poll_interval; a new frame starts it over.
_IDLE_PAUSE = 0.001

# A wrong password or a refused command is not a server that went away: no retry would help.
_REFUSED_ERRORS = (
    redis.AuthenticationError,
    # absent from early redis-py releases
    getattr(redis.exceptions, "AuthorizationError", redis.AuthenticationError),
)

ErrorHandler = Callable[[str, Exception], object]


def is_lost_server(exc: BaseException) -> bool:
    """Whether ``exc`` says the server went away, for a while perhaps, rather than answered."""
    if isinstance(exc, LOST_SERVER_ERRORS):
        return not isinstance(exc, _REFUSED_ERRORS)
    return type(exc) is redis.ResponseError and str(exc).encode().startswith(_CLUSTER_PAUSES)


class StreamLostError(redis.ConnectionError):
    """The server of a stream stayed unreachable for longer than the stream's ``retry_for``.

    A ``redis.ConnectionError``, so code that already catches that keeps working; the error
    that the last try raised is its ``__cause__``."""


class StreamClosedError(RuntimeError):
    """A read of a frame stream that was closed (or is closed while the read waits)."""


class SoleReader:
    """A stream's one read at a time: a stream hands out each frame once, so two readers at
    once would split its frames between them and interleave its state. A second read, from
    another thread or asyncio task, while one runs is refused with RuntimeError naming the
    stream (or with the stream's closed error, once it is closed); reads one after another,
    from any thread, are fine."""

    __slots__ = ("_check_open", "_lock", "_name")

    def __init__(self, name: str, check_open: Callable[[], None]) -> None:
        self._name = name
        self._check_open = check_open
        self._lock = threading.Lock()

    def __enter__(self) -> None:
        if not self._lock.acquire(blocking=False):
            self._check_open()
            raise RuntimeError(
                f"{self._name} is being read by another thread or task; a stream serves one "
                "reader at a time (make one stream per consumer)"
            )

    def __exit__(self, *exc_info: object) -> None:
        self._lock.release()

    def hold_if_idle(self) -> bool:
        """Hold the stream as a read would, if no read runs (True); :meth:`release` lets go."""
        return self._lock.acquire(blocking=False)

    def release(self) -> None:
        self._lock.release()


class StreamFrame(NamedTuple):
    """A new frame of one stream, as the frame streams hand it out.

    ``image`` is the decoded image (None for a payload without one), ``record`` the whole
    payload with the image under ``"frame"``: the metadata and the result fields of the
    containers upstream. ``ts`` and ``frame_id`` are the payload's (None where it has none),
    ``key`` the stream's Redis key and ``reader`` the
    :class:`~lumo_sdk.redis.frame_reader.FrameReader` that read it.
    """

    image: np.ndarray[Any, Any] | None
    record: dict[str, Any]
    key: str
    ts: Any
    frame_id: Any
    reader: Any

    def age(self, now: float | None = None) -> float | None:
        """Seconds since ``ts`` (a ``time.time()`` value) at ``now`` (default: the current
        time), or None when the payload carries no numeric ``ts``."""
        if not _is_number(self.ts):
            return None
        return (time.time() if now is None else now) - float(self.ts)


def _is_number(value: object) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)


def stream_key(reader: Any) -> str:
    """The reader's key, which names its stream in every message."""
    key = getattr(reader, "_redis_key", None)
    if type(key) is not str:
        raise TypeError(f"{reader!r} has no str _redis_key: is it a FrameReader?")
    return key


def waits_for_changes(store: object) -> bool:
    """Whether ``store`` sleeps until a key changes: a wrapper made with ``client_cache=True``."""
    from ..redis_wrapper import RedisWrapper

    return isinstance(store, RedisWrapper) and store.client_cache is not None


class KeyWatch:
    """One stream's key watched in its store's cache, from the first wait to :meth:`close`.

    The cache tells the watch's :class:`Waiter` from its listener thread when the key changes
    (or everything may have: a flush, the link lost); an idle stream then sleeps without a
    wake-up of its own. ``on_change`` (optional) is also called from that thread, without
    blocking, to wake a waiter that sleeps elsewhere (an event loop). While the link that
    carries the invalidations is down, when nobody tells a change, a sleep lasts at most the
    cache's check interval and the stream then looks at the key (:meth:`look`); while it is up,
    at most eight of them, as the cache's own waits, a safety net for a link that froze untold
    (looked at only when the link is then found down).
    """

    def __init__(self, store: Any, key: str, on_change: Callable[[], None] | None = None) -> None:
        self.key = key
        self._store = store
        self._cache: StoreCache = store.client_cache
        self.waiter = _TellingWaiter(on_change)
        self.check_every = float(self._cache.check_interval)
        self._cache.watch([key], self.waiter)
        self._watching = True

    def take(self) -> bool:
        """Whether the key was told changed since the last take."""
        return self.waiter.take() != set()

    def bound(self, timeout: float) -> float:
        """The longest one sleep may last within ``timeout``."""
        if self._cache.link_alive():
            return min(timeout, _SAFETY_LOOKS * self.check_every)
        return min(timeout, self.check_every)

    def sleep(self, seconds: float | None) -> bool:
        """Sleep until the waiter is told something (True) or ``seconds`` pass (False); the
        cache's one waiter reads its listener's socket on this thread."""
        return bool(self._cache.sleep(self.waiter, seconds))

    def told_of_loss(self) -> bool:
        """Whether the link is up, so that a loss of it would be told: no look is needed."""
        return bool(self._cache.link_alive())

    def look(self) -> bool:
        """Ask the store directly (no sleep): True when the key may have changed, or while the
        cache cannot know (its link is down). Blocking: off an event loop's thread."""
        return bool(self._store.wait_for_change([self.key], timeout=0.0))

    def wake(self) -> None:
        """End a sleep from another thread (a close)."""
        self.waiter.notify(None)

    def close(self) -> None:
        """Stop watching; a cache already closed is left as it is."""
        if self._watching:
            self._watching = False
            try:
                self._cache.unwatch([self.key], self.waiter)
            except Exception:
                pass


class _TellingWaiter(Waiter):
    __slots__ = ("on_change",)

    def __init__(self, on_change: Callable[[], None] | None) -> None:
        super().__init__()
        self.on_change = on_change

    def notify(self, keys: Iterable[str] | None) -> None:
        super().notify(keys)
        on_change = self.on_change
        if on_change is not None:
            on_change()


def take_latest(
    queue: collections.deque[StreamFrame | Exception], index: dict[int, int]
) -> list[StreamFrame]:
    """The frames at the head of ``queue`` up to its first error, taken off it: the latest of
    each stream, in the order of the readers (``index``: ``id(reader)`` to its place). An
    error at the head is taken off and raised, by itself."""
    first = queue[0]
    if isinstance(first, Exception):
        queue.popleft()
        raise first
    latest: dict[int, StreamFrame] = {}
    while queue and not isinstance(queue[0], Exception):
        frame = queue.popleft()
        assert not isinstance(frame, Exception)
        latest[index[id(frame.reader)]] = frame
    return [latest[i] for i in sorted(latest)]


def frame_from(reader: Any, key: str, answer: Any) -> StreamFrame | None:
    """The frame of a ``receive_metadata()`` answer, or None for a repeat or a missing key."""
    is_new, image, record = answer
    if not is_new:
        return None
    if not isinstance(record, dict):
        record = {}
    return StreamFrame(image, record, key, ts_of(record), frame_id_of(record), reader)


class AgeFilter:
    """Tells frames that are older than ``max_age`` seconds (by their ``ts``) and counts them.

    A frame without a numeric ``ts`` cannot be aged and is kept, as is one whose ``ts`` lies
    in the future. A ``ts`` that is not plausible seconds (a string, or more than a day ahead:
    milliseconds, say) is told once per stream, as a :class:`PayloadWarning`, whatever
    ``max_age`` is."""

    def __init__(self, max_age: object) -> None:
        self.max_age = check_timeout(max_age, "max_age")
        self.skipped = 0
        self._told: set[str] = set()  # the keys whose ts was warned of

    def too_old(self, frame: StreamFrame) -> bool:
        now = time.time()
        if frame.key not in self._told:
            self._tell(frame, now)
        if self.max_age is None:
            return False
        age = frame.age(now)
        if age is None or age <= self.max_age:
            return False
        self.skipped += 1
        return True

    def _tell(self, frame: StreamFrame, now: float) -> None:
        found = ts_problem(frame.ts, now)
        if found is not None:
            self._told.add(frame.key)
            problem, fix = found
            warnings.warn(f"stream {frame.key!r}: {problem}; {fix}", PayloadWarning, stacklevel=4)


class RepeatedErrors:
    """Tells an error from the one the stream reported last, so that a bad payload that stays
    in the store (every poll of a plain store fails on it again) is reported once."""

    def __init__(self) -> None:
        self._last: tuple[type[BaseException], str] | None = None

    def is_new(self, exc: BaseException) -> bool:
        seen = (type(exc), str(exc))
        if seen == self._last:
            return False
        self._last = seen
        return True

    def clear(self) -> None:
        """The stream answered: the next error is reported whatever it is."""
        self._last = None


class Outage:
    """A stream's lost server: the :class:`Backoff` of its tries and the last error; past
    ``retry_for`` seconds (None: never) the stream gives up."""

    def __init__(self, retry_for: float | None) -> None:
        self.retry_for = retry_for
        self.last_error: BaseException | None = None
        self._backoff = Backoff(retry_for)

    @property
    def since(self) -> float | None:
        """When the server was first found lost (None: it answers)."""
        return self._backoff.lost_since

    def failed(self, key: str, exc: BaseException, now: float) -> float:
        """The pause before the next try; raises :class:`StreamLostError` once ``retry_for``
        has passed since the first failure (and starts over, for a caller that goes on)."""
        self.last_error = exc
        since = self._backoff.lost_since
        pause = self._backoff.lost(now)
        if pause is None:
            self.last_error = None
            lost_for = now - (now if since is None else since)
            raise StreamLostError(
                f"stream {key!r}: the server stayed unreachable for {lost_for:.1f} s "
                f"(retry_for={self.retry_for:g}): {exc}"
            ) from exc
        return pause

    def answered(self) -> None:
        self._backoff.answered()
        self.last_error = None


class Pacer:
    """When a stream polls next, and whether it first waits for its key to change.

    ``waits``: the store tracks changes, so after a poll that found nothing new the stream
    sleeps until the key changes; otherwise it polls again after a pause that grows from 1 ms
    to ``max_poll_interval`` while nothing new arrives. The first poll is made at once: the
    key may hold a frame already. A lost server is polled directly (no wait), with the
    pauses of :class:`Outage`.
    """

    def __init__(self, *, waits: bool, retry_for: float | None, max_poll_interval: float) -> None:
        self.waits = waits
        self.outage = Outage(retry_for)
        self.next_poll = -math.inf  # monotonic time before which no poll is made
        self.wait_change = False  # before the next poll, wait for the key to change
        self._max_idle = max_poll_interval
        self._idle = _IDLE_PAUSE

    def got_frame(self, now: float) -> None:
        """A poll answered a new frame."""
        self.outage.answered()
        self._idle = _IDLE_PAUSE
        self._after_answer(now)

    def got_nothing(self, now: float) -> None:
        """A poll answered a repeat, a missing key or a payload that cannot be used."""
        self.outage.answered()
        self._after_answer(now)
        if not self.waits:
            self._idle = min(self._idle * 2, self._max_idle)

    def _after_answer(self, now: float) -> None:
        if self.waits:
            self.wait_change, self.next_poll = True, now
        else:
            self.wait_change, self.next_poll = False, now + min(self._idle, self._max_idle)

    def lost(self, key: str, exc: BaseException, now: float) -> None:
        """A poll found the server gone; raises :class:`StreamLostError` past ``retry_for``."""
        pause = self.outage.failed(key, exc, now)
        self.wait_change, self.next_poll = False, now + pause


def check_interval(value: object) -> float:
    """``max_poll_interval``: a number of seconds > 0 (infinity: the pauses grow without
    bound)."""
    return check_seconds(value, "max_poll_interval", positive=True)


def check_error_handler(on_error: object) -> ErrorHandler | None:
    if on_error is not None and not callable(on_error):
        raise TypeError(f"on_error must be None or a callable, got {type(on_error).__name__}")
    return on_error  # type: ignore[return-value, unused-ignore]


def timed_out(key: str, timeout: float | None, outage: Outage) -> TimeoutError:
    """The error of a read whose timeout passed, saying why the server did not answer."""
    message = f"no new frame under key {key!r} within {timeout:g} s"
    if outage.last_error is not None:
        message += f" (the server is unreachable: {outage.last_error})"
    return TimeoutError(message)


def deadline_of(timeout: float | None) -> float:
    return math.inf if timeout is None else time.monotonic() + timeout
