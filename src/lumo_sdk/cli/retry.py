"""Asking a lost server again: a growing pause, for a bounded time."""

from __future__ import annotations

import time

__all__ = ["Backoff", "store_errors"]

# A lost server is asked again after 0.1 s, then twice as long each time, up to this.
MAX_PAUSE = 5.0


def store_errors() -> tuple[type[BaseException], ...]:
    """What a call to the store raises when the server is lost, refuses or cannot be reached
    (a Cluster client raises its own kind, outside RedisError)."""
    from redis.exceptions import RedisClusterException, RedisError

    return (RedisError, RedisClusterException, OSError)


class Backoff:
    """Pauses before asking a lost server again: 0.1 s, doubling up to a ceiling; gives up
    once the server has been lost for `limit` seconds."""

    def __init__(self, limit: float) -> None:
        self.limit = limit
        self.lost_since: float | None = None
        self._pause = 0.1

    def lost(self) -> float | None:
        """The pause before the next try, or None to give up."""
        now = time.monotonic()
        if self.lost_since is None:
            self.lost_since = now
            self._pause = 0.1
        if now - self.lost_since >= self.limit:
            return None
        pause = min(self._pause, self.limit - (now - self.lost_since))
        self._pause = min(self._pause * 2, MAX_PAUSE)
        return max(0.0, pause)

    def answered(self) -> bool:
        """Note an answer; True when the server had been lost."""
        was_lost = self.lost_since is not None
        self.lost_since = None
        return was_lost
