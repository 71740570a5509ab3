"""How many threads a JPEG decode uses when its caller does not say."""

from __future__ import annotations

import os
import time

__all__ = ["MAX_DEFAULT_THREADS", "MAX_THREADS", "THREADS_ENV", "check_threads", "default_threads"]

THREADS_ENV = "LUMO_DECODE_THREADS"
# past 8 bands a 4K frame's context rows cost more than another core brings
MAX_DEFAULT_THREADS = 8
MAX_THREADS = 64


def check_threads(threads: object, what: str = "threads") -> int:
    """``threads`` as a thread count within 1..MAX_THREADS, or a ValueError naming it."""
    if type(threads) is not int or not 1 <= threads <= MAX_THREADS:
        raise ValueError(f"{what} must be an integer within 1..{MAX_THREADS}, got {threads!r}")
    return threads


# The affinity call and the variable's parse cost more than a small frame's whole decode, and
# both change rarely: the cores are read again after a second, the variable when its text does.
_CORES_FOR = 1.0
_cores_seen: tuple[float, int] = (-_CORES_FOR, 1)
_env_seen: tuple[str, int] | None = None


def _cores() -> int:
    global _cores_seen
    now = time.monotonic()
    if now - _cores_seen[0] < _CORES_FOR:
        return _cores_seen[1]
    try:
        cores = len(os.sched_getaffinity(0))
    except AttributeError:  # macOS has no affinity call
        cores = os.cpu_count() or 1
    _cores_seen = (now, cores)
    return cores


def default_threads() -> int:
    """``$LUMO_DECODE_THREADS`` when set, else the cores this process may run on (at most 8)."""
    global _env_seen
    text = os.environ.get(THREADS_ENV)
    if text is None or text.strip() == "":
        return min(_cores(), MAX_DEFAULT_THREADS)
    seen = _env_seen
    if seen is not None and seen[0] == text:
        return seen[1]
    try:
        value = int(text.strip())
    except ValueError:
        value = None
    if value is None or not 1 <= value <= MAX_THREADS:
        raise ValueError(f"{THREADS_ENV} must be an integer within 1..{MAX_THREADS}, got {text!r}")
    _env_seen = (text, value)
    return value
