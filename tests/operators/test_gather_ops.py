"""Gather, GatherNd, Transpose and Where through op_run against numpy
(np.take, tuple indexing, np.transpose, np.argwhere) over element types,
ranks, index widths and axis signs, and the refusals of indices and axes
that would reach outside a tensor. Where the die differs from numpy (GatherNd
writes zero rows for tuples outside params) the test says so in a table."""
import numpy as np
import pytest

from op_tester import assert_same_bits, keys_eight as keys, pick, random_array, rng_for, run_op


# (data shape, axis, indices shape): every axis sign, indices of rank 0 to 2.
GATHER_CASES = [
    ((7,), 0, ()), ((7,), -1, (5,)), ((5, 6), 0, (3,)), ((5, 6), -1, (2, 2)), ((5, 6), 1, ()),
    ((3, 4, 5), 1, (2, 3)), ((3, 4, 5), -3, (4,)), ((2, 3, 4, 5), 2, (6,)), ((2, 3, 4, 5), -1, (2, 1, 3)),
    ((1000, 33), 0, (300,)),
]


@pytest.mark.parametrize("key,dtype", keys("Gather"))
def test_gather_matches_take(key, dtype):
    rng = rng_for(key)
    for shape, axis, ishape in pick(GATHER_CASES, key, rng):
        x = random_array(dtype, shape, rng)
        d = shape[axis]
        for itype in (np.int32, np.int64):
            idx = rng.integers(-d, d, size=ishape).astype(itype)
            proc, got = run_op(key, [x, idx], attr="I:axis=%d" % axis)
            assert proc.returncode == 0, (key, shape, axis, proc.stdout, proc.stderr)
            assert_same_bits(got, np.take(x, idx, axis=axis), key)


def test_gather_refusals():
    x = np.arange(12, dtype=np.float32).reshape(3, 4)
    rows = [
        # (indices, attribute, words printed)
        (np.array([3], np.int64), "I:axis=0", "Index out of bounds! index: 3, limit: 2!\n"),
        (np.array([0, -4], np.int32), "I:axis=0", "Index out of bounds! index: -4, limit: 2!\n"),
        (np.array([2**32 + 1], np.int64), "I:axis=0", "Index out of bounds! index: 4294967297, limit: 2!\n"),
        (np.array([1], np.int16), "I:axis=0", "indices must be int32 or int64"),
        (np.array([1.0], np.float32), "I:axis=1", "indices must be int32 or int64"),
        (np.array([1], np.int64), "I:axis=2",
         "gather input shape size(2) and axis(2) settings parameter conflicted!\n"),
        (np.array([1], np.int64), "I:axis=-3",
         "gather input shape size(2) and axis(-3) settings parameter conflicted!\n"),
        (np.array([1], np.int64), "F:axis=1.0", None),
    ]
    for idx, attr, printed in rows:
        proc, _ = run_op("Gather_float", [x, idx], attr=attr)
        assert proc.returncode == 1, (idx, attr)
        if printed is None:
            assert proc.stdout == ""
        else:
            assert printed in proc.stdout, (attr, proc.stdout)
    proc, _ = run_op("Gather_float", [np.float32(3), np.array([0], np.int64)], attr="I:axis=0")
    assert proc.returncode == 1 and "size(0) and axis(0)" in proc.stdout


def gather_nd_reference(params, idx):
    """numpy tuple indexing; a tuple with a value outside [0, dim) gives a
    row of zeros (numpy would wrap a negative value or raise)."""
    depth = idx.shape[-1]
    rows = idx.reshape(-1, depth)
    out = np.zeros((rows.shape[0],) + params.shape[depth:], params.dtype)
    for k, t in enumerate(rows):
        if all(0 <= v < params.shape[j] for j, v in enumerate(t)):
            out[k] = params[tuple(t)]
    return out.reshape(idx.shape[:-1] + params.shape[depth:])


# (params shape, indices shape): depths 1 to the params rank, rank-1 indices.
GATHER_ND_CASES = [
    ((5,), (3, 1)), ((5, 6), (4, 2)), ((5, 6), (2, 3, 1)), ((2, 3, 4), (2,)), ((2, 3, 4), (5, 3)),
    ((3, 2, 3, 2, 2, 2, 2), (4, 7)), ((400, 64), (128, 1)),
]


@pytest.mark.parametrize("key,dtype", keys("GatherNd"))
def test_gather_nd_matches_tuple_indexing(key, dtype):
    rng = rng_for(key)
    for pshape, ishape in pick(GATHER_ND_CASES, key, rng):
        params = random_array(dtype, pshape, rng)
        depth = ishape[-1]
        # Mostly in range, some values one past a dimension or negative.
        hi = np.array(pshape[:depth])
        idx = (rng.random(ishape) * (hi + 0.4)).astype(np.int64)
        idx[rng.random(ishape) < 0.05] = -1
        for itype in (np.int32, np.int64):
            proc, got = run_op(key, [params, idx.astype(itype)])
            assert proc.returncode == 0, (key, pshape, ishape, proc.stdout, proc.stderr)
            assert_same_bits(got, gather_nd_reference(params, idx), key)


