"""What a run says about the nested graphs of its loops, batch loops,
conditions and subgraphs, through the whole stack: models written by
zno_build from a description (some with a place of their graph document
changed afterwards), run by _pyznrt in a child process of their own.

A failure inside a nested graph names what failed and where: the CPU layer's
line names the layer, its tensors and the nested graph it ran in, and each
enclosing loop, batch loop, condition or subgraph adds a line naming itself,
its graph and the nested graph that failed (at every depth), keeping its
status. A nested value that fills a place the enclosing graph fixes but
groups its elements otherwise ([3, 2] or [6] for [2, 3]) is taken as README
says: the op output, and a graph output with it, has the place's shape."""
import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from test_empty_tensors import SUCCESS  # noqa: E402
from test_empty_values import (BODY_CONTROLS, CONTROLS, F32, const, controls, graph, op,  # noqa: E402
                               place, run_description, tensor)

SW_OP_INPUT_IS_EMPTY = 1041037
SW_OP_RUN_ERROR = 1041038

I32 = "int32"


def gather(data, index, out, axis=0):
    """out = data[index] along axis."""
    return op("Gather", [data, index], out, attributes={"axis": axis})


def index_const(name):
    return const(name, I32, [1])


# ---- a Gather past the end of an empty input, in each nested kind ----

def gather_main():
    return graph([tensor("a", [0, 3])], [gather("a", "j", "y")], ["y"], [index_const("j")])


def gather_body(p="p"):
    return {"inputs": [tensor(p, [0, 3])], "constants": [index_const("j")], "layers": [gather(p, "j", "e")],
            "outputs": ["e"]}


def gather_subgraph():
    return graph([tensor("a", [0, 3])], [{"op": "Subgraph", "inputs": ["a"], "outputs": ["d"], "body": gather_body()}],
                 ["d"])


def gather_condition(flag):
    return graph([tensor("a", [0, 3])],
                 [{"op": "Condition", "inputs": ["flag", "a"], "outputs": ["d"], "then": gather_body(),
                   "else": gather_body()}], ["d"], [const("flag", "bool", [flag])])


def gather_loop():
    """The body carries p [0, 3] on as it came and w [1, 3] as p[j]."""
    body = {"inputs": BODY_CONTROLS + [tensor("p", [0, 3]), tensor("w", [1, 3])], "constants": [index_const("j")],
            "layers": [gather("p", "j", "e")], "outputs": ["m", "g", "k", "d", "p", "e"]}
    return graph([tensor("a", [0, 3]), tensor("b", [1, 3])],
                 [{"op": "Loop", "inputs": CONTROLS + ["a", "b"], "outputs": ["n", "c", "i", "s", "y", "z"],
                   "body": body}], ["z"], controls(3))


def gather_batch_loop():
    """Each pass takes s [1, 0] of x [4, 0] and gathers column 1 of it."""
    body = {"inputs": BODY_CONTROLS + [tensor("s", [1, 0])], "constants": [index_const("j")],
            "layers": [gather("s", "j", "t", axis=1)], "outputs": ["t"]}
    return graph([tensor("x", [4, 0])], [{"op": "BatchLoop", "inputs": CONTROLS + ["x"], "outputs": ["y"],
                                          "body": body}], ["y"], controls(4))


def gather_two_deep():
    """A subgraph in the then branch of a condition gathers."""
    branch = {"inputs": [tensor("q", [0, 3])],
              "layers": [{"op": "Subgraph", "inputs": ["q"], "outputs": ["r"], "body": gather_body()}],
              "outputs": ["r"]}
    other = gather_body("q")
    return graph([tensor("a", [0, 3])],
                 [{"op": "Condition", "inputs": ["flag", "a"], "outputs": ["d"], "then": branch, "else": other}],
                 ["d"], [const("flag", "bool", [True])])


