"""Cost of the reader's own work per poll, native against the plain-Python baseline.

The collaborators are C-level callables (functools.partial of dict), so that what
they cost is small and steady; that cost is measured alone as the floor, and each
reader's own cost is its total less the floor.

    python benchmarks/bench_reader.py [--rounds 15] [--number 200000]
"""

from __future__ import annotations

import argparse
import functools
import gc
import statistics
import sys
import timeit
import types
from pathlib import Path

# the plain-Python model of the reader lives with the tests
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from reader_model import PyFrameReader

from lumo_sdk.redis.frame_reader import FrameReader

META = {"ts": 1700000000.25, "source": {"frame_id": 41, "src_id": "cam-1", "module": "frames"}}
FRAME = object()
KEY = "lumo:frames:cam-1"


def collaborators() -> tuple[types.SimpleNamespace, types.SimpleNamespace]:
    store = types.SimpleNamespace(read_lumo_data=functools.partial(dict, meta=META, frame="AAAA"))
    data = types.SimpleNamespace(parse_lumo_data=functools.partial(dict, frame=FRAME))
    return store, data


CASES = {
    # name: (statement on a reader `r`, floor statement on the bare collaborators)
    "repeat poll": (
        "r.get_frame()",
        "store.read_lumo_data(redis_key=key)",
    ),
    "new-frame poll": (
        "r._last_ts = None; r.get_frame()",
        "o._last_ts = None; raw = store.read_lumo_data(redis_key=key);"
        " data.parse_lumo_data(data=raw, version=1, encoder=enc, with_base64=True).get('frame')",
    ),
    "missing key": (
        "r.get_frame()",
        "store_none.read_lumo_data(redis_key=key)",
    ),
}


def per_call(stmt: str, env: dict, number: int) -> float:
    return timeit.Timer(stmt, globals=env).timeit(number) / number


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--number", type=int, default=200_000)
    args = parser.parse_args(argv)

    store, data = collaborators()
    # dict.update takes the keyword at C level and answers None: a missing key.
    store_none = types.SimpleNamespace(read_lumo_data={}.update)
    readers = {}
    for name, cls in (("native", FrameReader), ("baseline", PyFrameReader)):
        for case in CASES:
            client = store_none if case == "missing key" else store
            reader = cls(client, KEY, data)
            reader.get_frame()
            readers[name, case] = reader
    env = {
        "store": store, "data": data, "store_none": store_none, "key": KEY, "enc": "jpg",
        "o": types.SimpleNamespace(),
    }  # fmt: skip

    samples: dict[tuple[str, str], list[float]] = {}
    gc.disable()
    try:
        for round_ in range(args.rounds):
            for case, (stmt, floor_stmt) in CASES.items():
                for name in ("native", "baseline"):
                    t = per_call(stmt, {**env, "r": readers[name, case]}, args.number)
                    samples.setdefault((name, case), []).append(t)
                t = per_call(floor_stmt, env, args.number)
                samples.setdefault(("floor", case), []).append(t)
            print(f"\rround {round_ + 1}/{args.rounds}", end="", file=sys.stderr, flush=True)
    finally:
        gc.enable()
    print(file=sys.stderr)

    print(
        f"Python {sys.version.split()[0]}, {args.rounds} rounds x {args.number} calls, medians (ns)"
    )
    header = f"{'poll':<16}{'floor':>8}{'native':>9}{'baseline':>10}{'own native':>12}"
    print(header + f"{'own baseline':>14}{'own ratio':>11}")
    for case in CASES:
        floor = statistics.median(samples["floor", case])
        native = statistics.median(samples["native", case])
        baseline = statistics.median(samples["baseline", case])
        own_native, own_baseline = native - floor, baseline - floor
        ratio = own_baseline / own_native if own_native > 0 else float("inf")
        print(
            f"{case:<16}{floor * 1e9:>8.0f}{native * 1e9:>9.0f}{baseline * 1e9:>10.0f}"
            f"{own_native * 1e9:>12.0f}{own_baseline * 1e9:>14.0f}{ratio:>10.1f}x"
        )
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
