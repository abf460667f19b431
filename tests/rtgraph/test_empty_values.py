"""Empty values through the whole stack: models written by zno_build from a
description (some with a place of their graph document changed afterwards),
loaded and run by _pyznrt in a child process of their own, which sizes every
block from GetModelInfo, fills the output blocks with 0xA5 and compares each
output with the numpy reference (examples/zno_reference.py).

One rule for graph inputs, layers and every nested kind: an empty value (a
shape with a dimension of 0) runs through. The layers reading it give empty
outputs, a nested graph runs (a Loop, Subgraph, Condition or BatchLoop alike)
and gives whole what it computes from its other inputs, and the run equals
the reference. Where an element must be read (a loop control, a condition's
flag) the run fails with a line naming the tensor, as the reference does. An
empty value for a place the file fixes as non-empty fails the run with a line
naming the nested graph, never leaves the caller's block unwritten under a
success; an open place ([-1, 3]) takes a value of its rank whose other
dimensions are its own, within the caller's block, and the lines of what it
does not take name the nested graph and its layer."""
import json
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import model_probe as mp  # noqa: E402  (the probe's document reader)
pytest.register_assert_rewrite("pyznrt_child")
import pyznrt_child as pc  # noqa: E402  (the child's body, the model rewrite, the child's run)
from test_empty_tensors import BUILD, SUCCESS  # noqa: E402

CONDITION_IS_NULL = 1041074
LOOP_PARAMS = 1041077
BATCH_LOOP_PARAMS = 1041046
OUTPUT_PARAMS = 1041072  # a nested graph's value does not fit its place
DMA_COPY = 1041034

# The child: the reference of the description (or why it refuses), then the
# run; each output's shape, bytes, whether it equals the reference and
# whether its bytes are the reference's (in a shape of its own).
CHILD = pc.child(r"""
arrays = ref.make_inputs(desc, seed=1)
result = {}
try:
    want = ref.run(desc, arrays)
except (ValueError, IndexError) as e:
    want = {}
    result["reference"] = str(e)
zno = z.Zno()
rc = zno.LoadZnoModel(path, 0, "", 0)
result["load"] = int(rc)
if rc != z.HX_SUCCESS:
    print(json.dumps(result)); sys.exit(0)
""", r"""
result.update(status=int(status), outputs={})
if status == z.HX_SUCCESS:
    for name, back, t in outputs_back():
        w = want.get(name)
        shape = [int(d) for d in t.Shape()]
        same_bytes = w is not None and back.tobytes()[:w.nbytes] == np.ascontiguousarray(w).tobytes()
        equal = same_bytes and list(w.shape) == shape
        result["outputs"][name] = {"shape": shape, "bytes": int(t.Bytes()), "equal": bool(equal),
                                   "same_bytes": bool(same_bytes)}
""")


def run_description(desc, tmp_path, mutate=None):
    """Writes desc with zno_build, applies mutate(doc, cfg) to the graph
    document and configuration record of the model file, and runs it."""
    desc_path = str(tmp_path / "model.json")
    with open(desc_path, "w") as f:
        json.dump(desc, f)
    path = str(tmp_path / "model.zno")
    built = subprocess.run([os.path.join(BUILD, "bin", "zno_build"), desc_path, path], capture_output=True,
                           text=True, timeout=60)
    assert built.returncode == 0, built.stderr
    if mutate is not None:
        pc.change_model(path, path, mutate)
    return pc.run(CHILD, path, desc_path)


# ---- descriptions ----

F32 = "float32"


def tensor(name, shape, dtype=F32):
    return {"name": name, "dtype": dtype, "shape": shape}


def const(name, dtype, values):
    return {"name": name, "dtype": dtype, "shape": [len(values)], "values": values}


def op(name, inputs, output, **extra):
    return dict({"op": name, "inputs": inputs, "outputs": [output]}, **extra)


def graph(inputs, layers, outputs, constants=()):
    desc = {"name": "empty", "inputs": inputs, "layers": layers, "outputs": outputs}
    if constants:
        desc["constants"] = list(constants)
    return desc


CONTROLS = ["loop_max", "go", "start", "step"]


def controls(loop_max):
    return [const("loop_max", "int64", [loop_max]), const("go", "bool", [True]), const("start", "int64", [0]),
            const("step", "int64", [1])]


