"""Reading the sockets of the tests' small relay and crafted servers."""

from __future__ import annotations

import socket


def received(sock: socket.socket) -> bytes:
    """What ``sock`` has to give, b"" once its peer closed it or it broke (the end either way)."""
    try:
        return sock.recv(65536)
    except OSError:
        return b""
