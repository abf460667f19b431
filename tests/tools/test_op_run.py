"""op_run's own rules, beside the operator suites that run through it: a
derived output larger than the room op_run gives a run's outputs (2^30 bytes
together) ends the run with op_run's line naming the output, its shape and
bytes, and status 1 (the operator failed), with no output written; never a
crash, an allocation of gigabytes or a file of them."""
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.environ.get("ZN_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                                "tests", "operators"))
from op_tester import assert_refused, run_op  # noqa: E402

BOXES = np.array([[0, 0, 1, 1]], np.float32)
SCORES = np.array([0.5], np.float32)


def nms(limit, dtype=np.float32):
    key = "NMS_float" if dtype == np.float32 else "NMS_double"
    attr = "I:max_output_size=%d;F:iou_threshold=0.5;F:score_threshold=0.0;B:has_pad=true" % limit
    return key, [BOXES.astype(dtype), SCORES.astype(dtype)], "int32", attr


def fill(shape):
    return "Fill_float", [np.array(shape, np.int64), np.array([1.5], np.float32)], "float32", ""


def tile(reps):
    return "Tile_float", [np.ones((2, 2), np.float32)], None, "A:repeats=[%s]" % ",".join(map(str, reps))


# (what, operator call, the derived shape's text, its bytes)
CASES = [
    ("NMS padded to the largest int32 count", nms(2**31 - 1), "[2147483647]", 4 * (2**31 - 1)),
    ("NMS of doubles padded so", nms(2**31 - 1, np.float64), "[2147483647]", 4 * (2**31 - 1)),
    ("NMS padded one index past the room", nms(2**28 + 1), "[268435457]", 2**30 + 4),
    ("a fill of 16 GiB", fill([65536, 65536]), "[65536, 65536]", 2**34),
    ("a tile of 160 GB", tile([100000, 100000]), "[200000, 200000]", 4 * 200000 * 200000),
]


@pytest.mark.parametrize("what,call,shape,nbytes", CASES, ids=[c[0] for c in CASES])
def test_a_derived_output_above_the_room_fails_with_a_line(what, call, shape, nbytes):
    key, inputs, out_dtype, attr = call
    proc, got = run_op(key, inputs, out_dtype=out_dtype, attr=attr)
    assert_refused(proc, got, "op_run: derived output 0 of shape %s needs %d bytes" % (shape, nbytes), what)


def test_an_output_within_the_room_runs():
    key, inputs, out_dtype, attr = nms(5)
    proc, got = run_op(key, inputs, out_dtype=out_dtype, attr=attr)
    assert proc.returncode == 0, proc.stderr
    assert got.tolist() == [0, 0, 0, 0, 0]
