"""What importing the frame reader costs beyond numpy, measured in fresh interpreters.

    python benchmarks/bench_import.py [--runs 15] [--module lumo_sdk.redis.frame_reader]
                                      [--target-ms 80] [--top 8]

Each run is two fresh processes, interleaved: one that imports numpy, one that imports numpy
and then the module, each timing its own imports with ``time.perf_counter``. The figure is
the median over the runs of (module run - numpy run), so that the interpreter's start and
numpy's own cost drop out. Then ``python -X importtime`` of one more run lists the modules
that cost the most beyond numpy. Exit status 1 when the median is above ``--target-ms``.
"""

from __future__ import annotations

import argparse
import statistics
import subprocess
import sys
from collections.abc import Sequence

_TIMED = (
    "import time\n"
    "t = time.perf_counter()\n"
    "import numpy\n"
    "{extra}"
    "print((time.perf_counter() - t) * 1000)\n"
)


def _one(module: str | None) -> float:
    extra = "" if module is None else f"import {module}\n"
    out = subprocess.run(
        [sys.executable, "-c", _TIMED.format(extra=extra)],
        check=True,
        capture_output=True,
        text=True,
        timeout=120,
    ).stdout
    return float(out.strip().splitlines()[-1])


def beyond_numpy(module: str, runs: int) -> list[float]:
    """Per run, the milliseconds that importing ``module`` adds to ``import numpy``."""
    return [_one(module) - _one(None) for _ in range(runs)]


def heaviest(module: str, top: int) -> list[tuple[float, str]]:
    """The modules whose import (with what they import) costs most after numpy is loaded."""
    err = subprocess.run(
        [sys.executable, "-X", "importtime", "-c", f"import numpy; import {module}"],
        check=True,
        capture_output=True,
        text=True,
        timeout=120,
    ).stderr
    rows: list[tuple[float, str]] = []
    after_numpy = False  # children are listed before their parent: numpy's line ends numpy
    for line in err.splitlines():
        if not line.startswith("import time:") or "|" not in line:
            continue
        _, cumulative, name = (part.strip() for part in line[len("import time:") :].split("|"))
        if not cumulative.isdigit():
            continue
        if after_numpy:
            rows.append((int(cumulative) / 1000, name))
        after_numpy = after_numpy or name == "numpy"
    return sorted(rows, reverse=True)[:top]


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--module", default="lumo_sdk.redis.frame_reader")
    parser.add_argument("--target-ms", type=float, default=80.0)
    parser.add_argument("--top", type=int, default=8)
    args = parser.parse_args(argv)
    costs = beyond_numpy(args.module, args.runs)
    median = statistics.median(costs)
    q1, _, q3 = statistics.quantiles(costs, n=4)
    print(f"import {args.module}: {median:.0f} ms beyond import numpy")
    spread = f"IQR {q1:.0f}..{q3:.0f} ms"
    print(f"  median of {args.runs} runs, {spread}; target {args.target_ms:.0f} ms")
    print("the heaviest imports after numpy (ms, with what they import):")
    for ms, name in heaviest(args.module, args.top):
        print(f"  {ms:7.1f}  {name}")
    return 0 if median <= args.target_ms else 1


if __name__ == "__main__":
    sys.exit(main())
