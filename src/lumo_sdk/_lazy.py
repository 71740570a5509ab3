"""Names a package offers but imports from its modules only on first use, so that importing
the package (or one light module of it) loads nothing heavy."""

from __future__ import annotations

import importlib
from typing import Any, Callable


def lazy_names(
    package: str, modules: dict[str, str], namespace: dict[str, Any]
) -> tuple[Callable[[str], Any], Callable[[], list[str]]]:
    """The ``__getattr__`` and ``__dir__`` of ``package``: ``modules`` maps each name to the
    module (relative to ``package``) that defines it; a name found is bound in ``namespace``
    (the package's globals), so it is looked up only once."""

    def __getattr__(name: str) -> Any:
        module = modules.get(name)
        if module is None:
            raise AttributeError(f"module {package!r} has no attribute {name!r}")
        value = getattr(importlib.import_module(f".{module}", package), name)
        namespace[name] = value
        return value

    def __dir__() -> list[str]:
        return sorted(set(namespace) | set(modules))

    return __getattr__, __dir__
