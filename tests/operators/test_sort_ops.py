"""ArgMax, CumSum, TopK and DynTopK through op_run against numpy (np.argmax,
np.cumsum) and PyTorch (torch.topk) over element types, ranks, axis signs,
index widths and the inner, outer and strided axis geometries of the work
split, and the refusals of axes and k that would reach outside a tensor.
Where the die differs from the references the difference is a table."""
import numpy as np
import pytest

from op_tester import assert_same_bits, keys_eight as keys, pick, random_array, rng_for, run_op, run_op_all

torch = pytest.importorskip("torch")


def finite_array(dtype, shape, rng):
    """random_array without NaNs (the references order them differently)."""
    x = random_array(dtype, shape, rng)
    if x.dtype.kind == "f":
        x[np.isnan(x)] = 0
    return x


# (shape, axis): every sign, inner 1 and above, and around the split at 5,000
# elements: the row task ([9, 1000], 1), the single line ([1, 6000], 1), the
# column task ([5000, 3], 0) and the block task ([10, 100, 10], 1).
AXIS_CASES = [
    ((7,), 0), ((3, 4), -1), ((3, 4), 0), ((2, 3, 4), 1), ((2, 3, 4), -3), ((2, 1, 3, 2, 2), 3),
    ((4999,), 0), ((1, 6000), 1), ((9, 1000), 1), ((5000, 3), 0), ((10, 100, 10), 1),
]


@pytest.mark.parametrize("key,dtype", keys("ArgMax"))
def test_argmax_matches_numpy(key, dtype):
    rng = rng_for(key)
    for shape, axis in pick(AXIS_CASES, key, rng, 4):
        x = finite_array(dtype, shape, rng)
        for keepdims in ("true", "false"):
            proc, got = run_op(key, [x], out_dtype="int32", attr="I:axis=%d;B:keepdims=%s" % (axis, keepdims))
            assert proc.returncode == 0, (key, shape, axis, proc.stdout)
            want = np.argmax(x, axis=axis).astype(np.int32)
            if keepdims == "true":
                want = np.expand_dims(want, axis)
            assert_same_bits(got, want, key)


# Where ArgMax differs from np.argmax: a NaN is never a new maximum.
ARGMAX_DIFFERENCES = [
    ([np.nan, 5, 9], 0),  # numpy: 0 as well (its first NaN)
    ([5, np.nan, 9], 2),  # numpy: 1
    ([5, np.nan, 1], 0),  # numpy: 1
    ([3, 7, 7, 1], 1),
    ([-0.0, 0.0], 0),
]


@pytest.mark.parametrize("values,want", ARGMAX_DIFFERENCES)
def test_argmax_difference_table(values, want):
    proc, got = run_op("ArgMax", [np.array(values, np.float32)], out_dtype="int32", attr="I:axis=0;B:keepdims=false")
    assert proc.returncode == 0 and got.shape == () and int(got) == want, (values, proc.stdout)


def test_argmax_signedness_and_refusals():
    raw = np.array([200, 100], np.uint8)
    attr = "I:axis=0;B:keepdims=false"
    assert int(run_op("ArgMax_uint8_t", [raw], out_dtype="int32", attr=attr)[1]) == 0
    assert int(run_op("ArgMax_int8_t", [raw.view(np.int8)], out_dtype="int32", attr=attr)[1]) == 1
    x = np.zeros((2, 3), np.float32)
    rows = [
        ("I:axis=2;B:keepdims=true", "axis 2 is out of range for rank 2"),
        ("I:axis=-3;B:keepdims=true", "axis -3 is out of range for rank 2"),
        ("I:axis=0", ""),                        # keepdims missing
        ("F:axis=0.0;B:keepdims=true", ""),      # axis mistyped
    ]
    for attr, printed in rows:
        proc, _ = run_op("ArgMax_float", [x], out_dtype="int32", attr=attr)
        assert proc.returncode == 1 and printed in proc.stdout, (attr, proc.stdout)
    proc, _ = run_op("ArgMax_float", [np.float32(1)], out_dtype="int32", attr="I:axis=0;B:keepdims=true")
    assert proc.returncode == 1 and "out of range for rank 0" in proc.stdout
    # int64 positions would be another layout: the output must be int32.
    proc, _ = run_op("ArgMax_float", [x], out_dtype="int64", attr="I:axis=0;B:keepdims=true")
    assert proc.returncode == 1


def die_cumsum(x, axis):
    """The running sum in a double that starts at +0.0 (so a line of -0.0
    sums to +0.0), stored as the die converts a double."""
    s = np.cumsum(x.astype(np.float64), axis=axis) + 0.0
    if x.dtype.kind == "f":
        return s.astype(x.dtype)
    if x.dtype == np.int64:
        inside = np.where(np.abs(s) < 2.0**63, np.trunc(s), 0).astype(np.int64)
        return np.where(s >= 2.0**63, np.iinfo(np.int64).max, np.where(s <= -2.0**63, np.iinfo(np.int64).min, inside))
    wide = np.int64 if x.dtype.kind == "i" else np.uint64
    lo, hi = (-2**31, 2**31 - 1) if x.dtype.kind == "i" else (0, 2**32 - 1)
    return np.clip(np.trunc(s), lo, hi).astype(wide).astype(x.dtype)


