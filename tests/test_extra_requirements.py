"""scripts/extra_requirements.py: the pinned tools that CI installs come from pyproject.toml."""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parent.parent / "scripts" / "extra_requirements.py"


def requirements(*extras: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, str(SCRIPT), *extras], capture_output=True, text=True, timeout=60
    )


def test_the_dev_extra_expands_the_projects_own_extras_once() -> None:
    proc = requirements("dev")
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    names = [re.match(r"[A-Za-z0-9_.-]+", line).group(0) for line in lines]
    # the tools pinned exactly, the test extra's own, and nothing that would build this project
    for tool in ("ruff", "mypy", "pre-commit"):
        assert any(re.fullmatch(rf"{tool}==[0-9.]+", line) for line in lines), tool
    assert "pytest" in names and "mkdocs" in names
    assert not any(line.startswith("lumo-frame-reader") for line in lines)
    assert len(lines) == len(set(lines))


def test_an_unknown_extra_is_named() -> None:
    proc = requirements("lint", "no-such-extra")
    assert proc.returncode != 0 and proc.stdout == ""
    assert "no extra 'no-such-extra'" in proc.stderr


@pytest.mark.parametrize("extra", ["lint", "docs"])
def test_ci_tool_extras_need_no_build(extra: str) -> None:
    proc = requirements(extra)
    assert proc.returncode == 0 and proc.stdout.strip(), proc.stderr
