"""GridSampler, MaxPoolMask, IndexMaxUnPool2D and MaxUnpool through op_run
against PyTorch (F.grid_sample, F.max_pool2d with indices, F.max_unpool2d) on
the channel-last tensors transposed, and the tables where the die's rules
differ from PyTorch: the window selection's NaN rule, the integer sampler
(one element copied), nearest rounding, the "zp" fill."""
import itertools

import numpy as np
import pytest

from op_tester import assert_refused, assert_same_bits, run_op

torch = pytest.importorskip("torch")
F = torch.nn.functional

TYPES = {"uint8_t": np.uint8, "int8_t": np.int8, "uint16_t": np.uint16, "int16_t": np.int16,
         "int32_t": np.int32, "int64_t": np.int64, "float": np.float32, "double": np.float64}


def nchw(x):
    return torch.from_numpy(np.ascontiguousarray(x.transpose(0, 3, 1, 2)))


def nhwc(t):
    return np.ascontiguousarray(t.numpy().transpose(0, 2, 3, 1))


def sampler_attr(mode, padding, align):
    return "S:mode=%s;S:padding_mode=%s;B:align_corners=%s" % (mode, padding, "true" if align else "false")


def torch_grid_sample(x, grid, mode, padding, align):
    return nhwc(F.grid_sample(nchw(x), torch.from_numpy(grid[..., :2].copy()), mode=mode, padding_mode=padding,
                              align_corners=align))


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("mode,padding,align",
                         list(itertools.product(["bilinear", "nearest", "bicubic"], ["zeros", "border", "reflection"],
                                                [False, True])))
def test_grid_sample_matches_pytorch(mode, padding, align, dtype):
    rng = np.random.default_rng(31)
    x = rng.standard_normal((2, 7, 9, 5)).astype(dtype)
    # Points beyond the edges reach every padding rule; a third grid entry is
    # not read. Nearest rounds halves differently from PyTorch and chooses
    # index 0 in (-1.5, -0.5) (see the difference table): its points keep off
    # both.
    span = 1.0 if mode == "nearest" and padding == "zeros" else 1.4
    grid = rng.uniform(-span, span, size=(2, 4, 6, 3)).astype(dtype)
    key = "GridSampler_" + ("float" if dtype == np.float32 else "double")
    proc, got = run_op(key, [x, grid], attr=sampler_attr(mode, padding, align))
    assert got is not None, proc.stdout + proc.stderr
    want = torch_grid_sample(x, grid, mode, padding, align)
    tol = 2e-5 if dtype == np.float32 else 1e-12
    np.testing.assert_allclose(got, want, rtol=tol, atol=tol * 10)


def test_grid_sample_bare_key_and_channels_copied_in_nearest():
    x = np.arange(2 * 3 * 4 * 6, dtype=np.float32).reshape(2, 3, 4, 6)
    grid = np.array([[[[-1, -1], [1, 1]]], [[[1, -1], [-1, 1]]]], dtype=np.float32)
    proc, got = run_op("GridSampler", [x, grid], attr=sampler_attr("nearest", "zeros", True))
    assert got is not None, proc.stdout
    assert_same_bits(got, np.stack([[[x[0, 0, 0], x[0, 2, 3]]], [[x[1, 0, 3], x[1, 2, 0]]]]))


# Where the die differs from PyTorch, on a 5 x 5 plane: (key, mode, padding,
# align, grid point, the element chosen (y, x) or None for zeros).
DIFFERENCES = [
    # nearest rounds half up (PyTorch half to even): x 2.5 takes column 3
    ("GridSampler_float", "nearest", "zeros", True, (0.25, -1.0), (0, 3)),
    # nearest: every coordinate in (-1.5, -0.5) selects index 0 (PyTorch: -1, outside)
    ("GridSampler_float", "nearest", "zeros", True, (-1.35, -1.0), (0, 0)),
    # integer instances copy the element at the saturated, truncated
    # coordinate: grid (0, 0) with align_corners is the centre (2, 2)
    ("GridSampler_int32_t", "bilinear", "zeros", True, (0, 0), (2, 2)),
    ("GridSampler_int32_t", "bicubic", "zeros", True, (0, 0), (2, 2)),
    ("GridSampler_int16_t", "bilinear", "border", False, (1, 1), (4, 4)),
    ("GridSampler_int8_t", "bicubic", "zeros", True, (-1, 1), (4, 0)),
    ("GridSampler_uint8_t", "bilinear", "reflection", True, (0, 1), (4, 2)),
    ("GridSampler_int64_t", "bilinear", "zeros", False, (2, 2), None),
]


@pytest.mark.parametrize("key,mode,padding,align,point,chosen", DIFFERENCES)
def test_grid_sample_differences_from_pytorch(key, mode, padding, align, point, chosen):
    dtype = TYPES[key.split("_", 1)[1]]
    side = 5
    x = (np.arange(side * side * 3) % 97 + 1).astype(dtype).reshape(1, side, side, 3)
    grid = np.array(point, dtype=dtype).reshape(1, 1, 1, 2)
    proc, got = run_op(key, [x, grid], attr=sampler_attr(mode, padding, align))
    assert got is not None, proc.stdout
    want = np.zeros((1, 1, 1, 3), dtype) if chosen is None else x[:, chosen[0]:chosen[0] + 1, chosen[1]:chosen[1] + 1]
    assert_same_bits(got, want)


