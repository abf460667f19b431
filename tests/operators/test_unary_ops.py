"""The unary elementwise families (Abs ... Not, Relu) through op_run (the
graph runtime's call sequence) against numpy, and the tables of edge values."""
import zlib

import numpy as np
import pytest

from op_tester import assert_same_bits, random_array, run_op, run_op_all

NP = {
    "float": np.float32, "double": np.float64,
    "int8_t": np.int8, "int16_t": np.int16, "int32_t": np.int32, "int64_t": np.int64,
    "uint8_t": np.uint8, "uint16_t": np.uint16,
}
SIGNED = ["float", "double", "int8_t", "int16_t", "int32_t", "int64_t"]
FLOATING = ["float", "double"]
EIGHT = ["uint8_t", "int8_t", "uint16_t", "int16_t", "int32_t", "int64_t", "float", "double"]


def _neg(x):
    # numpy's negative wraps the most negative integer to itself as well.
    with np.errstate(all="ignore"):
        return np.negative(x)


def _abs(x):
    with np.errstate(all="ignore"):
        return np.abs(x)


# operator -> (numpy rule, typed suffixes, bare type, transcendental)
OPS = {
    "Abs": (_abs, SIGNED, "float", False),
    "Neg": (_neg, SIGNED, "float", False),
    "Atan": (np.arctan, FLOATING, "float", True),
    "Ceil": (np.ceil, FLOATING, "float", False),
    "Cos": (np.cos, FLOATING, "float", True),
    "Floor": (np.floor, FLOATING, "float", False),
    "Log": (np.log, FLOATING, "float", True),
    "Log2": (np.log2, FLOATING, "float", True),
    "Sin": (np.sin, FLOATING, "float", True),
    "Relu": (lambda x: np.where(x < 0, x.dtype.type(0), x), EIGHT, "float", False),
}

# Ranks 0 to 8, empty tensors and one large enough to be split over the pool.
SHAPES = [(), (7,), (2, 3), (3, 1, 4), (2, 0, 3), (2, 1, 2, 1, 2, 1, 2), (1, 2, 1, 2, 1, 2, 1, 2),
          (257, 1031)]


def keys():
    for op, (_, suffixes, bare, _) in OPS.items():
        for s in suffixes:
            yield op, op + "_" + s, NP[s]
        yield op, op, NP[bare]


@pytest.mark.parametrize("op,key,dtype", list(keys()))
def test_matches_numpy(op, key, dtype):
    rule, _, _, transcendental = OPS[op]
    rng = np.random.default_rng(zlib.crc32(key.encode()))
    # Every key meets a scalar, an empty tensor and the large one; two other
    # shapes are drawn.
    shapes = [(), (2, 0, 3), (257, 1031)] + [SHAPES[i] for i in rng.choice([1, 2, 3, 5, 6], 2, replace=False)]
    for shape in shapes:
        x = random_array(dtype, shape, rng)
        if transcendental:
            # Arguments where the functions are well conditioned, plus the
            # specials; Eigen's vectorised logarithm treats subnormal inputs
            # as the smallest normal, so they are left out.
            x = np.asarray(x / 100, dtype)
            x = np.where(np.abs(x) < np.finfo(dtype).tiny, dtype(0), x).astype(dtype)
        proc, out = run_op(key, [x])
        assert proc.returncode == 0, proc.stdout + proc.stderr
        assert out.shape == x.shape and out.dtype == x.dtype
        with np.errstate(all="ignore"):
            want = rule(x)
        if transcendental:
            rtol = 2e-6 if dtype == np.float32 else 1e-13
            np.testing.assert_allclose(out, want, rtol=rtol, atol=rtol, equal_nan=True, err_msg=key)
        else:
            np.testing.assert_array_equal(out, want, err_msg=key)


def test_not_matches_numpy():
    x = np.arange(256, dtype=np.uint8).reshape(16, 16)
    for key in ["Not_uint8_t", "Not"]:
        proc, out = run_op(key, [x], out_dtype="bool")
        assert proc.returncode == 0, proc.stdout
        assert out.dtype == np.bool_
        np.testing.assert_array_equal(out.view(np.uint8), np.logical_not(x).view(np.uint8))


