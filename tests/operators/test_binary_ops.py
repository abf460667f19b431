"""The binary operator families through op_run (the graph runtime's call
sequence) against numpy."""
import os
import subprocess
import sys
import zlib

import numpy as np
import pytest

from op_tester import OP_RUN, pick, random_array, run_op

TYPES = {
    "float": np.float32, "double": np.float64,
    "int8_t": np.int8, "int16_t": np.int16, "int32_t": np.int32, "int64_t": np.int64,
    "uint8_t": np.uint8, "uint16_t": np.uint16, "uint32_t": np.uint32, "uint64_t": np.uint64,
}


# The die's integer division and remainder rules (x / 0 and x % 0 give 0,
# MIN / -1 gives MIN, quotients truncate toward zero, float TruncDiv saturates
# through a 64-bit integer) have one numpy home: the model reference.
sys.path.insert(0, os.path.join(os.environ["ZN_SOURCE_DIR"], "examples"))
from zno_reference import _real_div, _real_mod, _trunc_div  # noqa: E402


# operator name -> numpy rule. Every operator has the ten typed keys.
OPS = {
    "Add": np.add, "Sub": np.subtract,
    "Mul": np.multiply, "RealDiv": _real_div,
    "RealMod": _real_mod, "TruncDiv": _trunc_div,
    "Maximum": np.maximum, "Minimum": np.minimum,
    "EQ": np.equal, "GT": np.greater, "LT": np.less,
}
# Operators whose output is one bool byte per element.
BOOL_OUT = {"EQ", "GT", "LT"}
# Operators that are tested on few distinct values as well, so that equal
# pairs are frequent.
ORDERING = {"Maximum", "Minimum", "EQ", "GT", "LT"}


def few_values(x):
    """x mapped onto a few values (NaN and infinities stay)."""
    with np.errstate(all="ignore"):
        if x.dtype.kind == "f":
            return np.round(x / 1000).astype(x.dtype)
        return (x % 4).astype(x.dtype)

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
    rng = np.random.default_rng(zlib.crc32(("%s/%s" % (op, type_name)).encode()))
    out_dtype = "bool" if op in BOOL_OUT else None
    for lhs, rhs in pick(SHAPES, "%s_%s" % (op, type_name), rng, 6):
        a = random_array(dtype, lhs, rng)
        b = random_array(dtype, rhs, rng)
        pairs = [(a, b), (few_values(a), few_values(b))] if op in ORDERING else [(a, b)]
        for x, y in pairs:
            proc, out = run_op("%s_%s" % (op, type_name), [x, y], out_dtype=out_dtype)
            assert proc.returncode == 0, (lhs, rhs, proc.stdout, proc.stderr)
            want = expected(op, x, y)
            assert out.dtype == want.dtype and out.shape == want.shape, (lhs, rhs)
            np.testing.assert_array_equal(out, want, err_msg=str((lhs, rhs)))


@pytest.mark.parametrize("op", sorted(OPS))
def test_bare_key_is_float(op):
    a = np.array([[1.5, -2.25]], dtype=np.float32)
    b = np.array([0.25], dtype=np.float32)
    proc, out = run_op(op, [a, b], out_dtype="bool" if op in BOOL_OUT else None)
    assert proc.returncode == 0, proc.stdout
    np.testing.assert_array_equal(out, expected(op, a, b))


I8, I16, I32, I64 = (np.iinfo(t) for t in (np.int8, np.int16, np.int32, np.int64))
U16, U32, U64 = (np.iinfo(t) for t in (np.uint16, np.uint32, np.uint64))
NAN, INF = float("nan"), float("inf")
F32_TRUE_MIN = float(np.finfo(np.float32).smallest_subnormal)
F64_TRUE_MIN = float(np.finfo(np.float64).smallest_subnormal)

