"""Upsample and InstanceNorm through op_run against PyTorch (F.interpolate,
F.instance_norm) on the channel-last tensors transposed, and the tables where
the die's rules differ from PyTorch: Upsample without either flag or with
both (no PyTorch mode), truncating integer stores, single-precision nearest
positions, the integer compute type of a Float64-tagged input."""
import itertools

import numpy as np
import pytest

from op_tester import TYPES_EIGHT, assert_same_bits, run_op

torch = pytest.importorskip("torch")
F = torch.nn.functional


def to_nchw(x):
    """[..., H, W, C] as a PyTorch batch [B, C, H, W] (leading dims folded)."""
    lead = x.shape[:-3]
    b = int(np.prod(lead)) if lead else 1
    return torch.from_numpy(np.ascontiguousarray(x.reshape((b,) + x.shape[-3:]).transpose(0, 3, 1, 2)))


def from_nchw(t, lead):
    y = t.numpy().transpose(0, 2, 3, 1)
    return np.ascontiguousarray(y.reshape(tuple(lead) + y.shape[1:]))


def up_attr(method, out_hw, align=False, half=False):
    return "S:method=%s;B:align_corners=%s;B:half_pixel_center=%s;A:output_shape=[%d,%d]" % (
        method, "true" if align else "false", "true" if half else "false", *out_hw)


def torch_resize(x, method, out_hw, align):
    mode = {"nearestneighbor": "nearest", "bilinear": "bilinear", "bicubic": "bicubic"}[method]
    kwargs = {} if mode == "nearest" else {"align_corners": align}
    t = F.interpolate(to_nchw(x.astype(np.float64)), size=out_hw, mode=mode, **kwargs)
    return from_nchw(t, x.shape[:-3])


# The PyTorch modes: (method, align_corners, half_pixel_center). Bilinear
# and bicubic: half-pixel centres are align_corners=False, align_corners
# alone is align_corners=True. Nearest ignores both flags.
TORCH_MODES = [("nearestneighbor", False, False), ("nearestneighbor", True, True),
               ("bilinear", False, True), ("bilinear", True, False),
               ("bicubic", False, True), ("bicubic", True, False)]
# (input shape, output H, W): enlarge, reduce, mixed, rank 3 and 5, one
# large enough to be split over the pool, an input extent of 1.
SHAPES = [((1, 4, 5, 3), (8, 10)), ((2, 9, 7, 2), (4, 3)), ((6, 6, 4), (3, 11)), ((2, 2, 3, 5, 2), (7, 4)),
          ((2, 20, 24, 8), (40, 37)), ((1, 1, 6, 2), (5, 9))]


@pytest.mark.parametrize("method,align,half", TORCH_MODES)
@pytest.mark.parametrize("shape,out_hw", SHAPES)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_upsample_matches_pytorch(method, align, half, shape, out_hw, dtype):
    rng = np.random.default_rng(5)
    x = rng.standard_normal(shape).astype(dtype)
    key = "Upsample_float" if dtype == np.float32 else "Upsample_double"
    proc, got = run_op(key, [x], attr=up_attr(method, out_hw, align, half))
    assert got is not None, proc.stdout + proc.stderr
    want = torch_resize(x, method, out_hw, align)
    assert got.shape == want.shape
    tol = 2e-5 if dtype == np.float32 else 1e-12
    np.testing.assert_allclose(got, want, rtol=tol, atol=tol)


@pytest.mark.parametrize("type_name", [t for t in TYPES_EIGHT if t not in ("float", "double")])
@pytest.mark.parametrize("method,align,half", TORCH_MODES)
def test_upsample_integer_types_truncate_the_pytorch_value(type_name, method, align, half):
    """Integer elements: PyTorch's value on the same numbers, truncated
    toward zero; the single-precision scale and weights may land one off."""
    dtype = TYPES_EIGHT[type_name]
    rng = np.random.default_rng(9)
    # Mid-range values: the cubic overshoot stays inside every type.
    x = rng.integers(20, 100, size=(2, 5, 6, 3)).astype(dtype)
    proc, got = run_op("Upsample_" + type_name, [x], attr=up_attr(method, (9, 4), align, half))
    assert got is not None, proc.stdout + proc.stderr
    want = np.trunc(torch_resize(x, method, (9, 4), align))
    assert got.dtype == dtype
    diff = got.astype(np.float64) - want
    assert np.all(np.abs(diff) <= 1), diff


def row_case(key, method, row, out_w, align, half, want):
    return (key, method, row, out_w, align, half, want)


