"""Argument checks shared by every call that takes a timeout, a list of keys or a count.

One home for each rule, so that the store client, its cache, the pollers and the commands refuse
the same values with the same words.
"""

from __future__ import annotations

import math
from collections.abc import Iterable

__all__ = ["check_check_interval", "check_key_list", "check_positive_int", "check_timeout"]


def check_timeout(value: object, name: str = "timeout") -> float | None:
    """``value`` as seconds (``None`` meaning no bound); a bool, NaN or negative is refused.

    Infinity is taken as no bound at all, the same as ``None``."""
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(
            f"{name} must be None or a number of seconds >= 0, got {type(value).__name__}"
        )
    seconds = float(value)
    if math.isnan(seconds) or seconds < 0:
        raise ValueError(f"{name} must be None or a number of seconds >= 0, got {value!r}")
    return None if math.isinf(seconds) else seconds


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
    """The client cache's ``cache_check_interval``: a positive, finite number of seconds."""
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not 0 < value < math.inf:
        raise ValueError(
            f"cache_check_interval must be a positive number of seconds, got {value!r}"
        )
    return float(value)
