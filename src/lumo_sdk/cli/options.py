"""Argument types shared by the subcommands; a bad value is a usage error (exit status 2)."""

from __future__ import annotations

import argparse
import os
import re
import stat
import sys
import tempfile
from collections.abc import Sequence
from typing import Any, Callable, NamedTuple, TypeVar
from urllib.parse import parse_qs, urlsplit

__all__ = [
    "DEFAULT_INTERVAL",
    "MAX_FPS",
    "MAX_STREAMS",
    "MAX_TTL",
    "MIN_FPS",
    "HelpWithExamples",
    "Size",
    "add_bound_options",
    "add_connection_options",
    "add_frame_options",
    "add_key_option",
    "add_metrics_options",
    "frame_rate",
    "non_negative_float",
    "parse_size",
    "port",
    "positive_float",
    "positive_int",
    "quality",
    "read_url_file",
    "start_metrics",
    "stream_count",
    "stream_key",
    "ttl_seconds",
    "writable_folder",
]

_T = TypeVar("_T")

# Without change tracking (or with --interval), the pause between polls of watch.
DEFAULT_INTERVAL = 0.01

_SIZE = re.compile(r"^\s*(\d+)\s*[xX]\s*(\d+)\s*$")
_MAX_SIDE = 16384
# A URL file holds one line; anything longer is not one.
_URL_FILE_LIMIT = 4096
# The command line's bounds (documented in docs/configuration.md): a rate below MIN_FPS is
# a frame every 100 s, past what a demo or a test feed is for; a TTL of a year is as good as
# none, and what lies far past it overflows the server's expiry clock
MIN_FPS = 0.01
MAX_FPS = 1000.0
MAX_TTL = 365 * 86400.0
# the demo runs a producer thread, a reader and a row of the live table per stream
MAX_STREAMS = 64


class HelpWithExamples(argparse.HelpFormatter):
    """argparse's help, with the epilog (examples, URL forms) kept as written, line by line;
    the description and the options' help are wrapped to the terminal as usual."""

    def _fill_text(self, text: str, width: int, indent: str) -> str:
        if text.startswith(("examples:", "Redis URL forms:")):
            return "".join(indent + line + "\n" for line in text.splitlines()).rstrip("\n")
        return super()._fill_text(text, width, indent)


class Size(NamedTuple):
    """Width and height of a frame, as given on the command line ("WxH")."""

    width: int
    height: int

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


def _parsed(text: str, convert: Callable[[str], _T], what: str) -> _T:
    try:
        return convert(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid {what} {text!r}") from None


def _number(text: str) -> float:
    return _parsed(text, float, "number")


def positive_float(text: str) -> float:
    value = _number(text)
    if not 0 < value < float("inf"):
        raise argparse.ArgumentTypeError(f"{text!r} must be a positive number")
    return value


def non_negative_float(text: str) -> float:
    value = _number(text)
    if not 0 <= value < float("inf"):
        raise argparse.ArgumentTypeError(f"{text!r} must be a number of 0 or more")
    return value


def _within(text: str, low: float, high: float, what: str) -> float:
    value = _number(text)
    if not low <= value <= high:
        raise argparse.ArgumentTypeError(f"{what} {text!r} must be between {low:g} and {high:g}")
    return value


def frame_rate(text: str) -> float:
    """Frames per second, within MIN_FPS..MAX_FPS."""
    return _within(text, MIN_FPS, MAX_FPS, "frame rate")


def ttl_seconds(text: str) -> float:
    """A key's time to live in seconds: more than 0, at most MAX_TTL (a year)."""
    value = _number(text)
    if not 0 < value <= MAX_TTL:
        raise argparse.ArgumentTypeError(
            f"TTL {text!r} must be more than 0 and at most {MAX_TTL:g} s (a year)"
        )
    return value


def stream_count(text: str) -> int:
    """How many streams the demo runs: 1..MAX_STREAMS."""
    value = positive_int(text)
    if value > MAX_STREAMS:
        raise argparse.ArgumentTypeError(f"{text!r} streams: the demo runs 1 to {MAX_STREAMS}")
    return value


def control_character_in(url: str) -> str | None:
    """What makes ``url`` unusable on one line (a newline, a NUL...), or None."""
    for offset, char in enumerate(url):
        if ord(char) < 32 or ord(char) == 127:
            return f"the Redis URL holds the control character {char!r} at offset {offset}"
    return None


def positive_int(text: str) -> int:
    value = _parsed(text, int, "integer")
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text!r} must be at least 1")
    return value


