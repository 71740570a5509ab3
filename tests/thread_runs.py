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


def signal_main_once_inside(function: str, signum: int, timeout: float = 60.0) -> threading.Thread:
    """A thread that sends ``signum`` to the main thread once the main thread runs
    ``function`` (its name, anywhere on the stack), not after a guessed delay: a loaded machine
    may reach the call late, and a SIGINT that lands outside it would stop the test run."""
    import signal
    import sys
    import time

    main = threading.main_thread().ident
    assert main is not None

    def inside() -> bool:
        frame = sys._current_frames().get(main)
        while frame is not None:
            if frame.f_code.co_name == function:
                return True
            frame = frame.f_back
        return False

    def run() -> None:
        deadline = time.monotonic() + timeout
        while not inside():
            if time.monotonic() > deadline:
                return  # the test fails on its own: no signal out of place
            time.sleep(0.005)
        time.sleep(0.05)  # into the call's wait
        signal.pthread_kill(main, signum)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread
