"""What a cached read looks at before it answers from memory: the sockets whose events mean
that the cache may no longer be current.

The listener's socket (readable: an invalidation may be waiting unread) and the data
connection's (closed: the server stopped tracking it). A read asks on every answer from
memory, so the check is one system call: an epoll set where there is one (Linux), whose
ready list the kernel keeps, and a poll of both sockets elsewhere.
"""

from __future__ import annotations

import select
from typing import Any

__all__ = ["CLOSED", "Inbox"]

# the socket events of a connection that the server closed
CLOSED = (
    select.POLLRDHUP | select.POLLHUP | select.POLLERR
    if hasattr(select, "POLLRDHUP")
    else (select.POLLIN | select.POLLHUP | select.POLLERR)
)

_EPOLL = hasattr(select, "epoll")


class Inbox:
    """The watched sockets, as ``fd -> events``; ``fd`` is the epoll set's descriptor (-1
    where there is none), which the cache's native read from memory waits on itself."""

    def __init__(self) -> None:
        self._set: Any
        if _EPOLL:
            self._set = select.epoll()
            self.fd = self._set.fileno()
        else:
            self._set = select.poll()
            self.fd = -1

    def watch(self, fd: int, events: int) -> None:
        """Watch ``fd`` for ``events`` (poll's flags, which epoll's equal on Linux)."""
        try:
            self._set.register(fd, events)
        except FileExistsError:  # epoll: a socket watched before
            self._set.modify(fd, events)

    def forget(self, fd: int) -> None:
        try:
            self._set.unregister(fd)
        except (KeyError, OSError):  # never watched, or closed (and so gone from epoll)
            pass

    def waiting(self) -> bool:
        """Whether any watched socket has an event now."""
        return bool(self._set.poll(0))

    def close(self) -> None:
        """Let the set go; in a forked child this closes only the child's descriptor."""
        if _EPOLL:
            self._set.close()
        self.fd = -1
