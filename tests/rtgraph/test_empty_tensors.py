"""Empty tensors through the whole stack: sample models with one tensor's
property changed, loaded and run by _pyznrt in a child process of their own
(fresh folder and emulator root, the build's bin folder on PATH for the
engines' firmware). A shape that the file fixes for a tensor (a constant, the
static output of a layer that never derives its shapes) must be the bytes the
tensor holds: a negative dimension, an element count past 2^63, a zero
dimension for bytes, or more or fewer elements than bytes are refused at load;
a layer skipped for an empty input (a copy layer, a CPU layer) whose output has
a fixed, non-empty shape fails the run; a skipped layer whose output is not
fixed gives an empty output and the run succeeds; the unchanged samples run and
equal the numpy reference."""
import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import model_probe as mp  # noqa: E402  (the probe's model reader and writer)
pytest.register_assert_rewrite("pyznrt_child")
import pyznrt_child as pc  # noqa: E402  (the child's body, the model rewrite, the child's run)
from pyznrt_child import BUILD  # noqa: E402
SUCCESS = 1040000
INPUT_IS_EMPTY = 1043030
GRAPH_ATTR_ERROR = 1041006

CHILD = pc.child(r"""
zno = z.Zno()
rc = zno.LoadZnoModel(path, 0, "", 0)
if rc != z.HX_SUCCESS:
    print(json.dumps({"load": int(rc)})); sys.exit(0)
arrays = ref.make_inputs(desc, seed=1)
want = ref.tensors(desc, arrays)
""", r"""
result = {"load": int(rc), "status": int(status), "outputs": {}}
if status == z.HX_SUCCESS:
    for name, back, t in outputs_back():
        w = want.get(name)
        equal = None if w is None else back.tobytes()[:w.nbytes] == np.ascontiguousarray(w).tobytes()
        result["outputs"][name] = {"shape": [int(d) for d in t.Shape()], "bytes": int(t.Bytes()), "equal": equal}
""")


def run_changed(sample, changes, tmp_path, config=None):
    """Runs sample with changes {tensor: property values} merged into the
    property records of the layers that write those tensors (or the graph
    input's property), and config {tensor: values} into its graph_io member
    of the graph configuration record."""
    src = os.path.join(BUILD, "examples", sample + ".zno")
    with mp.zipfile.ZipFile(src) as zf:
        doc = mp.unpack(zf.read(mp.graph_records(zf)[0]))
    for key, values in changes.items():
        # "nested:tensor" names a tensor of the nested graph "nested".
        graph, _, name = key.rpartition(":")
        where = doc["sub_graph_map"][graph] if graph else doc
        writers = [l for l in mp.layers(where) if name in l.get("output_names", [])]
        if not writers and name in where.get("input_property", {}):
            where["input_property"][name].update(values)
            continue
        assert writers, "no layer of %s writes %s" % (sample, name)
        values = dict(values)
        # "@data": the bytes of a constant layer.
        if "@data" in values:
            writers[0]["attr"]["data"] = values.pop("@data")
        mp.prop_of(writers[0], name).update(values)
    path = str(tmp_path / (sample + ".zno"))
    mp.write_model(src, path, mp.pack(doc))
    if config:
        write_config(path, config)
    return pc.run(CHILD, path, os.path.join(BUILD, "examples", sample + ".json"))


def write_config(path, changes):
    """Merges changes {tensor: values} into the graph_io members of the graph
    configuration record of the model file at path."""
    def merge(cfg):
        for tensor, values in changes.items():
            cfg["graph_io"][tensor].update(values)
    pc.change_model(path, path, merge, doc=False)


REFUSED = {"load": GRAPH_ATTR_ERROR}

