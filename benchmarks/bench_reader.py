"""Cost of the reader's own work per poll, native against the plain-Python model.

The collaborators are C-level callables (functools.partial of dict), so that what they cost is
small and steady; that cost is measured alone as the floor, and each reader's own cost is its total
less the floor. Rounds interleave the three measurements of a case in a shuffled order, so that a
change of machine load between them shows as spread rather than as a bias; the own-cost ratio is
taken round by round and reported as the median with its interquartile range. With Cython
installed (the bench extra), the same model compiled with Cython is measured too
(benchmarks/cython_model.py builds it), and the C++ reader's own cost is reported against its.

    python benchmarks/bench_reader.py [--rounds 41] [--number 20000]

Timings on a shared machine move by tens of percent between rounds. --instructions counts
instead the instructions that each poll executes, under valgrind's callgrind: a loop of
--number polls less a loop of none, for the native reader, the model and the floor, each in
its own process with a fixed hash seed. The counts repeat exactly from run to run and tell
which way a change goes; they weigh every instruction alike, so they are a guide to the timings,
not a substitute.

    python benchmarks/bench_reader.py --instructions [--number 20000]
"""

from __future__ import annotations

import argparse
import functools
import gc
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import timeit
import types
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any

# the plain-Python model of the reader lives with the tests
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from cython_model import cython_line, with_cython
from reader_model import PyFrameReader

from lumo_sdk.bench import describe_machine, machine
from lumo_sdk.redis.frame_reader import FrameReader

META = {"ts": 1700000000.25, "source": {"frame_id": 41, "src_id": "cam-1", "module": "frames"}}
FRAME = object()
KEY = "lumo:frames:cam-1"

# name: (statement on a reader `r`, floor statement on the bare collaborators, target ratio by
# Python version: what the native reader's own cost must beat the model's by; on 3.11 and
# later, where the interpreter's own specialisation narrowed the gap, the reader's whole cost
# is about a microsecond and no ratio is asked of it)
CASES = {
    "repeat poll": (
        "r.get_frame()",
        "store.read_lumo_data(redis_key=key)",
        {(3, 9): 4.0},
    ),
    "new-frame poll": (
        "r._last_ts = None; r.get_frame()",
        "o._last_ts = None; raw = store.read_lumo_data(redis_key=key);"
        " data.parse_lumo_data(data=raw, version=1, encoder=enc, with_base64=True).get('frame')",
        {},
    ),
    "missing-key poll": (
        "r.get_frame()",
        "store_none.read_lumo_data(redis_key=key)",
        {},
    ),
}


def collaborators() -> tuple[types.SimpleNamespace, types.SimpleNamespace]:
    store = types.SimpleNamespace(read_lumo_data=functools.partial(dict, meta=META, frame="AAAA"))
    data = types.SimpleNamespace(parse_lumo_data=functools.partial(dict, frame=FRAME))
    return store, data


def statement_globals() -> dict[str, Any]:
    """What the measured statements name: the collaborators, the key, the encoder."""
    store, data = collaborators()
    # dict.update takes the keyword at C level and answers None: a missing key.
    store_none = types.SimpleNamespace(read_lumo_data={}.update)
    return {
        "store": store, "data": data, "store_none": store_none, "key": KEY, "enc": "jpg",
        "o": types.SimpleNamespace(),
    }  # fmt: skip


def run_loop(case: str, name: str, number: int) -> None:
    """One measurement's statement `number` times, after a warm-up: the child of --instructions."""
    stmt, floor_stmt, _ = CASES[case]
    env = statement_globals()
    if name != "floor":
        client = env["store_none"] if case == "missing-key poll" else env["store"]
        readers = {"native": FrameReader, "model": PyFrameReader}
        reader = (with_cython(readers) if name == "cython" else readers)[name](
            client, KEY, env["data"]
        )
        reader.get_frame()
        env["r"] = reader
    timer = timeit.Timer(floor_stmt if name == "floor" else stmt, globals=env)
    timer.timeit(2000)
    gc.disable()
    timer.timeit(number)


def count_instructions(case: str, name: str, number: int, workdir: str) -> int:
    """Instructions of the whole child process under callgrind."""
    out = os.path.join(workdir, f"{case}-{name}-{number}.out".replace(" ", "_"))
    command = [
        "valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
        sys.executable, __file__, "--child", case, name, str(number),
    ]  # fmt: skip
    # numpy's idle threads would be counted; a fixed hash seed keeps dict probing the same
    env = {**os.environ, "OPENBLAS_NUM_THREADS": "1", "PYTHONHASHSEED": "0"}
    subprocess.run(command, check=True, capture_output=True, env=env, timeout=600)
    with open(out) as summary:
        for line in summary:
            if line.startswith("summary:"):
                return int(line.split()[1])
    raise RuntimeError(f"no instruction summary in {out}")


