"""The join, split and reorder operators (Concat, Split, Chunk, Crop, Flip,
Roll) through op_run against numpy over element types, ranks and axes, on
both sides of the task-pool threshold, and the table of refused
configurations."""
import zlib

import numpy as np
import pytest

from op_tester import assert_refused, assert_same_bits, random_array, run_op, run_op_all

TYPES = {
    "uint8_t": np.uint8, "int8_t": np.int8, "uint16_t": np.uint16, "int16_t": np.int16,
    "int32_t": np.int32, "int64_t": np.int64, "float": np.float32, "double": np.float64,
}
CONCAT_TYPES = dict(TYPES, uint32_t=np.uint32, uint64_t=np.uint64)


def rng_for(*parts):
    return np.random.default_rng(zlib.crc32(repr(parts).encode()))


def list_attr(name, values):
    return "A:%s=[%s]" % (name, ",".join(str(v) for v in values))


# (input shapes, axis): ranks 1 to 5, negative axes, empty inputs, a
# one-dimensional output fed by inputs of other ranks, outputs of 5,000 and
# 5,001 elements (the first on the calling thread, the second on the pool).
CONCAT_CASES = [
    ([(2, 3), (2, 2)], 1), ([(2, 3), (1, 3)], 0), ([(2, 3), (2, 5)], -1),
    ([(4,), (6,)], 0), ([(3,), (0,), (2,)], -1),
    ([(2, 3, 4), (2, 1, 4), (2, 0, 4)], 1), ([(2, 3, 4, 5), (2, 3, 4, 2)], 3),
    ([(2, 1, 3, 2, 2), (2, 4, 3, 2, 2)], -4),
    ([(2500,), (2500,)], 0), ([(2500,), (2501,)], 0),
    ([(10, 250), (10, 250)], 1), ([(7, 3, 100), (7, 3, 100), (7, 3, 101)], 2),
    ([(8, 64, 16), (8, 64, 16), (8, 64, 16), (8, 64, 16)], 1),
]


@pytest.mark.parametrize("suffix", list(CONCAT_TYPES))
def test_concat_matches_numpy(suffix):
    dtype = CONCAT_TYPES[suffix]
    rng = rng_for("Concat", suffix)
    for shapes, axis in CONCAT_CASES:
        xs = [random_array(dtype, s, rng) for s in shapes]
        proc, got = run_op("Concat_" + suffix, xs, attr="I:axis=%d" % axis)
        assert proc.returncode == 0, (shapes, axis, proc.stdout, proc.stderr)
        assert_same_bits(got, np.concatenate(xs, axis=axis), err_msg=str((shapes, axis)))


def test_concat_one_dimensional_output_takes_whole_inputs():
    """The first input's rank decides the output's: a one-dimensional first
    input makes a one-dimensional output that takes every input whole."""
    a, b = np.arange(10, 14, dtype=np.int32), np.arange(6, dtype=np.int32).reshape(2, 3)
    proc, got = run_op("Concat_int32_t", [a, b], attr="I:axis=0")
    assert proc.returncode == 0, proc.stdout
    assert_same_bits(got, np.concatenate([a, b.reshape(-1)]))
    proc, got = run_op("Concat_int32_t", [b, a], attr="I:axis=0")
    assert proc.returncode == 1 and got is None


def split_reference(x, axis, pieces):
    bounds = np.cumsum(pieces)
    return np.split(x, bounds, axis=axis)[: len(pieces)]


# (shape, axis, attribute text, piece extents along the axis)
SPLIT_CASES = [
    ((2, 6), 1, "I:num=3", [2, 2, 2]), ((2, 6), -1, "I:num=1", [6]),
    ((6, 2, 3), 0, "A:sizes=[1,2,3]", [1, 2, 3]), ((6, 4), 0, "A:sizes=[2,0,2]", [2, 0, 2]),
    ((6, 4), 0, "A:sizes=[2,2]", [2, 2]), ((3, 4, 5, 2), 2, "I:num=5;A:sizes=[9]", [1] * 5),
    ((2, 3, 2, 2, 6), -1, "I:num=2", [3, 3]), ((10000,), 0, "I:num=2", [5000, 5000]),
    ((5001, 2), 0, "A:sizes=[5000,1]", [5000, 1]),
]

