"""Bindings and declared shapes through the whole stack: sample models with
their names, element types or shapes changed in the graph document, the graph
configuration record or both, loaded and run by _pyznrt in a child process of
their own, which sizes every block from GetModelInfo and fills the output
blocks with 0xA5. The runner binds tensors by name and position, so a name
given twice, dropped or added, and a nested graph's input of another element
type than the tensor bound to it, are refused at load; a configuration shape
the document does not fix the same way is refused at load; a graph output
that comes out of the run with another shape than it declares fails the run
with a line naming it and both shapes. Each row was a run that reported
success with bytes never written or read as other numbers; the controls keep
running and equal the numpy reference."""
import json
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import model_probe as mp  # noqa: E402  (the probe's document reader)
pytest.register_assert_rewrite("pyznrt_child")
import pyznrt_child as pc  # noqa: E402  (the model rewrite, the child's run)
from test_empty_tensors import BUILD, CHILD, GRAPH_ATTR_ERROR, SUCCESS  # noqa: E402

SHAPE_INVALID = 1043009

# A subgraph whose body ends in a Gather of 2 of its 3 columns: d is [2, 2].
GATHERED = {
    "name": "gathered",
    "inputs": [{"name": "a", "dtype": "float32", "shape": [2, 3]},
               {"name": "b", "dtype": "float32", "shape": [2, 3]}],
    "layers": [{"op": "Subgraph", "inputs": ["b", "a"], "outputs": ["d", "q"],
                "body": {"inputs": [{"name": "p", "dtype": "float32", "shape": [2, 3]},
                                    {"name": "r", "dtype": "float32", "shape": [2, 3]}],
                         "constants": [{"name": "cols", "dtype": "int32", "shape": [2], "values": [0, 1]}],
                         "layers": [{"op": "Sub", "inputs": ["p", "r"], "outputs": ["e"]},
                                    {"op": "Mul", "inputs": ["e", "e"], "outputs": ["f"]},
                                    {"op": "Gather", "inputs": ["e", "cols"], "outputs": ["g"],
                                     "attributes": {"axis": 1}}],
                         "outputs": ["g", "f"]}},
               {"op": "Add", "inputs": ["q", "a"], "outputs": ["z"]}],
    "outputs": ["d", "z"],
}


def source(sample, tmp_path):
    """The model file and description of a sample, or of GATHERED written
    by zno_build."""
    if sample != "gathered":
        return (os.path.join(BUILD, "examples", sample + ".zno"), os.path.join(BUILD, "examples", sample + ".json"))
    desc = str(tmp_path / "gathered.json")
    with open(desc, "w") as f:
        json.dump(GATHERED, f)
    model = str(tmp_path / "gathered.zno")
    subprocess.run([os.path.join(BUILD, "bin", "zno_build"), desc, model], check=True, timeout=60)
    return model, desc


def writer(doc, name):
    """The layer of doc (a graph document) that writes name."""
    found = [l for l in mp.layers(doc) if name in l.get("output_names", [])]
    assert found, name
    return found[0]


def layer(doc, index):
    return [l for l in mp.layers(doc) if l["layer_index"] == index][0]


def run_mutated(sample, mutate, tmp_path):
    """Runs sample with mutate(doc, cfg) applied to its graph document and
    graph configuration record."""
    src, desc = source(sample, tmp_path)
    path = str(tmp_path / ("changed_" + sample + ".zno"))
    # Both records are written anew also for an unchanged control row.
    pc.change_model(src, path, mutate or (lambda doc, cfg: None))
    return pc.run(CHILD, path, desc)


# ---- mutations ----

def names(key, values, config=True):
    """The graph's input or output names, in the document and (config) the
    configuration record, which must agree."""
    def change(doc, cfg):
        doc[key] = list(values)
        if config:
            cfg[key] = list(values)
    return change


def nested_names(graph, key, values):
    def change(doc, cfg):
        doc["sub_graph_map"][graph][key] = list(values)
    return change


def layer_inputs(index, values):
    def change(doc, cfg):
        layer(doc, index)["input_names"] = list(values)
    return change


def declared(name, shape, element=4, in_doc=True, in_config=True, graph=None):
    """Declares tensor name with shape: in the property its writer gives it
    (or its input property) and in the configuration."""
    def change(doc, cfg):
        where = doc["sub_graph_map"][graph] if graph else doc
        if in_doc:
            if name in where.get("input_property", {}):
                where["input_property"][name]["static_shape"] = list(shape)
            else:
                prop = mp.prop_of(writer(where, name), name)
                prop["static_shape"] = list(shape)
                if "static_bytes" in prop:
                    n = element
                    for d in shape:
                        n *= d
                    prop["static_bytes"] = max(n, prop["static_bytes"])
        if in_config:
            n = element
            for d in shape:
                n *= d
            cfg["graph_io"][name]["shape"] = list(shape)
            cfg["graph_io"][name]["bytes"] = n
    return change


