"""StrideSlice, DynStrideSlice, Pad, CeilPad and DynPad through op_run
against numpy (x[b:e:s], np.pad with a constant) over element types, ranks,
axis signs and index tensor types, and the refusals of axes, strides and
widths that would reach outside a tensor. Where the die differs from numpy
(a negative-stride begin or end is clamped into [-1, n - 1], never wrapped;
a positive-stride begin below -n wraps modulo n) the test says so in a
table."""
import numpy as np
import pytest

from op_tester import assert_same_bits, keys_eight as keys, pick, random_array, rng_for, run_op


def lst(values):
    return "[%s]" % ",".join(str(int(v)) for v in values)


def numpy_slice(n, b, e, s):
    """The slice numpy needs for the elements the operators take on one axis
    of length n: begin and end of a negative stride are clamped into
    [-1, n - 1], and -1 means "before element 0", not the last element."""
    if s > 0:
        return slice(b, e, s)
    b, e = max(-1, min(n - 1, b)), max(-1, min(n - 1, e))
    if b == -1:
        return slice(0, 0, s)
    return slice(b, None if e == -1 else e, s)


def random_request(shape, rng):
    """Distinct axes (either sign) with begin, end and stride inside the range
    where the per-axis rule and numpy agree once numpy_slice translates."""
    r = len(shape)
    count = int(rng.integers(0, r + 1))
    axes = rng.permutation(r)[:count]
    signed = [int(a) - r if rng.random() < 0.5 else int(a) for a in axes]
    begin, end, stride, index = [], [], [], [slice(None)] * r
    for a in axes:
        n = shape[a]
        s = int(rng.choice([1, 1, 2, 3, -1, -2]))
        b = int(rng.integers(-n, n + 3))
        e = int(rng.integers(-n, n + 3))
        if s < 0:
            b = int(rng.integers(-1, n + 3))
            e = int(rng.integers(-3, n + 1))
        begin.append(b)
        end.append(e)
        stride.append(s)
        index[a] = numpy_slice(n, b, e, s)
    return signed, begin, end, stride, tuple(index)


SHAPES = [(9,), (4, 6), (3, 4, 5), (2, 3, 4, 5), (2, 3, 2, 3, 2), (2, 1, 3, 2, 2, 3), (2, 2, 1, 3, 2, 2, 2), (50, 70)]


@pytest.mark.parametrize("key,dtype", keys("StrideSlice"))
def test_stride_slice_matches_numpy(key, dtype):
    rng = rng_for(key)
    for shape in pick(SHAPES, key, rng):
        x = random_array(dtype, shape, rng)
        for _ in range(3):
            axes, begin, end, stride, index = random_request(shape, rng)
            attr = "A:axes=%s;A:begin=%s;A:end=%s;A:stride=%s" % (lst(axes), lst(begin), lst(end), lst(stride))
            proc, got = run_op(key, [x], attr=attr)
            assert proc.returncode == 0, (key, shape, attr, proc.stdout, proc.stderr)
            assert_same_bits(got, x[index].copy(), "%s %s %s" % (key, shape, attr))


@pytest.mark.parametrize("key,dtype", keys("DynStrideSlice"))
def test_dyn_stride_slice_matches_numpy(key, dtype):
    rng = rng_for(key)
    for i, shape in enumerate(pick(SHAPES, key, rng, 4)):
        x = random_array(dtype, shape, rng)
        axes, begin, end, stride, index = random_request(shape, rng)
        itype = [np.int16, np.int32, np.int64][i % 3]
        # Index tensors of one value still count as lists; empty ones would be refused.
        begin, end = begin or [0], end or [0]
        inputs = [x, np.array(begin, itype), np.array(end, np.int64)]
        if i % 2 == 0 or any(s != 1 for s in stride):
            inputs.append(np.array(stride or [1], np.int32))
        proc, got = run_op(key, inputs, attr="A:axes=%s" % lst(axes))
        assert proc.returncode == 0, (key, shape, axes, begin, end, stride, proc.stdout, proc.stderr)
        assert_same_bits(got, x[index].copy(), key)


# Where the die differs from numpy on one axis of length 10: literal tables.
SLICE_DIFFERENCES = [
    (-1, -11, -1, []),                   # numpy: the whole axis reversed; here begin -1 takes nothing
    (9, -1, -1, list(range(9, -1, -1))),  # numpy: end -1 is element 9, empty; here it reaches element 0
    (12, 5, -1, [9, 8, 7, 6]),           # begin clamped to 9 (numpy too), length 4, not 7
    (-15, 10, 1, [5, 6, 7, 8, 9]),       # numpy clamps -15 to 0; here it wraps modulo 10
    (3, -20, -1, [3, 2, 1, 0]),          # numpy wraps -20 to 0, stops before it
]


