"""GatherElements and ScatterNd through op_run against numpy
(np.take_along_axis, tuple-index assignment) over element types, ranks, axis
signs and index widths, on both sides of the split at 5,000 elements, and the
refusals of indices and shapes that would reach outside a tensor."""
import numpy as np
import pytest

from op_tester import assert_refused, assert_same_bits, keys_eight as keys, pick, random_array, rng_for, run_op

# (data shape, axis, indices shape): every axis sign, indices smaller than the
# data off the axis, and outputs of 4,999, 5,000 and 5,001 elements.
GATHER_CASES = [
    ((5,), 0, (3,)), ((3, 4), 1, (3, 6)), ((3, 4), -2, (2, 4)), ((3, 4), -1, (2, 2)), ((2, 3, 4), 1, (2, 5, 3)),
    ((2, 3, 2, 3, 2), 4, (1, 2, 2, 3, 4)), ((4999, 2), 1, (4999, 1)), ((100, 60), 0, (125, 40)),
    ((5001, 3), 0, (5001, 1)),
]


@pytest.mark.parametrize("key,dtype", keys("GatherElements"))
def test_gather_elements_matches_take_along_axis(key, dtype):
    rng = rng_for(key)
    for shape, axis, ishape in pick(GATHER_CASES, key, rng, 4):
        x = random_array(dtype, shape, rng)
        d = shape[axis]
        # Values in [-d, d): negative ones count from the end.
        idx = rng.integers(-d, d, size=ishape)
        # The data cut to the indices' shape off the axis, so that numpy's
        # broadcasting rule and ours agree.
        cut = tuple(slice(None) if k == axis % len(shape) else slice(0, n) for k, n in enumerate(ishape))
        want = np.take_along_axis(x[cut], idx, axis=axis)
        for itype in (np.int32, np.int64):
            proc, got = run_op(key, [x, idx.astype(itype)], attr="I:axis=%d" % axis)
            assert proc.returncode == 0, (key, shape, axis, ishape, proc.stdout)
            assert_same_bits(got, want, key)


def test_gather_elements_examples_and_refusals():
    data = np.array([[1, 2, 3], [4, 5, 6]], np.float32)
    for itype in (np.int32, np.int64):
        for axis in (1, -1):
            proc, got = run_op("GatherElements", [data, np.array([[2, 0], [1, 1]], itype)], attr="I:axis=%d" % axis)
            assert proc.returncode == 0 and got.tolist() == [[3, 1], [5, 5]]
    x = np.arange(6, dtype=np.int16).reshape(2, 3)
    rows = [
        # (indices, attribute, words printed)
        (np.array([[3]], np.int64), "I:axis=1",
         "Fatal Error: index out of range with axis = 1 and dim value = 3  while dim size = 3\n"),
        (np.array([[-4]], np.int32), "I:axis=1",
         "Fatal Error: index out of range with axis = 1 and dim value = -4  while dim size = 3\n"),
        (np.array([[2**32 + 1]], np.int64), "I:axis=1", "dim value = 4294967297 "),
        (np.array([[1]], np.int16), "I:axis=1", "indices must be int32 or int64"),
        (np.array([[1]], np.float32), "I:axis=1", "indices must be int32 or int64"),
        (np.array([[1]], np.int64), "I:axis=2", "axis 2 is out of range for rank 2"),
        (np.array([[1]], np.int64), "I:axis=-3", "axis -3 is out of range for rank 2"),
        (np.array([[1]], np.int64), "F:axis=1.0", ""),
        (np.array([1], np.int64), "I:axis=0", "does not fit data shape"),      # rank 1 against rank 2
        (np.array([[1, 1, 1, 1]], np.int64), "I:axis=0", "does not fit"),     # 4 > 3 off the axis
    ]
    for idx, attr, printed in rows:
        proc, _ = run_op("GatherElements_int16_t", [x, idx], attr=attr)
        assert proc.returncode == 1 and printed in proc.stdout, (idx, attr, proc.stdout)
    proc, _ = run_op("GatherElements_float", [np.float32(1), np.int64(0)], attr="I:axis=0")
    assert proc.returncode == 1 and "rank 0" in proc.stdout


# Data without elements: (data shape, indices, axis, the line printed). Along
# an axis of extent 0 every index is out of range, so a run with indices is
# refused instead of leaving its output unwritten; off the axis the indices
# cannot exceed an extent of 0.
GATHER_EMPTY_DATA = [
    ((3, 0), np.zeros((3, 2), np.int64), 1,
     "Fatal Error: index out of range with axis = 1 and dim value = 0  while dim size = 0\n"),
    ((3, 0), np.zeros((3, 2), np.int32), -1, "while dim size = 0"),
    ((0, 4), np.full((2, 4), -1, np.int64), 0, "dim value = -1  while dim size = 0"),
    ((3, 0), np.zeros((3, 2), np.int64), 0, "indices shape [3, 2] does not fit data shape [3, 0] on axis 0"),
]


@pytest.mark.parametrize("shape,idx,axis,printed", GATHER_EMPTY_DATA)
def test_gather_elements_refuses_indices_into_empty_data(shape, idx, axis, printed):
    proc, got = run_op("GatherElements_int16_t", [np.zeros(shape, np.int16), idx], attr="I:axis=%d" % axis)
    assert_refused(proc, got, printed, (shape, idx.shape, axis))


def test_gather_elements_empty_data_and_empty_indices():
    proc, got = run_op("GatherElements_int16_t", [np.zeros((3, 0), np.int16), np.zeros((3, 0), np.int64)],
                       attr="I:axis=1")
    assert proc.returncode == 0 and got.shape == (3, 0), proc.stdout


