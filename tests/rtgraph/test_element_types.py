"""Element types through the whole stack: sample models with one tensor's
element type changed in the graph document or the graph configuration record,
loaded and run by _pyznrt in a child process of their own. A CPU layer reads
and writes its tensors' bytes as the element type of its operator key, so a
tensor declared otherwise is refused at load, as is a graph output whose
configuration type is not the document's; the controls keep running and equal
the numpy reference."""
import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from test_empty_tensors import GRAPH_ATTR_ERROR, SUCCESS, run_changed  # noqa: E402

CASES = [
    # A float32 result declared as integers, read as such by the next layers.
    ("postprocess", {"sum": {"data_type": 36}}, None, "output sum of op index 3 is declared int32, but its "
     "operator Add_float makes float32", "Add result declared int32"),
    ("postprocess", {"sum": {"data_type": 4}}, None, "output sum of op index 3 is declared uint32, but its "
     "operator Add_float makes float32", "Add result declared uint32"),
    ("postprocess", {"mask": {"data_type": 3}}, {"mask": {"data_type": 3, "bytes": 1024}},
     "output mask of op index 6 is declared float32, but its operator GT_float makes bool", "GT result declared float32"),
    ("loop", {"y.body:h": {"data_type": 36}}, None, "output h of op index", "nested graph's Mul result declared int32"),
    # A graph input of another type beside a float32 one.
    ("add", {"b": {"data_type": 4}}, {"b": {"data_type": 4}}, "input b of op index 1 is declared uint32, but its "
     "operator Add_float takes float32", "uint32 graph input b beside float32 a"),
    ("add", {"a": {"data_type": 4}}, {"a": {"data_type": 4}}, "input b of op index 1 is declared float32, but its "
     "operator Add_uint32_t takes uint32", "uint32 graph input a beside float32 b"),
    # The document and the configuration record disagree on a graph output.
    ("add", {"y": {"data_type": 36}}, None, "output y: configuration type code 3 (float32), graph document 36 "
     "(int32)", "graph output declared int32 in the document"),
    ("add", {"y": {"data_type": 36}}, {"y": {"data_type": 36}}, "output y of op index 1 is declared int32, but its "
     "operator Add_float makes float32", "graph output declared int32 in the document and the configuration"),
    ("add", None, {"y": {"data_type": 36}}, "output y: configuration type code 36 (int32), graph document 3 "
     "(float32)", "graph output int32 in the configuration"),
    ("add", None, {"y": {"data_type": 4}}, "output y: configuration type code 4 (uint32), graph document 3 "
     "(float32)", "graph output uint32 in the configuration"),
    ("add", None, {"y": {"data_type": 35, "bytes": 48}}, "output y: configuration type code 35 (float64), graph "
     "document 3 (float32)", "graph output float64 in the configuration"),
    ("add", None, {"a": {"data_type": 36}}, "input a: configuration type code 36 (int32), graph document 3 "
     "(float32)", "graph input int32 in the configuration"),
    # Arithmetic over booleans (one byte, 0 or 1) would make the bytes 2 or 255.
    ("add", {"a": {"data_type": 0}, "b": {"data_type": 0}, "y": {"data_type": 0}},
     {"a": {"data_type": 0, "bytes": 6}, "b": {"data_type": 0, "bytes": 6}, "y": {"data_type": 0, "bytes": 6}},
     "input a of op index 1 is declared bool, but its operator Add_uint8_t takes uint8 (arithmetic refuses bool)",
     "Add over bool"),
    ("add", {"a": {"data_type": 1}, "b": {"data_type": 1}, "y": {"data_type": 0}},
     {"a": {"data_type": 1, "bytes": 6}, "b": {"data_type": 1, "bytes": 6}, "y": {"data_type": 0, "bytes": 6}},
     "output y of op index 1 is declared bool, but its operator Add_uint8_t makes uint8 (arithmetic refuses bool)",
     "Add of uint8 declared bool"),
    # Controls: one-byte results are bool or uint8 alike.
    ("postprocess", {"mask": {"data_type": 1}}, {"mask": {"data_type": 1}}, None, "GT result declared uint8"),
    ("postprocess", {}, None, None, "postprocess unchanged"),
    ("loop", {}, None, None, "loop unchanged"),
]


@pytest.mark.parametrize("sample,doc,config,refusal,what", CASES, ids=[c[4] for c in CASES])
def test_element_types(sample, doc, config, refusal, what, tmp_path):
    got, text = run_changed(sample, doc or {}, tmp_path, config)
    if refusal is not None:
        assert got == {"load": GRAPH_ATTR_ERROR}, text
        assert refusal in text, text
        return
    assert got["load"] == SUCCESS and got["status"] == SUCCESS, text
    compared = [o for o in got["outputs"].values() if o["equal"] is not None]
    assert compared and all(o["equal"] for o in compared), (got, text)
