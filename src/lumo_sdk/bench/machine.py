"""The machine and software a benchmark ran on, for the heading of its figures."""

from __future__ import annotations

import importlib
import os
import platform
import subprocess
import sys
from collections.abc import Mapping
from typing import Any

__all__ = ["describe_machine", "machine", "server_software"]

_LIBRARIES = (
    # (name shown, distribution, module whose __version__ serves when metadata is missing)
    ("numpy", "numpy", "numpy"),
    ("redis-py", "redis", "redis"),
    ("hiredis", "hiredis", "hiredis"),
    ("orjson", "orjson", "orjson"),
    ("pybase64", "pybase64", "pybase64"),
    ("simplejpeg", "simplejpeg", "simplejpeg"),
    ("OpenCV", "opencv-python-headless", "cv2"),
    ("Pillow", "Pillow", "PIL"),
)


def server_software(info: Mapping[str, Any]) -> tuple[str, str]:
    """The server that answered ``INFO server``, as ``(name, version)``.

    Valkey answers ``redis_version:7.2.4`` for the clients that check it, and names itself in
    ``server_name`` and ``valkey_version``: ``("valkey-server", "8.1.8")``. A server without
    ``server_name`` is a Redis: ``("redis-server", redis_version)``.
    """
    name = str(info.get("server_name") or "redis").strip().lower() or "redis"
    version = info.get(f"{name}_version") or info.get("redis_version") or "?"
    return f"{name}-server", str(version)


def _cpu_model() -> str:
    try:
        with open("/proc/cpuinfo", encoding="utf-8", errors="replace") as f:
            for line in f:
                name, _, value = line.partition(":")
                if name.strip() in ("model name", "Hardware", "cpu model"):
                    return " ".join(value.split())
    except OSError:
        pass
    if sys.platform == "darwin":
        try:
            out = subprocess.run(
                ["sysctl", "-n", "machdep.cpu.brand_string"],
                capture_output=True,
                text=True,
                timeout=2,
            )
            if out.returncode == 0 and out.stdout.strip():
                return out.stdout.strip()
        except (OSError, subprocess.SubprocessError):
            pass
    return platform.processor() or platform.machine() or "unknown CPU"


def _version(distribution: str, module: str) -> str | None:
    from importlib import metadata

    try:
        return metadata.version(distribution)
    except metadata.PackageNotFoundError:
        pass
    try:
        return str(getattr(importlib.import_module(module), "__version__", "?"))
    except ImportError:
        return None


def machine(server_version: str | None = None, server_name: str = "redis-server") -> dict[str, str]:
    """The machine and software a run measured: CPU, cores, OS, Python and library versions,
    and the server under ``server_name`` (see :func:`server_software`)."""
    from lumo_sdk import __version__

    cores = os.cpu_count() or 0
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else cores
    found = {
        "CPU": _cpu_model(),
        "cores": f"{cores}" if usable == cores else f"{cores} ({usable} usable)",
        "OS": f"{platform.system()} {platform.release()} {platform.machine()}",
        "Python": f"{platform.python_implementation()} {platform.python_version()}",
        "lumo_sdk": __version__,
    }
    for name, distribution, module in _LIBRARIES:
        version = _version(distribution, module)
        if version is not None:
            found[name] = version
    if server_version is not None:
        found[server_name] = server_version
    return found


def describe_machine(found: dict[str, str], width: int = 100) -> list[str]:
    """:func:`machine` as lines of about ``width``: the hardware and OS, then the software."""
    hardware = ("CPU", "cores", "OS", "Python")
    first = [
        f"{found['CPU']}, {found['cores']} cores" if "CPU" in found else "",
        found.get("OS", ""),
        found.get("Python", ""),
    ]
    rest = [f"{k} {v}" for k, v in found.items() if k not in hardware]
    return _joined("Machine: ", [p for p in first if p], "; ", width) + _joined(
        "Software: ", rest, ", ", width
    )


def _joined(head: str, items: list[str], separator: str, width: int) -> list[str]:
    """``items`` after ``head``, broken between items (never inside one) into indented lines."""
    if not items:
        return []
    pieces = [item + separator.rstrip() for item in items[:-1]] + items[-1:]
    lines = [head + pieces[0]]
    for piece in pieces[1:]:
        if len(lines[-1]) + 1 + len(piece) > width:
            lines.append("  " + piece)
        else:
            lines[-1] += " " + piece
    return lines