def test_grid_sample_refusals():
    x = np.ones((1, 4, 4, 2), np.float32)
    grid = np.zeros((1, 2, 2, 2), np.float32)
    proc, got = run_op("GridSampler_float", [x, grid], attr=sampler_attr("Bilinear", "zeros", True))
    assert_refused(proc, got, "unknown mode")
    proc, got = run_op("GridSampler_float", [x, np.zeros((2, 2, 2, 2), np.float32)],
                       attr=sampler_attr("bilinear", "zeros", True))
    assert_refused(proc, got, "do not match")
    proc, got = run_op("GridSampler_float", [x, np.zeros((1, 2, 2, 1), np.float32)],
                       attr=sampler_attr("bilinear", "zeros", True))
    assert_refused(proc, got, "input [1, 4, 4, 2] and grid [1, 2, 2, 1] do not match")


def pool_attr(kernel, stride, pad, round_mode=None, prefix=""):
    text = "A:%skernel_size=[%d,%d];A:%sstride=[%d,%d];A:%spad_size=[%d,%d,%d,%d]" % (
        prefix, *kernel, prefix, *stride, prefix, *pad)
    if round_mode is not None:
        text += ";I:%sround_mode=%d" % (prefix, round_mode)
    return text


# (input shape, kernel, stride, symmetric padding, ceil mode): PyTorch's
# extents equal ours in every case (its ceil rule drops a last window that
# starts in the end padding; none of these has one).
POOL_CASES = [
    ((1, 4, 4, 3), (2, 2), (2, 2), (0, 0), False),
    ((2, 5, 7, 2), (2, 2), (2, 2), (0, 0), True),
    ((2, 6, 6, 4), (3, 3), (1, 1), (1, 1), False),
    ((1, 9, 8, 3), (3, 2), (2, 2), (1, 0), True),
    ((1, 7, 5, 1), (3, 3), (2, 1), (1, 1), False),
    ((3, 50, 40, 8), (3, 3), (2, 2), (1, 1), False),  # split over the task pool
]


@pytest.mark.parametrize("type_name", ["uint8_t", "int16_t", "int32_t", "int64_t", "float", "double"])
@pytest.mark.parametrize("shape,kernel,stride,pad,ceil", POOL_CASES)
def test_max_pool_mask_matches_pytorch(shape, kernel, stride, pad, ceil, type_name):
    dtype = TYPES[type_name]
    rng = np.random.default_rng(7)
    # Few distinct values, so that ties test the first-in-scan-order rule.
    x = rng.integers(0, 6, size=shape).astype(dtype)
    attr = pool_attr(kernel, stride, (pad[0], pad[0], pad[1], pad[1]), 1 if ceil else 0)
    proc, got = run_op("MaxPoolMask_" + type_name, [x], out_dtype="int32", attr=attr)
    assert got is not None, proc.stdout
    _, idx = F.max_pool2d(nchw(x.astype(np.float64)), kernel, stride, pad, ceil_mode=ceil, return_indices=True)
    assert_same_bits(got, nhwc(idx).astype(np.int32))


