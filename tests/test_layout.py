"""The package's layout: which of its parts may import which, as its ``__init__.py`` files say.

The parts are the top modules of ``lumo_sdk.redis`` and its sub-packages, and the other
sub-packages of ``lumo_sdk``. Every import between two parts, wherever it stands in a module
(inside a function too), must be one the table below allows, and the table itself must have no
cycle, so that each part can be read and tested with only what is below it.
"""

from __future__ import annotations

import ast
from graphlib import TopologicalSorter
from pathlib import Path

import pytest

import lumo_sdk

ROOT = Path(lumo_sdk.__file__).parent
REDIS = ROOT / "redis"

# part -> the parts it may import (besides itself); "redis" is lumo_sdk.redis's own __init__
LEAVES = {"redis.checks", "redis.errors", "redis.urls"}
ALLOWED: dict[str, set[str]] = {
    "lumo_sdk._lazy": set(),
    "lumo_sdk.synthetic": set(),
    "redis.checks": set(),
    "redis.errors": set(),
    "redis.urls": set(),
    "redis.utils": {"redis.urls"},
    "redis.frame_pool": {"redis.checks"},
    "redis._wire": {"redis.errors"},
    "redis._jpeg": set(),
    "redis.payload": {"redis._wire", "redis.errors"},
    "redis._cache": {"lumo_sdk._lazy", "redis._wire", *LEAVES},
    "redis._cluster": {"redis._cache", "redis._wire", *LEAVES},
    "redis.lumo_data": {"redis._jpeg", "redis.frame_pool", "redis.payload", "redis.utils", *LEAVES},
    "redis.payload_check": {"redis.lumo_data", "redis.payload", "redis.utils", *LEAVES},
    "redis.store_clients": {"redis._cluster", *LEAVES},
    "redis.redis_wrapper": {
        "lumo_sdk._lazy",
        "redis.store_clients",
        "redis._wire",
        "redis._cache",
        "redis._cluster",
        "redis.payload",
        *LEAVES,
    },
    "redis.frame_reader": {"redis.redis_wrapper", "redis.lumo_data", "redis.utils"},
    "redis.poller": {
        "lumo_sdk._lazy",
        "redis._cache",
        "redis._wire",  # a waiting cycle's deadline for its round trips
        "redis.frame_pool",
        "redis.frame_reader",
        "redis.lumo_data",
        "redis.redis_wrapper",
        "redis.utils",
        *LEAVES,
    },
    "redis.sharded_poller": {"redis.poller", *LEAVES},
    "redis.streams": {
        "lumo_sdk._lazy",
        "redis._cache",
        "redis._wire",  # a read's deadline for its round trips
        "redis.payload",
        "redis.poller",
        "redis.redis_wrapper",
        "redis.sharded_poller",  # a set's streams spread over worker processes
        *LEAVES,
    },
    "redis.aio": {"redis.streams"},  # the type stub of the asyncio streams' first path
    "redis.server": {"redis.checks"},
    "redis": {
        "redis._jpeg",
        "redis.errors",
        "redis.lumo_data",
        "redis.redis_wrapper",
        "redis.streams",
        "redis.urls",
        "redis.utils",
    },
    "lumo_sdk.metrics": {"redis.frame_reader", "redis.payload"},
}
# the tools on top may use any part of the library, but not each other's insides upwards
LIBRARY = set(ALLOWED) | {"lumo_sdk"}
ALLOWED["lumo_sdk.bench"] = LIBRARY - {"lumo_sdk.bench"}
ALLOWED["lumo_sdk.cli"] = LIBRARY | {"lumo_sdk.bench"}
# the retry rule of the commands, which the live view shares
ALLOWED["lumo_sdk.cli.retry"] = LIBRARY
ALLOWED["lumo_sdk.view"] = LIBRARY | {"lumo_sdk.cli.retry"}
ALLOWED["lumo_sdk.cli"] |= {"lumo_sdk.view", "lumo_sdk.cli.retry"}
# the entry points (python -m ...) run the command line
ALLOWED["lumo_sdk.__main__"] = {"lumo_sdk.cli"}
ALLOWED["lumo_sdk.bench.__main__"] = {"lumo_sdk.cli"}
ALLOWED["lumo_sdk"] = set()


