"""Write the README's python examples out as modules, for a type checker to read.

    python scripts/readme_examples.py OUTDIR    # prints the files written, one a line

Each example becomes ``OUTDIR/readme_<n>.py``, which sees the names of the examples before it
(the README builds them on one another) and the few names that it leaves to the reader's own
code. Every block is its own module because a poll loop never ends: code after it in the same
file would be unreachable, and mypy does not check unreachable code.
"""

from __future__ import annotations

import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BLOCK = re.compile(r"^```python\n(.*?)^```$", re.DOTALL | re.MULTILINE)

# The names that the README's examples leave to the reader.
READERS_OWN = '''"""Names that the README's examples leave to the reader's own code."""

from __future__ import annotations

import numpy as np

from lumo_sdk.redis.frame_reader import FrameReader


def detect(frame: object) -> None: ...


frame_bgr = np.zeros((720, 1280, 3), dtype=np.uint8)
boxes: list[list[int]] = []
readers: list[FrameReader] = []
'''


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
    for n, block in enumerate(blocks, start=1):
        earlier = "".join(f"from readme_{i} import *  # noqa: F403\n" for i in range(1, n))
        path = out / f"readme_{n}.py"
        path.write_text(
            # what an example imports, the next one sees through its star import
            f"# README.md, python example {n}\n# mypy: implicit-reexport\n"
            "from readme_own import *  # noqa: F403\n"
            f"{earlier}\n{block}",
            encoding="utf-8",
        )
        print(path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