# The element rules, including the die's arithmetic: wrap-around, division
# and remainder by zero, INT_MIN / -1, NaN, signed zeros and saturation.
# (operator, dtype, input 0, input 1, result)
ELEMENT_CASES = [
    ("Add", np.uint8, 200, 100, 44),
    ("Add", np.int8, 127, 1, -128),
    ("Sub", np.uint16, 0, 1, 65535),
    ("Sub", np.int64, I64.min, 1, I64.max),
    ("Sub", np.int32, 5, 3, 2),
    ("Sub", np.int32, 3, 5, -2),
    ("Add", np.uint64, U64.max, 2, 1),
    ("Add", np.int32, I32.max, 1, I32.min),
    ("Mul", np.uint8, 16, 16, 0),
    ("Mul", np.uint8, 255, 255, 1),
    ("Mul", np.uint8, 200, 2, 144),
    ("Mul", np.int8, 100, 2, -56),
    ("Mul", np.int8, -128, -1, -128),
    ("Mul", np.int8, -128, -128, 0),
    ("Mul", np.int8, 127, 127, 1),
    ("Mul", np.int16, 128, 256, -32768),
    ("Mul", np.uint16, U16.max, U16.max, 1),
    ("Mul", np.int32, 2**15, 2**16, I32.min),
    ("Mul", np.int32, I32.min, -1, I32.min),
    ("Mul", np.uint32, U32.max, U32.max, 1),
    ("Mul", np.int64, I64.min, -1, I64.min),
    ("Mul", np.uint64, 2**32, 2**32, 0),
    ("Mul", np.uint64, U64.max, U64.max, 1),
    ("Mul", np.float32, 3e38, 10, INF),
    ("Mul", np.float64, 1e308, 10, INF),
    ("Mul", np.float32, -0.0, 5, -0.0),
    ("Mul", np.float64, 0, INF, NAN),
    ("Mul", np.float32, F32_TRUE_MIN, 1, F32_TRUE_MIN),
    ("Mul", np.float64, F64_TRUE_MIN, 0.5, 0.0),
    ("RealDiv", np.int8, 7, 2, 3),
    ("RealDiv", np.int8, -7, 2, -3),
    ("RealDiv", np.int8, 7, -2, -3),
    ("RealDiv", np.int8, -7, -2, 3),
    ("RealDiv", np.int8, -128, -1, -128),
    ("RealDiv", np.int8, -5, 0, 0),
    ("RealDiv", np.int8, 0, 0, 0),
    ("RealDiv", np.int16, I16.min, -1, I16.min),
    ("RealDiv", np.int32, I32.min, -1, I32.min),
    ("RealDiv", np.int32, -5, 3, -1),
    ("RealDiv", np.int64, I64.min, -1, I64.min),
    ("RealDiv", np.uint8, 255, 2, 127),
    ("RealDiv", np.uint8, 200, 0, 0),
    ("RealDiv", np.uint64, U64.max, 1, U64.max),
    ("RealDiv", np.uint64, U64.max, 0, 0),
    ("RealDiv", np.float32, 1, -0.0, -INF),
    ("RealDiv", np.float64, 0, 0, NAN),
    ("RealDiv", np.float64, 1, INF, 0.0),
    ("RealMod", np.int8, 7, 3, 1),
    ("RealMod", np.int8, -7, 3, -1),
    ("RealMod", np.int16, 7, -3, 1),
    ("RealMod", np.int16, -7, -3, -1),
    ("RealMod", np.int32, -100, 7, -2),
    ("RealMod", np.int32, 5, 0, 0),
    ("RealMod", np.int32, 0, 0, 0),
    ("RealMod", np.int8, -128, -1, 0),
    ("RealMod", np.int8, -128, 127, -1),
    ("RealMod", np.int8, 127, -128, 127),
    ("RealMod", np.int32, I32.min, -1, 0),
    ("RealMod", np.int32, I32.max, -2, 1),
    ("RealMod", np.uint8, 255, 16, 15),
    ("RealMod", np.uint8, 200, 0, 0),
    ("RealMod", np.uint16, U16.max, 256, 255),
    ("RealMod", np.uint32, U32.max, 10, 5),
    # 64-bit remainders are exact integers, also beyond 2^53.
    ("RealMod", np.int64, 2**53 + 1, 2, 1),
    ("RealMod", np.int64, -(2**53 + 1), 2, -1),
    ("RealMod", np.int64, I64.max, 10, 7),
    ("RealMod", np.int64, I64.min, -1, 0),
    ("RealMod", np.int64, I64.min, 10, -8),
    ("RealMod", np.int64, 5, 0, 0),
    ("RealMod", np.uint64, U64.max, 10, 5),
    ("RealMod", np.uint64, 2**63 + 2**11, 2**62, 2**11),
    ("RealMod", np.uint64, U64.max - 1, U64.max, U64.max - 1),
    ("RealMod", np.uint64, 5, 0, 0),
    ("RealMod", np.float32, 5.5, 2, 1.5),
    ("RealMod", np.float64, -5.5, 2, -1.5),
    ("RealMod", np.float32, -6, 3, -0.0),
    ("RealMod", np.float64, 1, -0.0, NAN),
    ("RealMod", np.float32, INF, 2, NAN),
    ("RealMod", np.float64, 2, INF, 2),
    ("RealMod", np.float64, 0.1, 0.01, 2.0 ** -58),
    ("RealMod", np.float32, 0.1, 0.01, 2.0 ** -28),
    ("TruncDiv", np.int32, -7, 2, -3),
    ("TruncDiv", np.int32, 7, -2, -3),
    ("TruncDiv", np.int32, -7, -2, 3),
    ("TruncDiv", np.uint16, 5, 0, 0),
    ("TruncDiv", np.int64, 0, 0, 0),
    ("TruncDiv", np.int8, -128, -1, -128),
    ("TruncDiv", np.int8, 127, -1, -127),
    ("TruncDiv", np.int16, I16.min, -1, I16.min),
    ("TruncDiv", np.int64, I64.min, -1, I64.min),
    ("TruncDiv", np.uint8, 255, 2, 127),
    ("TruncDiv", np.uint32, 5, 7, 0),
    ("TruncDiv", np.uint64, U64.max, 2, 2**63 - 1),
    ("TruncDiv", np.float32, -2.5, 1, -2),
    ("TruncDiv", np.float64, -1, 3, 0.0),
    ("TruncDiv", np.float32, -0.0, 1, 0.0),
    ("TruncDiv", np.float32, 0.3, 0.1, 3),
    ("TruncDiv", np.float64, 0.3, 0.1, 2),
    ("TruncDiv", np.float64, 1e20, 1, 2.0 ** 63),
    ("TruncDiv", np.float32, -1e20, 1, -(2.0 ** 63)),
    ("TruncDiv", np.float32, 1, 0, 2.0 ** 63),
    ("TruncDiv", np.float64, 1, -0.0, -(2.0 ** 63)),
    ("TruncDiv", np.float32, 0, 0, 0.0),
    ("TruncDiv", np.float64, NAN, 2, 0.0),
    ("TruncDiv", np.float32, INF, INF, 0.0),
    ("TruncDiv", np.float64, 5, INF, 0.0),
    ("TruncDiv", np.float64, 2.0 ** 60, 1, 2.0 ** 60),
    ("Maximum", np.int8, -128, 127, 127),
    ("Minimum", np.int8, -128, 127, -128),
    ("Maximum", np.uint8, 128, 127, 128),
    ("Minimum", np.uint8, 128, 127, 127),
    ("Maximum", np.int64, -1, 0, 0),
    ("Maximum", np.uint64, U64.max, 0, U64.max),
    ("Minimum", np.uint32, 7, 7, 7),
    # NaN propagates from either side at every position.
    ("Maximum", np.float32, NAN, 1, NAN),
    ("Maximum", np.float32, 1, NAN, NAN),
    ("Minimum", np.float64, NAN, 1, NAN),
    ("Minimum", np.float64, 1, NAN, NAN),
    ("Maximum", np.float64, NAN, NAN, NAN),
    ("Maximum", np.float32, -INF, -3.5, -3.5),
    ("Minimum", np.float64, INF, 2.5, 2.5),
    # Of +0 and -0 the first is kept.
    ("Maximum", np.float32, 0.0, -0.0, 0.0),
    ("Maximum", np.float32, -0.0, 0.0, -0.0),
    ("Minimum", np.float64, 0.0, -0.0, 0.0),
    ("Minimum", np.float64, -0.0, 0.0, -0.0),
]


