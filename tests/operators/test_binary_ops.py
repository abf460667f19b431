"""Add and Sub through op_run (the graph runtime's call sequence) against numpy."""
import subprocess

import numpy as np
import pytest

from op_tester import OP_RUN, random_array, run_op

TYPES = {
    "float": np.float32, "double": np.float64,
    "int8_t": np.int8, "int16_t": np.int16, "int32_t": np.int32, "int64_t": np.int64,
    "uint8_t": np.uint8, "uint16_t": np.uint16, "uint32_t": np.uint32, "uint64_t": np.uint64,
}
OPS = {"Add": np.add, "Sub": np.subtract}

# (left shape, right shape): ranks 0 to 7, every broadcast form, the split
# outputs large enough to be split over a compute pool, and empty outputs.
SHAPES = [
    ((), ()),
    ((5,), (5,)),
    ((2, 3), (3,)),
    ((3,), (2, 3)),
    ((3, 1), (1, 4)),
    ((), (2, 3)),
    ((2, 3), ()),
    ((2, 1, 4), (3, 1)),
    ((2, 3, 4, 5), (1, 3, 1, 5)),
    ((2, 1, 3, 1, 2), (1, 2, 1, 2, 1)),
    ((1, 2, 1, 2, 1, 3), (2, 1, 2, 1, 3, 1)),
    ((2, 1, 2, 1, 2, 1, 2), (1, 2, 1, 2, 1, 2, 1)),
    ((1,), (1, 1, 1, 1, 1, 1, 1)),
    ((300, 40), (40,)),
    ((5001,), (5001,)),
    ((64, 1, 33), (1, 70, 33)),
    ((257, 1, 2049), (1, 5, 1)),
    ((0, 3), (3,)),
    ((1, 0), (4, 1)),
]


def expected(op, a, b):
    with np.errstate(all="ignore"):
        shape = np.broadcast_shapes(a.shape, b.shape)
        return OPS[op](np.atleast_1d(a), np.atleast_1d(b)).reshape(shape)


@pytest.mark.parametrize("op", sorted(OPS))
@pytest.mark.parametrize("type_name", sorted(TYPES))
def test_matches_numpy(op, type_name):
    dtype = TYPES[type_name]
    rng = np.random.default_rng(abs(hash((op, type_name))) % 2**32)
    for lhs, rhs in SHAPES:
        a = random_array(dtype, lhs, rng)
        b = random_array(dtype, rhs, rng)
        proc, out = run_op("%s_%s" % (op, type_name), [a, b])
        assert proc.returncode == 0, (lhs, rhs, proc.stdout, proc.stderr)
        want = expected(op, a, b)
        assert out.dtype == want.dtype and out.shape == want.shape, (lhs, rhs)
        np.testing.assert_array_equal(out, want, err_msg=str((lhs, rhs)))


@pytest.mark.parametrize("op", sorted(OPS))
def test_bare_key_is_float(op):
    a = np.array([[1.5, -2.25]], dtype=np.float32)
    b = np.array([0.25], dtype=np.float32)
    proc, out = run_op(op, [a, b])
    assert proc.returncode == 0, proc.stdout
    np.testing.assert_array_equal(out, expected(op, a, b))


WRAP_CASES = [
    ("Add", np.uint8, 200, 100, 44),
    ("Add", np.int8, 127, 1, -128),
    ("Sub", np.uint16, 0, 1, 65535),
    ("Sub", np.int64, np.iinfo(np.int64).min, 1, np.iinfo(np.int64).max),
    ("Sub", np.int32, 5, 3, 2),
    ("Sub", np.int32, 3, 5, -2),
    ("Add", np.uint64, np.iinfo(np.uint64).max, 2, 1),
    ("Add", np.int32, np.iinfo(np.int32).max, 1, np.iinfo(np.int32).min),
]


@pytest.mark.parametrize("op,dtype,x,y,want", WRAP_CASES)
def test_wrap_around(op, dtype, x, y, want):
    type_name = [k for k, v in TYPES.items() if v is dtype][0]
    # One element and a broadcast run through different paths of the operator.
    for shape in [(1,), (6000,)]:
        a = np.full(shape, x, dtype=dtype)
        b = np.array([y], dtype=dtype)
        proc, out = run_op("%s_%s" % (op, type_name), [a, b])
        assert proc.returncode == 0, proc.stdout
        assert (out == np.array(want, dtype=dtype)).all()


@pytest.mark.parametrize("lhs,rhs", [((0,), (5,)), ((2, 3), (2,)), ((4, 3), (2, 3))])
def test_incompatible_shapes_are_refused(lhs, rhs):
    proc, _ = run_op("Add_float", [np.zeros(lhs, np.float32), np.zeros(rhs, np.float32)])
    assert proc.returncode == 1
    assert "DynamicShapeDerived failed" in proc.stderr


def test_rank_eight_is_refused_unless_one_element():
    a = np.ones((2,) + (1,) * 7, np.float32)
    proc, _ = run_op("Add_float", [a, a])
    assert proc.returncode == 1
    assert "layer_Add_float op no support dims: 8 !" in proc.stdout
    one = np.ones((1,) * 8, np.float32)
    proc, out = run_op("Add_float", [np.ones((1,), np.float32), one])
    assert proc.returncode == 0
    assert out.shape == (1,) * 8 and out.reshape(-1)[0] == 2.0


def test_wrong_element_type_is_refused():
    # An int16 tensor given to a float operator: bytes per element differ.
    proc, _ = run_op("Add_float", [np.zeros((4,), np.int16), np.zeros((4,), np.int16)], out_dtype="float32")
    assert proc.returncode == 1
    assert "type checking fail" in proc.stdout


def test_device_ids_do_not_change_results():
    rng = np.random.default_rng(7)
    a = random_array(np.float32, (700, 900), rng)
    b = random_array(np.float32, (900,), rng)
    for device in [0, 1, 5, -1]:
        proc, out = run_op("Add_float", [a, b], device=device)
        assert proc.returncode == 0, proc.stdout
        np.testing.assert_array_equal(out, expected("Add", a, b))


def test_op_run_usage():
    assert subprocess.run([OP_RUN, "--help"], capture_output=True).returncode == 0
    assert subprocess.run([OP_RUN], capture_output=True).returncode == 2
    proc = subprocess.run([OP_RUN, "--key", "NoSuchOp_float", "--out", "o.npy"], capture_output=True, text=True)
    assert proc.returncode == 2 and "no operator is registered" in proc.stderr
