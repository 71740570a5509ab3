"""Argument checks shared by every call that takes a timeout, a list of keys or a count.

One home for each rule, so that the store client, its cache, the pollers and the commands refuse
the same values with the same words.
"""

from __future__ import annotations

import math
import numbers
from collections.abc import Iterable

__all__ = [
    "FOREVER_FROM",
    "check_check_interval",
    "check_key_list",
    "check_positive_int",
    "check_seconds",
    "check_timeout",
    "wait_seconds",
]


# Seconds from which a bound means no bound at all: past what every wait here can count
# (poll(2), under multiprocessing's and the selectors' waits, takes an int of milliseconds:
# about 24.8 days), well under threading.TIMEOUT_MAX.
FOREVER_FROM = (2**31 - 1) / 1000


def check_seconds(value: object, name: str, *, none: bool = False, positive: bool = False) -> float:
    """The one rule for every timeout, interval and age in seconds, naming ``name``: a bool,
    a str or anything else that is not a real number raises ``TypeError``; NaN, a negative
    (or, with ``positive``, zero) raises ``ValueError``; ``FOREVER_FROM`` or more, infinity
    included, is ``math.inf``: no bound. ``none``: the words say that None is taken too (the
    caller takes it before calling)."""
    kind = type(value)
    # a plain float or int first: a zero-timeout look of an idle set is a few microseconds
    if (
        kind is not float
        and kind is not int
        and (kind is bool or not isinstance(value, numbers.Real))
    ):
        raise TypeError(f"{name} must be {_seconds(none, positive)}, got {kind.__name__} {value!r}")
    seconds = float(value)  # type: ignore[arg-type]
    if math.isnan(seconds) or seconds < 0 or (positive and seconds == 0):
        raise ValueError(f"{name} must be {_seconds(none, positive)}, got {value!r}")
    return math.inf if seconds >= FOREVER_FROM else seconds


def _seconds(none: bool, positive: bool) -> str:
    return ("None or " if none else "") + (
        "a number of seconds > 0" if positive else "a number of seconds >= 0"
    )


def check_timeout(value: object, name: str = "timeout") -> float | None:
    """``value`` as seconds, by :func:`check_seconds`; ``None`` (given, or for no bound:
    infinity or any value past what a wait can count) means no bound."""
    if value is None:
        return None
    seconds = check_seconds(value, name, none=True)
    return None if math.isinf(seconds) else seconds


def wait_seconds(deadline: float, now: float) -> float | None:
    """What a wait takes for ``deadline`` (a ``time.monotonic()`` value, ``math.inf`` for
    none): the seconds left, or None when no wait could count them."""
    remaining = deadline - now
    return None if remaining >= FOREVER_FROM else max(0.0, remaining)


def check_positive_int(value: object, name: str) -> int:
    """``value`` when it is an ``int`` (exactly: not a bool) of at least 1; else a
    ``ValueError`` naming ``name``."""
    if type(value) is not int or value < 1:
        raise ValueError(f"{name} must be a positive int, got {value!r}")
    return value


def check_key_list(redis_keys: Iterable[str], name: str = "redis_keys") -> list[str]:
    """``redis_keys`` as a list of ``str``; one key given where a collection is expected, or a
    key of another type, is refused, naming ``name``."""
    if isinstance(redis_keys, (str, bytes, bytearray)):
        raise TypeError(f"{name} must be a collection of keys, not one key")
    keys = list(redis_keys)
    for key in keys:
        if type(key) is not str:
            raise TypeError(f"{name} must hold str keys, got {type(key).__name__}")
    return keys


def check_check_interval(value: object) -> float:
    """The client cache's ``cache_check_interval``: a positive number of seconds, bounded.
    Its reads trust memory only this long after the link was confirmed, so no bound (which
    would trust a silent link for ever) is refused."""
    seconds = check_seconds(value, "cache_check_interval", positive=True)
    if math.isinf(seconds):
        raise ValueError(
            f"cache_check_interval must be a number of seconds > 0 and < {FOREVER_FROM:g}: the "
            f"cache trusts its memory only that long after its link was confirmed, got {value!r}"
        )
    return seconds


def check_cache_options(check_interval: object, max_entries: object, max_bytes: object) -> None:
    """A client cache's ``cache_check_interval``, ``cache_max_entries`` and ``cache_max_bytes``."""
    check_check_interval(check_interval)
    check_positive_int(max_entries, "cache_max_entries")
    check_positive_int(max_bytes, "cache_max_bytes")
