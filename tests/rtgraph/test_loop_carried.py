"""A loop's carried value made by a layer of a nested graph, through the whole
stack: models written by zno_build whose loop body computes its carried value
v with a Subgraph, a Condition (either branch), a subgraph in a subgraph or a
loop in the loop, by layers that are not elementwise (a Gather of the rows, a
Transpose, a Concat of rows gathered from a transpose, whose slot the
nested graph's output takes). The nested graph's output lies in its static
slot, and the value of the next pass used to come in there: its layers then
wrote that slot while they read it, and every run failed from the second
pass on with "Sw op output(...) lies over its input(...)" (1041038). Each
model runs with 1, 2 and 3 passes, loaded and run by _pyznrt in a child
process of its own, against the numpy reference. Then values that a nested
graph hands on from its inputs (as other writers than zno_build write them),
which end where the loop's, the subgraph's or the condition's input lies:
memory the plan gives to a later layer while the value is still read."""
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
from test_empty_tensors import BUILD, CHILD, SUCCESS  # noqa: E402

F33 = {"dtype": "float32", "shape": [3, 3]}


def const(name, dtype, shape, values):
    return {"name": name, "dtype": dtype, "shape": shape, "values": values}


def graph(inputs, layers, outputs, constants=()):
    """A nested graph of float32 [3, 3] inputs."""
    return {"inputs": [dict(F33, name=n) for n in inputs], "constants": list(constants), "layers": layers,
            "outputs": outputs}


# The layers of a nested graph from s to r, by what makes r. The rows of the
# tests: each reads s (or a tensor whose slot r takes) while writing where
# the value came in.
def chain(op, s="s", r="r", tag=""):
    rows = "rows" + tag
    if op == "gather":  # r = rows of s in the order 2, 0, 1
        return ([const(rows, "int32", [3], [2, 0, 1])],
                [{"op": "Gather", "inputs": [s, rows], "outputs": [r]}])
    if op == "transpose":
        return ([], [{"op": "Transpose", "inputs": [s], "outputs": [r], "attributes": {"perm": [1, 0]}}])
    if op == "concat":  # t = s transposed; r = its last row on its first two
        return ([const("last" + tag, "int32", [1], [2]), const("first" + tag, "int32", [2], [0, 1])],
                [{"op": "Transpose", "inputs": [s], "outputs": ["t" + tag], "attributes": {"perm": [1, 0]}},
                 {"op": "Gather", "inputs": ["t" + tag, "last" + tag], "outputs": ["a" + tag]},
                 {"op": "Gather", "inputs": ["t" + tag, "first" + tag], "outputs": ["b" + tag]},
                 {"op": "Concat", "inputs": ["a" + tag, "b" + tag], "outputs": [r]}])
    raise ValueError(op)


def nested(op, tag=""):
    constants, layers = chain(op, tag=tag)
    return graph(["s"], layers, ["r"], constants)


def other_branch():
    return graph(["s"], [{"op": "Mul", "inputs": ["s", "half"], "outputs": ["r"]}], ["r"],
                 [const("half", "float32", [1], [0.5])])


def producer(kind, op):
    """Constants and layers of the loop body that make r from v."""
    if kind == "subgraph":
        return [], [{"op": "Subgraph", "inputs": ["v"], "outputs": ["r"], "body": nested(op)}]
    if kind in ("then", "else"):
        flag = const("pick", "bool", [1], [kind == "then"])
        branches = {"then": nested(op), "else": other_branch()} if kind == "then" else \
            {"then": other_branch(), "else": nested(op)}
        return [flag], [dict({"op": "Condition", "inputs": ["pick", "v"], "outputs": ["r"]}, **branches)]
    if kind == "subgraph2":  # a subgraph whose graph runs a subgraph that makes the value
        inner = {"op": "Subgraph", "inputs": ["s"], "outputs": ["r"], "body": nested(op, tag="2")}
        return [], [{"op": "Subgraph", "inputs": ["v"], "outputs": ["r"], "body": graph(["s"], [inner], ["r"])}]
    if kind == "loop":  # a loop in the body, its own carried value made by a subgraph
        # Two passes of a row rotation, three of a transpose: never the identity.
        controls = [const("im", "int64", [1], [3 if op == "transpose" else 2]), const("ig", "bool", [1], [True]),
                    const("is", "int64", [1], [0]), const("id", "int64", [1], [1])]
        inner_body = {"inputs": [{"name": "m2", "dtype": "int64", "shape": [1]},
                                 {"name": "g2", "dtype": "bool", "shape": [1]},
                                 {"name": "k2", "dtype": "int64", "shape": [1]},
                                 {"name": "d2", "dtype": "int64", "shape": [1]}, dict(F33, name="w")],
                      "layers": [{"op": "Subgraph", "inputs": ["w"], "outputs": ["w2"], "body": nested(op, tag="2")}],
                      "outputs": ["m2", "g2", "k2", "d2", "w2"]}
        return controls, [{"op": "Loop", "inputs": ["im", "ig", "is", "id", "v"],
                           "outputs": ["in", "ic", "ii", "id2", "r"], "body": inner_body}]
    raise ValueError(kind)


