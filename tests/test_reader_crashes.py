"""Hostile callers that once crashed the interpreter: each case runs in a fresh process.

A crash shows as a signal (a negative return code) or an abort; every case must instead end
with the process printing "ok" and exiting 0.
"""

from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest

PRELUDE = """
import sys
from lumo_sdk.redis.frame_reader import FrameReader

class Data:
    def parse_lumo_data(self, **kwargs):
        return {"frame": 1}
"""

CASES = {
    # At exit the host unwinds daemon threads that wait for the GIL (pthread_exit up to 3.13).
    "daemon threads polling at exit": """
        import threading, time

        class Store:
            def read_lumo_data(self, *, redis_key):
                time.sleep(0)  # lets the GIL go, as a socket read does
                return {"meta": {"ts": time.monotonic()}}

        readers = [FrameReader(Store(), "k", Data()) for _ in range(4)]

        def poll(reader):
            while True:
                reader.get_frame()
                reader.receive_metadata()

        for reader in readers:
            threading.Thread(target=poll, args=(reader,), daemon=True).start()
        time.sleep(0.05)
    """,
    "stage deleted from the class while it runs": """
        class Store:
            def read_lumo_data(self, *, redis_key):
                del FrameReader._read_raw
                raise ValueError("gone")

        reader = FrameReader(Store(), "k", Data())
        for _ in range(3):
            try:
                reader.get_frame()
            except (ValueError, AttributeError):
                pass
    """,
    "stage replaced by a lookup that the stage itself runs": """
        class Meta(dict):
            def get(self, key, default=None):
                FrameReader._is_new = lambda self, raw: True
                raise KeyError(key)

        class Store:
            def read_lumo_data(self, *, redis_key):
                return {"meta": Meta()}

        reader = FrameReader(Store(), "k", Data())
        try:
            reader.get_frame()
        except KeyError:
            pass
        assert reader.get_frame() == (True, 1)
    """,
    "a class attribute whose key compares by running code": """
        class Name(str):
            __hash__ = str.__hash__

            def __eq__(self, other):
                if other == "_decode" and "_decode" in vars(Sub):
                    delattr(Sub, "_decode")
                return str.__eq__(self, other)

        Sub = type("Sub", (FrameReader,), {Name("_decode"): lambda self, raw: "sub"})

        class Store:
            n = 0

            def read_lumo_data(self, *, redis_key):
                self.n += 1
                return {"meta": {"ts": self.n}}

        reader = Sub(Store(), "k", Data())
        for _ in range(5):
            try:
                reader.get_frame()
            except AttributeError:  # the host may lose the entry being deleted mid-lookup
                pass
    """,
    "the function type called bare": """
        function = type(FrameReader.get_frame)
        for make in (lambda: function(), lambda: function.__new__(function)):
            try:
                make()
            except TypeError as exc:
                assert "function" in str(exc), exc
            else:
                raise AssertionError("instantiated")
    """,
}


# The exit race is timing-dependent: that case runs several times, the others once.
RUNS = [(name, run) for name in CASES for run in range(3 if "exit" in name else 1)]


@pytest.mark.parametrize(("name", "run"), RUNS, ids=[f"{n}-{r}" for n, r in RUNS])
def test_hostile_callers_get_an_exception_or_a_result(name, run):
    source = CASES[name]
    script = PRELUDE + textwrap.dedent(source) + '\nprint("ok")\n'
    done = subprocess.run(
        [sys.executable, "-X", "dev", "-c", script], capture_output=True, text=True, timeout=60
    )
    assert (done.returncode, done.stdout) == (0, "ok\n"), done.stderr[-3000:]
