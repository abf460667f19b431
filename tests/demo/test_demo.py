"""scripts/demo against the build folder of this test run: the sample model's
outputs, written by zno_executor on the emulated die, equal numpy's, and both
performance runs print their statistics block."""
import os
import re
import subprocess

import pytest

BUILD = os.environ.get("ZN_BUILD_DIR")
SOURCE = os.environ.get("ZN_SOURCE_DIR")

pytestmark = pytest.mark.skipif(not BUILD or not SOURCE, reason="run through ctest (ZN_BUILD_DIR unset)")


def run_demo(*args):
    env = dict(os.environ, ZN_BUILD_DIR=BUILD, ZN_DEMO_SKIP_BUILD="1")
    proc = subprocess.run([os.path.join(SOURCE, "scripts", "demo"), *args], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
    return proc.returncode, proc.stdout.decode(errors="replace")


def test_preprocess_outputs_equal_numpy_and_throughput_is_reported():
    rc, out = run_demo()
    assert rc == 0, out
    assert len(re.findall(r"^sample\d: float32 \[1, 3, 224, 224\] .* equal to numpy$", out, re.M)) == 4, out
    assert "DIFFERS" not in out
    assert len(re.findall(r"^fps avg: [0-9.]+, fps max: [0-9.]+", out, re.M)) == 2, out


def test_unknown_model_is_refused_with_the_list():
    rc, out = run_demo("nosuchmodel")
    assert rc == 2
    assert "no sample model named 'nosuchmodel'" in out and "preprocess" in out


def test_model_with_two_inputs_is_refused():
    rc, out = run_demo("add")
    assert rc != 0
    assert "needs a model with one input" in out
