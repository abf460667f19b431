"""Models whose graphs carry a constant of tens of MiB, in the main graph and
in a nested graph, written by zno_build, loaded through _pyznrt (a model-file
object, and a graph with a model and a context) and run: every output element
equals numpy's computation of the same graph."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

from conftest import BUILD_DIR, reference, sample_model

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


# ---- Resident memory of a load ------------------------------------------------------------

# One load in a process of its own (a process's peak only grows): the warm-up
# model brings the libraries, the emulated die and the runtime's pools in
# first, so that the figures are the load's own. Prints the resident size
# before the load, after it (the loader still held) and the peak in between,
# in KiB. Freed heap is handed back to the system before each reading.
MEASURE = r"""
import ctypes, json, sys
import _pyznrt as z

api, path, warm = sys.argv[1:4]
libc = ctypes.CDLL(None)

def kib(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise RuntimeError(key + " not in /proc/self/status")

def load(model_path):
    if api == "zno":
        zno = z.Zno()
        assert zno.LoadZnoModel(model_path, 0, "", 0) == z.HX_SUCCESS
        return [zno]
    graph = z.Graph()
    assert graph.ParserZnoConfig(model_path, "", 0) == z.HX_SUCCESS
    model = graph.LoadModel(graph.GetModelInfo("main_graph"), 0, False, None)
    assert model is not None
    context = z.Context(model, 1, False, None)
    return [graph, model, context]

def release(held):
    if api != "zno":
        graph, model, context = held
        del context
        assert graph.ReleaseModel(model) == z.HX_SUCCESS

release(load(warm))
libc.malloc_trim(0)
before = kib("VmRSS")
try:
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak starts over from the present size
except OSError:
    pass  # the peak so far stays: the figure can only come out larger
held = load(path)
libc.malloc_trim(0)
print(json.dumps({"before": before, "after": kib("VmRSS"), "peak": kib("VmHWM")}))
release(held)
"""


def sanitized():
    # The sanitizers keep freed memory in quarantine and add shadow memory:
    # resident sizes say nothing about the loader there.
    return any(name in os.environ.get("LD_PRELOAD", "") for name in ("libasan", "libtsan"))


@pytest.mark.parametrize("api", ["zno", "graph"])
def test_load_holds_the_constant_once(api, large_model, tmp_path):
    """Loaded through Zno or through Graph, Model and Context, the constant is
    held once while the loading objects live, and at most twice at the peak
    of the load (its record and its decoded bytes)."""
    if sanitized():
        pytest.skip("resident sizes are not the loader's under a sanitizer")
    model_path, _, _ = large_model
    warm = sample_model("add")
    script = tmp_path / "measure.py"
    script.write_text(MEASURE)
    p = subprocess.run([sys.executable, str(script), api, str(model_path), str(warm)], cwd=tmp_path,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=240)
    assert p.returncode == 0, p.stderr[-2000:]
    # The device search may print its product line at exit, after ours
    # (the C library flushes its buffer last).
    lines = [line for line in p.stdout.splitlines() if line.startswith("{")]
    assert len(lines) == 1, p.stdout
    figures = json.loads(lines[0])
    constant_kib = ELEMENTS * 4 // 1024
    held = (figures["after"] - figures["before"]) / constant_kib
    peak = (figures["peak"] - figures["before"]) / constant_kib
    # The load's own allocations beside the constant stay well under 1 MiB:
    # over 20 loads of each model through each object, held 1.004 to 1.005
    # and peak 1.996 to 2.005 constants (resident sizes move by a few hundred
    # KiB from one process to the next, whatever the machine's load). A
    # margin of 0.05 constants (1.6 MiB) holds them, and a copy of even a
    # tenth of the constant beyond the bound shows.
    assert held < 1.05, "%s load holds %.3f times the constant afterwards (%s)" % (api, held, figures)
    assert peak < 2.05, "%s load peaks at %.3f times the constant (%s)" % (api, peak, figures)
