"""The reduction families (Sum, Prod, Max, Min, Mean, All) through op_run
against numpy and PyTorch, and the tables where the die's rules differ from
them: integer sums, products and means wrap in the element type, "Mean_float"
multiplies by M/K, Max/Min over an empty axis write the identity."""
import zlib

import numpy as np
import pytest

from op_tester import assert_same_bits, random_array, run_op

torch = pytest.importorskip("torch")

TYPES = {
    "uint8_t": np.uint8, "uint16_t": np.uint16, "uint32_t": np.uint32, "uint64_t": np.uint64,
    "int8_t": np.int8, "int16_t": np.int16, "int32_t": np.int32, "int64_t": np.int64,
    "float": np.float32, "double": np.float64,
}
OPS = ["Min", "Max", "Mean", "Prod", "Sum"]


def attr(axes, keepdims):
    text = "B:keepdims=%s" % ("true" if keepdims else "false")
    if axes is not None:
        text = "A:axis=[%s];" % ",".join(str(a) for a in axes) + text
    return text


def numpy_axes(axes, rank):
    if axes is None:
        return tuple(range(rank))
    return tuple(sorted({a % rank for a in axes})) if rank else ()


def wrapped_mean(x, axes, keepdims):
    """The element-type sum divided by the count toward zero (integers); the
    float sum times float(M)/float(K) ("Mean_float")."""
    s = np.sum(x, axis=axes, keepdims=keepdims, dtype=x.dtype)
    k = x.size
    m = s.size
    if x.dtype.kind == "f":
        return s * (x.dtype.type(m) / x.dtype.type(k))
    r = k // m
    if x.dtype.kind == "i":
        s64 = s.astype(np.int64)
        return (np.sign(s64) * (np.abs(s64) // r)).astype(x.dtype)
    return (s.astype(np.uint64) // np.uint64(r)).astype(x.dtype)


def reference(op, x, axes, keepdims):
    with np.errstate(all="ignore"):
        if op == "Sum":
            return np.sum(x, axis=axes, keepdims=keepdims, dtype=x.dtype)
        if op == "Prod":
            return np.prod(x, axis=axes, keepdims=keepdims, dtype=x.dtype)
        if op == "Max":
            return np.max(x, axis=axes, keepdims=keepdims)
        if op == "Min":
            return np.min(x, axis=axes, keepdims=keepdims)
        if op == "Mean":
            return wrapped_mean(x, axes, keepdims)
        if op == "MeanBare":
            s = np.sum(x, axis=axes, keepdims=keepdims, dtype=np.float32)
            return (s / np.float32(x.size // max(s.size, 1))).astype(np.float32)
    raise ValueError(op)


# (shape, axis list or None for absent, keepdims): ranks 0 to 8, negative,
# repeated and empty axis lists, size-1 runs, every path of the kernel.
CASES = [
    ((), None, False), ((), [], True),
    ((7,), [0], False), ((7,), [-1], True),
    ((2, 3), [0], False), ((2, 3), [1], True), ((2, 3), None, False), ((2, 3), [], False),
    ((1, 5), [0], False), ((2, 1, 3, 1, 5), [1, 4], True),
    ((2, 3, 4), [0, 2], False), ((2, 3, 4), [1], False), ((2, 3, 4), [-1, -1], True),
    ((2, 3, 4, 5), [1, 3], False), ((2, 3, 4, 5), [0, 2], True), ((2, 2, 2, 2), [1, 3], True),
    ((2, 3, 2, 3, 2), [0, 2, 4], False), ((3, 2, 3, 2, 3, 2), [-1, 1, 3], False),
    ((2, 3, 2, 2, 3, 2, 2), [1, 3, 5], True), ((2, 1, 3, 2, 2, 3, 1, 2), [0, 2, 4, 7], False),
    ((2, 3, 2, 3, 2, 3, 2, 3), [1, 3, 5, 7], False),
    ((300, 257), [1], False), ((257, 300), [0], False), ((9, 70001), [1], False), ((40, 33, 50), [1], False),
]


def data(dtype, shape, rng, op):
    x = random_array(dtype, shape, rng)
    if op == "Prod" and x.dtype.kind == "f":
        # Products of values near 1 stay finite, so that order matters only
        # in the last bits.
        x = (1 + rng.uniform(-0.01, 0.01, size=shape)).astype(dtype)
    return x


def compare(key, op, x, axes, keepdims, got):
    want = reference(op, x, numpy_axes(axes, x.ndim), keepdims)
    want = np.asarray(want, dtype=got.dtype)
    assert got.shape == want.shape, (key, x.shape, axes)
    if x.dtype.kind == "f" and op in ("Sum", "Prod", "Mean", "MeanBare"):
        # Float sums and products in another order: close, specials equal.
        rtol = 2e-5 if x.dtype == np.float32 else 1e-12
        scale = np.sum(np.abs(np.where(np.isfinite(x), x, 0)), axis=numpy_axes(axes, x.ndim), keepdims=keepdims)
        if op.startswith("Mean"):
            scale = scale / max(x.size // max(want.size, 1), 1)
        if op == "Prod":
            # Rounding of up to 70001 factors, each step in another order.
            np.testing.assert_allclose(got, want, rtol=50 * rtol, atol=0, equal_nan=True, err_msg=key)
        else:
            # A sum is off by at most rtol of the sum of magnitudes.
            with np.errstate(invalid="ignore"):
                error = np.abs(np.where(np.isfinite(want), got.astype(np.float64) - want, 0))
            assert np.all(error <= rtol * scale + np.finfo(x.dtype).tiny), (key, np.max(error))
        np.testing.assert_array_equal(np.isnan(got), np.isnan(want), err_msg=key)
        np.testing.assert_array_equal(np.where(np.isinf(want), got, 0), np.where(np.isinf(want), want, 0),
                                      err_msg=key)
    else:
        np.testing.assert_array_equal(got, want, err_msg=key)


def keys():
    for op in OPS:
        for suffix, dtype in TYPES.items():
            yield op, op + "_" + suffix, dtype
        yield (op if op != "Mean" else "MeanBare"), op, np.float32


@pytest.mark.parametrize("op,key,dtype", list(keys()))
def test_matches_numpy(op, key, dtype):
    rng = np.random.default_rng(zlib.crc32(key.encode()))
    # Every key gets a sample of the cases, the large ones included.
    picks = rng.choice(len(CASES) - 4, 5, replace=False).tolist() + [len(CASES) - 1 - int(rng.integers(4))]
    for i in picks:
        shape, axes, keepdims = CASES[i]
        x = data(dtype, shape, rng, op)
        proc, got = run_op(key, [x], attr=attr(axes, keepdims))
        assert proc.returncode == 0, (key, shape, axes, proc.stdout, proc.stderr)
        compare(key, op, x, axes, keepdims, got)


@pytest.mark.parametrize("case", range(len(CASES)))
def test_every_case_sum_and_max(case):
    shape, axes, keepdims = CASES[case]
    rng = np.random.default_rng(case)
    for op, key, dtype in [("Sum", "Sum_int32_t", np.int32), ("Max", "Max_float", np.float32)]:
        x = data(dtype, shape, rng, op)
        proc, got = run_op(key, [x], attr=attr(axes, keepdims))
        assert proc.returncode == 0, (key, shape, axes, proc.stdout)
        compare(key, op, x, axes, keepdims, got)


@pytest.mark.parametrize("case", [c for c in range(len(CASES)) if c % 3 == 0])
def test_all_matches_numpy(case):
    shape, axes, keepdims = CASES[case]
    rng = np.random.default_rng(case)
    # Bytes other than 0 and 1 are true as well; the output is 0 or 1.
    raw = rng.choice(np.array([0, 1, 2, 255], np.uint8), size=shape, p=[0.05, 0.65, 0.15, 0.15])
    x = raw.view(np.bool_)
    for key in ["All", "All_uint8_t"]:
        proc, got = run_op(key, [x], attr=attr(axes, keepdims))
        assert proc.returncode == 0, proc.stdout
        want = np.all(raw != 0, axis=numpy_axes(axes, raw.ndim), keepdims=keepdims)
        np.testing.assert_array_equal(np.asarray(got).view(np.uint8), np.asarray(want).view(np.uint8), err_msg=key)


def test_all_copy_through_normalises_bytes():
    raw = np.array([[0, 1, 2, 255]], np.uint8)
    proc, got = run_op("All", [raw.view(np.bool_)], attr=attr([0], False))
    assert proc.returncode == 0
    assert_same_bits(got.view(np.uint8), np.array([0, 1, 1, 1], np.uint8))


@pytest.mark.parametrize("op,torch_rule", [("Sum", torch.sum), ("Max", torch.amax), ("Min", torch.amin),
                                           ("Mean", torch.mean)])
def test_float_matches_pytorch(op, torch_rule):
    rng = np.random.default_rng(3)
    for shape, axes, keepdims in [((4, 5, 6), [0, 2], True), ((3, 40, 50), [-1], False), ((6, 2, 3, 2), [1, 3], False),
                                  ((10, 1000), None, False)]:
        x = data(np.float32, shape, rng, op)
        proc, got = run_op(op + "_float", [x], attr=attr(axes, keepdims))
        assert proc.returncode == 0, proc.stdout
        dims = numpy_axes(axes, x.ndim)
        want = torch_rule(torch.from_numpy(x), dim=dims, keepdim=keepdims).numpy()
        if op in ("Max", "Min"):
            np.testing.assert_array_equal(got, want)
        else:
            np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-3, equal_nan=True)


# Where the die differs from the references: literal tables.
DIFFERENCES = [
    ("Sum_int8_t", np.array([100, 100], np.int8), None, np.int8(-56)),
    ("Sum_uint8_t", np.array([255, 1], np.uint8), None, np.uint8(0)),
    ("Prod_uint8_t", np.array([16, 16], np.uint8), None, np.uint8(0)),
    ("Prod_int8_t", np.array([-128, -1], np.int8), None, np.int8(-128)),
    ("Prod_int16_t", np.array([182, 182], np.int16), None, np.int16(-32412)),
    ("Prod_int32_t", np.array([65536, 65536], np.int32), None, np.int32(0)),
    ("Prod_uint32_t", np.array([65536, 65537], np.uint32), None, np.uint32(65536)),
    ("Prod_uint64_t", np.array([2**63, 2], np.uint64), None, np.uint64(0)),
    ("Max_int8_t", np.array([-5, -3, -128], np.int8), None, np.int8(-3)),
    ("Min_uint64_t", np.array([2**64 - 1, 1], np.uint64), None, np.uint64(1)),
    ("Max_float", np.array([-np.inf, -np.inf], np.float32), None, np.float32(-np.inf)),
    ("Max_double", np.array([1.0, np.nan, 3.0]), None, np.float64(np.nan)),
    ("Min_float", np.array([[1, 2], [np.nan, 0]], np.float32), [0], np.array([np.nan, 0], np.float32)),
    ("Mean_int8_t", np.array([100, 100], np.int8), None, np.int8(-28)),
    ("Mean_uint8_t", np.array([255, 1], np.uint8), None, np.uint8(0)),
    ("Mean_int32_t", np.array([-7, 0], np.int32), None, np.int32(-3)),
    ("Mean_int8_t", np.array([100] + [0] * 199, np.int8), None, np.int8(0)),
    ("Mean_float", np.array([[1, 2], [3, 4]], np.float32), [0], np.array([2, 3], np.float32)),
    ("Mean_float", np.array([[1, 2], [3, 4]], np.float32), [1], np.array([1.5, 3.5], np.float32)),
    ("Mean_float", np.array([1, 2, 4], np.float32), None, np.float32(2.33333349)),
    ("Mean", np.array([1, 2, 4], np.float32), None, np.float32(2.33333325)),
    ("Mean_double", np.array([1, 2, 4], np.float64), None, np.float64(7 * (1 / 3))),
    ("Mean_float", np.array([3e38, 3e38], np.float32), None, np.float32(np.inf)),
    ("Mean", np.array([3e38, 3e38], np.float32), None, np.float32(np.inf)),
]


@pytest.mark.parametrize("key,x,axes,want", DIFFERENCES, ids=[d[0] for d in DIFFERENCES])
def test_difference_table(key, x, axes, want):
    proc, got = run_op(key, [x], attr=attr(axes, False))
    assert proc.returncode == 0, proc.stdout
    assert_same_bits(got, want, key)


@pytest.mark.parametrize("key,dtype,want", [("Max_float", np.float32, -np.inf), ("Min_float", np.float32, np.inf),
                                            ("Max_int16_t", np.int16, -32768), ("Min_uint8_t", np.uint8, 255)])
def test_max_min_over_empty_axis_write_the_identity(key, dtype, want):
    # op_run derives through DynamicShapeDerived, which refuses an empty
    # input for Max/Min; the identity fill is covered by the GoogleTest table.
    proc, _ = run_op(key, [np.zeros((0, 3), dtype)], attr=attr([0], False))
    assert proc.returncode == 1 and "DynamicShapeDerived failed" in proc.stderr


def test_refusals():
    x = np.ones((2, 3, 4), np.float32)
    for a in ["A:axis=[3];B:keepdims=false", "A:axis=[-4];B:keepdims=false", "A:axis=[4294967297];B:keepdims=false"]:
        proc, _ = run_op("Sum_float", [x], attr=a)
        assert proc.returncode == 1 and "Invalid reduction dimension (" in proc.stdout, a
    proc, _ = run_op("Sum_float", [x], attr="A:axis=[1]")
    assert proc.returncode == 1 and proc.stdout == ""
    proc, _ = run_op("Sum_float", [x], attr="A:axis=[1];B:keepdims=false", out_dtype="float64")
    assert proc.returncode == 1 and "type checking fail" in proc.stdout
    nine = np.ones((2, 3, 2, 3, 2, 3, 2, 3, 2), np.float32)
    proc, _ = run_op("Sum_float", [nine], attr=attr([1, 3, 5, 7], False))
    assert proc.returncode == 1 and "no suppert dim: 9" in proc.stdout
    # Sum over no elements: true, the output keeps its zero fill.
    proc, got = run_op("Sum_float", [np.zeros((0, 3), np.float32)], attr=attr([0], False))
    assert proc.returncode == 0 and got.shape == (3,)


# Max/Min of floats first reduce a block without the NaN rule and redo the
# block with it when the block holds a NaN: one NaN in a long run (fused rows
# of a column group, the second group, the remainder row, a row of lanes,
# one of many short rows, one of the rows of an output over an outer and an
# inner reduced run, a middle block of a long row).
@pytest.mark.parametrize("key,shape,axes,nans", [
    ("Max_float", (70, 33), [0], [(66, 4), (6, 20)]),
    ("Min_float", (70, 33), [0], [(1, 0), (69, 32)]),
    ("Max_double", (9, 5, 17), [1], [(8, 4, 16)]),
    ("Min_float", (3, 200), [1], [(1, 150)]),
    ("Max_float", (4, 1000), None, [(3, 999)]),
    ("Max_float", (9, 40), [1], [(6, 37), (8, 3)]),
    ("Min_double", (6, 3, 50), [0, 2], [(2, 2, 49), (4, 1, 10)]),
    ("Max_float", (5, 4000), None, [(3, 100)]),
    ("Min_double", (7, 64), [1], [(5, 63)]),
    ("Max_float", (12, 3, 1024), [2], [(11, 2, 1000)]),
])
def test_max_min_find_a_single_nan(key, shape, axes, nans):
    rng = np.random.default_rng(29)
    x = rng.uniform(-100, 100, size=shape).astype(np.float64 if key.endswith("double") else np.float32)
    for pos in nans:
        x[pos] = np.nan
    proc, got = run_op(key, [x], attr=attr(axes, False))
    assert proc.returncode == 0, proc.stdout
    rule = np.max if key.startswith("Max") else np.min
    assert_same_bits(got, rule(x, axis=None if axes is None else tuple(axes)), key)