def model(kind, op, passes):
    """y = the loop's carried value after `passes` passes of v = f(v) from x;
    z = y + x."""
    constants, layers = producer(kind, op)
    body = {"inputs": [{"name": "m", "dtype": "int64", "shape": [1]},
                       {"name": "g", "dtype": "bool", "shape": [1]},
                       {"name": "k", "dtype": "int64", "shape": [1]},
                       {"name": "d", "dtype": "int64", "shape": [1]}, dict(F33, name="v")],
            "constants": constants, "layers": layers, "outputs": ["m", "g", "k", "d", "r"]}
    return {"name": "carried",
            "inputs": [dict(F33, name="x")],
            "constants": [const("loop_max", "int64", [1], [passes]), const("go", "bool", [1], [True]),
                          const("start", "int64", [1], [0]), const("step", "int64", [1], [1])],
            "layers": [{"op": "Loop", "inputs": ["loop_max", "go", "start", "step", "x"],
                        "outputs": ["n", "c", "i", "e", "y"], "body": body},
                       {"op": "Add", "inputs": ["y", "x"], "outputs": ["z"]}],
            "outputs": ["y", "z"]}


def run_model(desc, tmp_path, mutate=None):
    """Writes desc with zno_build, applies mutate(doc) to its graph document
    when given, and runs it."""
    path_desc = str(tmp_path / "carried.json")
    with open(path_desc, "w") as f:
        json.dump(desc, f)
    path = str(tmp_path / "carried.zno")
    subprocess.run([os.path.join(BUILD, "bin", "zno_build"), path_desc, path], check=True, timeout=60)
    if mutate is not None:
        pc.change_model(path, path, mutate, config=False)
    return pc.run(CHILD, path, path_desc)


CASES = [(kind, op, passes)
         for kind, ops in [("subgraph", ["gather", "transpose", "concat"]),
                           ("then", ["gather", "transpose", "concat"]),
                           ("else", ["gather", "transpose", "concat"]),
                           ("subgraph2", ["gather", "transpose"]),
                           ("loop", ["gather", "transpose"])]
         for op in ops
         for passes in (1, 2, 3)]


@pytest.mark.parametrize("kind,op,passes", CASES, ids=["%s-%s-%d" % c for c in CASES])
def test_carried_value_of_a_nested_layer(kind, op, passes, tmp_path):
    got, text = run_model(model(kind, op, passes), tmp_path)
    assert got["load"] == SUCCESS and got["status"] == SUCCESS, text
    assert set(got["outputs"]) == {"y", "z"}, (got, text)
    assert all(o["equal"] for o in got["outputs"].values()), (got, text)


def test_the_cases_change_the_value_each_pass():
    """The reference moves the value on every pass (a row order, a transpose,
    a rotation): a pass that kept or lost it would not equal numpy."""
    sys.path.insert(0, mp.EXAMPLES)
    import zno_reference as ref
    for kind, op, _ in CASES:
        one, two = (ref.run(model(kind, op, p), ref.make_inputs(model(kind, op, p), seed=1)) for p in (1, 2))
        assert not (one["y"] == two["y"]).all(), (kind, op)