@pytest.mark.parametrize("key,dtype", keys("CumSum"))
def test_cumsum_matches_numpy(key, dtype):
    rng = rng_for(key)
    for shape, axis in pick(AXIS_CASES, key, rng, 4):
        if dtype in (np.int32, np.int64):
            # Sums that stay exact and inside the type: numpy's wrap-around
            # and the die's saturation agree there (see the table below).
            x = rng.integers(-10**6, 10**6, size=shape).astype(dtype)
        else:
            x = random_array(dtype, shape, rng)
        proc, got = run_op(key, [x], attr="I:axis=%d" % axis)
        assert proc.returncode == 0, (key, shape, axis, proc.stdout)
        if x.dtype.kind in "iu":
            assert_same_bits(got, np.cumsum(x, axis=axis).astype(dtype), key)
        else:
            assert_same_bits(got, die_cumsum(x, axis), key)


# Where CumSum differs from np.cumsum: int32 saturates instead of wrapping,
# int64 sums are exact only up to 2^53 and saturate, 8-bit sums keep the low
# bits of a saturated 32-bit value.
CUMSUM_DIFFERENCES = [
    (np.int32, [2**31 - 1, 1, -5], [2**31 - 1, 2**31 - 1, 2**31 - 5]),
    (np.int32, [-2**31, -1], [-2**31, -2**31]),
    (np.int64, [2**53, 1, 1], [2**53, 2**53, 2**53]),  # numpy: 2^53 + 2
    (np.int64, [2**62, 2**62, 2**62], [2**62, 2**63 - 1, 2**63 - 1]),
    (np.uint8, [255, 1], [255, 0]),
    (np.int8, [127, 1], [127, -128]),
    (np.float32, [-0.0, -0.0], [0.0, 0.0]),  # numpy: -0.0, -0.0
]


@pytest.mark.parametrize("dtype,values,want", CUMSUM_DIFFERENCES)
def test_cumsum_difference_table(dtype, values, want):
    x = np.array(values, dtype)
    key = "CumSum_" + {np.int32: "int32_t", np.int64: "int64_t", np.uint8: "uint8_t", np.int8: "int8_t",
                       np.float32: "float"}[dtype]
    proc, got = run_op(key, [x], attr="I:axis=0")
    assert proc.returncode == 0, proc.stdout
    assert_same_bits(got, np.array(want, dtype))
    assert_same_bits(got, die_cumsum(x, 0))


def test_cumsum_refusals():
    x = np.zeros((2, 3), np.float32)
    for attr, printed in [("I:axis=2", "out of range for rank 2"), ("I:axis=-3", "out of range"), ("", "")]:
        proc, _ = run_op("CumSum_float", [x], attr=attr)
        assert proc.returncode == 1 and printed in proc.stdout, (attr, proc.stdout)
    proc, _ = run_op("CumSum_float", [np.float32(2)], attr="I:axis=0")
    assert proc.returncode == 1
    proc, got = run_op("CumSum_float", [np.zeros((0, 3), np.float32)], attr="I:axis=9")
    assert proc.returncode == 0 and got.shape == (0, 3)


def topk_attr(axis, k, largest=True, sorted_=True, wide=False):
    return "I:axis=%d;I:k=%d;B:largest=%s;B:sorted=%s;%s" % (
        axis, k, "true" if largest else "false", "true" if sorted_ else "false",
        "T:idx_type=i64" if wide else "I:idx_type=4")


def run_topk(key, x, axis, k, largest=True, sorted_=True, wide=False):
    proc, outs = run_op_all(key, [x], [x.dtype.name, "int64" if wide else "int32"],
                            topk_attr(axis, k, largest, sorted_, wide), outputs=2)
    assert proc.returncode == 0, (key, x.shape, axis, k, proc.stdout)
    return outs


def torch_topk(x, axis, k, largest):
    """torch.topk's values (sorted) on a type torch orders the same way."""
    wide = x.astype(np.float64 if x.dtype.kind == "f" else np.int64)
    v, _ = torch.topk(torch.from_numpy(wide), k, dim=axis, largest=largest, sorted=True)
    return v.numpy().astype(x.dtype)


def check_topk(x, axis, k, largest, sorted_, values, indices):
    """values hold torch's selection (as a set when unsorted; ties need not
    pick the same positions) and every index points at its value."""
    want = torch_topk(x, axis, k, largest)
    got = values if sorted_ else np.flip(np.sort(values, axis=axis), axis) if largest else np.sort(values, axis=axis)
    # -0.0 and +0.0 tie: the values are compared as numbers.
    assert got.dtype == want.dtype
    np.testing.assert_array_equal(got, want)
    assert indices.min(initial=0) >= 0 and indices.max(initial=0) < x.shape[axis]
    assert_same_bits(np.take_along_axis(x, indices.astype(np.int64), axis=axis), values)


