"""The plain-Python model of the reader (tests/reader_model.py) compiled with Cython.

What a user might write instead of the C++ reader: the same class, compiled. It is built when
a benchmark first asks for it, into a cache directory keyed by the model's text, the Cython
version and the interpreter, with the interpreter's own compiler settings (no setuptools:
Python 3.12+ environments often have none). Without Cython or a C compiler the benchmarks
run without it and say why.
"""

from __future__ import annotations

import hashlib
import importlib.util
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile
from pathlib import Path
from typing import Any

MODEL = Path(__file__).resolve().parent.parent / "tests" / "reader_model.py"
MODULE = "reader_model_cython"


def _compile_command(c_file: Path, out: Path) -> list[str]:
    cc = (sysconfig.get_config_var("CC") or "cc").split()
    include = sysconfig.get_paths()["include"]
    link = ["-bundle", "-undefined", "dynamic_lookup"] if sys.platform == "darwin" else ["-shared"]
    return [*cc, "-O2", "-fPIC", f"-I{include}", *link, str(c_file), "-o", str(out)]


def build() -> Any:
    """The compiled module (its ``PyFrameReader``); raises RuntimeError saying what is
    missing."""
    try:
        import Cython
    except ImportError as exc:
        raise RuntimeError("Cython is not installed (pip install '.[bench]')") from exc
    source = MODEL.read_bytes()
    tag = hashlib.sha256(
        source + Cython.__version__.encode() + sys.version.encode() + sys.executable.encode()
    ).hexdigest()[:16]
    workdir = Path(tempfile.gettempdir()) / f"lumo-cython-{tag}"
    built = workdir / f"{MODULE}{sysconfig.get_config_var('EXT_SUFFIX')}"
    if not built.exists():
        workdir.mkdir(parents=True, exist_ok=True)
        pyx = workdir / f"{MODULE}.py"
        pyx.write_bytes(source)
        # the compiler itself: cythonize() wants distutils, gone from Python 3.12
        translate = [sys.executable, "-m", "cython", "-3", "-o", str(pyx.with_suffix(".c"))]
        subprocess.run([*translate, str(pyx)], check=True, capture_output=True, timeout=300)
        partial = built.with_suffix(f".{os.getpid()}.tmp")
        command = _compile_command(pyx.with_suffix(".c"), partial)
        if shutil.which(command[0]) is None:
            raise RuntimeError(f"no C compiler {command[0]!r} to build the Cython model with")
        subprocess.run(command, check=True, capture_output=True, timeout=300)
        os.replace(partial, built)  # whole or not at all, should two runs build at once
    spec = importlib.util.spec_from_file_location(MODULE, built)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def with_cython(readers: dict[str, Any]) -> dict[str, Any]:
    """The benchmark's readers by name, with the compiled model as "cython" when it builds."""
    try:
        compiled = build()
    except (RuntimeError, subprocess.CalledProcessError, OSError) as exc:
        print(f"the Cython-compiled model is left out: {exc}", file=sys.stderr)
        return readers
    return {**readers, "cython": compiled.PyFrameReader}


def cython_line(case: str, python: str, native: list[float], cython: list[float]) -> str:
    """The C++ reader's own cost against the compiled model's, round by round."""
    import statistics

    ratios = [n / c for n, c in zip(native, cython) if c > 0]
    if len(ratios) < 2:
        return f"reader own cost, {case}, C++ vs Cython-compiled model, {python}: too few rounds"
    q1, median, q3 = statistics.quantiles(ratios, n=4, method="inclusive")
    verdict = "met" if median <= 1.0 else "NOT met"
    return (
        f"reader own cost, {case}, C++ against the Cython-compiled model, {python}: "
        f"{median:.2f}x [{q1:.2f}-{q3:.2f}] (own {statistics.median(native) * 1e9:.0f} ns vs "
        f"{statistics.median(cython) * 1e9:.0f} ns); target <= 1.0x: {verdict}"
    )
