"""`lumo-frames --version` and the `--help` of each command load none of the libraries that the
commands run on."""

from __future__ import annotations

import subprocess
import sys

import pytest

HEAVY = ("numpy", "redis", "orjson", "simplejpeg", "pybase64", "hiredis", "PIL", "cv2")

PROBE = f"""
import sys
from lumo_sdk.cli import main
try:
    main(sys.argv[1:])
except SystemExit as exc:
    code = exc.code
print(code, *sorted(m for m in {HEAVY!r} if m in sys.modules))
"""


@pytest.mark.parametrize(
    "argv",
    [
        ["--version"],
        ["--help"],
        ["-h", "bench"],
        *([command, "--help"] for command in ("demo", "publish", "watch", "bench")),
        ["bogus"],
    ],
    ids=" ".join,
)
def test_start_up_imports_no_heavy_library(argv: list[str]) -> None:
    proc = subprocess.run(
        [sys.executable, "-c", PROBE, *argv], capture_output=True, text=True, timeout=60
    )
    code, *loaded = proc.stdout.split("\n")[-2].split()
    assert loaded == [], f"{argv} imported {loaded}"
    assert code == ("2" if argv == ["bogus"] else "0")


def test_the_cheap_listing_says_what_the_commands_say() -> None:
    from lumo_sdk.cli import build_parser

    # without argv every command's module is loaded and adds its own subparser
    assert build_parser([]).format_help() == build_parser().format_help()
