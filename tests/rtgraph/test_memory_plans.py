"""Memory plans as a compiler's planner writes them, on the sample models.

Each case changes where the layers of a sample write (in-place layers,
chains of reshapes, outputs in the memory of intermediates, nested graphs'
slots and outputs) and, for some, the run order, then runs the model through
_pyznrt on the reference's inputs (model_probe.py's child). A plan the
documented reuse rules permit must run and give numpy's outputs; a damaged
one must be refused at load, or fail its run, never succeed with other
outputs. Outputs of 64 KiB and more (preprocess) are computed in the caller's
memory, smaller ones in the runtime's and copied.
"""
import copy
import os
import sys
import zipfile

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import model_probe as probe  # noqa: E402

BUILD = os.environ.get("ZN_BUILD_DIR", os.path.join(os.path.dirname(os.path.dirname(HERE)), "build"))
EXAMPLES = os.path.join(BUILD, "examples")


def load(sample):
    with zipfile.ZipFile(os.path.join(EXAMPLES, sample + ".zno")) as zf:
        return probe.unpack(zf.read(probe.graph_records(zf)[0]))


def graph(doc, path=()):
    """The main graph, or the nested graph at path (names in sub_graph_map)."""
    g = doc
    for name in path:
        g = g["sub_graph_map"][name]
    return g


def layer_of(g, output):
    for layer in probe.layers(g):
        if output in layer.get("output_names", []):
            return layer
    raise KeyError(output)


def prop(g, output):
    return probe.prop_of(layer_of(g, output), output)


def index_of(g, output):
    return layer_of(g, output)["layer_index"]


def in_place(g, output, target, static=True):
    """output lies at the start of target's memory."""
    prop(g, output).update(has_mem_reuse=True, reuse_name=target, data_offset=0, is_static_data=static)


def order(g, *outputs):
    """Constants first, then the layers writing outputs, in that order."""
    consts = [l["layer_index"] for l in probe.layers(g) if l.get("op_type") == 248]
    g["order_list"] = consts + [index_of(g, o) for o in outputs]


def insert_layer(g, layer):
    """Into the layer list before the first layer that reads its output (a
    layer's inputs are known from the layers before it)."""
    out = layer["output_names"][0]
    ls = g["layer_list"]
    at = next((k for k, l in enumerate(ls) if out in l.get("input_names", [])), len(ls))
    ls.insert(at, layer)


def next_index(g):
    return max(l["layer_index"] for l in probe.layers(g)) + 1


def maximum(g, index, x, out, offset, nbytes, shape):
    """out = max(x, x), which is x, in a static slot of its own."""
    return {"layer_index": index, "op_type": 238, "input_names": [x, x], "output_names": [out],
            "attr": {"func_name": "Maximum", "lib_name": ""},
            "output_property": {out: {"data_type": 3, "is_static_data": True, "static_offset": offset,
                                      "static_bytes": nbytes, "static_shape": shape, "data_offset": 0}}}


def rename_input(g, old, new, layers):
    for layer in probe.layers(g):
        if layer["layer_index"] in layers:
            layer["input_names"] = [new if n == old else n for n in layer["input_names"]]


# ---- postprocess: sum = features + bias (3); relu = max(sum, 0) (4); scores = reshape(relu) (5);
# mask = sum > 0.5 (6)

def pp_relu_over_sum(doc, static=True, mask_first=True):
    g = graph(doc)
    if not static:
        prop(g, "sum")["is_static_data"] = False
    in_place(g, "relu", "sum", static)
    in_place(g, "scores", "sum", static)
    if mask_first:
        order(g, "sum", "mask", "relu", "scores")


