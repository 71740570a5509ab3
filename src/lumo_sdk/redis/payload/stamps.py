"""The payload's timestamp: whether a ``meta.ts`` is plausible seconds since the epoch.

One test, for the checker and for the frame streams, which warn of a stream whose ``ts`` fails
it (``max_age`` cannot age such frames).
"""

from __future__ import annotations

import math

from ..errors import json_kind

__all__ = ["DAY", "ts_problem"]

DAY = 86_400.0
"""How far in the future a ``ts`` may be before it is taken for another unit: clocks that
disagree by more than a day are not clocks that agree on seconds."""


def ts_problem(ts: object, now: float) -> tuple[str, str] | None:
    """What is wrong with ``meta.ts`` as seconds since the epoch at ``now``, and its fix; None
    when it is plausible (or absent: ``frame_id`` may carry a stream alone)."""
    if ts is None:
        return None
    if isinstance(ts, str):
        return (
            f"ts is a string ({ts!r}): readers cannot age it, so max_age keeps every frame",
            "write ts as a JSON number of seconds since the epoch (time.time()), not text",
        )
    if isinstance(ts, bool) or not isinstance(ts, (int, float)):
        return (
            f"ts is a {json_kind(ts)}, not a number",
            "write ts as a JSON number of seconds since the epoch (time.time())",
        )
    if not math.isfinite(ts):
        return (
            f"ts is {ts!r}, not a finite number",
            "write ts as a finite number of seconds since the epoch",
        )
    if ts <= now + DAY:
        return None
    for unit, per_second in (("milliseconds", 1e3), ("microseconds", 1e6), ("nanoseconds", 1e9)):
        # the unit that puts the stamp within the last twenty years
        if now - 20 * 365 * DAY <= ts / per_second <= now + DAY:
            return (
                f"ts {ts!r} looks like {unit} (it is {ts - now:.3g} s in the future as "
                "seconds): frame ages come out negative, so max_age keeps every frame",
                f"divide it by {per_second:g}: ts is in seconds since the epoch (time.time())",
            )
    return (
        f"ts {ts!r} is more than a day in the future",
        "write ts in seconds since the epoch, from a clock that is set (time.time())",
    )
