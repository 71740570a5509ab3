"""Loading the module: imports in order, the default encoder, and failed loads.

Each case copies the built extension into a temporary package whose siblings are
stand-ins, and imports it in a fresh interpreter.
"""

from __future__ import annotations

import json
import shutil
import site
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import lumo_sdk.redis.frame_reader as frame_reader

GOOD = {
    "redis_wrapper.py": "class RedisWrapper: pass\n",
    "lumo_data.py": "class LumoData: pass\n",
    "utils.py": 'class Encoder:\n    JPG = "jpg"\n',
}

PROBE = textwrap.dedent(
    """
    import json, sys
    result = {}
    try:
        import lumo_sdk.redis.frame_reader as m
    except BaseException as e:
        result["error"] = [type(e).__name__, str(e)]
        result["in_sys_modules"] = "lumo_sdk.redis.frame_reader" in sys.modules
    else:
        result["names"] = [n for n in vars(m) if not n.startswith("__")]
        result["default"] = repr(m.FrameReader.__init__.__defaults__)
        try:
            m.FrameReader(None, "k", None)
        except TypeError as e:
            result["construct_error"] = str(e)
    result["loaded"] = [n for n in ("lumo_sdk.redis.redis_wrapper", "lumo_sdk.redis.lumo_data",
                                    "lumo_sdk.redis.utils") if n in sys.modules]
    print(json.dumps(result))
    """
)


def load_with(tmp_path: Path, siblings: dict[str, str | None]) -> dict:
    package = tmp_path / "lumo_sdk" / "redis"
    package.mkdir(parents=True)
    (tmp_path / "lumo_sdk" / "__init__.py").write_text("")
    (package / "__init__.py").write_text("")
    shutil.copy(frame_reader.__file__, package)
    for name, source in {**GOOD, **siblings}.items():
        if source is not None:
            (package / name).write_text(source)
    # -S: no site hooks, so an editable install of the real package cannot take over;
    # the site directories are still searched for numpy.
    path = [str(tmp_path), *site.getsitepackages()]
    out = subprocess.run(
        [sys.executable, "-S", "-c", f"import sys; sys.path[:0] = {path!r}\n{PROBE}"],
        capture_output=True,
        text=True,
        timeout=60,
        check=True,
    )
    return json.loads(out.stdout)


@pytest.mark.parametrize(
    ("siblings", "error", "loaded"),
    [
        ({"redis_wrapper.py": None}, ["ModuleNotFoundError", "No module named 'lumo_sdk.redis.redis_wrapper'"], []),
        ({"redis_wrapper.py": "X = 1\n"}, ["ImportError", "cannot import name RedisWrapper"], ["lumo_sdk.redis.redis_wrapper"]),
        ({"lumo_data.py": "raise RuntimeError('broken sibling')\n"}, ["RuntimeError", "broken sibling"], ["lumo_sdk.redis.redis_wrapper"]),
        ({"utils.py": "class Other: pass\n"}, ["ImportError", "cannot import name Encoder"], None),
        ({"utils.py": "class Encoder:\n    pass\n"}, ["AttributeError", "type object 'Encoder' has no attribute 'JPG'"], None),
        ({"utils.py": "class Encoder:\n    JPG = 5\n"}, ["TypeError", "Expected str, got int"], None),
        ({"utils.py": "class S(str): pass\nclass Encoder:\n    JPG = S('jpg')\n"}, ["TypeError", "Expected str, got S"], None),
        ({"utils.py": "class Encoder:\n    JPG = b'jpg'\n"}, ["TypeError", "Expected str, got bytes"], None),
    ],
)  # fmt: skip
def test_failed_loads(tmp_path, siblings, error, loaded):
    result = load_with(tmp_path, siblings)
    assert result["error"] == error
    assert result["in_sys_modules"] is False
    if loaded is not None:
        assert result["loaded"] == loaded


def test_load_with_stand_in_siblings(tmp_path):
    result = load_with(tmp_path, {})
    assert result["names"] == [
        "Optional", "Tuple", "Any", "Dict", "np", "RedisWrapper", "LumoData", "Encoder", "FrameReader",
    ]  # fmt: skip
    assert result["default"] == "('jpg',)"
    assert "construct_error" not in result


def test_none_default_encoder_loads_but_every_default_construction_fails(tmp_path):
    result = load_with(tmp_path, {"utils.py": "class Encoder:\n    JPG = None\n"})
    assert result["default"] == "(None,)"
    assert result["construct_error"] == (
        "Argument 'encoder' has incorrect type (expected str, got NoneType)"
    )


def test_default_encoder_is_read_once_at_load():
    from lumo_sdk.redis.utils import Encoder

    original = Encoder.JPG
    Encoder.JPG = "changed"
    try:
        assert frame_reader.FrameReader(None, "k", None)._encoder == original
    finally:
        Encoder.JPG = original