@pytest.mark.parametrize("b,e,s,want", SLICE_DIFFERENCES)
def test_stride_slice_difference_table(b, e, s, want):
    x = np.arange(10, dtype=np.int32)
    proc, got = run_op("StrideSlice_int32_t", [x], attr="A:axes=[0];A:begin=[%d];A:end=[%d];A:stride=[%d]" % (b, e, s))
    assert proc.returncode == 0, proc.stdout
    assert_same_bits(got, np.array(want, np.int32))


def test_stride_slice_refusals():
    x = np.zeros((4, 6), np.float32)
    rows = [
        ("A:axes=[2];A:begin=[0];A:end=[1];A:stride=[1]", "axis 2 is out of range for rank 2"),
        ("A:axes=[-3];A:begin=[0];A:end=[1];A:stride=[1]", "axis -3 is out of range for rank 2"),
        ("A:axes=[1,-1];A:begin=[0,0];A:end=[1,1];A:stride=[1,1]", "axis -1 is named twice"),
        ("A:axes=[0,1];A:begin=[0];A:end=[1,1];A:stride=[1,1]", "2 axes need as many begin, end and stride"),
        ("A:axes=[0];A:begin=[0];A:end=[3];A:stride=[0]", "the stride of axis 0 is 0"),
        ("A:axes=[0];A:begin=[0];A:end=[3]", None),
        ("A:axes=[0];A:begin=[0];A:end=[3];I:stride=1", None),
    ]
    for attr, printed in rows:
        proc, _ = run_op("StrideSlice_float", [x], attr=attr)
        assert proc.returncode == 1, attr
        assert (proc.stdout == "") if printed is None else (printed in proc.stdout), (attr, proc.stdout)
    for shape in [(), (1,) * 8]:
        proc, _ = run_op("StrideSlice_float", [np.zeros(shape, np.float32)],
                         attr="A:axes=[];A:begin=[];A:end=[];A:stride=[]")
        assert proc.returncode == 1 and proc.stdout == "No support dims: %d\n" % len(shape)
    bad = [np.array([0], np.float32), np.array([3], np.int64)]
    proc, _ = run_op("DynStrideSlice_float", [x] + bad, attr="A:axes=[0]")
    assert proc.returncode == 1 and "the begin tensor must be int16, int32 or int64" in proc.stdout
    proc, _ = run_op("DynStrideSlice_float", [x, np.array([0], np.int8), np.array([3], np.int64)], attr="A:axes=[0]")
    assert proc.returncode == 1 and "type 2" in proc.stdout


def padded(x, pads, value):
    return np.pad(x, pads, constant_values=value) if x.ndim else x.copy()


def pad_pairs(shape, rng, axes=None):
    r = len(shape)
    chosen = list(range(r)) if axes is None else axes
    widths = rng.integers(0, 3, size=2 * len(chosen)).tolist()
    pads = [(0, 0)] * r
    for i, a in enumerate(chosen):
        pads[a] = (widths[2 * i], widths[2 * i + 1])
    return widths, pads


PAD_SHAPES = [(), (5,), (3, 4), (2, 3, 4), (2, 1, 3, 2), (2, 2, 1, 2, 3), (1, 2, 2, 3, 1, 2), (60, 70), (0, 3)]


@pytest.mark.parametrize("key,dtype", keys("Pad"))
def test_pad_matches_numpy(key, dtype):
    rng = rng_for(key)
    for shape in pick(PAD_SHAPES, key, rng, 4):
        x = random_array(dtype, shape, rng)
        value = random_array(dtype, (2,), rng)
        r = len(shape)
        for use_axes in (False, True):
            axes = None
            attr = ""
            if use_axes:
                axes = [int(a) for a in rng.permutation(r)[:int(rng.integers(0, r + 1))]]
                attr = "A:axes=%s;" % lst(axes)
            widths, pads = pad_pairs(shape, rng, axes)
            proc, got = run_op(key, [x, value], attr=attr + "A:pad_size=%s" % lst(widths))
            assert proc.returncode == 0, (key, shape, attr, widths, proc.stdout, proc.stderr)
            assert_same_bits(got, padded(x, pads, value[0]), key)