def pp_reshape_chain(doc, over_sum=False):
    """scores = reshape(reshape(relu)): both views of relu's memory."""
    g = graph(doc)
    owner = "sum" if over_sum else "relu"
    if over_sum:
        in_place(g, "relu", "sum")
    scores = layer_of(g, "scores")
    mid = copy.deepcopy(scores)
    mid["layer_index"] = next_index(g)
    mid["output_names"] = ["mid"]
    mid["output_property"] = {"mid": dict(scores["output_property"]["scores"], reuse_name=owner,
                                          static_shape=[256])}
    mid["attr"] = {"target_shape": [256], "src_attr": {"object_class": "HXReshapeAttr", "targetShape_": [256]}}
    scores["input_names"] = ["mid"]
    scores["output_property"]["scores"]["reuse_name"] = owner
    insert_layer(g, mid)
    order(g, "sum", "mask", "relu", "mid", "scores")


def pp_mask_in_dead_relu(doc):
    """mask (256 bytes) in relu's 1024 once scores has left with relu's bytes."""
    g = graph(doc)
    in_place(g, "mask", "relu")


def pp_sum_over_features(doc):
    in_place(graph(doc), "sum", "features")


def pp_sum_over_bias(doc):
    """sum [2, 8, 16] over bias [16], which the Add broadcasts."""
    in_place(graph(doc), "sum", "bias")


# ---- nested graphs

def loop_v2_over_h(doc, move_g2=True):
    """The body's v2 = h + 1 in place over h; g2 (the condition) elsewhere."""
    body = graph(doc, ["y.body"])
    in_place(body, "v2", "h")
    if move_g2:
        prop(body, "g2")["static_offset"] = 256


def batch_w_over_h(doc):
    in_place(graph(doc, ["y.body"]), "w", "h")


def subgraph_f_over_e(doc):
    """f = e e over e, which the nested graph hands on as d."""
    in_place(graph(doc, ["q.body"]), "f", "e")


def condition_y_in_x(doc):
    """y, a condition output and a graph output, names x's memory: its
    reuse is void, the condition gives it a record of its own."""
    prop(graph(doc), "y").update(has_mem_reuse=True, reuse_name="x", data_offset=0)


def loop_pass_through_reshaped(doc):
    """The body hands its input k on through a reshape in k's memory."""
    body = graph(doc, ["y.body"])
    i = next_index(body)
    insert_layer(body, {"layer_index": i, "op_type": 69, "input_names": ["k"], "output_names": ["k2"],
                        "attr": {"target_shape": [-1],
                                 "src_attr": {"object_class": "HXReshapeAttr", "targetShape_": [-1]}},
                        "output_property": {"k2": {"data_type": 40, "has_mem_reuse": True, "reuse_name": "k"}}})
    body["order_list"].append(i)
    body["output_names"] = ["k2" if n == "k" else n for n in body["output_names"]]


def enclosing_copy(doc, sample):
    """The enclosing graph reads a = max(a, a) (slot 128 of the pool past
    the samples' slots) instead of its input, before and after the nested
    graph runs."""
    g = graph(doc)
    pool = int(g["model_version_info_map"]["static_mem_pool_size"])
    g["model_version_info_map"]["static_mem_pool_size"] = str(pool + 128)
    x, users, shape, nbytes = {"subgraph": ("a", ["q", "z"], [2, 3], 24),
                               "loop": ("x", ["y", "z"], [2, 3], 24)}[sample]
    i = next_index(g)
    rename_input(g, x, x + "2", [index_of(g, u) for u in users])
    insert_layer(g, maximum(g, i, x, x + "2", pool, nbytes, shape))
    consts = [l["layer_index"] for l in probe.layers(g) if l.get("op_type") == 248]
    g["order_list"] = consts + [i] + [n for n in g["order_list"] if n not in consts]
    return pool


def nested_slot_on_enclosing(doc, sample, nested, output):
    pool = enclosing_copy(doc, sample)
    prop(graph(doc, [nested]), output)["static_offset"] = pool