BODY_CONTROLS = [tensor("m", [1], "int64"), tensor("g", [1], "bool"), tensor("k", [1], "int64"),
                 tensor("d", [1], "int64")]


def loop_graph(x_shape, bound_input=False):
    """Three passes of v = 0.5 v over x, the condition handed on; z = max(y,
    y) reads the loop's output. With bound_input the loop's bound is a graph
    input (of x's shape) instead of a constant."""
    constants = controls(3)
    inputs = [tensor("x", x_shape)]
    body_controls = list(BODY_CONTROLS)
    if bound_input:
        constants = constants[1:]
        inputs.append(tensor("loop_max", x_shape, "int64"))
        body_controls[0] = tensor("m", x_shape, "int64")
    body = {"inputs": body_controls + [tensor("v", x_shape)], "constants": [const("half", F32, [0.5])],
            "layers": [op("Mul", ["v", "half"], "v2")], "outputs": ["m", "g", "k", "d", "v2"]}
    return graph(inputs, [{"op": "Loop", "inputs": CONTROLS + ["x"], "outputs": ["n", "c", "i", "s", "y"],
                           "body": body}, op("Maximum", ["y", "y"], "z")], ["z"], constants)


def loop_with_empty_condition():
    """The loop sample's condition g2 = v2 > 1.25 over an empty v2: the
    condition read after the first pass has no element."""
    body = {"inputs": BODY_CONTROLS + [tensor("v", [0, 3])], "constants": [const("limit", F32, [1.25])],
            "layers": [op("Add", ["v", "v"], "v2"), op("GT", ["v2", "limit"], "g2")],
            "outputs": ["m", "g2", "k", "d", "v2"]}
    return graph([tensor("x", [0, 3])], [{"op": "Loop", "inputs": CONTROLS + ["x"],
                                          "outputs": ["n", "c", "i", "s", "y"], "body": body},
                                         op("Maximum", ["y", "y"], "z")], ["z"], controls(3))


def nested_pair(kind):
    """A graph over (p, r), p empty: e = r + r or r - r (whole, p unread), f
    = p + p or p - p (empty)."""
    arith = "Add" if kind == "then" else "Sub"
    return {"inputs": [tensor("p", [0, 3]), tensor("r", [2, 3])],
            "layers": [op(arith, ["r", "r"], "e"), op(arith, ["p", "p"], "f")], "outputs": ["e", "f"]}


def subgraph_graph():
    return graph([tensor("a", [0, 3]), tensor("b", [2, 3])],
                 [{"op": "Subgraph", "inputs": ["a", "b"], "outputs": ["d", "q"], "body": nested_pair("then")},
                  op("Add", ["d", "b"], "z")], ["z", "q"])


def condition_graph(flag):
    """flag: True or False (a constant) or a shape (a graph input)."""
    inputs = [tensor("a", [0, 3]), tensor("b", [2, 3])]
    constants = []
    if isinstance(flag, bool):
        constants.append(const("flag", "bool", [flag]))
    else:
        inputs.insert(0, tensor("flag", flag, "bool"))
    return graph(inputs, [{"op": "Condition", "inputs": ["flag", "a", "b"], "outputs": ["d", "q"],
                           "then": nested_pair("then"), "else": nested_pair("else")},
                          op("Add", ["d", "b"], "z")], ["z", "q"], constants)


def batch_loop_graph():
    """Four passes over the rows of x [4, 0]: each slice [1, 0], each pass's
    value [1, 0], the output [4, 0]."""
    body = {"inputs": BODY_CONTROLS + [tensor("s", [1, 0])], "layers": [op("Add", ["s", "s"], "t")],
            "outputs": ["t"]}
    return graph([tensor("x", [4, 0])], [{"op": "BatchLoop", "inputs": CONTROLS + ["x"], "outputs": ["y"],
                                          "body": body}], ["y"], controls(4))


def batch_loop_beside_empty():
    """Four passes over the rows of x [4, 2] and e [4, 0]: y = x + x comes out
    whole, [4, 2]; w = e + e is [4, 0] of pass values [1, 0]."""
    body = {"inputs": BODY_CONTROLS + [tensor("s", [1, 2]), tensor("r", [1, 0])],
            "layers": [op("Add", ["s", "s"], "t"), op("Add", ["r", "r"], "u")], "outputs": ["t", "u"]}
    return graph([tensor("x", [4, 2]), tensor("e", [4, 0])],
                 [{"op": "BatchLoop", "inputs": CONTROLS + ["x", "e"], "outputs": ["y", "w"], "body": body}],
                 ["y", "w"], controls(4))


