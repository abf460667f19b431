"""Models whose graphs carry a constant of tens of MiB, in the main graph and
in a nested graph, written by zno_build, loaded through _pyznrt (a model-file
object, and a graph with a model and a context) and run: every output element
equals numpy's computation of the same graph."""
import json
import subprocess

import numpy as np
import pytest

from conftest import BUILD_DIR, reference

# 32 MiB of float32: large enough that the constant is a document value of its
# own weight, small enough for the emulated die's working memory.
ELEMENTS = 8 << 20


def ramp():
    # Integers below 2^24 are exact in float32: any misplaced or missing
    # element of the constant shows in the sum.
    return {"name": "w", "dtype": "float32", "shape": [1, ELEMENTS], "fill": {"start": 0, "step": 1}}


def x_input(name="x"):
    return {"name": name, "dtype": "float32", "shape": [1, ELEMENTS]}


DESCRIPTIONS = {
    "main graph": {"name": "large", "inputs": [x_input()], "constants": [ramp()],
                   "layers": [{"op": "Add", "inputs": ["x", "w"], "outputs": ["y"]}], "outputs": ["y"]},
    "nested graph": {"name": "large_nested", "inputs": [x_input()],
                     "layers": [{"op": "Subgraph", "inputs": ["x"], "outputs": ["y"],
                                 "body": {"inputs": [x_input("p")], "constants": [ramp()],
                                          "layers": [{"op": "Add", "inputs": ["p", "w"], "outputs": ["e"]}],
                                          "outputs": ["e"]}}],
                     "outputs": ["y"]},
}


@pytest.fixture(params=list(DESCRIPTIONS))
def large_model(request, tmp_path):
    ref = reference()
    tool = BUILD_DIR / "bin" / "zno_build"
    if ref is None or not tool.exists():
        pytest.skip("zno_build or the numpy reference of the samples not found")
    desc_path, model = tmp_path / "large.json", tmp_path / "large.zno"
    desc_path.write_text(json.dumps(DESCRIPTIONS[request.param]))
    subprocess.run([str(tool), str(desc_path), str(model)], check=True)
    desc = ref.load_description(str(desc_path))
    x = np.random.default_rng(5).integers(-1000, 1000, size=(1, ELEMENTS)).astype(np.float32)
    want = ref.run(desc, {"x": x})["y"]
    assert want.shape == (1, ELEMENTS)
    return model, x, want


def run_and_check(znrt, runner, x, want):
    mgr = znrt.MmzMgr()
    mems = [mgr.MmzAlloc(0, x.nbytes) for _ in range(2)]
    try:
        mgr.MmzFromHost(mems[0], x, x.nbytes)
        inputs = [[znrt.Tensor(mems[0], list(x.shape), znrt.HX_Float32)]]
        outputs = [[znrt.Tensor(mems[1], list(x.shape), znrt.HX_Float32)]]
        status, groups = runner.Run(inputs, outputs)
        assert status == znrt.HX_SUCCESS
        got = np.empty_like(x)
        mgr.MmzToHost(groups[0][0].DeviceMem_Const(), got, got.nbytes)
        np.testing.assert_array_equal(got, want)
    finally:
        for mem in mems:
            assert mgr.MmzFree(mem)


def test_large_constant_loads_and_runs(znrt, large_model):
    model_path, x, want = large_model
    zno = znrt.Zno()
    assert zno.LoadZnoModel(str(model_path), 0, "", 0) == znrt.HX_SUCCESS
    run_and_check(znrt, zno, x, want)
    del zno

    graph = znrt.Graph()
    assert graph.ParserZnoConfig(str(model_path), "", 0) == znrt.HX_SUCCESS
    model = graph.LoadModel(graph.GetModelInfo("main_graph"), 0, False, None)
    context = znrt.Context(model, 1, False, None)
    run_and_check(znrt, context, x, want)
    del context
    assert graph.ReleaseModel(model) == znrt.HX_SUCCESS
