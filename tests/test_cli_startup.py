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


def test_no_arguments_print_the_help() -> None:
    proc = subprocess.run(
        [sys.executable, "-m", "lumo_sdk"], capture_output=True, text=True, timeout=60
    )
    assert proc.returncode == 0 and proc.stderr == ""
    assert proc.stdout.startswith("usage: lumo-frames")
    assert "examples:" in proc.stdout and "lumo-frames server" in proc.stdout


@pytest.mark.parametrize("command", ["demo", "publish", "watch", "server"])
def test_each_help_ends_with_examples_that_run_that_command(command: str) -> None:
    proc = subprocess.run(
        [sys.executable, "-m", "lumo_sdk", command, "--help"],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert proc.returncode == 0
    examples = proc.stdout[proc.stdout.index("\nexamples:\n") :].splitlines()[2:]
    commands = [line.split()[:2] for line in examples if line.startswith("  lumo-frames")]
    assert commands and all(words == ["lumo-frames", command] for words in commands)
    if command != "server":
        # the URL forms, one a line, whole
        assert "\n  redis+sentinel://[[user]:password@]host:port[,host:port...]" in proc.stdout