@pytest.mark.parametrize("key,dtype", keys("TopK"))
def test_topk_matches_torch(key, dtype):
    rng = rng_for(key)
    # (largest, sorted, int64 indices), rotated over the cases and k.
    configs = [(True, True, False), (False, True, True), (True, False, True), (False, False, False)]
    for c, (shape, axis) in enumerate(pick(AXIS_CASES, key, rng, 4)):
        x = finite_array(dtype, shape, rng)
        n = shape[axis]
        for j, k in enumerate(sorted({0, 1, min(n, 3), n})):
            largest, sorted_, wide = configs[(c + j) % len(configs)]
            values, indices = run_topk(key, x, axis, k, largest, sorted_, wide)
            assert indices.dtype == (np.int64 if wide else np.int32)
            check_topk(x, axis, k, largest, sorted_, values, indices)


def test_topk_distinct_values_match_torch_indices():
    """On distinct values the indices, too, are torch's."""
    rng = rng_for("TopK_distinct")
    for shape, axis in [((4, 300), 1), ((300, 4), 0), ((3, 200, 9), 1), ((6000,), 0)]:
        x = rng.permutation(np.prod(shape)).reshape(shape).astype(np.float32)
        for largest in (True, False):
            values, indices = run_topk("TopK_float", x, axis, 7, largest, True, True)
            _, ti = torch.topk(torch.from_numpy(x), 7, dim=axis, largest=largest, sorted=True)
            assert_same_bits(indices, ti.numpy())


@pytest.mark.parametrize("n,ordered", [(191, False), (192, True)])
def test_topk_64k_boundary(n, ordered):
    """k = 3: from n = 192 (64·k) the partial sort orders the three even when
    unsorted; below, only the third is settled."""
    x = np.random.default_rng(n).permutation(n).astype(np.int32)
    values, indices = run_topk("TopK_int32_t", x, 0, 3, True, False)
    assert sorted(values.tolist(), reverse=True) == [n - 1, n - 2, n - 3]
    assert values[2] == n - 3
    if ordered:
        assert values.tolist() == [n - 1, n - 2, n - 3]
    assert_same_bits(x[indices], values)


def test_topk_nan_slices_stay_inside():
    """A NaN ranks above every number (as in torch); the selection stays a
    permutation of the slice whatever the NaNs do to the order."""
    x = np.array([[1, np.nan, 3, np.nan, -2, 7] * 40], np.float32)
    values, indices = run_topk("TopK_float", x, 1, 100, True, True)
    assert np.isnan(values[0, :80]).all() and values[0, 80] == 7
    assert len(set(indices[0].tolist())) == 100


def run_dyn_topk(key, x, k_tensor, axis, largest=True):
    return run_op_all(key, [x, k_tensor], [x.dtype.name, "int64"], topk_attr(axis, 0, largest, True, True),
                      outputs=2)


@pytest.mark.parametrize("key,dtype", keys("DynTopK"))
def test_dyn_topk_matches_torch(key, dtype):
    rng = rng_for(key)
    shape, axis = (6, 50, 3), 1
    x = finite_array(dtype, shape, rng)
    for ktype in (np.int16, np.int32, np.int64):
        for k in (0, 4, 50):
            proc, outs = run_dyn_topk(key, x, np.array([k, 99], ktype), axis)
            assert proc.returncode == 0, (key, ktype, k, proc.stdout)
            check_topk(x, axis, k, True, True, *outs)


def test_topk_refusals():
    x = np.arange(12, dtype=np.float32).reshape(3, 4)
    for attr, printed in [
        (topk_attr(1, 5), "k 5 is out of range [0, 4]"),
        (topk_attr(1, -1), "k -1 is out of range [0, 4]"),
        (topk_attr(2, 1), "axis 2 is out of range for rank 2"),
        (topk_attr(-3, 1), "axis -3 is out of range for rank 2"),
        ("I:axis=1;I:k=1;B:largest=true;B:sorted=true", ""),  # idx_type missing
        ("I:axis=1;F:k=1.0;B:largest=true;B:sorted=true;I:idx_type=4", ""),
    ]:
        proc, _ = run_op_all("TopK_float", [x], ["float32", "int32"], attr, outputs=2)
        assert proc.returncode == 1 and printed in proc.stdout, (attr, proc.stdout)
    # Indices of the other width than "idx_type" names are refused.
    proc, _ = run_op_all("TopK_float", [x], ["float32", "int64"], topk_attr(1, 2), outputs=2)
    assert proc.returncode == 1 and "type checking fail" in proc.stdout
    proc, _ = run_op_all("TopK_float", [np.float32(1)], ["float32", "int32"], topk_attr(0, 0), outputs=2)
    assert proc.returncode == 1 and "rank 0" in proc.stdout
    for k_tensor, printed in [
        (np.array([5], np.int64), "k 5 is out of range [0, 4]"),
        (np.array([-1], np.int32), "k -1 is out of range [0, 4]"),
        (np.array([2.0], np.float32), ""),
        (np.zeros(0, np.int64), "the k tensor holds no element"),
    ]:
        proc, _ = run_dyn_topk("DynTopK_float", x, k_tensor, 1)
        assert proc.returncode == 1 and printed in proc.stdout, (k_tensor, proc.stdout)
