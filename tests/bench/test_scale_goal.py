"""bench/compare_scale.py's exit status follows its goal line: 0 when every
axis's growth is within the goal, 3 when a growth is above it, against a
build folder whose bench_load reports chosen times (a cost per item that
stays the same, or that grows with the model), so that no figure of this
machine decides the outcome."""
import os
import re
import subprocess
import sys

import pytest

SOURCE = os.environ.get("ZN_SOURCE_DIR") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SCRIPT = os.path.join(SOURCE, "bench", "compare_scale.py")

# Writes the model file it is asked for.
ZNO_BUILD = """#!%s
import sys
open(sys.argv[2], "wb").close()
""" % sys.executable

# Reports the model's known result, and seconds of n ** POWER for a model of
# n items (the warm-up model is given with --warmup).
BENCH_LOAD = """#!%s
import json, os, re, sys
sys.path.insert(0, %r)
import compare_scale
axis, n = re.match(r"(\\w+)_(\\d+)\\.zno$", os.path.basename(sys.argv[-1])).groups()
n = int(n)
_, want = compare_scale.describe(axis, n)
t = n ** float(os.environ["FAKE_POWER"]) * 1e-5
print(json.dumps({"run_status": compare_scale.HX_SUCCESS, "output_sum": want, "seconds": t, "run_seconds": t,
                  "peak_added_kib": 1024}))
""" % (sys.executable, os.path.join(SOURCE, "bench"))

# (cost per item: n ** (POWER - 1), the exit status, the worst growth printed)
ROWS = [("1", 0, "1.00"), ("2", 3, "30.00")]


@pytest.mark.parametrize("power,status,worst", ROWS, ids=["linear", "growing"])
def test_the_exit_status_follows_the_goal(power, status, worst, tmp_path):
    bin_dir = tmp_path / "build" / "bin"
    bin_dir.mkdir(parents=True)
    for name, text in (("zno_build", ZNO_BUILD), ("bench_load", BENCH_LOAD)):
        (bin_dir / name).write_text(text)
        (bin_dir / name).chmod(0o755)
    env = dict(os.environ, FAKE_POWER=power, PYTHONDONTWRITEBYTECODE="1")
    p = subprocess.run([sys.executable, SCRIPT, "--build", str(tmp_path / "build"), "--axes", "chain", "--sizes",
                        "chain=2,60", "--runs", "1", "--ort-dir", str(tmp_path / "no_ort"), "--work",
                        str(tmp_path / "models")], cwd=tmp_path, env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=120)
    assert p.returncode == status, (p.returncode, p.stdout, p.stderr)
    goal = re.search(r"^goal: every axis's growth \(ours\) at most 1\.5; worst measured ([0-9.]+)$", p.stdout, re.M)
    assert goal and goal.group(1) == worst, p.stdout
    assert ("the goal was missed" in p.stderr) == (status != 0), p.stderr