def instructions(number: int) -> int:
    if shutil.which("valgrind") is None:
        print("--instructions needs valgrind (apt-get install valgrind)", file=sys.stderr)
        return 2
    names = ("native", "model", "floor", *(["cython"] if "cython" in with_cython({}) else []))
    jobs = [(c, n, k) for c in CASES for n in names for k in (0, number)]
    workers = min(6, os.cpu_count() or 1)
    with tempfile.TemporaryDirectory() as workdir, ThreadPoolExecutor(workers) as pool:
        counts = dict(zip(jobs, pool.map(lambda job: count_instructions(*job, workdir), jobs)))
    version = sys.version_info[:2]
    print("\n".join(describe_machine(machine())))
    print(f"method: callgrind instruction counts, {number} polls less none, per poll")
    for case in CASES:
        per = {n: (counts[case, n, number] - counts[case, n, 0]) / number for n in names}
        native, model = per["native"] - per["floor"], per["model"] - per["floor"]
        ratio = model / native if native > 0 else float("inf")
        print(
            f"reader own instructions, {case}, C++ vs plain-Python model, "
            f"Python {version[0]}.{version[1]}: {ratio:.2f}x (own {native:.0f} vs {model:.0f}, "
            f"floor {per['floor']:.0f})"
        )
        if "cython" in per:
            own_cython = per["cython"] - per["floor"]
            print(
                f"reader own instructions, {case}, C++ against the Cython-compiled model: "
                f"{native / own_cython:.2f}x (own {native:.0f} vs {own_cython:.0f})"
            )
    return 0


def quartiles(values: list[float]) -> tuple[float, float, float]:
    q1, median, q3 = statistics.quantiles(values, n=4, method="inclusive")
    return q1, median, q3


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=41)
    parser.add_argument("--number", type=int, default=20_000, help="calls per measurement")
    parser.add_argument("--seed", type=int, default=0, help="of the shuffled measurement order")
    parser.add_argument("--instructions", action="store_true", help="count, under callgrind")
    parser.add_argument("--child", nargs=3, metavar=("CASE", "READER", "N"), help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        run_loop(args.child[0], args.child[1], int(args.child[2]))
        return 0
    if args.instructions:
        return instructions(args.number)

    env = statement_globals()
    store, data, store_none = env["store"], env["data"], env["store_none"]
    timers: dict[tuple[str, str], timeit.Timer] = {}
    readers = with_cython({"native": FrameReader, "model": PyFrameReader})
    for case, (stmt, floor_stmt, _) in CASES.items():
        client = store_none if case == "missing-key poll" else store
        for name, cls in readers.items():
            reader = cls(client, KEY, data)
            reader.get_frame()
            timers[case, name] = timeit.Timer(stmt, globals={**env, "r": reader})
        timers[case, "floor"] = timeit.Timer(floor_stmt, globals=env)

    shuffle = random.Random(args.seed).shuffle
    own: dict[tuple[str, str], list[float]] = {key: [] for key in timers}
    ratios: dict[str, list[float]] = {case: [] for case in CASES}
    for timer in timers.values():  # warm-up: specialisation, caches
        timer.timeit(args.number // 10 or 1)
    gc.disable()
    try:
        for round_ in range(args.rounds):
            for case in CASES:
                order = [*readers, "floor"]
                shuffle(order)
                took = {
                    name: timers[case, name].timeit(args.number) / args.number for name in order
                }
                native, model = took["native"] - took["floor"], took["model"] - took["floor"]
                own[case, "native"].append(native)
                own[case, "model"].append(model)
                own[case, "floor"].append(took["floor"])
                if "cython" in took:
                    own[case, "cython"].append(took["cython"] - took["floor"])
                if native > 0:
                    ratios[case].append(model / native)
            print(f"\rround {round_ + 1}/{args.rounds}", end="", file=sys.stderr, flush=True)
    finally:
        gc.enable()
    print(file=sys.stderr)

    version = sys.version_info[:2]
    python = f"Python {version[0]}.{version[1]}"
    print("\n".join(describe_machine(machine())))
    print(
        f"method: {args.rounds} interleaved rounds x {args.number} calls per measurement; "
        "median [interquartile range]"
    )
    for case, (_, _, targets) in CASES.items():
        f_q1, floor, f_q3 = (x * 1e9 for x in quartiles(own[case, "floor"]))
        n_q1, native, n_q3 = (x * 1e9 for x in quartiles(own[case, "native"]))
        m_q1, model, m_q3 = (x * 1e9 for x in quartiles(own[case, "model"]))
        r_q1, ratio, r_q3 = quartiles(ratios[case]) if len(ratios[case]) > 1 else (0.0,) * 3
        target = targets.get(version)
        verdict = (
            ""
            if target is None
            else f"; target >= {target:.0f}x: " + ("met" if ratio >= target else "NOT met")
        )
        print(
            f"reader own cost, {case}, C++ vs plain-Python model, {python}: "
            f"{ratio:.1f}x [{r_q1:.1f}-{r_q3:.1f}] (own {native:.0f} ns [{n_q1:.0f}-{n_q3:.0f}] vs "
            f"{model:.0f} ns [{m_q1:.0f}-{m_q3:.0f}], floor {floor:.0f} ns [{f_q1:.0f}-{f_q3:.0f}])"
            f"{verdict}"
        )
        if "cython" in readers:
            print(cython_line(case, python, own[case, "native"], own[case, "cython"]))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
