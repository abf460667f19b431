"""zno_executor in accuracy mode over the hardware samples on the emulated die.

copy and loop_copy (copies inside a loop body): their memory-to-memory layers
copy on the emulated engines; the outputs zno_executor writes equal the numpy
reference's. engines: its tensor-engine,
vector-engine and copy layers complete, and the firmware log
(ZN_EMU_FIRMWARE_LOG) holds the records the reference gives, for every sample.
The engines' firmware images are found on PATH, beside the programs.
"""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

EXECUTOR = os.environ.get("ZN_EXECUTOR")
BUILD = os.environ.get("ZN_BUILD_DIR")
SOURCE = os.environ.get("ZN_SOURCE_DIR")

pytestmark = pytest.mark.skipif(not EXECUTOR or not BUILD or not SOURCE, reason="run through ctest")

if SOURCE:
    sys.path.insert(0, os.path.join(SOURCE, "examples"))
    import zno_reference as ref  # noqa: E402


def run_samples(tmp_path, name, count, env=None):
    """Writes `count` samples, runs them and gives (inputs, outputs written)."""
    desc = ref.load_description(os.path.join(BUILD, "examples", name + ".json"))
    names = [t["name"] for t in desc["inputs"]]
    data = tmp_path / "data"
    data.mkdir()
    inputs = []
    for i in range(count):
        arrays = ref.make_inputs(desc, seed=40 + i)
        inputs.append(arrays)
        for k, n in enumerate(names):
            np.save(data / ("sample%d%s.npy" % (i, "" if len(names) == 1 else "_%d" % k)), arrays[n])
    out = tmp_path / "out"
    full_env = dict(os.environ, PATH=os.path.join(BUILD, "bin") + os.pathsep + os.environ.get("PATH", ""))
    full_env.update(env or {})
    proc = subprocess.run([EXECUTOR, "-m", "acc", "-r", os.path.join(BUILD, "examples", name + ".zno"),
                           "-i", str(data), "--input-number", str(len(names)), "-o", str(out), "-d", "0", "-s", "1"],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600, env=full_env)
    assert proc.returncode == 0, proc.stdout.decode(errors="replace")
    return desc, inputs, out


@pytest.mark.parametrize("name", ["copy", "loop_copy"])
def test_copy_outputs_equal_numpy(tmp_path, name):
    desc, inputs, out = run_samples(tmp_path, name, 3)
    for i, arrays in enumerate(inputs):
        want = list(ref.run(desc, arrays).values())
        for o, w in enumerate(want):
            got = np.load(out / ("sample%d_%d.npy" % (i, o)))
            np.testing.assert_array_equal(got, w)
            assert got.dtype == w.dtype


def test_engines_complete_with_the_reference_records(tmp_path):
    log = tmp_path / "firmware.jsonl"
    desc, inputs, out = run_samples(tmp_path, "engines", 2, {"ZN_EMU_FIRMWARE_LOG": str(log)})
    want = ref.hardware_records(desc)
    got = [json.loads(line) for line in log.read_text().splitlines()]
    got = [m for m in got if m["kind"] in ("tensor", "vector", "m2m")]
    assert len(got) == 2 * len(want)
    for node in ("/dev/te0", "/dev/ve0"):
        w = [m for m in want if m["node"] == node]
        g = [m for m in got if m["node"] == node]
        assert len(g) == 2 * len(w)
        for k, m in enumerate(g):
            e = w[k % len(w)]
            assert (m["kind"], m["bytes"], m["reply"]) == (e["kind"], e["bytes"], 0)
            assert [(r["layer"], r["mask"], r["length"]) for r in m["records"]] == \
                   [(r["layer"], r["mask"], r["length"]) for r in e["records"]]
            if m["kind"] == "tensor":
                assert [r["flags"] for r in m["records"]] == [r["flags"] for r in e["records"]]
    # The copy's output equals numpy; engine outputs have no reference.
    for i, arrays in enumerate(inputs):
        result = ref.run(desc, arrays)
        for o, (name, w) in enumerate(result.items()):
            if w is not None:
                np.testing.assert_array_equal(np.load(out / ("sample%d_%d.npy" % (i, o))), w)