def typed(name, code, nbytes=None, graph=None, config=False):
    """Declares tensor name of element type code in the document (and in the
    configuration record)."""
    def change(doc, cfg):
        where = doc["sub_graph_map"][graph] if graph else doc
        if name in where.get("input_property", {}):
            where["input_property"][name]["data_type"] = code
        else:
            mp.prop_of(writer(where, name), name)["data_type"] = code
        if config:
            cfg["graph_io"][name]["data_type"] = code
            if nbytes is not None:
                cfg["graph_io"][name]["bytes"] = nbytes
    return change


def nested_layer_inputs(graph, output, values):
    """The inputs of the layer of nested graph graph that writes output."""
    def change(doc, cfg):
        writer(doc["sub_graph_map"][graph], output)["input_names"] = list(values)
    return change


def undeclared(graph, name):
    """Leaves the shape of tensor name of nested graph graph to the run."""
    def change(doc, cfg):
        prop = mp.prop_of(writer(doc["sub_graph_map"][graph], name), name)
        prop.pop("static_shape", None)
    return change


def both(*changes):
    def change(doc, cfg):
        for c in changes:
            c(doc, cfg)
    return change


def no_input_shapes(doc, cfg):
    for prop in doc.get("input_property", {}).values():
        prop.pop("static_shape", None)


REFUSED, FAILED, RUNS = "refused", "failed", "runs"