# modules that are a part of their own, apart from their package
OWN_PARTS = {"lumo_sdk.cli.retry"}


def _part(module: str) -> str:
    """The part a module of lumo_sdk belongs to."""
    parts = module.split(".")
    if parts[-1] == "__main__" or module in OWN_PARTS:
        return module
    if parts[:2] != ["lumo_sdk", "redis"]:
        return ".".join(parts[:2])
    return ".".join(["redis", *parts[2:3]])


def _is_module(module: str) -> bool:
    path = ROOT.parent.joinpath(*module.split("."))
    return path.is_dir() or path.with_suffix(".py").exists() or path.with_suffix(".pyi").exists()


def _imports(path: Path) -> set[str]:
    """The modules of lumo_sdk that the file at ``path`` imports, wherever it does."""
    # the package a relative import starts from, for a module and an __init__.py alike
    package = list(path.relative_to(ROOT.parent).parts[:-1])
    found: set[str] = set()
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            if node.level:
                base = package[: len(package) - node.level + 1]
                module = ".".join(base + ([node.module] if node.module else []))
            else:
                module = node.module or ""
            found.add(module)
            found.update(
                f"{module}.{alias.name}"
                for alias in node.names
                if _is_module(f"{module}.{alias.name}")
            )
    return {name for name in found if name == "lumo_sdk" or name.startswith("lumo_sdk.")}


def _module_name(path: Path) -> str:
    parts = list(path.relative_to(ROOT.parent).with_suffix("").parts)
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


SOURCES = sorted(ROOT.rglob("*.py")) + sorted(ROOT.rglob("*.pyi"))


@pytest.mark.parametrize("path", SOURCES, ids=lambda p: str(p.relative_to(ROOT)))
def test_a_module_imports_only_what_its_part_may(path: Path) -> None:
    part = _part(_module_name(path))
    assert part in ALLOWED, f"{part} is not in the layout's table: add it there"
    wrong = sorted(
        name for name in _imports(path) if _part(name) != part and _part(name) not in ALLOWED[part]
    )
    assert not wrong, f"{path.relative_to(ROOT)} ({part}) may not import {wrong}"


def test_the_table_has_no_cycle() -> None:
    # raises CycleError naming the cycle
    order = list(TopologicalSorter(ALLOWED).static_order())
    assert set(order) >= set(ALLOWED)


def test_the_top_of_redis_stays_small() -> None:
    modules = (p for p in REDIS.iterdir() if p.is_file() and p.suffix in {".py", ".pyi", ".so"})
    top = {p.name.split(".")[0] for p in modules}
    assert len(top) <= 14, sorted(top)


PACKAGES = sorted(p for p in REDIS.iterdir() if (p / "__init__.py").exists())


@pytest.mark.parametrize("package", PACKAGES, ids=lambda p: p.name)
def test_a_sub_package_says_what_lives_in_it_and_what_it_may_import(package: Path) -> None:
    doc = ast.get_docstring(ast.parse((package / "__init__.py").read_text(encoding="utf-8")))
    assert doc and "Lives here:" in doc and "May import:" in doc


CONTRIBUTING = Path(__file__).parents[1] / "CONTRIBUTING.md"
TOOLS = {"lumo_sdk.bench", "lumo_sdk.cli", "lumo_sdk.cli.retry", "lumo_sdk.view"}


def _contributing_table() -> dict[str, set[str]]:
    """CONTRIBUTING.md's table of which part may import which, as ``ALLOWED`` holds it."""
    text = CONTRIBUTING.read_text(encoding="utf-8").split("### Which part may import which", 1)[1]
    table: dict[str, set[str]] = {}
    for line in text.splitlines():
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if len(cells) != 2 or not cells[0].startswith("`"):
            continue
        names = {name.strip().strip("`") for name in cells[1].split(",")} - {"nothing"}
        if "the leaves" in names:
            names = (names - {"the leaves"}) | LEAVES
        table[cells[0].strip("`")] = names
    return table


@pytest.mark.skipif(not CONTRIBUTING.exists(), reason="run outside the repository")
def test_contributing_shows_the_same_table() -> None:
    library = {
        part: allowed
        for part, allowed in ALLOWED.items()
        if part not in TOOLS and not part.endswith("__main__")
    }
    assert _contributing_table() == library
