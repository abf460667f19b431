"""zno_executor over the hardware samples on the emulated die.

copy and loop_copy (copies inside a loop body): their memory-to-memory layers
copy on the emulated engines; the outputs zno_executor writes equal the numpy
reference's. engines: its tensor-engine,
vector-engine and copy layers complete, and the firmware log
(ZN_EMU_FIRMWARE_LOG) holds the records the reference gives, for every sample.
In performance mode the usage statistics show each engine's own utilisation
for engines, and none for the add sample, which runs on the CPU only.
The engines' firmware images are found on PATH, beside the programs.
"""
import json
import os
import re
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


def perf_usage(tmp_path, name, seconds):
    """Runs `name` in performance mode for `seconds` and gives the statistics
    line's (max te, max ve, avg te, avg ve) of device 0."""
    env = dict(os.environ, PATH=os.path.join(BUILD, "bin") + os.pathsep + os.environ.get("PATH", ""))
    proc = subprocess.run([EXECUTOR, "-m", "perf", "-r", os.path.join(BUILD, "examples", name + ".zno"),
                           "-u", str(seconds), "-d", "0", "-s", "1"],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600, env=env, cwd=tmp_path)
    out = proc.stdout.decode(errors="replace")
    assert proc.returncode == 0, out
    m = re.search(r"^device\[0\]: .*max te ([-0-9.e+]+), max ve ([-0-9.e+]+), avg te ([-0-9.e+]+) , "
                  r"avg ve ([-0-9.e+]+) ,", out, re.M)
    assert m, out
    return tuple(float(v) for v in m.groups()), out


def test_engine_utilisation_is_each_engines_own(tmp_path):
    # The engines' samplers give a figure every 2 s, the usage sampler reads
    # one every second: the run is long enough for several of both. The
    # vector engine also copies, so its figure is not the tensor engine's.
    (max_te, max_ve, avg_te, avg_ve), out = perf_usage(tmp_path, "engines", 8)
    assert 0 < max_te < 1, out
    assert 0 < max_ve < 1, out
    assert max_te != max_ve, out
    assert 0 < avg_te <= max_te and 0 < avg_ve <= max_ve, out
    assert "too short run time" not in out, out


def test_cpu_model_shows_no_engine_utilisation(tmp_path):
    # The add sample runs on the CPU only: its engines never start or run.
    # The CPU figures count only samples after the tensor engine has worked,
    # so they stay 0 and the sampler says it got no usage, however long the
    # run (README says so).
    usage, out = perf_usage(tmp_path, "add", 4)
    assert usage == (0, 0, 0, 0), out
    assert "too short run time, cannot get the usage...\n" in out, out
    assert re.search(r"^device\[0\]: .*, max cpu 0\.000000, avg cpu 0\.000000,", out, re.M), out