CASES = [
    # A graph output whose fixed declared shape the run does not give: of a
    # nested graph that fixes its own shape too, refused at load.
    ("gathered", declared("d", [2, 3]), REFUSED,
     "nested graph q.body gives its output g of the shape [2, 2] (4 elements) for d, whose place has the shape "
     "[2, 3] (6 elements): a nested graph's value must fill its place in the caller's output exactly",
     "subgraph output gathered to [2, 2], declared [2, 3]"),
    ("gathered", declared("d", [2, 4]), REFUSED,
     "nested graph q.body gives its output g of the shape [2, 2] (4 elements) for d, whose place has the shape "
     "[2, 4] (8 elements)", "subgraph output gathered to [2, 2], declared [2, 4]"),
    ("add", declared("y", [3, 3]), FAILED,
     "graph output y comes out of the run with the shape [2, 3], but its declared shape is [3, 3]",
     "CPU output declared [3, 3] by the document and the configuration, [2, 3] in the run"),
    ("gathered", None, RUNS, None, "gathered unchanged"),
    # Names of the graph, the configuration and the layers.
    ("add", names("output_names", ["y", "y"]), REFUSED, "graph output y is named twice",
     "graph output named twice"),
    ("add", names("output_names", ["y", "a"]), REFUSED, "a is named both as a graph input and as a graph output",
     "graph input named as an output too"),
    ("add", names("input_names", ["a", "a"]), REFUSED, "graph input a is named twice", "graph input named twice"),
    ("add", names("input_names", ["b", "a"], config=False), REFUSED,
     "graph configuration names other inputs or outputs than the graph document", "configuration inputs reordered"),
    ("subgraph", nested_names("q.body", "input_names", ["p", "p"]), REFUSED,
     "graph input p is named twice in nested graph q.body", "nested input repeated, one dropped"),
    ("subgraph", nested_names("q.body", "output_names", ["e", "e"]), REFUSED,
     "graph output e is named twice in nested graph q.body", "nested output repeated, one dropped"),
    ("subgraph", nested_names("q.body", "output_names", ["e"]), REFUSED,
     "binds inputs [b, a] and outputs [d, q] to nested graph q.body of inputs [p, r] and outputs [e]",
     "nested output dropped"),
    ("copy", layer_inputs(3, ["x", "x", "table"]), REFUSED, "hardware op index 3 names its input x twice",
     "copy layer input repeated"),
    ("copy", layer_inputs(3, ["x"]), REFUSED, "hardware op index 3 reads table, which is not among its inputs [x]",
     "copy layer input dropped"),
    ("copy", layer_inputs(4, ["x", "table"]), REFUSED,
     "hardware op index 4 names the input table, which none of its records reads", "copy layer input added"),
    ("engines", layer_inputs(6, ["x", "w"]), REFUSED, "hardware op index 6 reads e, which is not among its inputs",
     "engine layer input dropped"),
    ("engines", layer_inputs(5, ["x", "e"]), REFUSED,
     "hardware op index 5 names the input e, which none of its records reads", "engine layer input added"),
    ("engines", layer_inputs(3, ["x", "x"]), REFUSED, "hardware op index 3 names its input x twice",
     "engine layer input repeated"),
    # A nested graph's input of another element type than the tensor bound to it.
    ("subgraph", both(typed("b", 4, config=True)), REFUSED,
     "input 0: b is uint32, p of nested graph q.body is float32", "uint32 b bound to the body's float32 input"),
    ("subgraph", both(typed("a", 35, 48, config=True), declared("a", [2, 3], element=8, in_doc=False)), REFUSED,
     "input 1: a is float64, r of nested graph q.body is float32", "float64 a bound to the body's float32 input"),
    ("loop", typed("v", 35, graph="y.body"), REFUSED, "y.body is float64",
     "loop body's input read as float64 for the float32 x"),
    ("condition", typed("x", 35, 48, config=True), REFUSED, "x is float64",
     "float64 x bound to both branches' float32 inputs"),
    # Configuration shapes against the document, and the run against both.
    ("add", declared("y", [3, 3], in_doc=False), REFUSED, "output y: configuration shape [3, 3], graph document [2, 3]",
     "configuration output [3, 3] where the document says [2, 3]"),
    ("postprocess", declared("features", [1, 1, 1], in_doc=False), REFUSED,
     "input features: configuration shape [1, 1, 1], graph document [2, 8, 16]",
     "configuration input [1, 1, 1] where the document says [2, 8, 16]"),
    ("postprocess", both(no_input_shapes, declared("features", [1, 1, 1], in_doc=False)), FAILED,
     "graph output scores of the shape [2, 128] (256 elements) stands for relu, which comes out of the run with the "
     "shape [1, 1, 16] (16 elements)", "input [1, 1, 1] in a document without input shapes: the reshape's view"),
    ("add", both(declared("y", [-5, 3], in_config=False), declared("y", [3, 3], in_doc=False)), FAILED,
     "graph output y comes out of the run with the shape [2, 3], but its declared shape is [3, 3] (configuration)",
     "configuration output [3, 3] where the document leaves the shape to the run"),
    ("batch_loop", declared("y", [4, 6], in_config=False), RUNS, None,
     "batch loop output: its first dimension is the passes'"),
    # A batch loop's pass whose value is smaller than its slice of y ([1, 6]):
    # the rest of the slice would be the 0xA5 of the caller's block.
    ("batch_loop", nested_names("y.body", "output_names", ["c"]), (FAILED, 1041057),
     "pass 1 of 4 of nested graph y.body gives its output c of 4 bytes (shape [1, 1]) for a slice of y of 24 bytes "
     "(shape [1, 6]): a pass's value must fill its slice exactly", "batch loop body hands its [1, 1] input c on"),
    ("batch_loop", both(nested_layer_inputs("y.body", "h", ["c", "c"]), declared("h", [1, 1], in_config=False,
                                                                                 graph="y.body"),
                        nested_names("y.body", "output_names", ["h"])), REFUSED,
     "nested graph y.body gives its output h of the shape [1, 1] (1 elements) for y, whose slice of each pass has "
     "the shape [1, 6] (6 elements)", "batch loop body computes a [1, 1] value, declared"),
    ("batch_loop", both(nested_layer_inputs("y.body", "h", ["c", "c"]), undeclared("y.body", "h"),
                        nested_names("y.body", "output_names", ["h"])), (FAILED, 1041057),
     "gives its output h of 4 bytes (shape [1, 1]) for a slice of y of 24 bytes (shape [1, 6])",
     "batch loop body computes a [1, 1] value, its shape left to the run"),
    ("add", no_input_shapes, RUNS, None, "a document without input shapes"),
]


@pytest.mark.parametrize("sample,mutate,want,line,what", CASES, ids=[c[4] for c in CASES])
def test_bindings(sample, mutate, want, line, what, tmp_path):
    got, text = run_mutated(sample, mutate, tmp_path)
    if want == REFUSED:
        assert got == {"load": GRAPH_ATTR_ERROR}, text
    elif want == FAILED or isinstance(want, tuple):
        status = want[1] if isinstance(want, tuple) else SHAPE_INVALID
        assert got["load"] == SUCCESS and got["status"] == status and got["outputs"] == {}, text
    else:
        assert got["load"] == SUCCESS and got["status"] == SUCCESS, text
        compared = [o for o in got["outputs"].values() if o["equal"] is not None]
        assert compared and all(o["equal"] for o in compared), (got, text)
    if line is not None:
        assert line in text, text


SAMPLES = ["add", "preprocess", "postprocess", "loop", "condition", "copy", "engines", "loop_copy", "batch_loop",
           "subgraph"]


@pytest.mark.parametrize("sample", SAMPLES)
def test_every_sample_keeps_running(sample, tmp_path):
    got, text = run_mutated(sample, None, tmp_path)
    assert got["load"] == SUCCESS and got["status"] == SUCCESS, text
    compared = [o for o in got["outputs"].values() if o["equal"] is not None]
    assert compared and all(o["equal"] for o in compared), (got, text)
