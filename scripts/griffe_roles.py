"""A griffe extension for the API reference: the docstrings' reST roles as cross-references.

The docstrings name other objects the Sphinx way (``:class:`RedisWrapper```,
``:meth:`~ClientCache.read_many```). mkdocstrings renders Markdown, where such a role would show
as it is written; this extension turns each into an autorefs link to the object it names,
resolved as Python would from the docstring's own scope (its class, its module, what the module
imports), so that ``mkdocs build --strict`` fails on a role that names nothing. A name outside the
package (``dict``, ``redis.Redis``) becomes plain code, and so does one the reference does not
show (it shows the public names only; an object of a private module links to its public name).
"""

from __future__ import annotations

import builtins
import importlib.util
import re
from typing import Any

import griffe

ROLE = re.compile(r":(?:class|meth|func|mod|attr|exc|data|obj):`(~)?\.?([^`]+)`")
PACKAGE = "lumo_sdk"
logger = griffe.get_logger("griffe_roles")


def _member(obj: Any, name: str) -> Any | None:
    try:
        return obj.members.get(name)
    except Exception:  # an alias whose target is outside the loaded package
        return None


def _walk(start: Any, parts: list[str]) -> Any | None:
    found = start
    for part in parts:
        found = _member(found, part)
        if found is None:
            return None
    return found


def _resolve(obj: Any, target: str, modules: Any) -> str | None:
    """The path of the object that ``target`` names from ``obj``'s scope, or None."""
    parts = target.split(".")
    scope = obj
    while scope is not None:
        found = _walk(scope, parts)
        if found is not None:
            return _final_path(found)
        scope = scope.parent
    if parts[0] == PACKAGE:
        try:
            return _final_path(modules.get_member(target))
        except (KeyError, ValueError, AttributeError):
            return None
    return None


def _final_path(found: Any) -> str | None:
    if getattr(found, "is_alias", False):
        try:
            found = found.final_target
        except Exception:  # imported from outside the package
            return None
    path = str(found.path)
    return path if path.split(".")[0] == PACKAGE else None


def _outside(target: str) -> bool:
    """Whether ``target`` names something outside the package: a builtin or another module's."""
    first = target.split(".")[0]
    if first == PACKAGE:
        return False
    if first in vars(builtins):
        return True
    try:
        return importlib.util.find_spec(first) is not None
    except (ImportError, ValueError):
        return False


class Roles(griffe.Extension):
    """Rewrite the roles in every docstring of a package once it is loaded."""

    def on_package(self, *, pkg: griffe.Module, loader: griffe.GriffeLoader, **kwargs: Any) -> None:
        self._visit(pkg, loader.modules_collection, set())

    def _visit(self, obj: Any, modules: Any, seen: set[str]) -> None:
        if getattr(obj, "is_alias", False) or obj.path in seen:
            return
        seen.add(obj.path)
        if obj.docstring is not None:
            obj.docstring.value = ROLE.sub(
                lambda m: self._link(obj, m, modules), obj.docstring.value
            )
        for member in list(obj.members.values()):
            self._visit(member, modules, seen)

    def _link(self, obj: Any, match: re.Match[str], modules: Any) -> str:
        short, target = match.group(1), match.group(2)
        shown = target.rsplit(".", 1)[-1] if short else target
        path = _resolve(obj, target, modules)
        if path is None:
            if not _outside(target):
                logger.warning(f"{obj.path}: the docstring's role names nothing: {match.group(0)}")
            return f"`{shown}`"
        # optional: a link where the reference shows the object (a private module's under the
        # public name it is rendered as), plain code where it does not: the reference shows the
        # public names only, not every module a docstring names
        return f'<autoref identifier="{path}" optional><code>{shown}</code></autoref>'