def gather_line(outputs, data, nested=None):
    """The Gather layer's line: op index 2 (after its index constant), the
    empty data and the index it cannot take."""
    line = (f"Sw op run error, function: Gather, param: I:axis=0, layer op index 2 (outputs {outputs}), input shapes: "
            f"{data} [0, 3] HXSimType::SIM_FLOAT, j [1] HXSimType::SIM_INT")
    return line + (f" (in nested graph {nested})" if nested else "")


# ---- a pass of a batch loop with a value for an empty slice ----

def batch_loop_of_rows():
    """Four passes of t = s + s over the rows of x [4, 3]."""
    body = {"inputs": BODY_CONTROLS + [tensor("s", [1, 3])], "layers": [op("Add", ["s", "s"], "t")], "outputs": ["t"]}
    return graph([tensor("x", [4, 3])], [{"op": "BatchLoop", "inputs": CONTROLS + ["x"], "outputs": ["y"],
                                          "body": body}], ["y"], controls(4))


# (what, description, mutation, status, lines): the run fails with status,
# and each line is in its text.
FAILURES = [
    ("a Gather of the main graph names its layer and tensors", gather_main(), None, SW_OP_RUN_ERROR,
     [gather_line("y", "a")]),
    ("a Gather of a subgraph", gather_subgraph(), None, SW_OP_RUN_ERROR,
     [gather_line("e", "p", "d.body"),
      "HXOpType::OP_SUBGRAPH layer 1 of graph main_graph: nested graph d.body fails with 1041038!"]),
    ("a Gather of a condition's then branch", gather_condition(True), None, SW_OP_RUN_ERROR,
     [gather_line("e", "p", "d.then"),
      "HXOpType::OP_CONDITION layer 2 of graph main_graph: nested graph d.then fails with 1041038!"]),
    ("a Gather of a condition's else branch", gather_condition(False), None, SW_OP_RUN_ERROR,
     [gather_line("e", "p", "d.else"),
      "HXOpType::OP_CONDITION layer 2 of graph main_graph: nested graph d.else fails with 1041038!"]),
    ("a Gather of a loop body", gather_loop(), None, SW_OP_RUN_ERROR,
     [gather_line("e", "p", "z.body"),
      "HXOpType::OP_LOOP layer 5 of graph main_graph: nested graph z.body fails with 1041038 in pass 1!"]),
    ("a Gather of a batch loop body", gather_batch_loop(), None, SW_OP_RUN_ERROR,
     ["Sw op run error, function: Gather, param: I:axis=1, layer op index 2 (outputs t), input shapes: s [1, 0] "
      "HXSimType::SIM_FLOAT, j [1] HXSimType::SIM_INT (in nested graph y.body)",
      "HXOpType::OP_BATCHLOOP layer 5 of graph main_graph: nested graph y.body fails with 1041038 in pass 1 of 4!"]),
    ("a Gather two graphs deep", gather_two_deep(), None, SW_OP_RUN_ERROR,
     [gather_line("e", "p", "r.body"),
      "HXOpType::OP_SUBGRAPH layer 1 of graph d.then: nested graph r.body fails with 1041038!",
      "HXOpType::OP_CONDITION layer 2 of graph main_graph: nested graph d.then fails with 1041038!"]),
    # The body's value [1, 3] has no memory to go to in the slice [1, 0] of
    # the place [4, 0]; the file leaves the value's shape open, so the run
    # finds it.
    ("a batch loop's pass with a value for an empty slice", batch_loop_of_rows(),
     place("y", [4, 0], nested={"y.body": ["t"]}), SW_OP_INPUT_IS_EMPTY,
     ["Batch loop output(y) bytes is 0x0.! (HXOpType::OP_BATCHLOOP layer 5 of graph main_graph, nested graph "
      "y.body)",
      "SW op input is empty! output(t) of shape [1, 3] has no memory in its static slot (in nested graph y.body)",
      "HXOpType::OP_BATCHLOOP layer 5 of graph main_graph: nested graph y.body fails with 1041037 in pass 1 of 4, "
      "its output t filling a slice of y of 0 bytes (shape [1, 0])!"]),
]


