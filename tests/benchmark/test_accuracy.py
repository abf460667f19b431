"""zno_executor in accuracy mode over small .npy data sets written by numpy.

The model is the tests' y = x + c (float32 [1, 4], c from test_model.h). Scoring
compares the top-1 class of y with the label in each file name; writing puts y
of every sample into <output>/<label>.npy, which numpy loads and compares with
its own x + c.
"""
import json
import os
import re
import subprocess
import zipfile

import numpy as np
import pytest

EXECUTOR = os.environ.get("ZN_EXECUTOR")
MAKE_MODEL = os.environ.get("ZN_MAKE_MODEL")
OFFSETS = np.array([0.5, -1.0, 2.0, 0.25], dtype=np.float32)

pytestmark = pytest.mark.skipif(not EXECUTOR or not MAKE_MODEL, reason="run through ctest (ZN_EXECUTOR unset)")


def run(*args):
    proc = subprocess.run([EXECUTOR, *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
    return proc.returncode, proc.stdout.decode(errors="replace")


@pytest.fixture()
def model(tmp_path):
    path = tmp_path / "offset.zno"
    subprocess.run([MAKE_MODEL, str(path)], check=True)
    return path


def samples(n, seed=7):
    rng = np.random.default_rng(seed)
    return [rng.uniform(-3, 3, size=(1, 4)).astype(np.float32) for _ in range(n)]


def data_dir(tmp_path, named):
    """A fresh data folder holding each array of {file name: array} as .npy."""
    data = tmp_path / "data"
    data.mkdir()
    for name, x in named.items():
        np.save(data / name, x)
    return data


@pytest.mark.parametrize("streams,batch,sync", [("1", "1", "1"), ("3", "2", "1"), ("2", "3", "0")])
def test_scores_top1_against_labels(tmp_path, model, streams, batch, sync):
    xs = samples(20)
    wrong = {3, 11}  # samples whose label is deliberately not the top-1 class
    named = {}
    for i, x in enumerate(xs):
        label = int(np.argmax(x + OFFSETS, axis=1)[0])
        if i in wrong:
            label = (label + 1) % 4
        named[f"s{i:02d}_{label}.npy"] = x
    data = data_dir(tmp_path, named)
    rc, out = run("-m", "acc", "-r", str(model), "-i", str(data), "-s", streams, "-b", batch,
                  "--infer_sync=" + sync, "--accuracy_eval=1", "--acc_debug=1")
    assert rc == 0, out
    assert "%%%% offset: 18/20 %%%%" in out, out
    assert re.search(r"\[offset\] finished! top1 accuracy is : 0\.9, 18/20", out), out
    assert out.count("[right] ") == 18 and out.count("[error] ") == 2, out
    assert "**** [offset] Top1 accuracy is : " in out, out


def test_writes_outputs_equal_to_numpy(tmp_path, model):
    xs = samples(12, seed=3)
    data = data_dir(tmp_path, {f"img{i}.npy": x for i, x in enumerate(xs)})
    out_dir = tmp_path / "out" / "a" / "b"
    rc, out = run("-m", "acc", "-r", str(model), "-i", str(data), "-o", str(out_dir), "-s", "2", "-b", "2")
    assert rc == 0, out
    for i, x in enumerate(xs):
        path = out_dir / f"img{i}.npy"
        assert f"offset output file: {out_dir}/img{i}.npy." in out
        y = np.load(path)
        assert y.dtype == np.float32 and y.shape == (1, 4)
        np.testing.assert_array_equal(y, x + OFFSETS)


def test_default_output_directory_and_iteration_limit(tmp_path, model):
    xs = samples(6, seed=5)
    data = data_dir(tmp_path, {f"k{i}.npy": x for i, x in enumerate(xs)})
    rc, out = run("-m", "acc", "-r", str(model), "-i", str(data), "-e", "4")
    assert rc == 0, out
    assert "file number: 4" in out
    written = sorted(os.listdir("output/offset"))
    assert written == [f"k{i}.npy" for i in range(4)]
    for i in range(4):
        np.testing.assert_array_equal(np.load(f"output/offset/k{i}.npy"), xs[i] + OFFSETS)


def test_sample_of_the_wrong_size_fails(tmp_path, model):
    data = data_dir(tmp_path, {"a_1.npy": np.zeros((1, 4), dtype=np.float32),
                               "b_1.npy": np.zeros((1, 5), dtype=np.float32)})
    rc, out = run("-m", "acc", "-r", str(model), "-i", str(data), "--accuracy_eval=1")
    assert rc != 0, out


ALL_TYPES = ["float32", "float64", "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64"]


def test_writes_every_output_element_type(tmp_path):
    """y_T = x_T + x_T for ten element types and the bool pos = x_int32 > 0:
    every output is written with its own dtype and equals numpy's."""
    model = tmp_path / "types.zno"
    subprocess.run([MAKE_MODEL, "--all-types", str(model)], check=True)
    rng = np.random.default_rng(11)
    data = tmp_path / "data"
    data.mkdir()
    samples = {}
    for s in ("p", "q"):
        xs = []
        for k, t in enumerate(ALL_TYPES):
            info = np.iinfo(t) if t.startswith(("int", "uint")) else None
            if info is not None:
                # Halved bounds: x + x stays inside the type.
                x = rng.integers(info.min // 2, info.max // 2, size=(2, 3), dtype=t, endpoint=True)
            else:
                x = rng.uniform(-100, 100, size=(2, 3)).astype(t)
            np.save(data / f"{s}_{k}.npy", x)
            xs.append(x)
        samples[s] = xs
    out_dir = tmp_path / "out"
    rc, out = run("-m", "acc", "-r", str(model), "-g", "1", "-i", str(data), "-o", str(out_dir),
                  f"--input-number={len(ALL_TYPES)}")
    assert rc == 0, out
    for s, xs in samples.items():
        for k, (t, x) in enumerate(zip(ALL_TYPES, xs)):
            y = np.load(out_dir / f"{s}_{k}.npy")
            assert y.dtype == np.dtype(t) and y.shape == (2, 3), (s, t, y.dtype)
            np.testing.assert_array_equal(y, x + x)
        pos = np.load(out_dir / f"{s}_{len(ALL_TYPES)}.npy")
        assert pos.dtype == np.bool_ and pos.shape == (2, 3), pos.dtype
        np.testing.assert_array_equal(pos, xs[ALL_TYPES.index("int32")] > 0)


def test_float64_sample_for_a_float32_model_is_refused(tmp_path, model):
    """Read as float32 bytes such a sample gave NaNs and exit status 0."""
    data = data_dir(tmp_path, {"a.npy": samples(1)[0], "b.npy": samples(1)[0].astype(np.float64)})
    rc, out = run("-m", "acc", "-r", str(model), "-i", str(data), "-o", str(tmp_path / "out"))
    assert rc != 0, out
    assert "b.npy: input 0 'x': expected HX_Float32 [1, 4], given HX_Float64 ('<f8') [1, 4]" in out, out


def dynamic_add_model(tmp_path):
    """The add sample (y = a + b, float32 [2, 3]) with every graph tensor of
    shape [-1, 3] in its configuration record: the run gives y the rows of
    its inputs."""
    src = os.path.join(os.environ["ZN_BUILD_DIR"], "examples", "add.zno")
    path = tmp_path / "dyn.zno"
    with zipfile.ZipFile(src) as zin, zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as zout:
        for info in zin.infolist():
            data = zin.read(info.filename)
            if info.filename.endswith("/bins/main_graph_config"):
                cfg = json.loads(data)
                for io in cfg["graph_io"].values():
                    io.update(shape=[-1, 3], bytes=-1)
                data = json.dumps(cfg).encode()
            zout.writestr(info.filename, data)
    return path


@pytest.mark.parametrize("graph,sync", [("0", "1"), ("0", "0"), ("1", "1"), ("1", "0")])
def test_writes_the_shape_and_bytes_the_run_gave(tmp_path, graph, sync):
    """A dynamic dimension was written as 1 (rows lost): every output file
    holds the shape and the elements the run gave, through the model file's
    entry functions and a graph context, synchronous or not."""
    model = dynamic_add_model(tmp_path)
    rng = np.random.default_rng(5)
    data = tmp_path / "data"
    data.mkdir()
    pairs = {}
    for s, rows in (("r2", 2), ("r1", 1)):
        a, b = (rng.uniform(-9, 9, size=(rows, 3)).astype(np.float32) for _ in range(2))
        np.save(data / f"{s}_0.npy", a)
        np.save(data / f"{s}_1.npy", b)
        pairs[s] = (a, b)
    out_dir = tmp_path / "out"
    rc, out = run("-m", "acc", "-r", str(model), "-g", graph, "-i", str(data), "-o", str(out_dir),
                  "--input-number=2", "--infer_sync=" + sync)
    assert rc == 0, out
    for s, (a, b) in pairs.items():
        y = np.load(out_dir / f"{s}.npy")
        assert y.dtype == np.float32 and y.shape == a.shape, (s, y.shape, out)
        np.testing.assert_array_equal(y, a + b)


def empty_input_model(tmp_path):
    """y = a + b over a of shape [0, 3] (an empty value) and b [1, 3],
    written by zno_build: y is empty, [0, 3]."""
    desc = tmp_path / "empty.json"
    desc.write_text(json.dumps({
        "name": "empty",
        "inputs": [{"name": "a", "dtype": "float32", "shape": [0, 3]},
                   {"name": "b", "dtype": "float32", "shape": [1, 3]}],
        "layers": [{"op": "Add", "inputs": ["a", "b"], "outputs": ["y"]}],
        "outputs": ["y"]}))
    path = tmp_path / "empty.zno"
    subprocess.run([os.path.join(os.environ["ZN_BUILD_DIR"], "bin", "zno_build"), str(desc), str(path)], check=True,
                   timeout=60)
    return path


@pytest.mark.parametrize("graph", ["0", "1"])
def test_empty_input_runs_and_writes_an_empty_output(tmp_path, graph):
    """An .npy sample of shape [0, 3] is an empty input: it is given a block
    (it has no byte to copy), the run succeeds and y.npy is the empty [0, 3]
    numpy gives."""
    model = empty_input_model(tmp_path)
    data = data_dir(tmp_path, {"s_0.npy": np.zeros((0, 3), np.float32), "s_1.npy": np.ones((1, 3), np.float32)})
    out_dir = tmp_path / "out"
    rc, out = run("-m", "acc", "-r", str(model), "-g", graph, "-i", str(data), "-o", str(out_dir),
                  "--input-number=2")
    assert rc == 0, out
    # (A progress line may say "no run completed" when production ends before
    # the sample's run does: the run's outcome is its status and its output.)
    assert "cannot copy input" not in out, out
    y = np.load(out_dir / "s.npy")
    assert y.dtype == np.float32 and y.shape == (0, 3), (y.shape, out)


def test_empty_input_in_performance_mode(tmp_path):
    """Random inputs of the model's shapes: the empty one gets a block too,
    and every iteration runs."""
    model = empty_input_model(tmp_path)
    rc, out = run("-m", "perf", "-r", str(model), "-e", "3")
    assert rc == 0, out
    assert "infered 3," in out, out
