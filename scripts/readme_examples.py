"""Write the README's python examples out as modules, for a type checker to read.

    python scripts/readme_examples.py OUTDIR    # prints the files written, one a line

Each example becomes ``OUTDIR/readme_<n>.py``. The README builds its examples on one another, so
every name an example uses but does not bind is imported from the latest example before it that
binds it, else from ``readme_own.py``: the few names the README leaves to the reader's own code.
Every example is its own module because a poll loop never ends: code after it in the same file
would be unreachable, and mypy does not check unreachable code.
"""

from __future__ import annotations

import ast
import builtins
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BLOCK = re.compile(r"^```python\n(.*?)^```$", re.DOTALL | re.MULTILINE)

READERS_OWN = '''"""Names that the README's examples leave to the reader's own code."""

from __future__ import annotations

import numpy as np

from lumo_sdk.redis.frame_reader import FrameReader


def detect(frame: object) -> None: ...


frame_bgr = np.zeros((720, 1280, 3), dtype=np.uint8)
boxes: list[list[int]] = []
readers: list[FrameReader] = []
key = "lumo:frames:cam-1"
'''


def _bound_and_used(source: str) -> tuple[set[str], set[str]]:
    """The module-level names a piece of code binds, and the names it reads."""
    tree = ast.parse(source)
    bound: set[str] = set()
    used: set[str] = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Name):
            (bound if isinstance(node.ctx, ast.Store) else used).add(node.id)
        elif isinstance(node, ast.alias):
            bound.add((node.asname or node.name).split(".")[0])
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            bound.add(node.name)
        elif isinstance(node, ast.arg):
            bound.add(node.arg)
    return bound, used


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    blocks = BLOCK.findall((ROOT / "README.md").read_text(encoding="utf-8"))
    if not blocks:
        print("README.md has no python examples", file=sys.stderr)
        return 1
    (out / "readme_own.py").write_text(READERS_OWN, encoding="utf-8")
    # name -> the module that last bound it
    origin = {name: "readme_own" for name in _bound_and_used(READERS_OWN)[0]}
    for n, block in enumerate(blocks, start=1):
        bound, used = _bound_and_used(block)
        free = sorted((used - bound) & (origin.keys() - vars(builtins).keys()))
        imports = "".join(f"from {origin[name]} import {name}\n" for name in free)
        path = out / f"readme_{n}.py"
        # an example's imports are there for the examples after it too
        header = f"# README.md, python example {n}\n# mypy: implicit-reexport\n"
        path.write_text(f"{header}{imports}\n{block}", encoding="utf-8")
        origin.update(dict.fromkeys(bound, f"readme_{n}"))
        print(path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