# Where the die's rules have no PyTorch mode or differ from it: (key,
# method, one input row (height 2, both rows equal), output width, flags,
# the expected output row).
ROWS = [
    # neither flag: positions k * scale, the last column clamps to the edge
    row_case("Upsample_float", "bilinear", [0, 100], 4, False, False, [0, 50, 100, 100]),
    # both flags: scale 1/3 with half-pixel offsets
    row_case("Upsample_float", "bilinear", [0, 100], 4, True, True,
             [0] + [np.float32(100 * np.float64(np.float32((k + 0.5) * np.float64(np.float32(1 / 3)) - 0.5)))
                    for k in (1, 2, 3)]),
    # truncated, not rounded
    row_case("Upsample_uint8_t", "BiLinear", [0, 255], 4, False, False, [0, 127, 255, 255]),
    row_case("Upsample_uint8_t", "bilinear", [0, 255], 4, False, True, [0, 63, 191, 255]),
    row_case("Upsample_uint8_t", "bilinear", [0, 255], 4, True, False, [0, 85, 170, 255]),
    row_case("Upsample_int16_t", "bilinear", [0, -10], 4, False, True, [0, -2, -7, -10]),
    # bicubic without flags: even outputs reproduce their input, odd ones
    # weigh (-0.09375, 0.59375, 0.59375, -0.09375)
    row_case("Upsample_float", "bicubic", [0, 8, 16, 0], 8, False, False,
             [0, 3.25, 8, 14.25, 16, 8.75, 0, -1.5]),
    # nearest in single precision: 2 -> 82 puts column 41 on input 0
    row_case("Upsample_int32_t", "NEARESTNEIGHBOR", [3, 7], 82, False, False, [3] * 42 + [7] * 40),
    row_case("Upsample_int8_t", "nearestneighbor", [1, 2, 3], 7, True, True, [1, 1, 1, 2, 2, 3, 3]),
]


@pytest.mark.parametrize("key,method,row,out_w,align,half,want", ROWS)
def test_upsample_rows(key, method, row, out_w, align, half, want):
    dtype = TYPES_EIGHT.get(key.split("_", 1)[1], np.float32) if "_" in key else np.float32
    x = np.array([row, row], dtype=dtype).reshape(1, 2, len(row), 1)
    proc, got = run_op(key, [x], attr=up_attr(method, (2, out_w), align, half))
    assert got is not None, proc.stdout + proc.stderr
    np.testing.assert_array_equal(got[0, 0, :, 0], np.array(want, dtype=dtype))
    np.testing.assert_array_equal(got[0, 1, :, 0], got[0, 0, :, 0])


def test_upsample_bicubic_weights_below_one_truncate():
    """A constant 100 uint8 image 3 x 3 -> 9 x 9 with half-pixel centres:
    where the single-precision weights sum just below 1 the store gives 99."""
    x = np.full((1, 3, 3, 1), 100, np.uint8)
    proc, got = run_op("Upsample_uint8_t", [x], attr=up_attr("bicubic", (9, 9), False, True))
    assert got is not None, proc.stdout
    want = np.full((9, 9), 100, np.uint8)
    want[[2, 5, 8], :] = 99
    want[:, [2, 5, 8]] = 99
    np.testing.assert_array_equal(got[0, :, :, 0], want)


@pytest.mark.parametrize("method", ["bilinear", "bicubic"])
@pytest.mark.parametrize("half", [False, True])
def test_upsample_integer_compute_type_picks_one_element(method, half):
    """An int32 instance given a Float64-tagged input computes in int32: an
    enlargement's scale truncates to 0 (every output is pixel (0, 0)), a
    reduction 8 -> 4 takes sample 2k."""
    values = np.arange(1, 8 * 8 * 2 + 1, dtype=np.int32).reshape(1, 8, 8, 2)
    tagged = np.zeros((1, 8, 8, 2), np.float64)
    tagged.view(np.int32).reshape(-1)[:values.size] = values.reshape(-1)
    proc, got = run_op("Upsample_int32_t", [tagged], out_dtype="int32", attr=up_attr(method, (4, 4), False, half))
    assert got is not None, proc.stdout
    assert_same_bits(got, values[:, ::2, ::2])
    small = tagged.reshape(-1)[:2 * 2 * 2].reshape(1, 2, 2, 2).copy()
    small.view(np.int32).reshape(-1)[:8] = values.reshape(-1)[:8]
    proc, got = run_op("Upsample_int32_t", [small], out_dtype="int32", attr=up_attr(method, (4, 4), False, half))
    assert got is not None, proc.stdout
    assert_same_bits(got, np.broadcast_to(values[:, :1, :1], (1, 4, 4, 2)).copy())


def test_upsample_align_corners_to_one_reads_index_zero():
    """align_corners with an output extent of 1 takes scale 0 (as PyTorch)."""
    x = np.arange(4 * 5 * 2, dtype=np.float32).reshape(1, 4, 5, 2)
    for method in ("bilinear", "bicubic"):
        proc, got = run_op("Upsample", [x], attr=up_attr(method, (1, 1), True, False))
        assert got is not None, proc.stdout
        assert_same_bits(got, x[:, :1, :1])