def _type_name(dtype):
    return [k for k, v in TYPES.items() if v is dtype][0]


@pytest.mark.parametrize("op,dtype,x,y,want", ELEMENT_CASES)
def test_element_rules(op, dtype, x, y, want):
    want = np.array(want, dtype=dtype)
    # One element, and a broadcast over enough elements to be split over a
    # compute pool: different paths of the operator.
    for shape in [(1,), (6000,)]:
        a = np.full(shape, x, dtype=dtype)
        b = np.array([y], dtype=dtype)
        proc, out = run_op("%s_%s" % (op, _type_name(dtype)), [a, b])
        assert proc.returncode == 0, proc.stdout
        np.testing.assert_array_equal(out, np.full(shape, want), err_msg=str(shape))
        if want.dtype.kind == "f" and want == 0:
            assert (np.signbit(out) == np.signbit(want)).all(), shape


# (operator, dtype, input 0, input 1, result byte)
COMPARE_CASES = [
    ("EQ", np.float32, NAN, NAN, 0),
    ("EQ", np.float64, NAN, 1, 0),
    ("EQ", np.float32, 0.0, -0.0, 1),
    ("EQ", np.float64, INF, INF, 1),
    ("EQ", np.int64, I64.max, I64.max - 1, 0),
    ("EQ", np.uint64, U64.max, U64.max - 1, 0),
    ("EQ", np.uint64, U64.max, U64.max, 1),
    ("EQ", np.int8, -1, -1, 1),
    ("EQ", np.uint8, 255, 255, 1),
    ("GT", np.float32, NAN, 1, 0),
    ("LT", np.float32, NAN, 1, 0),
    ("GT", np.float64, 1, NAN, 0),
    ("LT", np.float64, NAN, NAN, 0),
    ("GT", np.float32, 0.0, -0.0, 0),
    ("LT", np.float32, -0.0, 0.0, 0),
    ("GT", np.float32, INF, float(np.finfo(np.float32).max), 1),
    ("GT", np.float64, -INF, -INF, 0),
    ("LT", np.float64, -INF, -INF, 0),
    ("GT", np.float64, 1.0, 1.0 - 2.0 ** -40, 1),
    ("GT", np.int8, -128, 127, 0),
    ("LT", np.int8, -128, 127, 1),
    ("GT", np.uint8, 255, 0, 1),
    ("GT", np.int8, -1, 0, 0),
    ("GT", np.int64, 2**53 + 1, 2**53, 1),
    ("LT", np.int64, 2**53, 2**53 + 1, 1),
    ("GT", np.uint64, U64.max, 0, 1),
    ("GT", np.int64, -1, 0, 0),
    ("GT", np.uint16, 9, 9, 0),
    ("LT", np.int32, 9, 9, 0),
]


