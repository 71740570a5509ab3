"""How a command ends: SIGTERM taken as Ctrl-C, and a closed stdout ended quietly.

`timeout`, `docker stop` and service managers stop a program with SIGTERM; the commands treat
it as Ctrl-C (the summary printed, a private server stopped), then exit with 143, the shell's
status for SIGTERM (130 for Ctrl-C). A reader of stdout that goes away (``| head -1``) ends the
command as it ends other Unix tools: no message, status 141 (128 + SIGPIPE), what a shell
reports for a program that SIGPIPE stopped.
"""

from __future__ import annotations

import os
import signal
import sys
import threading
from collections.abc import Iterator
from contextlib import contextmanager
from types import FrameType

__all__ = [
    "BROKEN_PIPE",
    "INTERRUPTED",
    "TERMINATED",
    "Termination",
    "check_stop",
    "run_status",
    "signals_as_interrupts",
    "silence_stdout",
]

INTERRUPTED = 128 + int(signal.SIGINT)
TERMINATED = 128 + int(signal.SIGTERM)
BROKEN_PIPE = 128 + int(signal.SIGPIPE) if hasattr(signal, "SIGPIPE") else 141


class Termination:
    """Whether SIGTERM came, and whether any stop (Ctrl-C or SIGTERM) was asked for."""

    def __init__(self) -> None:
        self.terminated = False
        self.requested = False


_current = Termination()


def run_status(interrupted: bool, gave_up: bool = False) -> str:
    """How a run ended, in a word for its summary: completed, interrupted (Ctrl-C),
    terminated (SIGTERM) or gave up."""
    if interrupted:
        return "terminated" if _current.terminated else "interrupted"
    return "gave up" if gave_up else "completed"


@contextmanager
def signals_as_interrupts() -> Iterator[Termination]:
    """SIGTERM raises KeyboardInterrupt in the main thread, once: a second SIGTERM while the
    command cleans up is ignored, so that the cleanup ends."""
    global _current
    state = _current = Termination()
    if threading.current_thread() is not threading.main_thread():
        yield state
        return

    def on_term(signum: int, frame: FrameType | None) -> None:
        if state.terminated:
            return
        state.terminated = state.requested = True
        raise KeyboardInterrupt

    def on_int(signum: int, frame: FrameType | None) -> None:
        state.requested = True
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGTERM, on_term)
    previous_int = signal.signal(signal.SIGINT, on_int)
    try:
        yield state
    finally:
        signal.signal(signal.SIGTERM, previous)
        signal.signal(signal.SIGINT, previous_int)


def check_stop() -> None:
    """Raise KeyboardInterrupt if Ctrl-C or SIGTERM came. A signal's KeyboardInterrupt that
    lands while the main thread runs a finalizer (a ``__del__``, a weakref callback run by a
    collection) is printed and dropped by the interpreter; a loop that calls this at each turn
    still stops."""
    if _current.requested:
        raise KeyboardInterrupt


def silence_stdout() -> None:
    """Point stdout at /dev/null: the reader has gone, and the interpreter's last flush at exit
    would otherwise report the broken pipe."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError):
        pass