def subgraph_in_subgraph(doc, slot_on_enclosing=False):
    """The subgraph's body is itself a subgraph layer over the original body."""
    g = graph(doc)
    inner = g["sub_graph_map"]["q.body"]
    outer = {k: v for k, v in inner.items() if k not in ("layer_list", "order_list", "sub_graph_map")}
    outer["layer_list"] = [{"layer_index": 1, "op_type": 245, "attr": {}, "input_names": ["p", "r"],
                            "output_names": ["e", "f"], "sub_graphname_list": ["inner"],
                            "output_property": {"e": {"data_type": 3, "static_bytes": 24, "static_shape": [2, 3]},
                                                "f": {"data_type": 3, "static_bytes": 24, "static_shape": [2, 3]}}}]
    outer["order_list"] = [1]
    outer["sub_graph_map"] = {"inner": inner}
    g["sub_graph_map"]["q.body"] = outer
    if slot_on_enclosing:
        pool = enclosing_copy(doc, "subgraph")
        prop(inner, "e")["static_offset"] = pool


def pp_mid_names_no_memory(doc):
    """The first reshape of the chain static in no other tensor's memory:
    nothing writes its slot."""
    pp_reshape_chain(doc)
    p = prop(graph(doc), "mid")
    for key in ("has_mem_reuse", "reuse_name"):
        p.pop(key, None)
    p["static_offset"] = 2048 + 256


def batch_y_in_block(doc, rows):
    """The batch loop writes w (96 bytes), static in the memory of
    t = max(x, x) (a block of the run of `rows` rows of x), which nothing
    reads; y = max(w, w) and z = w - x (the passes write t's block, which
    holds them only when it is as large)."""
    g = graph(doc)
    loop = layer_of(g, "y")
    loop["output_names"] = ["w"]
    loop["output_property"] = {"w": dict(loop["output_property"]["y"], is_static_data=True, has_mem_reuse=True,
                                         reuse_name="t", data_offset=0, static_bytes=96)}
    rename_input(g, "y", "w", [index_of(g, "z")])
    src = "x" if rows == 4 else "b"
    t, y = next_index(g), next_index(g) + 1
    insert_layer(g, {"layer_index": t, "op_type": 238, "input_names": [src, src], "output_names": ["t"],
                     "attr": {"func_name": "Maximum", "lib_name": ""},
                     "output_property": {"t": {"data_type": 3}}})
    pool = int(g["model_version_info_map"]["static_mem_pool_size"])
    g["model_version_info_map"]["static_mem_pool_size"] = str(pool + 128)
    insert_layer(g, maximum(g, y, "w", "y", pool, 96, [4, 6]))
    consts = [l["layer_index"] for l in probe.layers(g) if l.get("op_type") == 248]
    g["order_list"] = consts + [t, loop["layer_index"], y, index_of(g, "z")]


EQUAL, REFUSED, NOT_SUCCESS = "equal to numpy", "refused at load", "refused or failed"