REFUSALS = [
    # (input shape, attribute string, text printed)
    ((1, 4, 4, 1), up_attr("nearest", (2, 2)), "unknown method"),
    ((1, 4, 4, 1), up_attr("near-estneighbor", (2, 2)), "unknown method"),
    ((4, 4), up_attr("bilinear", (2, 2)), "rank 3"),
    ((1, 4, 4, 1), "S:method=bilinear;B:align_corners=false;B:half_pixel_center=false;A:output_shape=[2]",
     "two non-negative"),
    ((1, 4, 4, 1), up_attr("bilinear", (2, -2)), "two non-negative"),
    ((1, 4, 4, 1), "S:method=bilinear;B:half_pixel_center=false;A:output_shape=[2,2]", "align_corners"),
    ((1, 4, 4, 1), "S:method=bilinear;I:align_corners=1;B:half_pixel_center=false;A:output_shape=[2,2]",
     "align_corners"),
]


@pytest.mark.parametrize("shape,attr,text", REFUSALS)
def test_upsample_refusals(shape, attr, text):
    proc, got = run_op("Upsample_float", [np.ones(shape, np.float32)], attr=attr)
    assert got is None and text in proc.stdout, proc.stdout


def test_upsample_zero_output_extent_writes_nothing():
    proc, got = run_op("Upsample_float", [np.ones((1, 3, 3, 2), np.float32)], attr=up_attr("bilinear", (0, 4)))
    assert got is not None and got.shape == (1, 0, 4, 2), proc.stdout


def norm_attr(eps):
    return "F:eps=%r" % eps


@pytest.mark.parametrize("key,dtype", [("InstanceNorm_float", np.float32), ("InstanceNorm_double", np.float64),
                                       ("InstanceNorm", np.float32)])
@pytest.mark.parametrize("shape", [(2, 5, 3), (1, 4, 6, 7), (3, 2, 3, 4, 5), (2, 40, 50, 16)])
def test_instance_norm_matches_pytorch(key, dtype, shape):
    rng = np.random.default_rng(13)
    x = (rng.standard_normal(shape) * 3 + 1).astype(dtype)
    c = shape[-1]
    scale = rng.uniform(0.5, 2, c).astype(np.float32)
    bias = rng.uniform(-1, 1, c).astype(np.float32)
    proc, got = run_op(key, [x, scale, bias], attr=norm_attr(1e-5))
    assert got is not None, proc.stdout + proc.stderr
    t = torch.from_numpy(np.moveaxis(x, -1, 1).astype(np.float64).copy())
    want = np.moveaxis(F.instance_norm(t, weight=torch.from_numpy(scale.astype(np.float64)),
                                       bias=torch.from_numpy(bias.astype(np.float64)), eps=1e-5).numpy(), 1, -1)
    tol = 1e-4 if dtype == np.float32 else 1e-10
    np.testing.assert_allclose(got, want.astype(dtype), rtol=tol, atol=tol)


@pytest.mark.parametrize("key,dtype,eps,want", [
    # rank 2: M = 1, variance 0; eps > 0 gives the bias
    ("InstanceNorm_float", np.float32, 1e-3, "bias"),
    ("InstanceNorm_double", np.float64, 1e-50, "bias"),
    # eps 1e-50 narrows to 0 in the float instance: 0 / 0
    ("InstanceNorm_float", np.float32, 1e-50, "nan"),
])
def test_instance_norm_single_position(key, dtype, eps, want):
    x = np.array([[1, 2, 3], [4, 5, 6]], dtype)
    bias = np.array([0.5, -1, 2], np.float32)
    proc, got = run_op(key, [x, np.ones(3, np.float32), bias], attr=norm_attr(eps))
    assert got is not None, proc.stdout
    if want == "nan":
        assert np.all(np.isnan(got))
    else:
        np.testing.assert_array_equal(got, np.broadcast_to(bias.astype(dtype), x.shape))


def test_instance_norm_refusals():
    x = np.ones((2, 3, 4), np.float32)
    one = np.ones(4, np.float32)
    proc, got = run_op("InstanceNorm_float", [x, one, one], attr="")
    assert got is None and "eps" in proc.stdout
    proc, got = run_op("InstanceNorm_float", [x, np.ones(3, np.float32), one], attr=norm_attr(1e-5))
    assert got is None and "input 1 needs 4 float32" in proc.stdout
    proc, got = run_op("InstanceNorm_float", [x, one, one.astype(np.float64)], attr=norm_attr(1e-5))
    assert got is None and "input 2 needs 4 float32" in proc.stdout
    proc, got = run_op("InstanceNorm_float", [np.ones(4, np.float32), one, one], attr=norm_attr(1e-5))
    assert got is None and "rank 2" in proc.stdout
    proc, got = run_op("InstanceNorm_float", [x, one], attr=norm_attr(1e-5))
    assert got is None