def swap_model(passes):
    """v and w carried through a subgraph that gives them back swapped
    (a_i = q + 0, b_i = p + 0); z = v + w, z2 = v - x after the loop."""
    zero = [const("zero", "float32", [1], [0])]
    swap = graph(["p", "q"], [{"op": "Add", "inputs": ["q", "zero"], "outputs": ["a_i"]},
                              {"op": "Add", "inputs": ["p", "zero"], "outputs": ["b_i"]}], ["a_i", "b_i"], zero)
    body = {"inputs": [{"name": "m", "dtype": "int64", "shape": [1]},
                       {"name": "g", "dtype": "bool", "shape": [1]},
                       {"name": "k", "dtype": "int64", "shape": [1]},
                       {"name": "d", "dtype": "int64", "shape": [1]}, dict(F33, name="v"), dict(F33, name="w")],
            "layers": [{"op": "Subgraph", "inputs": ["v", "w"], "outputs": ["a", "b"], "body": swap}],
            "outputs": ["m", "g", "k", "d", "a", "b"]}
    return {"name": "swap",
            "inputs": [dict(F33, name="x")],
            "constants": [const("loop_max", "int64", [1], [passes]), const("go", "bool", [1], [True]),
                          const("start", "int64", [1], [0]), const("step", "int64", [1], [1]),
                          const("two", "float32", [1], [2])],
            "layers": [{"op": "Mul", "inputs": ["x", "two"], "outputs": ["w0"]},
                       {"op": "Loop", "inputs": ["loop_max", "go", "start", "step", "x", "w0"],
                        "outputs": ["n", "c", "i", "e", "yv", "yw"], "body": body},
                       {"op": "Add", "inputs": ["yv", "yw"], "outputs": ["z"]},
                       {"op": "Sub", "inputs": ["yv", "x"], "outputs": ["z2"]}],
            "outputs": ["z", "z2"]}


def hand_inputs_on(doc):
    """The subgraph's graph hands its inputs on, swapped, as other writers
    may write it (zno_build refuses outputs that are inputs the enclosing
    graph reads): each pass's values then lie where the pass's inputs came
    in, the buffers the loop copied them into."""
    doc["sub_graph_map"]["yw.body"]["sub_graph_map"]["b.body"]["output_names"] = ["q", "p"]


# From the second pass on the values lie in the loop's buffers. After one
# pass they lie where the loop's inputs came in: yw in x (the caller's input)
# and yv in w0's static slot, which this file's plan gives to z once the loop
# has run. z is written there before z2 reads yv: the loop moves such values
# into memory of their own when it ends.
@pytest.mark.parametrize("passes", [1, 2, 3, 4])
def test_values_a_nested_graph_hands_on_swapped(passes, tmp_path):
    """A value copied aside for the next pass must not overwrite the other
    value, which lies in the buffer of the pass before: each position has two
    buffers, taken in turn. After the last pass no value may lie in memory
    the plan gives to a later layer."""
    got, text = run_model(swap_model(passes), tmp_path, hand_inputs_on)
    assert got["load"] == SUCCESS and got["status"] == SUCCESS, text
    assert set(got["outputs"]) == {"z", "z2"} and all(o["equal"] for o in got["outputs"].values()), (got, text)


def handed_on_model(kind, how):
    """y = w0 = 2x from a subgraph, or the taken branch of a condition, whose
    graph gives back its input from below: a subgraph that hands its input
    on (u = p + 0, which hand_p_on makes p itself), or r = s + 0 that
    reshape_s makes a reshape in s's memory. y lies in w0's memory, a static
    slot that zno_build's plan gives to z once y's layer has run; z = y + x
    and then z2 = y - x."""
    zero = [const("zero", "float32", [1], [0])]
    if how == "subgraph":
        inner = graph(["p"], [{"op": "Add", "inputs": ["p", "zero"], "outputs": ["u"]}], ["u"], zero)
        handing_on = graph(["s"], [{"op": "Subgraph", "inputs": ["s"], "outputs": ["r"], "body": inner}], ["r"])
    else:
        handing_on = graph(["s"], [{"op": "Add", "inputs": ["s", "zero"], "outputs": ["r"]}], ["r"], zero)
    constants = [const("two", "float32", [1], [2])]
    if kind == "subgraph":
        layer = {"op": "Subgraph", "inputs": ["w0"], "outputs": ["y"], "body": handing_on}
    else:
        constants.append(const("pick", "bool", [1], [kind == "then"]))
        branches = {"then": handing_on, "else": other_branch()} if kind == "then" else \
            {"then": other_branch(), "else": handing_on}
        layer = dict({"op": "Condition", "inputs": ["pick", "w0"], "outputs": ["y"]}, **branches)
    return {"name": "handed_on",
            "inputs": [dict(F33, name="x")],
            "constants": constants,
            "layers": [{"op": "Mul", "inputs": ["x", "two"], "outputs": ["w0"]}, layer,
                       {"op": "Add", "inputs": ["y", "x"], "outputs": ["z"]},
                       {"op": "Sub", "inputs": ["y", "x"], "outputs": ["z2"]}],
            "outputs": ["z", "z2"]}