CASES = [
    # In-place layers and the outputs that alias them.
    ("postprocess", "relu in place over sum, scores a view of it, mask first", pp_relu_over_sum, EQUAL),
    ("postprocess", "relu in place over sum outside the static pool, mask first",
     lambda d: pp_relu_over_sum(d, static=False), EQUAL),
    ("postprocess", "relu in place over sum, mask reads sum after it",
     lambda d: pp_relu_over_sum(d, mask_first=False), REFUSED),
    ("postprocess", "relu in place over sum outside the pool, mask reads sum after it",
     lambda d: pp_relu_over_sum(d, static=False, mask_first=False), REFUSED),
    ("postprocess", "scores a reshape of a reshape of relu", pp_reshape_chain, EQUAL),
    ("postprocess", "scores a reshape of a reshape of relu in place over sum",
     lambda d: pp_reshape_chain(d, over_sum=True), EQUAL),
    ("postprocess", "mask in the memory of relu after scores left with it", pp_mask_in_dead_relu, EQUAL),
    ("postprocess", "sum in place over the input features", pp_sum_over_features, EQUAL),
    ("postprocess", "sum over the input bias, which the Add broadcasts", pp_sum_over_bias, NOT_SUCCESS),
    ("add", "y in place over the input a", lambda d: in_place(graph(d), "y", "a"), EQUAL),
    ("preprocess", "centered in place over the input image, normalized computed in the caller's memory",
     lambda d: in_place(graph(d), "centered", "image"), EQUAL),
    ("preprocess", "normalized in place over centered, copied to the caller's memory",
     lambda d: in_place(graph(d), "normalized", "centered"), EQUAL),
    ("preprocess", "the normalized image in place over the input image",
     lambda d: [in_place(graph(d), n, "image") for n in
                [o for l in probe.layers(graph(d)) if l.get("op_type") == 238 for o in l["output_names"]]],
     EQUAL),
    # Nested graphs: in place, outputs handed on, slots apart from the
    # enclosing graph's tensors.
    ("loop", "the body's v2 in place over h, its condition elsewhere", loop_v2_over_h, EQUAL),
    ("loop", "the body's v2 in place over h, its condition written over v2",
     lambda d: loop_v2_over_h(d, move_g2=False), REFUSED),
    ("loop", "the body hands its input k on through a reshape", loop_pass_through_reshaped, EQUAL),
    ("batch_loop", "the body's w in place over h", batch_w_over_h, EQUAL),
    ("subgraph", "the body's f in place over e, which it hands on", subgraph_f_over_e, REFUSED),
    ("condition", "y, a condition output, names the input x's memory", condition_y_in_x, EQUAL),
    ("subgraph", "the enclosing graph reads a copy of a", lambda d: enclosing_copy(d, "subgraph"), EQUAL),
    ("subgraph", "the body's e on the copy of a that the enclosing graph reads after it",
     lambda d: nested_slot_on_enclosing(d, "subgraph", "q.body", "e"), REFUSED),
    ("loop", "the enclosing graph reads a copy of x", lambda d: enclosing_copy(d, "loop"), EQUAL),
    ("loop", "the body's h on the copy of x that the loop reads on every pass",
     lambda d: nested_slot_on_enclosing(d, "loop", "y.body", "h"), REFUSED),
    ("postprocess", "a static reshape in the chain that names no memory", pp_mid_names_no_memory, REFUSED),
    ("batch_loop", "the batch loop's y in a block of the run as large", lambda d: batch_y_in_block(d, 4), EQUAL),
    ("batch_loop", "the batch loop's y in a block of the run too small for its passes",
     lambda d: batch_y_in_block(d, 1), (NOT_SUCCESS, "does not fit the memory of t")),
    ("subgraph", "a subgraph inside the subgraph", subgraph_in_subgraph, EQUAL),
    ("subgraph", "the inner subgraph's e on the copy of a that the enclosing graph reads",
     lambda d: subgraph_in_subgraph(d, slot_on_enclosing=True), REFUSED),
]


@pytest.fixture(scope="module")
def env():
    e = probe.sanitizer_env(BUILD)
    if "PY_PRELOAD" in e:
        e["LD_PRELOAD"] = e["PY_PRELOAD"]
    return e


@pytest.mark.parametrize("sample,what,change,want", CASES, ids=[c[1] for c in CASES])
def test_plan(sample, what, change, want, env, tmp_path):
    doc = load(sample)
    change(doc)
    path = str(tmp_path / (sample + ".zno"))
    probe.write_model(os.path.join(EXAMPLES, sample + ".zno"), path, probe.pack(doc))
    desc = os.path.join(EXAMPLES, sample + ".json")
    bad, text, _ = probe.run_child([probe.PYTHON, "-c", probe.PY_CHILD, path, desc, probe.EXAMPLES], env, 300,
                                   verdict=True)
    assert bad is None, "%s: %s\n%s" % (what, bad, text)
    want, line = want if isinstance(want, tuple) else (want, None)
    if line is not None:
        assert line in text, "%s: no line %r\n%s" % (what, line, text)
    lines = text.splitlines()
    refused = any(l.startswith("refused") or l.startswith("raised") for l in lines)
    succeeded = "run 1040000" in lines
    if want == EQUAL:
        assert succeeded, "%s: does not run\n%s" % (what, text)
    elif want == REFUSED:
        assert refused, "%s: not refused at load\n%s" % (what, text)
        assert "cannot run" in text, "%s: no line that says why\n%s" % (what, text)
    else:
        assert not succeeded, "%s: runs\n%s" % (what, text)