@pytest.mark.parametrize("what,desc,mutate,status,lines", FAILURES, ids=[c[0] for c in FAILURES])
def test_a_failure_in_a_nested_graph_names_it(what, desc, mutate, status, lines, tmp_path):
    got, text = run_description(desc, tmp_path, mutate)
    assert got["load"] == SUCCESS, text
    assert got["status"] == status and got["outputs"] == {}, text
    for line in lines:
        assert line in text, (line, text)
    # The main graph's layers name no graph of their own.
    if all("nested graph" not in line for line in lines):
        assert "(in nested graph" not in text, text


# ---- nested values grouped otherwise than their fixed place ----

def transposed_subgraph():
    body = {"inputs": [tensor("p", [2, 3])], "layers": [op("Transpose", ["p"], "e")], "outputs": ["e"]}
    return graph([tensor("a", [2, 3])], [{"op": "Subgraph", "inputs": ["a"], "outputs": ["d"], "body": body}], ["d"])


def doubled(shape):
    return {"inputs": [tensor("p", shape)], "layers": [op("Add", ["p", "p"], "e")], "outputs": ["e"]}


def doubled_subgraph(shape):
    return graph([tensor("a", shape)], [{"op": "Subgraph", "inputs": ["a"], "outputs": ["d"], "body": doubled(shape)}],
                 ["d"])


def transposed_condition():
    def branch(arith):
        return {"inputs": [tensor("p", [2, 3])], "layers": [op("Transpose", ["p"], "t"), op(arith, ["t", "t"], "e")],
                "outputs": ["e"]}
    return graph([tensor("a", [2, 3])], [{"op": "Condition", "inputs": ["flag", "a"], "outputs": ["d"],
                                          "then": branch("Add"), "else": branch("Sub")}],
                 ["d"], [const("flag", "bool", [True])])


def halved_loop(shape):
    """Three passes of v = 0.5 v over x; the loop's y is the graph output."""
    body = {"inputs": BODY_CONTROLS + [tensor("v", shape)], "constants": [const("half", F32, [0.5])],
            "layers": [op("Mul", ["v", "half"], "v2")], "outputs": ["m", "g", "k", "d", "v2"]}
    return graph([tensor("x", shape)], [{"op": "Loop", "inputs": CONTROLS + ["x"],
                                         "outputs": ["n", "c", "i", "s", "y"], "body": body}], ["y"], controls(3))


# (what, description, mutation): the output d or y gets the place [2, 3],
# its nested value keeps the description's shape.
REGROUPED = [
    ("[3, 2] of a subgraph for [2, 3]", transposed_subgraph(), place("d", [2, 3], nested={"d.body": ["e"]})),
    ("[6] of a subgraph for [2, 3]", doubled_subgraph([6]), place("d", [2, 3], nested={"d.body": ["e"]})),
    ("[3, 2] of a condition branch for [2, 3]", transposed_condition(),
     place("d", [2, 3], nested={"d.then": ["e"], "d.else": ["e"]})),
    ("[6] of a loop body for [2, 3]", halved_loop([6]), place("y", [2, 3], nested={"y.body": ["v2"]})),
    ("[1, 6] of a loop body for [2, 3]", halved_loop([1, 6]), place("y", [2, 3], nested={"y.body": ["v2"]})),
]


@pytest.mark.parametrize("what,desc,mutate", REGROUPED, ids=[c[0] for c in REGROUPED])
def test_a_value_grouped_otherwise_takes_its_places_shape(what, desc, mutate, tmp_path):
    got, text = run_description(desc, tmp_path, mutate)
    assert got["load"] == SUCCESS, text
    assert got["status"] == SUCCESS, text
    # The reference's value has the description's shape, the run's the place's.
    [(name, out)] = got["outputs"].items()
    assert (out["shape"], out["bytes"], out["same_bytes"]) == ([2, 3], 24, True), (name, got, text)