# Where GatherNd differs from numpy: literal tables.
GATHER_ND_DIFFERENCES = [
    ([[1, 2], [3, 4]], [[1, 0], [0, 1]], [3, 2]),
    ([[1, 2], [3, 4]], [[1], [0]], [[3, 4], [1, 2]]),
    ([[1, 2], [3, 4]], [[2], [0]], [[0, 0], [1, 2]]),       # numpy raises for 2
    ([[1, 2], [3, 4]], [[-1], [1]], [[0, 0], [3, 4]]),      # numpy takes the last row
    ([[1, 2], [3, 4]], [[1, 5], [1, 1]], [0, 4]),           # one bad value zeroes the whole row
    ([[1.5, -2.5]], [[0, 2**32 + 1]], [0]),                 # compared in 64 bits, never wrapped to 1
]


@pytest.mark.parametrize("params,idx,want", GATHER_ND_DIFFERENCES)
def test_gather_nd_difference_table(params, idx, want):
    params = np.array(params, np.float64)
    proc, got = run_op("GatherNd_double", [params, np.array(idx, np.int64)])
    assert proc.returncode == 0, proc.stdout
    assert_same_bits(got, np.array(want, np.float64))


def test_gather_nd_depth_zero_copies_params_into_every_row():
    params = np.arange(6, dtype=np.int16).reshape(2, 3)
    proc, got = run_op("GatherNd_int16_t", [params, np.zeros((4, 0), np.int64)])
    assert proc.returncode == 0, proc.stdout
    assert_same_bits(got, np.stack([params] * 4))


def test_gather_nd_refusals():
    p8 = np.zeros((1,) * 8, np.float32)
    rows = [
        (p8, np.zeros((1, 8), np.int64),
         "Only indices.shape[-1] values between 1 and 7 are currently supported.  Requested rank: 8!\n"),
        (np.zeros((2, 3), np.float32), np.zeros((1, 3), np.int64), "index depth 3 is above the params rank 2"),
        (np.zeros((2, 3), np.float32), np.int64(1), "indices of rank 0"),
        (np.zeros((2, 3), np.float32), np.zeros((1, 1), np.int16), "indices must be int32 or int64"),
        (np.zeros((2, 3), np.float32), np.zeros((1, 1), np.uint32), "indices must be int32 or int64"),
    ]
    for params, idx, printed in rows:
        proc, _ = run_op("GatherNd_float", [params, idx])
        assert proc.returncode == 1 and printed in proc.stdout, (idx.shape, proc.stdout)


@pytest.mark.parametrize("key,dtype", keys("Transpose"))
def test_transpose_matches_numpy(key, dtype):
    rng = rng_for(key)
    shapes = [(), (5,), (3, 4), (2, 3, 4), (2, 1, 3, 4), (2, 3, 2, 1, 2), (1, 2, 3, 2, 2, 2),
              (2, 1, 2, 2, 1, 2, 3), (2, 2, 1, 2, 2, 1, 2, 2), (70, 90)]
    for shape in pick(shapes, key, rng, 4):
        x = random_array(dtype, shape, rng)
        perm = rng.permutation(len(shape))
        proc, got = run_op(key, [x], attr="A:perm=[%s]" % ",".join(str(p) for p in perm))
        assert proc.returncode == 0, (key, shape, perm, proc.stdout, proc.stderr)
        assert_same_bits(got, np.transpose(x, perm).copy(), key)


def test_transpose_refusals():
    x = np.zeros((2, 3), np.float32)
    for perm in ["[0,0]", "[0,2]", "[1,0,2]", "[-1,0]", "[0]"]:
        proc, _ = run_op("Transpose_float", [x], attr="A:perm=" + perm)
        assert proc.returncode == 1, perm
        assert proc.stdout.count("\n") == 1 and "layer_Transpose_float : perm" in proc.stdout, proc.stdout
    proc, _ = run_op("Transpose_float", [x], attr="I:perm=1")
    assert proc.returncode == 1 and proc.stdout == ""
    nine = np.zeros((1,) * 9, np.float32)
    proc, _ = run_op("Transpose_float", [nine], attr="A:perm=[8,7,6,5,4,3,2,1,0]")
    assert proc.returncode == 1 and proc.stdout == "no suppert dim: 9!\n"


def test_where_matches_argwhere():
    rng = rng_for("Where")
    for shape in [(1,), (4,), (2, 3), (3, 1, 4), (2, 3, 2, 3), (2, 2, 1, 3, 2), (2, 1, 2, 3, 1, 2), (300, 41)]:
        # Every non-zero byte is true, 255 among them.
        raw = rng.choice(np.array([0, 1, 7, 255], np.uint8), size=shape, p=[0.5, 0.2, 0.1, 0.2])
        proc, got = run_op("Where", [raw.view(np.bool_)], out_dtype="int32")
        assert proc.returncode == 0, (shape, proc.stdout, proc.stderr)
        assert_same_bits(got, np.argwhere(raw).astype(np.int32).copy())
    proc, got = run_op("Where", [np.zeros((3, 4), np.bool_)], out_dtype="int32")
    assert proc.returncode == 0 and got.shape == (0, 2)


def test_where_refusals():
    for shape in [(), (1,) * 7]:
        proc, _ = run_op("Where", [np.ones(shape, np.bool_)], out_dtype="int32")
        assert proc.returncode == 1 and proc.stdout == "unsupported dims: %d\n" % len(shape)
    proc, _ = run_op("Where", [np.ones((2, 2), np.bool_)], out_dtype="int64")
    assert proc.returncode == 1 and "type checking fail" in proc.stdout