@pytest.mark.parametrize("key,dtype", keys("DynPad"))
def test_dyn_pad_matches_numpy(key, dtype):
    rng = rng_for(key)
    # Rank 0 has no widths, and an empty width tensor is refused.
    for i, shape in enumerate(pick(PAD_SHAPES[1:], key, rng, 4)):
        x = random_array(dtype, shape, rng)
        value = random_array(dtype, (1,), rng)
        axes = [int(a) for a in rng.permutation(len(shape))[:1]] if i % 2 else None
        widths, pads = pad_pairs(shape, rng, axes)
        attr = "" if axes is None else "A:axes=%s" % lst(axes)
        wtype = [np.int16, np.int32, np.int64][i % 3]
        proc, got = run_op(key, [x, value, np.array(widths, wtype)], attr=attr)
        assert proc.returncode == 0, (key, shape, widths, proc.stdout, proc.stderr)
        assert_same_bits(got, padded(x, pads, value[0]), key)


@pytest.mark.parametrize("key,dtype", keys("CeilPad"))
def test_ceil_pad_matches_numpy(key, dtype):
    rng = rng_for(key)
    for shape in pick(PAD_SHAPES, key, rng, 4):
        x = random_array(dtype, shape, rng)
        value = random_array(dtype, (1,), rng)
        steps = rng.integers(0, 5, size=int(rng.integers(0, len(shape) + 1))).tolist()
        pads = [(0, (-d) % c if c else 0) for d, c in zip(shape, steps)] + [(0, 0)] * (len(shape) - len(steps))
        proc, got = run_op(key, [x, value], attr="A:ceil_size=%s" % lst(steps))
        assert proc.returncode == 0, (key, shape, steps, proc.stdout, proc.stderr)
        assert_same_bits(got, padded(x, pads, value[0]), key)


def test_pad_refusals():
    x = np.zeros((4, 5), np.float32)
    v = np.array([1], np.float32)
    rows = [
        ("Pad_float", [x, v], "A:pad_size=[1,1,1]", "pad_size holds 3 widths, rank 2 needs 4"),
        ("Pad_float", [x, v], "A:axes=[0,1];A:pad_size=[1,1]", "pad_size holds 2 widths, 2 axes need 4"),
        ("Pad_float", [x, v], "A:axes=[2];A:pad_size=[1,1]", "pad axis 2 is out of range for rank 2"),
        ("Pad_float", [x, v], "A:axes=[-1];A:pad_size=[1,1]", "pad axis -1 is out of range for rank 2"),
        ("Pad_float", [x, v], "A:pad_size=[1,1,-1,0]", "pad width -1 is negative"),
        ("Pad_float", [x, v], "A:pad_size=[9223372036854775807,1,0,0]", "the padded extent of axis 0 overflows"),
        ("Pad_float", [x, v], "I:pad_size=1", None),
        ("Pad_float", [x, v], "I:axes=1;A:pad_size=[1,1,1,1]", None),
        ("Pad_float", [x, np.array([1], np.float64)], "A:pad_size=[1,1,1,1]", "pad value input must hold one element"),
        ("CeilPad_float", [x, v], "A:ceil_size=[2,2,2]", "ceil_size has 3 entries for rank 2"),
        ("CeilPad_float", [x, v], "A:ceil_size=[-4]", "ceil_size entry -4 is negative"),
        ("DynPad_float", [x, v, np.array([1, 1, 1, 1], np.float32)], "", "pad size tensor must be int16, int32 or int64"),
        ("DynPad_float", [x, v, np.array([1, 1, 1], np.int32)], "", "the pad size tensor holds 3 widths, rank 2 needs 4"),
    ]
    for key, inputs, attr, printed in rows:
        proc, _ = run_op(key, inputs, attr=attr)
        assert proc.returncode == 1, (key, attr)
        assert (proc.stdout == "") if printed is None else (printed in proc.stdout), (key, attr, proc.stdout)
    proc, _ = run_op("Pad_float", [np.zeros((1,) * 7, np.float32), v], attr="A:pad_size=[%s]" % ",".join(["0"] * 14))
    assert proc.returncode == 1 and proc.stdout == "No support dims: 7\n"


def test_pad_of_empty_data_fills_with_the_pad_value():
    # Unsigned 16-bit 65535 and signed 8-bit -1 as pad values, empty data of rank 7.
    proc, got = run_op("Pad_uint16_t", [np.zeros((0, 3), np.uint16), np.array([65535, 1], np.uint16)],
                       attr="A:pad_size=[2,1,0,0]")
    assert proc.returncode == 0 and (got == 65535).all() and got.shape == (3, 3)
    proc, got = run_op("DynPad_int8_t", [np.zeros((1, 0, 1, 1, 1, 1, 1), np.int8), np.array([-1], np.int8),
                                         np.array([1, 1], np.int64)], attr="A:axes=[1]")
    assert proc.returncode == 0 and (got == -1).all() and got.shape == (1, 2, 1, 1, 1, 1, 1)
