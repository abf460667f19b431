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

# Loads the model on each device of the list in turn (each through a Zno of
# its own, kept), printing "status DEVICE STATUS SECONDS" for each load, and
# with "hold" keeps them (and with them the devices) until its standard
# input closes.
CHILD = r"""
import sys, time
import _pyznrt as z
path, mode = sys.argv[1:3]
devices = [int(d) for d in (sys.argv[3] if len(sys.argv) > 3 else "0").split(",")]
held = []
for device in devices:
    zno = z.Zno()
    started = time.monotonic()
    status = int(zno.LoadZnoModel(path, device, "", 0))
    sys.stdout.write("status %d %d %.6f\n" % (device, status, time.monotonic() - started))
    sys.stdout.flush()
    held.append(zno)
if mode == "hold":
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

    def start(mode, devices):
        return subprocess.Popen([sys.executable, str(script), str(model), mode, devices], cwd=tmp_path, env=env,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
    started = []

    def spawn(mode, devices="0"):
        p = start(mode, devices)
        started.append(p)
        return p
    yield spawn
    for p in started:
        if p.poll() is None:
            p.kill()
        p.wait(timeout=DEADLINE)


def loads_of(output):
    """{device: [(status, seconds), ...]} of a child's status lines."""
    loads = {}
    for line in output.splitlines():
        if line.startswith("status "):
            _, device, status, seconds = line.split()
            loads.setdefault(int(device), []).append((int(status), float(seconds)))
    return loads


def status_of(output):
    loads = loads_of(output)
    return loads[0][0][0] if 0 in loads else None


def finish(p):
    """The child's status line and all it wrote (standard output, then error)."""
    out, err = p.communicate(timeout=DEADLINE)
    assert p.returncode == 0, out + err
    return status_of(out), out + err


# A refusal comes at once: it takes the steps of a load up to the engines
# and stops there, so it costs less than a whole load in the same process,
# whatever the machine's speed; the best of three refusals against a load on
# the free device, with a wide factor for a busy machine, sees a refusal
# that waits for the owner or retries.
AT_ONCE_FACTOR = 10


def test_second_process_is_refused_while_the_owner_runs(child):
    owner = child("hold")
    line = owner.stdout.readline()  # the owner's status, once its load is done
    deadline = time.monotonic() + DEADLINE
    while not line.startswith("status ") and line and time.monotonic() < deadline:
        line = owner.stdout.readline()
    assert status_of(line) == HX_SUCCESS, line

    # Device 1 is free: a whole load there, then three on the owner's device.
    out, err = child("once", "1,0,0,0").communicate(timeout=DEADLINE)
    loads = loads_of(out)
    assert [status for status, _ in loads.get(1, [])] == [HX_SUCCESS], out + err
    assert [status for status, _ in loads.get(0, [])] == [HX_DEVICE_START_ERROR] * 3, out + err
    assert IN_USE in out + err, out + err
    whole = loads[1][0][1]
    refusal = min(seconds for _, seconds in loads[0])
    assert refusal < AT_ONCE_FACTOR * whole, \
        "a refusal took %.4f s, a whole load %.4f s: it waits (%s)" % (refusal, whole, out)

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