def scatter_reference(data, idx, updates):
    """Tuple-index assignment in row-major order of the tuples (the last of
    repeated tuples wins)."""
    out = data.copy()
    if idx.ndim == 1:
        out[idx[0]] = updates.reshape(out[idx[0]].shape) if updates.size == out[idx[0]].size else updates
        return out
    depth = idx.shape[-1]
    rows = idx.reshape(-1, depth)
    slices = updates.reshape((rows.shape[0],) + data.shape[depth:])
    for t, s in zip(rows, slices):
        out[tuple(t)] = s
    return out


# (data shape, indices shape): indices ranks 1 to 6, every depth, and data of
# 4,999 / 5,000 elements around the split.
SCATTER_CASES = [
    ((5,), (1,)), ((4, 3), (1,)), ((3, 2), (2, 1)), ((4, 3), (3, 2)), ((2, 2, 2), (1, 2, 2)), ((3, 4, 5), (2, 3, 1)),
    ((3, 4, 5), (2, 2, 2, 3)), ((4, 3, 2, 2), (2, 1, 2, 2, 2)), ((4, 3, 2, 2), (2, 1, 2, 1, 2, 1)),
    ((4999,), (3000, 1)), ((5000,), (3000, 1)), ((1000, 5, 2), (9, 7, 1)),
]


@pytest.mark.parametrize("key,dtype", keys("ScatterNd"))
def test_scatter_nd_matches_tuple_assignment(key, dtype):
    rng = rng_for(key)
    for shape, ishape in pick(SCATTER_CASES, key, rng, 4):
        data = random_array(dtype, shape, rng)
        if len(ishape) == 1:
            idx = rng.integers(0, shape[0], size=ishape)
            ushape = (max(1, int(np.prod(shape[1:]))),)
        else:
            depth = ishape[-1]
            # Repeated tuples included: the last one in row-major order wins.
            idx = np.stack([rng.integers(0, shape[c], size=ishape[:-1]) for c in range(depth)], axis=-1)
            ushape = ishape[:-1] + shape[depth:]
        updates = random_array(dtype, ushape, rng)
        want = scatter_reference(data, idx, updates)
        for itype in (np.int32, np.int64):
            proc, got = run_op(key, [data, idx.astype(itype), updates])
            assert proc.returncode == 0, (key, shape, ishape, proc.stdout)
            assert_same_bits(got, want, key)


def test_scatter_nd_examples():
    data = np.array([[1, 2], [3, 4], [5, 6]], np.float32)
    proc, got = run_op("ScatterNd", [data, np.array([[2], [0]], np.int32), np.array([[7, 8], [9, 10]], np.float32)])
    assert proc.returncode == 0 and got.tolist() == [[9, 10], [3, 4], [7, 8]]
    # No tuple: the output is the data.
    proc, got = run_op("ScatterNd_int8_t", [data.astype(np.int8), np.zeros((0, 1), np.int64), np.zeros((0, 2), np.int8)])
    assert proc.returncode == 0 and got.tolist() == data.tolist()
    # Repeated tuples on the split path (5,000 elements and more), spread over
    # every chunk: the last in row-major order wins, as on the serial path.
    big = np.zeros((8000, 2), np.int64)
    idx = np.tile(np.array([[5], [7000], [5]], np.int64), (600, 1))
    upd = np.arange(idx.shape[0] * 2, dtype=np.int64).reshape(-1, 2)
    proc, got = run_op("ScatterNd_int64_t", [big, idx, upd])
    assert proc.returncode == 0
    assert_same_bits(got, scatter_reference(big, idx, upd))


def test_scatter_nd_refusals():
    data = np.zeros((3, 2), np.float32)
    rows = [
        # (indices, updates, words printed)
        (np.array([[3]], np.int64), np.zeros((1, 2), np.float32), "index 3 of tuple 0 is out of range for dim 0"),
        (np.array([[0], [-1]], np.int32), np.zeros((2, 2), np.float32), "index -1 of tuple 1"),
        (np.array([[0, 2**32]], np.int64), np.zeros((1,), np.float32), "index 4294967296 of tuple 0"),
        (np.array([0, 1], np.int64), np.zeros((2,), np.float32), "rank-1 indices"),
        (np.zeros((2, 0), np.int64), np.zeros((2, 3, 2), np.float32), "do not fit"),             # depth 0
        (np.zeros((1, 3), np.int64), np.zeros((1,), np.float32), "do not fit"),                  # depth 3 > rank 2
        (np.array([[0]], np.int64), np.zeros((1, 3), np.float32), "do not fit"),                 # slice too wide
        (np.array([0], np.int64), np.zeros((3,), np.float32), "rank-1 indices"),                 # 3 > one slice
        (np.zeros((1,) * 7, np.int64), np.zeros((1,), np.float32), "rank 7 are not supported"),
        (np.int64(0), np.zeros((2,), np.float32), "rank 0 are not supported"),
        (np.array([[0]], np.int16), np.zeros((1, 2), np.float32), "indices must be int32 or int64"),
        (np.array([[0]], np.uint8), np.zeros((1, 2), np.float32), "indices must be int32 or int64"),
    ]
    for idx, upd, printed in rows:
        proc, _ = run_op("ScatterNd_float", [data, idx, upd])
        assert proc.returncode == 1 and printed in proc.stdout, (idx.shape, upd.shape, proc.stdout)