def port(text: str) -> int:
    value = positive_int(text)
    if value > 65535:
        raise argparse.ArgumentTypeError(f"port {text!r} must be between 1 and 65535")
    return value


def quality(text: str) -> int:
    value = _parsed(text, int, "JPEG quality")
    if not 1 <= value <= 100:
        raise argparse.ArgumentTypeError(f"JPEG quality {text!r} must be between 1 and 100")
    return value


def stream_key(text: str) -> str:
    """A stream's Redis key as given to --key: not empty, no white space around it (a key
    pasted with its newline names another key, which would never appear)."""
    if not text or text != text.strip():
        raise argparse.ArgumentTypeError(
            f"invalid key {text!r}: empty or with surrounding white space"
        )
    return text


def writable_folder(text: str) -> str:
    """A folder that exists and takes new files, or one that can be made: the nearest folder
    that exists on the way takes new entries."""
    if not text:
        raise argparse.ArgumentTypeError("the folder name is empty")
    path = os.path.abspath(text)
    probe = path
    while not os.path.exists(probe):
        parent = os.path.dirname(probe)
        if parent == probe:
            break
        probe = parent
    if not os.path.isdir(probe):
        what = "is not a folder" if probe == path else f"cannot be made: {probe} is not a folder"
        raise argparse.ArgumentTypeError(f"{text} {what}")
    try:
        # the one sure test, for root and read-only file systems alike
        with tempfile.TemporaryFile(dir=probe):
            pass
    except OSError as exc:
        where = "" if probe == path else f" ({probe})"
        raise argparse.ArgumentTypeError(
            f"cannot write into {text}{where}: {exc.strerror or exc}"
        ) from None
    return text


def _has_password(url: str) -> bool:
    try:
        parts = urlsplit(url)
        if parts.password:
            return True
        return bool(parse_qs(parts.query).get("password"))
    except ValueError:
        # unparsable (a password with an unencoded "/" or "#"): judge by the shape alone
        return "@" in url or "password=" in url.lower()


def _warn(parser: argparse.ArgumentParser, text: str) -> None:
    print(f"{parser.prog}: warning: {text}", file=sys.stderr, flush=True)


class _UrlAction(argparse.Action):
    """An option that gives the Redis URL: :meth:`url` makes it of the option's value."""

    def __call__(
        self,
        parser: argparse.ArgumentParser,
        namespace: argparse.Namespace,
        values: str | Sequence[Any] | None,
        option_string: str | None = None,
    ) -> None:
        setattr(namespace, self.dest, self.url(parser, str(values)))

    def url(self, parser: argparse.ArgumentParser, value: str) -> str:
        raise NotImplementedError


class _UrlInArgv(_UrlAction):
    """--redis-url, with a warning when the URL carries a password, which every user of the
    machine can read in the process list."""

    def url(self, parser: argparse.ArgumentParser, value: str) -> str:
        bad = control_character_in(value)
        if bad is not None:
            parser.error(f"argument --redis-url: {bad}")
        if _has_password(value):
            _warn(
                parser,
                "a password in --redis-url shows in the process list; pass the URL in "
                "$LUMO_REDIS_URL or with --redis-url-file PATH instead",
            )
        return value


def read_url_file(path: str, warn: Any) -> str:
    """The Redis URL that the file at `path` holds as its one line.

    Refuses what is not a regular file (a FIFO or a device would block or never end), and
    calls `warn(text)` when the file is readable by its group or by others, as ssh does for
    keys: the URL may carry a password. ValueError says what is wrong.
    """
    try:
        # O_NONBLOCK: opening a FIFO with no writer would otherwise wait for one
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    except OSError as exc:
        raise ValueError(f"cannot read --redis-url-file {path}: {exc.strerror or exc}") from None
    try:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            raise ValueError(f"--redis-url-file {path} is not a regular file")
        data = os.read(fd, _URL_FILE_LIMIT + 1)
    except OSError as exc:
        raise ValueError(f"cannot read --redis-url-file {path}: {exc.strerror or exc}") from None
    finally:
        os.close(fd)
    text = data.decode("utf-8", "replace")
    if "\0" in text:
        raise ValueError(f"--redis-url-file {path} holds a NUL character: it is not a URL file")
    lines = [line.strip() for line in text.splitlines()]
    lines = [line for line in lines if line]
    if len(data) > _URL_FILE_LIMIT or len(lines) != 1:
        raise ValueError(
            f"--redis-url-file {path} must hold one line, the Redis URL (it holds {len(lines)})"
        )
    if mode & 0o077:
        warn(
            f"--redis-url-file {path} can be read by other users (mode "
            f"{stat.S_IMODE(mode):04o}); it may hold a password: chmod 600 {path}"
        )
    return lines[0]


