"""Names a package offers but imports from its modules only on first use, so that importing
the package (or one light module of it) loads nothing heavy."""

from __future__ import annotations

import importlib
from types import ModuleType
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


class _LazyModule(ModuleType):
    """Stands for a module until one of its names is first looked up, which imports it."""

    def __getattr__(self, name: str) -> Any:
        value = getattr(importlib.import_module(self.__name__), name)
        # bound here: later look-ups find it as a module's own name, at the same cost
        setattr(self, name, value)
        return value


def lazy_module(name: str) -> Any:
    """A stand-in for the module ``name`` (absolute), imported on first attribute access.

    Unlike :class:`importlib.util.LazyLoader` it is put in no ``sys.modules``: until it is
    used, ``name`` is not imported at all, for this module or any other.
    """
    return _LazyModule(name)


def load_now(*modules: Any) -> None:
    """Import the modules that ``modules`` (from :func:`lazy_module`) stand for, now.

    For code that may run inside a signal handler: a first look-up there, while the same
    thread is amid importing that module, would find it half made.
    """
    for module in modules:
        importlib.import_module(module.__name__)