def gathered_subgraph():
    """d = p[i] in a subgraph, with i a graph input of shape [0]: d comes out
    empty, [0]."""
    body = {"inputs": [tensor("p", [3]), tensor("j", [0], "int32")], "layers": [op("Gather", ["p", "j"], "e")],
            "outputs": ["e"]}
    return graph([tensor("a", [3]), tensor("i", [0], "int32")],
                 [{"op": "Subgraph", "inputs": ["a", "i"], "outputs": ["d"], "body": body}], ["d"])


def doubled_subgraph(shape):
    """d = p + p in a subgraph over a of the given shape."""
    body = {"inputs": [tensor("p", shape)], "layers": [op("Add", ["p", "p"], "e")], "outputs": ["e"]}
    return graph([tensor("a", shape)], [{"op": "Subgraph", "inputs": ["a"], "outputs": ["d"], "body": body}], ["d"])


def place(output, shape, cfg_bytes=None, nested=None):
    """A mutation giving the layer output `output` the place `shape` in the
    main graph's document and configuration (cfg_bytes: the bytes the
    configuration gives its block), and the nested graph's outputs
    {graph: [tensor, ...]} an open shape, so that the load takes their
    values as the run's."""
    def change(doc, cfg):
        for layer in mp.layers(doc):
            if output in layer.get("output_names", []):
                prop = mp.prop_of(layer, output)
                prop["static_shape"] = shape
                if all(d >= 0 for d in shape):
                    prop["static_bytes"] = 4 * int(__import__("math").prod(shape))
        io = cfg["graph_io"][output]
        io["shape"] = shape
        if cfg_bytes is not None:
            io["bytes"] = cfg_bytes
        elif all(d >= 0 for d in shape):
            io["bytes"] = 4 * int(__import__("math").prod(shape))
        for g, names in (nested or {}).items():
            for layer in mp.layers(doc["sub_graph_map"][g]):
                for name in names:
                    if name in layer.get("output_names", []):
                        mp.prop_of(layer, name)["static_shape"] = [-1] * len(mp.prop_of(layer, name)["static_shape"])
    return change


