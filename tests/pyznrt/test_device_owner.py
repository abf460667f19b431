"""Processes that load a model with hardware layers on one device of the die:
the device's engines serve one process at a time. A second process's load
fails at once with 1041001 and a line saying that the device is in use by
another process; once the owner has ended, the device loads again. Real
child processes, each with a deadline."""
import os
import subprocess
import sys
import time

import pytest

from conftest import BUILD_DIR, sample_model

# Loads the model on device 0, prints its status and, with "hold", keeps the
# model (and with it the device) until its standard input closes.
CHILD = r"""
import sys
import _pyznrt as z
path, mode = sys.argv[1:3]
zno = z.Zno()
status = int(zno.LoadZnoModel(path, 0, "", 0))
sys.stdout.write("status %d\n" % status)
sys.stdout.flush()
if mode == "hold" and status == int(z.HX_SUCCESS):
    sys.stdin.read()
"""

DEADLINE = 60  # seconds for one child; a load takes well under one
IN_USE = "is in use by another process"
HX_SUCCESS = 1040000
HX_DEVICE_START_ERROR = 1041001


@pytest.fixture
def child(tmp_path):
    script = tmp_path / "child.py"
    script.write_text(CHILD)
    model = sample_model("copy")
    # The engine firmware images lie beside the programs. The children share
    # an emulated die of this test's own, which no other process uses.
    env = dict(os.environ, PATH=str((BUILD_DIR / "bin").resolve()) + os.pathsep + os.environ.get("PATH", ""),
               ZN_EMU_ROOT=str(tmp_path / "emu"))

    def start(mode):
        return subprocess.Popen([sys.executable, str(script), str(model), mode], cwd=tmp_path, env=env,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
    started = []

    def spawn(mode):
        p = start(mode)
        started.append(p)
        return p
    yield spawn
    for p in started:
        if p.poll() is None:
            p.kill()
        p.wait(timeout=DEADLINE)


def status_of(output):
    for line in output.splitlines():
        if line.startswith("status "):
            return int(line.split()[1])
    return None


def finish(p):
    """The child's status line and all it wrote (standard output, then error)."""
    out, err = p.communicate(timeout=DEADLINE)
    assert p.returncode == 0, out + err
    return status_of(out), out + err


def test_second_process_is_refused_while_the_owner_runs(child):
    owner = child("hold")
    line = owner.stdout.readline()  # the owner's status, once its load is done
    deadline = time.monotonic() + DEADLINE
    while not line.startswith("status ") and line and time.monotonic() < deadline:
        line = owner.stdout.readline()
    assert status_of(line) == HX_SUCCESS, line

    started = time.monotonic()
    status, out = finish(child("once"))
    assert status == HX_DEVICE_START_ERROR, out
    assert IN_USE in out, out
    # At once: no wait for the owner (it holds the device until told).
    assert time.monotonic() - started < DEADLINE

    owner.communicate(input="", timeout=DEADLINE)  # its standard input closes: it ends
    assert owner.returncode == 0
    status, out = finish(child("once"))
    assert status == HX_SUCCESS, out
    assert IN_USE not in out, out


def test_processes_loading_at_the_same_moment(child):
    """Pairs started together: each load succeeds, or is refused for the other
    process's ownership; none fails otherwise, and one of each pair loads."""
    for _ in range(10):
        pair = [child("once"), child("once")]
        results = [finish(p) for p in pair]
        for status, out in results:
            assert status in (HX_SUCCESS, HX_DEVICE_START_ERROR), out
            if status == HX_DEVICE_START_ERROR:
                assert IN_USE in out, out
        assert any(status == HX_SUCCESS for status, _ in results), results