@pytest.mark.parametrize("type_name", ["uint8_t", "int8_t", "float", "double"])
@pytest.mark.parametrize("shape,kernel,stride,pad,ceil", POOL_CASES[:1] + POOL_CASES[2:4])
def test_index_max_unpool_matches_pytorch(shape, kernel, stride, pad, ceil, type_name):
    """Non-overlapping and overlapping windows, output plane equal to input
    1's (PyTorch's indices are positions in the output plane)."""
    dtype = TYPES[type_name]
    rng = np.random.default_rng(11)
    source = rng.integers(0, 100, size=shape).astype(dtype)
    pooled, idx = F.max_pool2d(nchw(source.astype(np.float64)), kernel, stride, pad, ceil_mode=ceil,
                               return_indices=True)
    values = rng.integers(1, 100, size=tuple(pooled.shape)).astype(np.float64)
    geometry = pool_attr(kernel, stride, (pad[0], pad[0], pad[1], pad[1]))
    attr = ";".join([geometry, pool_attr(kernel, stride, (pad[0], pad[0], pad[1], pad[1]), 1 if ceil else 0, "index_"),
                     "I:zp=0", "A:output_size=[%d,%d]" % shape[1:3]])
    proc, got = run_op("IndexMaxUnPool2D_" + type_name, [nhwc(torch.from_numpy(values)).astype(dtype), source], attr=attr)
    assert got is not None, proc.stdout
    if kernel[0] > stride[0] or kernel[1] > stride[1]:
        # Overlapping windows: the later window wins (our serial order);
        # PyTorch leaves that order open, so the reference is built here.
        want = np.zeros(shape, dtype)
        v = nhwc(torch.from_numpy(values)).astype(dtype)
        i = nhwc(idx)
        for n, ph, pw, c in itertools.product(*[range(d) for d in v.shape]):
            want[n, i[n, ph, pw, c] // shape[2], i[n, ph, pw, c] % shape[2], c] = v[n, ph, pw, c]
    else:
        want = nhwc(F.max_unpool2d(torch.from_numpy(values), idx, kernel, stride, pad,
                                   output_size=shape[1:3])).astype(dtype)
    assert_same_bits(got, want)


def test_index_max_unpool_fill_and_larger_plane():
    """"zp" fills what no window chooses, converted to T (300 is 44 in uint8);
    a larger output plane keeps input 1's rows and columns."""
    source = np.array([[1, 9, 2, 3], [4, 5, 8, 6]], np.uint8).reshape(1, 2, 4, 1)
    values = np.array([70, 80], np.uint8).reshape(1, 1, 2, 1)
    attr = ";".join([pool_attr((2, 2), (2, 2), (0, 0, 0, 0)), pool_attr((2, 2), (2, 2), (0, 0, 0, 0), None, "index_"),
                     "I:zp=300", "A:output_size=[3,5]"])
    proc, got = run_op("IndexMaxUnPool2D_uint8_t", [values, source], attr=attr)
    assert got is not None, proc.stdout
    want = np.full((1, 3, 5, 1), 44, np.uint8)
    want[0, 0, 1, 0] = 70
    want[0, 1, 2, 0] = 80
    assert_same_bits(got, want)


# The window selection's NaN rule (ours: a NaN never wins, but stays when it
# starts the window; PyTorch: a NaN always wins) and the comparison in T.
SELECTION = [
    ("float", [np.nan, 5, 7], 0),
    ("float", [5, np.nan, 7], 2),
    ("double", [1, 3, np.nan], 1),
    ("uint8_t", [100, 200], 1),
    ("int8_t", [100, -56], 0),
    ("int32_t", [4, 4, 4], 0),
]


@pytest.mark.parametrize("type_name,row,chosen", SELECTION)
def test_window_selection_table(type_name, row, chosen):
    dtype = TYPES[type_name]
    x = np.array(row, dtype=dtype).reshape(1, 1, len(row), 1)
    attr = pool_attr((1, len(row)), (1, 1), (0, 0, 0, 0))
    proc, got = run_op("MaxPoolMask_" + type_name, [x], out_dtype="int32", attr=attr)
    assert got is not None, proc.stdout
    assert got.reshape(-1).tolist() == [chosen]
    unpool = ";".join([attr, pool_attr((1, len(row)), (1, 1), (0, 0, 0, 0), None, "index_"), "I:zp=0",
                       "A:output_size=[1,%d]" % len(row)])
    proc, got = run_op("IndexMaxUnPool2D_" + type_name, [np.array([9], dtype).reshape(1, 1, 1, 1), x], attr=unpool)
    assert got is not None, proc.stdout
    want = np.zeros(len(row), dtype)
    want[chosen] = 9
    assert_same_bits(got.reshape(-1), want)


@pytest.mark.parametrize("type_name", list(TYPES))
@pytest.mark.parametrize("shape,kernel", [((2, 6, 8, 3), (2, 2)), ((3, 30, 30, 7), (3, 3))])
def test_max_unpool_matches_pytorch(shape, kernel, type_name):
    dtype = TYPES[type_name]
    rng = np.random.default_rng(5)
    x = rng.standard_normal(shape)
    pooled, idx = F.max_pool2d(nchw(x), kernel, kernel, return_indices=True)
    pooled = pooled.numpy().astype(dtype).astype(np.float64) if dtype != np.float64 else pooled.numpy()
    want = nhwc(F.max_unpool2d(torch.from_numpy(pooled), idx, kernel, output_size=shape[1:3])).astype(dtype)
    attr = pool_attr(kernel, kernel, (0, 0, 0, 0)) + ";A:output_size=[%d,%d]" % shape[1:3]
    values = nhwc(torch.from_numpy(pooled)).astype(dtype)
    proc, got = run_op("MaxUnpool_" + type_name, [values, nhwc(idx).astype(np.int32)], attr=attr)
    assert got is not None, proc.stdout
    assert_same_bits(got, want)


def test_max_unpool_size_from_input_2_and_refused_index():
    values = np.array([1.5, -0.0, np.nan], np.float32).reshape(1, 1, 3, 1)
    idx = np.array([5, 0, 2], np.int32).reshape(1, 1, 3, 1)
    size = np.array([2, 3], np.int64)
    attr = pool_attr((2, 2), (2, 2), (0, 0, 0, 0))
    proc, got = run_op("MaxUnpool_float", [values, idx, size], attr=attr)
    assert got is not None, proc.stdout
    want = np.zeros((1, 2, 3, 1), np.float32)
    want.reshape(-1)[[5, 0, 2]] = values.reshape(-1)
    assert_same_bits(got, want)
    proc, got = run_op("MaxUnpool_float", [values, np.array([6, 0, 2], np.int32).reshape(1, 1, 3, 1), size], attr=attr)
    assert got is None and "index 6" in proc.stdout