# (what, description, mutation, want): want "reference" runs and equals the
# reference, with the empty outputs named in "empty"; otherwise the run's
# status, a line of the run's text and one of the reference's refusal.
CASES = [
    ("graph input [0]", graph([tensor("a", [0])], [op("Add", ["a", "a"], "y")], ["y"]), None,
     {"empty": ["y"]}),
    ("graph input [0, 3] broadcast with [1, 3]",
     graph([tensor("a", [0, 3]), tensor("b", [1, 3])], [op("Add", ["a", "b"], "y")], ["y"]), None,
     {"empty": ["y"]}),
    ("CPU layer reading an empty CPU output: z = max(y, y), w beside it whole",
     graph([tensor("a", [0, 3]), tensor("b", [2, 3])],
           [op("Add", ["a", "a"], "y"), op("Maximum", ["y", "y"], "z"), op("Add", ["b", "b"], "w")], ["z", "w"]),
     None, {"empty": ["z"]}),
    ("loop carrying an empty value through three passes", loop_graph([0, 3]), None, {"empty": ["z"]}),
    ("subgraph whose graph computes an output from its other input", subgraph_graph(), None, {"empty": ["q"]}),
    ("condition taking its then branch with an empty input", condition_graph(True), None, {"empty": ["q"]}),
    ("condition taking its else branch with an empty input", condition_graph(False), None, {"empty": ["q"]}),
    ("batch loop of empty slices and pass values: [4, 0] of [1, 0]", batch_loop_graph(), None, {"empty": ["y"]}),
    ("batch loop computing an output whole beside an empty one", batch_loop_beside_empty(), None,
     {"empty": ["w"]}),
    # An element must be read.
    ("empty condition flag", condition_graph([0]), None,
     {"status": CONDITION_IS_NULL, "line": "Its flag flag of the shape [0] is empty: no element chooses a branch",
      "reference": "control flag of the shape [0] is empty"}),
    ("empty loop bound", loop_graph([0, 3], bound_input=True), None,
     {"status": LOOP_PARAMS, "line": "Loop control loop_max must be an integer or bool tensor holding one whole "
                                     "element!", "reference": "control loop_max of the shape [0, 3] is empty"}),
    ("empty loop condition after a pass", loop_with_empty_condition(), None,
     {"status": LOOP_PARAMS, "line": "its condition g2 of the shape [0, 3] after pass 1 holds no element 0",
      "reference": "control g2 of the shape [0, 3] is empty"}),
    # A nested graph's empty value for a place the file fixes as [3]: the
    # caller's block of d was left as it was under a success.
    ("empty nested value for a place fixed as [3]", gathered_subgraph(), place("d", [3], nested={"d.body": ["e"]}),
     {"status": OUTPUT_PARAMS,
      "line": "nested graph d.body gives its output e of 0 bytes (shape [0]) for d, whose place has the shape [3] "
              "(3 elements): a nested graph's value must fill its place in the caller's output exactly!"}),
    ("empty nested value for an empty place", gathered_subgraph(), None, {"empty": ["d"]}),
    # Open places.
    ("value in an open place", doubled_subgraph([2, 3]), place("d", [-1, 3], cfg_bytes=24, nested={"d.body": ["e"]}),
     {}),
    ("empty value in an open place", doubled_subgraph([0, 3]),
     place("d", [-1, 3], cfg_bytes=0, nested={"d.body": ["e"]}), {"empty": ["d"]}),
    ("value larger than the caller's block of an open place", doubled_subgraph([2, 3]),
     place("d", [-1, 3], cfg_bytes=12, nested={"d.body": ["e"]}),
     {"status": DMA_COPY, "line": "layer 1 of graph main_graph: nested graph d.body gives its output e for graph "
                                  "output d of 24 bytes (shape [2, 3]), larger than the caller's 12 bytes!"}),
    ("value grouped otherwise than its open place", doubled_subgraph([2, 3]),
     place("d", [-1, 2], cfg_bytes=24, nested={"d.body": ["e"]}),
     {"status": OUTPUT_PARAMS, "line": "layer 1 of graph main_graph: nested graph d.body gives its output e of the "
                                       "shape [2, 3] for d, whose open place has the shape [-1, 2]: an open place "
                                       "takes a value of its rank whose other dimensions are its own!"}),
    ("value of another rank than its open place", doubled_subgraph([2, 3]),
     place("d", [-1], cfg_bytes=24, nested={"d.body": ["e"]}),
     {"status": OUTPUT_PARAMS, "line": "nested graph d.body gives its output e of the shape [2, 3] for d, whose "
                                       "open place has the shape [-1]"}),
]


@pytest.mark.parametrize("what,desc,mutate,want", CASES, ids=[c[0] for c in CASES])
def test_empty_value(what, desc, mutate, want, tmp_path):
    got, text = run_description(desc, tmp_path, mutate)
    assert got["load"] == SUCCESS, text
    if "status" not in want:
        assert "reference" not in got, (got, text)
        assert got["status"] == SUCCESS, text
        assert got["outputs"] and all(o["equal"] for o in got["outputs"].values()), (got, text)
        for name in want.get("empty", []):
            out = got["outputs"][name]
            assert out["bytes"] == 0 and 0 in out["shape"], (name, got, text)
        return
    assert got["status"] == want["status"] and got["outputs"] == {}, text
    assert want["line"] in text, text
    if "reference" in want:
        assert want["reference"] in got.get("reference", ""), got


def test_the_open_place_lines_name_the_layer_of_a_batch_loop(tmp_path):
    """A batch loop sizes its output before its passes run: a place with an
    open dimension gives it no size, and the line says so, naming the layer
    and its nested graph."""
    desc = graph([tensor("x", [4, 2])], [{"op": "BatchLoop", "inputs": CONTROLS + ["x"], "outputs": ["y"],
                                          "body": {"inputs": BODY_CONTROLS + [tensor("s", [1, 2])],
                                                   "layers": [op("Add", ["s", "s"], "t")], "outputs": ["t"]}}],
                 ["y"], controls(4))
    got, text = run_description(desc, tmp_path, place("y", [4, -1], cfg_bytes=32))
    assert got["load"] == SUCCESS, text
    assert got["status"] == BATCH_LOOP_PARAMS, text
    assert ("layer 5 of graph main_graph: its output y has the place [4, -1] with an open dimension, which sizes "
            "no block for the 4 passes of nested graph y.body!") in text, text