CHUNK_CASES = [
    ((2, 7), 1, 3, [3, 2, 2]), ((10, 3), 0, 4, [3, 3, 2, 2]), ((2, 3), 1, 4, [1, 1, 1, 0]),
    ((0, 3), 0, 3, [0, 0, 0]), ((4, 5, 6), -2, 1, [5]), ((2, 2, 3, 2, 3), 4, 2, [2, 1]),
    ((5001,), 0, 2, [2501, 2500]),
]


@pytest.mark.parametrize("suffix", list(TYPES))
def test_split_and_chunk_match_numpy(suffix):
    dtype = TYPES[suffix]
    rng = rng_for("Split", suffix)
    rows = [("Split", s, a, t, p) for s, a, t, p in SPLIT_CASES]
    rows += [("Chunk", s, a, "I:num=%d" % n, p) for s, a, n, p in CHUNK_CASES]
    for op, shape, axis, text, pieces in rows:
        x = random_array(dtype, shape, rng)
        proc, got = run_op_all(op + "_" + suffix, [x], attr="I:axis=%d;%s" % (axis, text), outputs=len(pieces))
        assert proc.returncode == 0, (op, shape, text, proc.stdout, proc.stderr)
        want = split_reference(x, axis, pieces)
        if op == "Chunk":
            # Chunk is numpy's array_split.
            want = np.array_split(x, len(pieces), axis=axis)
        assert len(got) == len(want)
        for g, w in zip(got, want):
            assert_same_bits(g, w, err_msg=str((op, shape, text)))


def crop_reference(x, axes, sizes):
    index = [slice(None)] * x.ndim
    for j, a in enumerate(axes):
        front, back = sizes[2 * j], sizes[2 * j + 1]
        index[a % x.ndim] = slice(front, x.shape[a] - back)
    return x[tuple(index)]


CROP_CASES = [
    ((4, 6), [1], [1, 2]), ((4, 6), [-1], [1, 2]), ((4, 6), [0, 1], [1, 1, 2, 0]), ((4, 6), [], []),
    ((), [], []), ((3, 4), [0], [1, 2]), ((2, 3, 4, 5, 6, 2, 3), [6, 0, 3], [1, 1, 1, 0, 2, 1]),
    ((5, 1000), [1], [0, 1]), ((5, 1001), [1], [0, 1]), ((7, 7, 7, 7, 7), [2, 4], [1, 1, 0, 3]),
]


@pytest.mark.parametrize("suffix", list(TYPES))
def test_crop_matches_slicing(suffix):
    dtype = TYPES[suffix]
    rng = rng_for("Crop", suffix)
    for shape, axes, sizes in CROP_CASES:
        x = random_array(dtype, shape, rng)
        proc, got = run_op("Crop_" + suffix, [x], attr=list_attr("axes", axes) + ";" + list_attr("crop_size", sizes))
        assert proc.returncode == 0, (shape, axes, sizes, proc.stdout, proc.stderr)
        assert_same_bits(got, np.array(crop_reference(x, axes, sizes), order="C"), err_msg=str((shape, axes, sizes)))


FLIP_CASES = [
    ((2, 3), [0]), ((2, 3), [1, -1]), ((2, 3), [0, 1]), ((2, 3), []), ((), []),
    ((3, 4, 5), [0, 2]), ((2, 3, 2, 3, 2, 3, 2, 2, 2), [1, 4, 8]), ((4999,), [0]), ((5000,), [0]),
    ((50, 101), [1]), ((50, 101), [0]),
]