CASES = [
    # The probe's findings (seeds 2 to 4): each ran with an output never written.
    ("copy", {"z": {"static_shape": [-5, 3]}}, REFUSED, "static M2M output z with a negative dimension"),
    ("copy", {"table": {"static_shape": [0]}}, REFUSED, "constant table of 64 bytes with a zero dimension"),
    ("engines", {"b": {"static_shape": [-5, 3]}}, REFUSED, "constant b read by a copy layer, negative dimension"),
    # The same for a CPU layer's input and a control-flow layer's input.
    ("copy", {"half": {"static_shape": [0]}}, REFUSED, "constant half of the CPU layer, zero dimension"),
    ("copy", {"half": {"static_shape": [-1]}}, REFUSED, "constant half, -1 marks nothing in a constant"),
    ("batch_loop", {"go": {"static_shape": [0]}}, REFUSED, "loop control of a batch loop, zero dimension"),
    ("loop", {"step": {"static_shape": [-5, 3]}}, REFUSED, "loop control of a loop, negative dimension"),
    ("loop_copy", {"y.body:r": {"static_shape": [0]}}, REFUSED, "constant of a nested graph, zero dimension"),
    ("loop_copy", {"y.body:w": {"static_shape": [-5, 3]}}, REFUSED, "static M2M output of a nested graph"),
    # A fixed shape is the bytes the tensor holds: a constant's own data,
    # whatever the file's static_bytes says, and a static slot.
    ("copy", {"table": {"static_shape": [0], "static_bytes": 0}}, REFUSED,
     "constant table of 64 bytes declared empty, static_bytes 0"),
    ("loop_copy", {"y.body:r": {"static_shape": [0], "static_bytes": 0}}, REFUSED,
     "constant of a nested graph declared empty, static_bytes 0"),
    ("preprocess", {"mean": {"static_shape": [0, 3, 1, 1], "static_bytes": 0}}, REFUSED,
     "constant mean of 12 bytes declared [0, 3, 1, 1], static_bytes 0"),
    ("preprocess", {"mean": {"static_shape": [2 ** 32, 2 ** 32, 1, 1]}}, REFUSED,
     "constant whose element count passes 2^63"),
    ("preprocess", {"mean": {"static_shape": [2 ** 32, 2 ** 32, 1, 1], "static_bytes": 0}}, REFUSED,
     "constant whose element count passes 2^63, static_bytes 0"),
    ("preprocess", {"mean": {"static_shape": [2 ** 61, 2]}}, REFUSED, "constant whose bytes pass 2^63"),
    ("preprocess", {"mean": {"static_shape": [1, 1, 1, 1], "static_bytes": 4}}, REFUSED,
     "constant of 12 bytes with 1 element"),
    ("preprocess", {"mean": {"static_shape": [1, 3, 2, 1], "static_bytes": 24}}, REFUSED,
     "constant of 12 bytes with 6 elements"),
    ("copy", {"z": {"static_shape": [4, 8]}}, REFUSED, "static M2M output of 32 elements in a 64-byte slot"),
    ("copy", {"z": {"static_shape": [2 ** 40, 2 ** 40]}}, REFUSED, "static M2M output past 2^63 elements"),
    # An empty constant passes the load; the copy layer reading it is skipped.
    ("copy", {"table": {"static_shape": [0], "static_bytes": 0, "@data": ""}}, {"status": INPUT_IS_EMPTY},
     "skipped copy layer whose static output y [6, 8] would stay unwritten"),
    ("loop_copy", {"y.body:r": {"static_shape": [0], "static_bytes": 0, "@data": ""}}, {"status": "failed"},
     "skipped copy layer of a loop's nested graph, static output t"),
    # Control: y is not static, so the skip leaves it empty, as the layer's
    # input is; the other output is computed as ever.
    ("copy", {"table": {"static_shape": [0], "static_bytes": 0, "@data": ""},
              "y": {"is_static_data": False, "static_bytes": 0}},
     {"status": SUCCESS, "empty": ["y"], "equal": ["s"]}, "run-time empty output of a skipped layer"),
    # A CPU layer with an empty input: its static output would stay unwritten,
    # and the graph output after it.
    ("preprocess", {"mean": {"static_shape": [0, 3, 1, 1], "static_bytes": 0, "@data": ""}},
     {"status": INPUT_IS_EMPTY, "line": "its output centered of shape [1, 3, 224, 224] (602112 bytes) is never written"},
     "CPU layer with an empty constant input and a static output"),
    # Control: a CPU output's file shape is replaced by the run's.
    ("copy", {"s": {"static_shape": [-5, 3]}}, {"status": SUCCESS, "equal": ["y", "s"]},
     "CPU output with a placeholder shape"),
]
SAMPLES = ["add", "preprocess", "postprocess", "loop", "condition", "copy", "engines", "loop_copy", "batch_loop",
           "subgraph"]


@pytest.mark.parametrize("sample,changes,want,what", CASES, ids=[c[3] for c in CASES])
def test_changed_sample(sample, changes, want, what, tmp_path):
    got, text = run_changed(sample, changes, tmp_path)
    if want is REFUSED:
        assert got == REFUSED, text
        assert "graph cannot run" in text and "fixed shape" in text, text
        return
    assert got["load"] == SUCCESS, text
    if want["status"] == "failed":
        assert got["status"] != SUCCESS, text
    else:
        assert got["status"] == want["status"], text
    if "line" in want:
        assert want["line"] in text, text
    if got["status"] != SUCCESS:
        assert got["outputs"] == {}, text
        return
    for name in want.get("empty", []):
        out = got["outputs"][name]
        assert out["bytes"] == 0 and 0 in out["shape"], (name, out, text)
    for name in want.get("equal", []):
        assert got["outputs"][name]["equal"] is True, (name, got, text)


@pytest.mark.parametrize("sample", SAMPLES)
def test_unchanged_sample_runs_and_equals_numpy(sample, tmp_path):
    got, text = run_changed(sample, {}, tmp_path)
    assert got["load"] == SUCCESS and got["status"] == SUCCESS, text
    compared = [o for o in got["outputs"].values() if o["equal"] is not None]
    assert compared and all(o["equal"] for o in compared), (got, text)
