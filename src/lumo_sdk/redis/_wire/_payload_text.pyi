"""The store client's native helpers for payloads."""

import socket
from typing import Any

def frame_text(data: bytes | bytearray, start: int, end: int, /) -> tuple[str, int] | None: ...
def get_value(
    sock: socket.socket,
    command: bytes,
    timeout: float | None,
    limit: int,
    lead: bool = False,
    /,
) -> tuple[Any, ...]: ...
def same_value(
    data: bytes | bytearray | memoryview,
    start: int,
    end: int,
    prefix: bytes,
    text: str,
    suffix: bytes,
    /,
) -> bool: ...