@pytest.mark.parametrize("suffix", list(TYPES))
def test_flip_matches_numpy(suffix):
    dtype = TYPES[suffix]
    rng = rng_for("Flip", suffix)
    for shape, axes in FLIP_CASES:
        x = random_array(dtype, shape, rng)
        proc, got = run_op("Flip_" + suffix, [x], attr=list_attr("axes", axes))
        assert proc.returncode == 0, (shape, axes, proc.stdout, proc.stderr)
        want = np.flip(x, axis=tuple(sorted({a % x.ndim for a in axes}))) if axes else x
        assert_same_bits(got, np.array(want, order="C"), err_msg=str((shape, axes)))


ROLL_CASES = [
    ((2, 3), [1], [1]), ((2, 3), [-1], [-1]), ((2, 3), [1, 1], [0, 1]), ((2, 3), [2], [0]), ((2, 3), [], []),
    ((5,), [-12], [0]), ((1, 1, 5), [2], [2]), ((1, 1, 5), [3], [0]), ((3, 1, 4), [5, 7], [1, 2]),
    ((1,), [3], [0]), ((), [], []), ((2, 3, 4, 5, 2, 3), [1, -2, 3, 4], [0, 2, 4, 5]),
    ((2, 2500), [1, 777], [0, 1]), ((4999,), [1234], [0]), ((5000,), [-1], [0]), ((1, 5000), [4999], [1]),
]


@pytest.mark.parametrize("suffix", list(TYPES))
def test_roll_matches_numpy(suffix):
    dtype = TYPES[suffix]
    rng = rng_for("Roll", suffix)
    for shape, shifts, dims in ROLL_CASES:
        x = random_array(dtype, shape, rng)
        proc, got = run_op("Roll_" + suffix, [x], attr=list_attr("shifts", shifts) + ";" + list_attr("dims", dims))
        assert proc.returncode == 0, (shape, shifts, dims, proc.stdout, proc.stderr)
        assert_same_bits(got, np.array(np.roll(x, shifts, dims) if dims else x, order="C"), err_msg=str((shape, shifts, dims)))


def test_roll_takes_the_first_listing_of_a_dimension():
    x = np.arange(6, dtype=np.int32).reshape(2, 3)
    proc, got = run_op("Roll_int32_t", [x], attr="A:shifts=[1,2];A:dims=[1,1]")
    assert proc.returncode == 0
    assert_same_bits(got, np.roll(x, 1, 1))


@pytest.mark.parametrize("key", ["Concat", "Split", "Chunk", "Crop", "Flip", "Roll"])
def test_bare_key_is_float(key):
    x = np.arange(12, dtype=np.float32).reshape(3, 4)
    attrs = {"Concat": "I:axis=0", "Split": "I:axis=0;I:num=3", "Chunk": "I:axis=0;I:num=3",
             "Crop": "A:axes=[0];A:crop_size=[1,0]", "Flip": "A:axes=[1]", "Roll": "A:shifts=[1];A:dims=[1]"}
    inputs = [x, x] if key == "Concat" else [x]
    _, bare = run_op_all(key, inputs, attr=attrs[key], outputs=3)
    _, typed = run_op_all(key + "_float", inputs, attr=attrs[key], outputs=3)
    assert bare is not None and len(bare) == len(typed)
    for b, t in zip(bare, typed):
        assert_same_bits(b, t)


