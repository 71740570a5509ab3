"""Argument types shared by the subcommands; a bad value is a usage error (exit status 2)."""

from __future__ import annotations

import argparse
import re

__all__ = [
    "Size",
    "add_connection_options",
    "parse_size",
    "positive_float",
    "positive_int",
    "quality",
]

_SIZE = re.compile(r"^\s*(\d+)\s*[xX]\s*(\d+)\s*$")
_MAX_SIDE = 16384


class Size(tuple):
    """Width and height of a frame, as given on the command line ("WxH")."""

    __slots__ = ()

    def __new__(cls, width: int, height: int) -> Size:
        return super().__new__(cls, (width, height))

    @property
    def width(self) -> int:
        return int(self[0])

    @property
    def height(self) -> int:
        return int(self[1])

    def __str__(self) -> str:
        return f"{self.width}x{self.height}"


def parse_size(text: str) -> Size:
    m = _SIZE.match(text)
    if not m:
        raise argparse.ArgumentTypeError(f"invalid size {text!r}: expected WxH, e.g. 640x360")
    width, height = int(m.group(1)), int(m.group(2))
    if not (64 <= width <= _MAX_SIDE and 32 <= height <= _MAX_SIDE):
        raise argparse.ArgumentTypeError(
            f"invalid size {text!r}: width 64..{_MAX_SIDE}, height 32..{_MAX_SIDE}"
        )
    return Size(width, height)


def positive_float(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid number {text!r}") from None
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"{text!r} must be a positive number")
    return value


def positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid integer {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text!r} must be at least 1")
    return value


def quality(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid JPEG quality {text!r}") from None
    if not 1 <= value <= 100:
        raise argparse.ArgumentTypeError(f"JPEG quality {text!r} must be between 1 and 100")
    return value


def add_connection_options(
    parser: argparse.ArgumentParser,
    *,
    url_help: str,
    timeout_help: str = "Redis socket timeout in seconds (default 5)",
) -> None:
    """--redis-url and --timeout, which every subcommand takes."""
    parser.add_argument("--redis-url", metavar="URL", help=url_help)
    parser.add_argument(
        "--timeout", type=positive_float, default=5.0, metavar="S", help=timeout_help
    )