# The edge values: key, input, expected (compared bit for bit, signs of zero
# included; a NaN is any NaN).
EDGES = [
    ("Abs_int8_t", np.array([-128, -5, 0, 7], np.int8), np.array([-128, 5, 0, 7], np.int8)),
    ("Abs_int32_t", np.array([-2**31], np.int32), np.array([-2**31], np.int32)),
    ("Abs_int64_t", np.array([-2**63, -1], np.int64), np.array([-2**63, 1], np.int64)),
    ("Neg_int16_t", np.array([-2**15, 1, 0], np.int16), np.array([-2**15, -1, 0], np.int16)),
    ("Abs_float", np.array([-0.0, -2.5, -np.inf, np.nan], np.float32),
     np.array([0.0, 2.5, np.inf, np.nan], np.float32)),
    ("Neg_double", np.array([0.0, np.inf], np.float64), np.array([-0.0, -np.inf], np.float64)),
    ("Ceil_float", np.array([-0.5, 0.5, 1.0, -1.5], np.float32), np.array([-0.0, 1.0, 1.0, -1.0], np.float32)),
    ("Floor_double", np.array([-0.5, 0.5, -1.0, 2.7]), np.array([-1.0, 0.0, -1.0, 2.0])),
    ("Log_float", np.array([1, 0, -1, np.inf], np.float32), np.array([0, -np.inf, np.nan, np.inf], np.float32)),
    ("Log2_double", np.array([1, 0, -1, np.inf]), np.array([0, -np.inf, np.nan, np.inf])),
    ("Relu_int8_t", np.array([-128, -1, 0, 1, 127], np.int8), np.array([0, 0, 0, 1, 127], np.int8)),
    ("Relu_uint8_t", np.array([0, 200, 255], np.uint8), np.array([0, 200, 255], np.uint8)),
    ("Relu_uint16_t", np.array([0, 65535], np.uint16), np.array([0, 65535], np.uint16)),
    ("Relu_int64_t", np.array([-2**63], np.int64), np.array([0], np.int64)),
    ("Relu_float", np.array([-1.5, np.nan, 2.0, np.inf, -np.inf], np.float32),
     np.array([0, np.nan, 2.0, np.inf, 0], np.float32)),
]


@pytest.mark.parametrize("key,x,want", EDGES, ids=[e[0] for e in EDGES])
def test_edge_values(key, x, want):
    proc, out = run_op(key, [x])
    assert proc.returncode == 0, proc.stdout
    assert_same_bits(out, want, key)


def test_refusals():
    x = np.ones((2, 3), np.float32)
    # An output of another element type.
    proc, _ = run_op("Abs_float", [x], out_dtype="int64")
    assert proc.returncode == 1 and "type checking fail. bytes = 48, size = 6, sizeof(T) = 4!" in proc.stdout
    # An input of another element type.
    proc, _ = run_op("Sin_float", [np.ones((2, 3), np.float64)], out_dtype="float32")
    assert proc.returncode == 1 and "type checking fail" in proc.stdout
    proc, _ = run_op("Abs_float", [x, x])
    assert proc.returncode == 1
    # Only the listed types are registered.
    for key in ["Abs_uint8_t", "Atan_int32_t", "Not_int8_t", "Relu_uint32_t", "Relu_uint64_t"]:
        proc, _ = run_op(key, [x])
        assert proc.returncode == 2 and "no operator is registered" in proc.stderr, key


def test_out_dtype_per_output():
    # One --out-dtype per --out, in order; more types than outputs is an error.
    x = np.array([0, 3], np.uint8)
    proc, outs = run_op_all("Not", [x], out_dtypes=["bool"])
    assert proc.returncode == 0 and outs[0].dtype == np.bool_
    proc, _ = run_op_all("Not", [x], out_dtypes=["bool", "bool"])
    assert proc.returncode == 2 and "more --out-dtype than --out" in proc.stderr


@pytest.mark.parametrize("attr", ["I:n=99999999999999999999", "I:n=abc", "F:eps=1e999", "A:axis=[1,x]", "Q:x=1"])
def test_attribute_string_that_cannot_be_parsed_exits_2(attr):
    proc, _ = run_op("Abs_float", [np.ones(2, np.float32)], attr=attr)
    assert proc.returncode == 2, proc.stderr
    assert "Invalid rudo attribute(%s)!" % attr in proc.stdout
    assert "ParserConfig refused the attribute string" in proc.stderr