# (key, inputs, attributes, outputs, the line printed): refused with exit
# status 1 and the operator's line, or op_run's line naming the step that
# failed where the operator refuses without one.
x23 = np.arange(6, dtype=np.float32).reshape(2, 3)
REFUSED = [
    ("Concat_float", [x23, x23], "I:axis=2", 1, "axis 2 is out of range for rank 2"),
    ("Concat_float", [x23, x23], "I:axis=-3", 1, "axis -3 is out of range for rank 2"),
    ("Concat_float", [x23, np.zeros((3, 3), np.float32)], "I:axis=1", 1, "op_run: Run failed"),
    ("Concat_float", [x23, x23], "F:axis=1", 1, "op_run: DynamicShapeDerived failed"),
    ("Concat_float", [x23], "I:axis=0", 1, "op_run: DynamicShapeDerived failed"),
    ("Split_float", [x23], "I:axis=1;I:num=2", 2, "SplitOpImpl num param error! input_shape[axis] : 3, num: 2."),
    ("Split_float", [x23], "I:axis=1;I:num=0", 2, "SplitOpImpl num param error! input_shape[axis] : 3, num: 0."),
    ("Split_float", [x23], "I:axis=1;I:num=-3", 2, "SplitOpImpl num param error! input_shape[axis] : 3, num: -3."),
    ("Split_float", [x23], "I:axis=1;A:sizes=[2,-1,2]", 3, "split sizes must be 0 or more"),
    ("Split_float", [x23], "I:axis=1;A:sizes=[2,2]", 2, "split sizes must be 0 or more"),
    ("Split_float", [x23], "I:axis=-3;I:num=1", 2, "axis -3 is out of range for rank 2"),
    ("Split_float", [np.float32(1)], "I:axis=-1;I:num=1", 2, "axis -1 is out of range for rank 0"),
    ("Split_float", [x23], "I:axis=0", 2, "op_run: DynamicShapeDerived failed"),
    ("Chunk_float", [x23], "I:axis=1;I:num=0", 2, "chunk count 0 must be 1 or more"),
    ("Chunk_float", [x23], "I:axis=5;I:num=2", 2, "axis 5 is out of range for rank 2"),
    # Counts past the most outputs a layer can take, refused before any
    # piece or shape is made.
    ("Chunk_float", [x23], "I:axis=1;I:num=65537", 2, "chunk count 65537 is above 65536"),
    ("Chunk_float", [x23], "I:axis=1;I:num=3000000", 2, "chunk count 3000000 is above 65536"),
    ("Chunk_float", [x23], "I:axis=1;I:num=100000000000", 2, "chunk count 100000000000 is above 65536"),
    ("Crop_float", [x23], "A:axes=[1,1];A:crop_size=[1,0,0,1]", 1, "axis 1 named twice"),
    ("Crop_float", [x23], "A:axes=[1,-1];A:crop_size=[1,0,0,1]", 1, "axis -1 named twice"),
    ("Crop_float", [x23], "A:axes=[1];A:crop_size=[-1,0]", 1, "cropped by -1 and 0 of 3"),
    ("Crop_float", [x23], "A:axes=[1];A:crop_size=[2,2]", 1, "cropped by 2 and 2 of 3"),
    ("Crop_float", [x23], "A:axes=[1];A:crop_size=[1]", 1, "crop_size needs two counts per axis"),
    ("Crop_float", [np.zeros((1,) * 8, np.float32)], "A:axes=[];A:crop_size=[]", 1, "at most 7 can be cropped"),
    ("Crop_float", [x23], "A:axes=[2];A:crop_size=[0,0]", 1, "axis 2 is out of range for rank 2"),
    ("Flip_float", [x23], "A:axes=[2]", 1, "axis 2 is out of range for rank 2"),
    ("Flip_float", [x23], "A:axes=[-3]", 1, "axis -3 is out of range for rank 2"),
    ("Flip_float", [x23], "I:axes=1", 1, "op_run: Run failed"),
    ("Roll_float", [x23], "A:shifts=[1,2];A:dims=[1]", 1, "2 shifts for 1 dims"),
    ("Roll_float", [x23], "A:shifts=[1];A:dims=[2]", 1, "axis 2 is out of range for rank 2"),
    ("Roll_float", [np.zeros((2,) * 7, np.float32)], "A:shifts=[];A:dims=[]", 1, "at most 6 can be rolled"),
    ("Roll_float", [x23], "A:shifts=[1]", 1, "op_run: Run failed"),
]


@pytest.mark.parametrize("row", range(len(REFUSED)))
def test_refused(row):
    key, inputs, attr, outputs, line = REFUSED[row]
    proc, got = run_op_all(key, inputs, attr=attr, outputs=outputs)
    assert_refused(proc, got, line, (key, attr))


def test_inputs_without_elements_need_no_attributes():
    empty = np.zeros((0, 3), np.float32)
    for key in ["Flip_float", "Roll_float"]:
        proc, got = run_op(key, [empty])
        assert proc.returncode == 0 and got.shape == (0, 3), (key, proc.stdout)
