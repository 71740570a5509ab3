"""``python -m lumo_sdk.bench``: the same command as ``lumo-frames bench``.

It lives here, not in the package, so that the benchmark's modules never import the command
line that is built on them.
"""

from __future__ import annotations

import sys
from collections.abc import Sequence

from ..cli import main as cli_main


def main(argv: Sequence[str] | None = None) -> int:
    """Run ``lumo-frames bench`` with ``argv`` (the process's arguments when None)."""
    return cli_main(["bench", *(sys.argv[1:] if argv is None else argv)])


if __name__ == "__main__":
    sys.exit(main())