class _UrlFromFile(_UrlAction):
    """--redis-url-file PATH: the URL is the file's one line, kept out of argv."""

    def url(self, parser: argparse.ArgumentParser, value: str) -> str:
        try:
            return read_url_file(value, lambda text: _warn(parser, text))
        except ValueError as exc:
            parser.error(str(exc))


def add_connection_options(
    parser: argparse.ArgumentParser,
    *,
    url_help: str,
    timeout_help: str = "Redis socket timeout in seconds (default 5)",
) -> None:
    """--redis-url or --redis-url-file, and --timeout, which every subcommand takes."""
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--redis-url", metavar="URL", action=_UrlInArgv, help=url_help)
    where.add_argument(
        "--redis-url-file",
        metavar="PATH",
        dest="redis_url",
        action=_UrlFromFile,
        help="read the Redis URL from PATH, a regular file that holds it as its one line "
        "(blank lines aside; more lines are refused); this keeps a password out of the "
        "process list. Make it readable by you alone (chmod 600): a warning says otherwise",
    )
    parser.add_argument(
        "--timeout", type=positive_float, default=5.0, metavar="S", help=timeout_help
    )


def add_key_option(p: argparse.ArgumentParser) -> None:
    """--key, the one stream that the command works on."""
    p.add_argument(
        "--key",
        required=True,
        type=stream_key,
        help="the stream's Redis key, e.g. lumo:frames:cam-1",
    )


def add_bound_options(p: argparse.ArgumentParser, *, bytes_help: str, pixels_help: str) -> None:
    """--max-payload-bytes and --max-pixels, with the readers' own defaults."""
    p.add_argument(
        "--max-payload-bytes",
        type=positive_int,
        default=64 * 2**20,
        metavar="N",
        help=f"{bytes_help} (default 64 MiB, the readers' own)",
    )
    p.add_argument(
        "--max-pixels",
        type=positive_int,
        default=50_000_000,
        metavar="N",
        help=f"{pixels_help} (default 50,000,000, the readers' own)",
    )


def add_frame_options(p: argparse.ArgumentParser, *, size: Size, jpeg_quality: int) -> None:
    """--size and --quality of the frames that the command makes."""
    p.add_argument(
        "--size",
        type=parse_size,
        default=size,
        metavar="WxH",
        help=f"frame size (default {size.width}x{size.height})",
    )
    p.add_argument(
        "--quality",
        type=quality,
        default=jpeg_quality,
        metavar="Q",
        help=f"JPEG quality (default {jpeg_quality})",
    )


def add_metrics_options(p: argparse.ArgumentParser) -> None:
    """--metrics-port and --metrics-host, for the commands that poll streams."""
    p.add_argument(
        "--metrics-port",
        type=port,
        metavar="N",
        help="serve Prometheus metrics at http://127.0.0.1:N/metrics (extra 'metrics')",
    )
    p.add_argument(
        "--metrics-host",
        default="127.0.0.1",
        metavar="HOST",
        help="the address to serve metrics on (default 127.0.0.1: this machine only)",
    )


def start_metrics(args: argparse.Namespace) -> Any:
    """The metrics of the run and their HTTP server, or (None, None) without --metrics-port."""
    from .errors import CliError, missing_extra

    if args.metrics_port is None:
        return None, None
    try:
        from lumo_sdk.metrics import ReaderMetrics

        metrics = ReaderMetrics()
    except ImportError:
        raise missing_extra("--metrics-port", "metrics") from None
    try:
        server = metrics.serve(args.metrics_port, args.metrics_host)
    except OSError as exc:
        raise CliError(
            f"cannot serve metrics on {args.metrics_host}:{args.metrics_port}: "
            f"{exc.strerror or exc}"
        ) from None
    return metrics, server
