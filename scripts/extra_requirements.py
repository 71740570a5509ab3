"""Print the requirements of extras of this project, one a line, for ``pip install -r``:

    python scripts/extra_requirements.py lint docs

An extra that names the project itself (``lumo-frame-reader[test,plot]``) is expanded into those
extras' requirements, so that installing the tools needs no build of the extension. The pins
live in pyproject.toml alone; CI and a contributor install them through this.
"""

from __future__ import annotations

import importlib
import re
import sys
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parent.parent
SELF = re.compile(r"^lumo-frame-reader\[([^\]]+)\]\s*$")


def _load_toml(path: Path) -> dict[str, Any]:
    # tomllib from Python 3.11; before it, tomli (pytest's) or the one that pip carries
    for name in ("tomllib", "tomli", "pip._vendor.tomli"):
        try:
            reader = importlib.import_module(name)
        except ImportError:
            continue
        with path.open("rb") as f:
            data: dict[str, Any] = reader.load(f)
        return data
    raise SystemExit("no TOML reader here: use Python 3.11+, or pip install tomli")


def requirements(extras: dict[str, list[str]], names: list[str]) -> list[str]:
    """The requirements of ``names``, the project's own extras expanded, each once, in order."""
    found: list[str] = []
    seen: set[str] = set()

    def visit(name: str) -> None:
        if name in seen:
            return
        if name not in extras:
            raise SystemExit(f"pyproject.toml has no extra {name!r}: {sorted(extras)}")
        seen.add(name)
        for requirement in extras[name]:
            inner = SELF.match(requirement)
            if inner:
                for other in inner.group(1).split(","):
                    visit(other.strip())
            elif requirement not in found:
                found.append(requirement)

    for name in names:
        visit(name)
    return found


def main() -> int:
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    project = _load_toml(ROOT / "pyproject.toml")["project"]
    for requirement in requirements(project["optional-dependencies"], sys.argv[1:]):
        print(requirement)
    return 0


if __name__ == "__main__":
    sys.exit(main())
