"""Running one call on several threads at once, for the tests of what threads share."""

from __future__ import annotations

import threading
from typing import Any, Callable


def run_on_threads(target: Callable[[int], Any], count: int) -> None:
    """``target(k)`` on ``count`` threads (k = 0 .. count-1) at once; returns once all end."""
    threads = [threading.Thread(target=target, args=(k,)) for k in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
