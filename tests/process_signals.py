"""Waiting until a child process handles a signal, so that a test sends it only then.

A signal that comes while the child is still importing meets Python's default handling
(SIGTERM kills it, SIGINT raises KeyboardInterrupt wherever it is), and a loaded machine can
take seconds to get there: the child's caught-signal mask in /proc says when it is ready.
"""

from __future__ import annotations

import signal
import time


def catches(pid: int, signum: int) -> bool:
    """Whether process ``pid`` has a handler of its own for ``signum`` now."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("SigCgt:"):
                return bool(int(line.split()[1], 16) >> (signum - 1) & 1)
    return False


def wait_until_catching(pid: int, signum: int = signal.SIGTERM, timeout: float = 60.0) -> None:
    deadline = time.monotonic() + timeout
    while not catches(pid, signum):
        if time.monotonic() > deadline:
            raise AssertionError(
                f"process {pid} installed no handler for signal {signum} in {timeout}s"
            )
        time.sleep(0.02)
