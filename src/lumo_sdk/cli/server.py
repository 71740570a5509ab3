"""`lumo-frames server`: the bundled Redis server on a local port, until Ctrl-C or SIGTERM.

For trying `publish` and `watch` on a machine with no Redis: the server listens on 127.0.0.1
only, keeps nothing on disk, and is stopped (its temporary folder removed) when the command
ends.
"""

from __future__ import annotations

import argparse
import time
from typing import Any

from .errors import CliError
from .options import HelpWithExamples, port

__all__ = ["DEFAULT_PORT", "add_parser", "run"]

# The port the other commands' default URL names.
DEFAULT_PORT = 6379

_EXAMPLES = """\
examples:
  lumo-frames server                       # redis://127.0.0.1:6379/0, the others' default
  lumo-frames server --port 6380           # then: export LUMO_REDIS_URL=redis://127.0.0.1:6380/0"""


def add_parser(subparsers: Any) -> None:
    p = subparsers.add_parser(
        "server",
        help="run the bundled Redis server on a port until stopped",
        description="Run a Redis server on 127.0.0.1 (the server extra's valkey-server, or a "
        "redis-server on PATH) and print its URL; Ctrl-C or SIGTERM stops it. It keeps "
        "nothing on disk: what it holds is gone when it stops.",
        epilog=_EXAMPLES,
        formatter_class=HelpWithExamples,
    )
    p.add_argument(
        "--port",
        type=port,
        default=DEFAULT_PORT,
        metavar="N",
        help=f"the TCP port on 127.0.0.1 (default {DEFAULT_PORT})",
    )
    p.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    from lumo_sdk.redis.server import EmbeddedRedis

    try:
        server = EmbeddedRedis(port=args.port)
    except (RuntimeError, OSError) as exc:  # no server to run: the message says how to get one
        raise CliError(str(exc)) from None
    try:
        try:
            server.start()
        except (RuntimeError, OSError) as exc:
            raise CliError(
                f"cannot start a server on 127.0.0.1:{args.port} (another server there? "
                f"pick a free port with --port N): {exc}"
            ) from None
        print(f"Redis server at {server.url} ({server.executable})", flush=True)
        if args.port != DEFAULT_PORT:
            print(f"For the other commands: export LUMO_REDIS_URL={server.url}", flush=True)
        print("Ctrl-C stops it; it keeps nothing on disk.", flush=True)
        try:
            while server.running:
                time.sleep(0.2)
        except KeyboardInterrupt:
            print("Stopping the server.", flush=True)
            return 130
        code = server.process.returncode if server.process is not None else None
        raise CliError(f"the server at {server.url} exited by itself (status {code})")
    finally:
        server.stop()