@pytest.mark.parametrize("op,dtype,x,y,want", COMPARE_CASES)
def test_comparison_rules(op, dtype, x, y, want):
    for shape in [(1,), (6000,)]:
        a = np.full(shape, x, dtype=dtype)
        b = np.array([y], dtype=dtype)
        proc, out = run_op("%s_%s" % (op, _type_name(dtype)), [a, b], out_dtype="bool")
        assert proc.returncode == 0, proc.stdout
        assert out.dtype == np.bool_
        assert (out.view(np.uint8) == want).all(), shape


def test_and_matches_numpy():
    rng = np.random.default_rng(11)
    for lhs, rhs in SHAPES:
        a = rng.integers(0, 2, size=lhs).astype(np.bool_)
        b = rng.integers(0, 2, size=rhs).astype(np.bool_)
        proc, out = run_op("And", [a, b])
        assert proc.returncode == 0, (lhs, rhs, proc.stdout)
        want = np.logical_and(a, b)
        assert out.dtype == np.bool_ and out.shape == want.shape, (lhs, rhs)
        np.testing.assert_array_equal(out, want, err_msg=str((lhs, rhs)))


def test_and_byte_rule():
    # Any one-byte tensor: 0 where the first byte is 0, else the second byte.
    a = np.array([0, 0, 1, 1, 2, 255, 0], np.uint8)
    b = np.array([0, 1, 0, 1, 7, 3, 9], np.uint8)
    proc, out = run_op("And", [a, b])
    assert proc.returncode == 0, proc.stdout
    np.testing.assert_array_equal(out, np.array([0, 0, 0, 1, 7, 3, 0], np.uint8))


@pytest.mark.parametrize("lhs,rhs", [((2, 3), (3,)), ((3,), (2, 3))])
def test_comparison_keeps_operand_order(lhs, rhs):
    a = np.arange(np.prod(lhs), dtype=np.float32).reshape(lhs) - 2
    b = np.arange(np.prod(rhs), dtype=np.float32)[::-1].reshape(rhs).copy()
    for op, rule in [("GT", np.greater), ("LT", np.less)]:
        proc, out = run_op(op, [a, b], out_dtype="bool")
        assert proc.returncode == 0, proc.stdout
        np.testing.assert_array_equal(out, rule(a, b))


def test_typed_keys_without_and():
    # "And" has no typed key.
    proc, _ = run_op("And_bool", [np.ones(2, np.bool_), np.ones(2, np.bool_)])
    assert proc.returncode == 2 and "no operator is registered" in proc.stderr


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