def hand_p_on(doc):
    """The innermost graph gives its input p back as its output."""
    found = []

    def walk(g):
        if g.get("input_names") == ["p"]:
            g["output_names"] = ["p"]
            found.append(g)
        for nested_doc in g.get("sub_graph_map", {}).values():
            walk(nested_doc)
    walk(doc)
    assert len(found) == 1, doc.get("sub_graph_map")


def reshape_s(doc):
    """r = s + 0 becomes a reshape of s in s's memory (zno_build writes no
    output that is a reshape of a graph input)."""
    found = []
    for g in doc["sub_graph_map"].values():
        for layer in mp.layers(g):
            if layer.get("input_names") == ["s", "zero"]:
                layer.update({"op_type": 69, "input_names": ["s"],
                              "attr": {"target_shape": [3, 3],
                                       "src_attr": {"object_class": "HXReshapeAttr", "targetShape_": [3, 3]}},
                              "output_property": {"r": {"data_type": 3, "has_mem_reuse": True, "reuse_name": "s"}}})
                found.append(layer)
    assert len(found) == 1, doc.get("sub_graph_map")


BELOW = [(kind, how) for how in ("subgraph", "reshape") for kind in ("subgraph", "then", "else")]


@pytest.mark.parametrize("kind,how", BELOW, ids=["%s-%s" % c for c in BELOW])
def test_a_value_handed_on_from_below_outlives_its_input(kind, how, tmp_path):
    """The layer's output lies where its input came in, handed on by a layer
    of its nested graph; the plan reuses that memory for z while z2 still
    reads y. The layer moves the value into memory of its own when it ends."""
    got, text = run_model(handed_on_model(kind, how), tmp_path, hand_p_on if how == "subgraph" else reshape_s)
    assert got["load"] == SUCCESS and got["status"] == SUCCESS, text
    assert set(got["outputs"]) == {"z", "z2"} and all(o["equal"] for o in got["outputs"].values()), (got, text)

def kept_model(passes):
    """v and w carried, v' = w + 0 made by a subgraph, w' = w + 0; z = v + w,
    z2 = v - x after the loop."""
    zero = [const("zero", "float32", [1], [0])]
    copy_q = graph(["q"], [{"op": "Add", "inputs": ["q", "zero"], "outputs": ["a_i"]}], ["a_i"], zero)
    model_ = swap_model(passes)
    body = model_["layers"][1]["body"]
    body["constants"] = zero
    body["layers"] = [{"op": "Subgraph", "inputs": ["w"], "outputs": ["a"], "body": copy_q},
                      {"op": "Add", "inputs": ["w", "zero"], "outputs": ["b"]}]
    return model_


def hand_w_on_twice(doc):
    """The subgraph's graph gives its input q back, and the body hands w on
    itself at its own position: w stays where the loop's input w0 lies on
    every pass, and so does v from the first pass on."""
    body = doc["sub_graph_map"]["yw.body"]
    body["sub_graph_map"]["a.body"]["output_names"] = ["q"]
    body["output_names"] = ["m", "g", "k", "d", "a", "w"]


@pytest.mark.parametrize("passes", [1, 2, 3])
def test_a_value_handed_on_from_below_in_a_carried_value_that_stays(passes, tmp_path):
    """yv lies where w0 came in after every pass, a static slot the plan
    gives to z; z2 reads yv after z is written."""
    got, text = run_model(kept_model(passes), tmp_path, hand_w_on_twice)
    assert got["load"] == SUCCESS and got["status"] == SUCCESS, text
    assert set(got["outputs"]) == {"z", "z2"} and all(o["equal"] for o in got["outputs"].values()), (got, text)
