"""The broadcast (Expand, ExpandAs, DynExpand, Tile, DynTile, DynRepeat),
generator (Fill, DynRange) and shape operators (Dim, Shape, SelectShape,
Squeeze, ExpandDims, DynReshape) through op_run against numpy:
np.broadcast_to, np.tile, np.repeat, np.full, np.arange, np.squeeze,
np.expand_dims and reshape."""
import numpy as np
import pytest

from op_tester import assert_refused, assert_same_bits, run_op

TYPES = {"uint8_t": np.uint8, "int8_t": np.int8, "uint16_t": np.uint16, "int16_t": np.int16,
         "int32_t": np.int32, "int64_t": np.int64, "float": np.float32, "double": np.float64}


def values(shape, dtype, seed=3):
    rng = np.random.default_rng(seed)
    return rng.integers(-100, 100, size=shape).astype(dtype)


def int_list(name, items):
    return "A:%s=[%s]" % (name, ",".join(str(int(i)) for i in items))


# (input shape, target): ranks 0 to 6, broadcast in front, in the middle and
# at the end; 5000 and 5001 elements cross the task-pool split.
EXPAND = [
    ((), ()), ((), (4,)), ((1,), (3, 2)), ((3, 1), (2, 3, 4)), ((2, 1, 3), (2, 5, 3)),
    ((1, 4, 1, 2), (3, 4, 5, 2)), ((2, 1, 1, 3, 1), (2, 3, 2, 3, 2)), ((1, 2, 1, 2, 1, 2), (2, 2, 2, 2, 2, 2)),
    ((5, 1), (5, 1000)), ((1, 5001), (1, 5001)), ((1, 1), (3, 1667)),
]


def with_types(cases, types=("uint8_t", "int16_t", "float", "int64_t", "int8_t", "uint16_t", "int32_t", "double")):
    """Each case with one element type, in turn: the instances differ only in
    the element width, and every type meets several cases."""
    return [case + (types[i % len(types)],) for i, case in enumerate(cases)]


@pytest.mark.parametrize("shape,target,type_name", with_types(EXPAND))
def test_expand_families_match_numpy(shape, target, type_name):
    dtype = TYPES[type_name]
    x = values(shape, dtype)
    want = np.broadcast_to(x, target).copy()
    proc, got = run_op("Expand_" + type_name, [x], attr=int_list("size", target))
    assert got is not None, proc.stdout
    assert_same_bits(got, want)
    proc, got = run_op("ExpandAs_" + type_name, [x, np.zeros(target, dtype)])
    assert_same_bits(got, want)
    proc, got = run_op("DynExpand_" + type_name, [x, np.array(target or [1], np.int32)[:len(target)]]
                       if target else [x, np.zeros(0, np.int32)])
    if target:
        assert_same_bits(got, want)


def test_expand_minus_one_and_refusals():
    x = values((3, 1), np.float32)
    proc, got = run_op("Expand", [x], attr="A:size=[2,-1,4]")
    assert_same_bits(got, np.broadcast_to(x, (2, 3, 4)).copy())
    proc, got = run_op("Expand", [values((3,), np.float32)], attr="A:size=[2]")  # the larger size wins
    assert_same_bits(got, values((3,), np.float32))
    for shape, size, printed in [((3,), [5], "input [3] does not fill output [5]"),
                                 ((2, 4), [4], "input [2, 4] has a higher rank than output [4]"),
                                 ((1,), [-1, 3], "size -1 at 0 is refused"), ((3, 1), [2, -2, 4], "size -2 at 1 is refused")]:
        proc, got = run_op("Expand", [values(shape, np.float32)], attr=int_list("size", size))
        assert_refused(proc, got, printed, (shape, size))
    proc, got = run_op("DynExpand", [x, np.array([2, 3, 4], np.float32)])
    assert_refused(proc, got, "Unsupported datatype in Tensor2Vector, datatype = 11")


TILE = [
    ((), ()), ((), (3,)), ((2, 2), (2, 3)), ((2, 3), (2,)), ((3,), (2, 1, 1)), ((2, 3), ()),
    ((2, 3), (0, 2)), ((1, 2, 3), (2, 1, 2)), ((2, 1, 2, 1), (1, 3, 1, 2)), ((1, 2, 1, 2, 1), (2, 1, 2, 1, 2)),
    ((2, 1, 2, 1, 2, 1), (1, 2, 1, 2, 1, 3)), ((50, 10), (10, 1)), ((1, 5001), (1, 1)), ((7, 11), (5, 13)),
]


@pytest.mark.parametrize("shape,reps,type_name", with_types(TILE))
def test_tile_families_match_numpy(shape, reps, type_name):
    dtype = TYPES[type_name]
    x = values(shape, dtype)
    want = np.tile(x, reps)
    proc, got = run_op("Tile_" + type_name, [x], attr=int_list("repeats", reps))
    assert got is not None, proc.stdout
    assert_same_bits(got, want)
    if reps:
        count_type = (np.int16, np.int32, np.int64)[len(shape) % 3]
        proc, got = run_op("DynTile_" + type_name, [x, np.array(reps, count_type).reshape(1, -1)])
        assert_same_bits(got, want)


def test_tile_refuses_negative_counts_and_other_count_types():
    x = values((2, 2), np.float32)
    assert_refused(*run_op("Tile", [x], attr="A:repeats=[2,-1]"), "repeats [2, -1] against input [2, 2] are refused")
    assert_refused(*run_op("DynTile", [x, np.array([2, 3], np.float32)]),
                   "Unsupported datatype in Tensor2Vector, datatype = 11")


# (input shape, axis or None, counts)
REPEAT = [
    ((2, 3), 1, [2]), ((2, 3), 0, [1, 2]), ((2, 3), -1, [0, 3, 1]), ((2,), 0, [0, 2]), ((2, 2), None, [2]),
    ((4,), None, [3, 5]), ((3, 4, 5), 1, [1, 0, 2, 3]), ((2, 3, 4), 2, [3]), ((2, 3), 0, [0]), ((), None, [4]),
]


@pytest.mark.parametrize("shape,axis,counts,type_name", with_types(REPEAT))
def test_dyn_repeat_matches_numpy(shape, axis, counts, type_name):
    dtype = TYPES[type_name]
    x = values(shape, dtype)
    if axis is None:
        want = np.repeat(x.reshape(-1), counts[0])
    else:
        want = np.repeat(x, counts[0] if len(counts) == 1 else counts, axis=axis)
    attr = "" if axis is None else "I:axis=%d" % axis
    proc, got = run_op("DynRepeat_" + type_name, [x, np.array(counts, np.int64)], attr=attr)
    assert got is not None, proc.stdout
    assert_same_bits(got, want)


def test_dyn_repeat_refusals():
    x = values((2, 3), np.float32)
    for attr, counts, printed in [("I:axis=2", [2], "axis 2 is out of range for rank 2"),
                                  ("I:axis=-3", [2], "is out of range for rank 2"),
                                  ("I:axis=1", [1, 2], "2 repeat counts for a dimension of 3"),
                                  ("I:axis=1", [1, -1, 1], "repeat count -1 is refused"),
                                  ("", [-2], "repeat count -2 is refused"),
                                  ("I:axis=0", [1, 1, 1], "3 repeat counts for a dimension of 2")]:
        proc, got = run_op("DynRepeat", [x, np.array(counts, np.int32)], attr=attr)
        assert_refused(proc, got, printed, (attr, counts))
    assert_refused(*run_op("DynRepeat", [values((), np.float32), np.array([2], np.int32)], attr="I:axis=0"),
                   "axis 0 is out of range for rank 0")


@pytest.mark.parametrize("shape,type_name", with_types([((2, 3),), ((0, 5),), ((1, 2, 3, 4),), ((5000,),), ((3, 7, 331),),
                                                         ((7,),), ((1, 1),), ((5001,),)]))
def test_fill_matches_numpy(shape, type_name):
    dtype = TYPES[type_name]
    value = np.array([7, 8, 9], dtype)
    proc, got = run_op("Fill_" + type_name, [np.array(shape, np.int32), value], out_dtype=np.dtype(dtype).name)
    assert got is not None, proc.stdout
    assert_same_bits(got, np.full(shape, value[0]))


def test_fill_rules():
    # The value's bits are taken as a T: int32 1 read by the float instance.
    proc, got = run_op("Fill", [np.array([2], np.int64), np.array([1], np.int32)], out_dtype="float32")
    assert_same_bits(got, np.array([1, 1], np.int32).view(np.float32))
    assert_refused(*run_op("Fill", [np.array([-1, 4], np.int16), np.array([1.5], np.float32)], out_dtype="float32"),
                   "shape [-1, 4] is refused")
    assert_refused(*run_op("Fill", [np.array([2.0, 3.0], np.float32), np.array([1.5], np.float32)]),
                   "Unsupported datatype in Tensor2Vector, datatype = 11")
    proc, got = run_op("Fill", [np.array([[1, 2], [3, 4]], np.int64), np.array([1.5], np.float32)], out_dtype="float32")
    assert_same_bits(got, np.full((1, 2, 3, 4), 1.5, np.float32))


# (type, start, delta, limit): numpy's arange count, the wrong side derives [0].
RANGE = [
    ("int32_t", 0, 1, 5), ("int32_t", 0, 2, 5), ("int32_t", 5, -1, 0), ("int32_t", 3, 3, 3), ("int32_t", 5, 1, 0),
    ("uint8_t", 10, 1, 5), ("int8_t", -100, 7, 100), ("int16_t", 1000, -13, -1000), ("uint16_t", 0, 3, 65535),
    ("int64_t", -(2**40), 2**35, 2**40), ("int64_t", 0, 1, 70), ("int32_t", 0, 1, 33),
    ("float", 0, 0.1, 1), ("float", 1, 0.3, 2), ("float", -3.5, 0.25, 7), ("double", 0, 0.1, 1),
    ("double", 10, -0.75, -20), ("double", 1e6, 12.5, 1e6 + 1000), ("float", 2, 1, 1),
]


@pytest.mark.parametrize("type_name,start,delta,limit", RANGE)
def test_dyn_range_matches_numpy(type_name, start, delta, limit):
    dtype = TYPES[type_name]
    args = [np.array(v, dtype) for v in (start, delta, limit)]
    proc, got = run_op("DynRange_" + type_name, args)
    assert got is not None, proc.stdout
    want = np.arange(start, limit, delta, dtype=np.float64 if dtype().dtype.kind == "f" else np.int64)
    assert got.shape == want.shape
    if dtype().dtype.kind == "f":
        np.testing.assert_allclose(got, want.astype(dtype), rtol=1e-6)
    else:
        assert_same_bits(got, want.astype(dtype))


def test_dyn_range_count_rules():
    f32 = lambda v: np.array(v, np.float32)  # noqa: E731
    for args, printed in [((f32(0), f32(0), f32(1)), "delta 0 is refused"),
                          ((f32(0), f32(np.nan), f32(1)), "the count of start 0, delta nan, limit 1 is refused"),
                          ((f32(0), f32(1), f32(np.inf)), "the count of start 0, delta 1, limit inf is refused"),
                          ((f32(0), f32(1e-30), f32(1e30)), "the count of start 0, delta 1e-30, limit 1e+30 is refused")]:
        assert_refused(*run_op("DynRange", list(args)), printed, args)
    i32 = lambda v: np.array(v, np.int32)  # noqa: E731
    # The difference overflows.
    assert_refused(*run_op("DynRange_int32_t", [i32(-2**31), i32(1), i32(2**31 - 1)]),
                   "limit - start or the count overflows")
    i64 = lambda v: np.array(v, np.int64)  # noqa: E731
    assert_refused(*run_op("DynRange_int64_t", [i64(-2**63), i64(-1), i64(0)]), "limit - start or the count overflows")
    # An integer delta of 0 gives one element unless start equals limit.
    assert_same_bits(run_op("DynRange_int32_t", [i32(4), i32(0), i32(9)])[1], np.array([4], np.int32))


def test_shape_queries():
    x = np.zeros((2, 3, 4), np.float32)
    for axis, want in [(1, 3), (-1, 4), (-4, 4), (3, -1)]:
        proc, got = run_op("Dim", [x], out_dtype="int64", attr="I:axis=%d" % axis)
        assert got.shape == () and int(got) == want
    assert int(run_op("Dim", [np.zeros((), np.uint8)], out_dtype="int64", attr="I:axis=0")[1]) == -1
    assert_same_bits(run_op("Shape", [x], out_dtype="int64", attr="I:dtype=5")[1], np.array([2, 3, 4], np.int64))
    assert_same_bits(run_op("Shape", [x], out_dtype="int32", attr="T:dtype=i32")[1], np.array([2, 3, 4], np.int32))
    x = np.zeros((2, 5, 3), np.int8)
    for axis in (1, -2):
        got = run_op("SelectShape", [x, np.array([-1, 0, 4], np.int64)], out_dtype="int64", attr="I:axis=%d" % axis)[1]
        assert_same_bits(got, np.array([4, 0, 4], np.int64).reshape(1, 3, 1))
    got = run_op("SelectShape", [x, np.array(-5, np.int32)], out_dtype="int32", attr="I:axis=1")[1]
    assert_same_bits(got, np.array([0], np.int32).reshape(1, 1, 1))
    for idx, attr, printed in [
            (np.array([5], np.int64), "I:axis=1", "Index 5 is out of bounds for dimension 1 with size 5!"),
            (np.array([2**32 + 1], np.int64), "I:axis=1", "Index 4294967297 is out of bounds for dimension 1"),
            (np.array([0], np.int64), "I:axis=3", "axis 3 is out of range for rank 3"),
            (np.array([[0]], np.int64), "I:axis=1", "indices of rank 2 are refused"),
            (np.array([0], np.int16), "I:axis=1", "indices of element type 3 are refused")]:
        proc, got = run_op("SelectShape", [x, idx], out_dtype=idx.dtype.name, attr=attr)
        assert_refused(proc, got, printed, (idx, attr))
    assert "Index 5 is out of bounds for dimension 1 with size 5!" in \
        run_op("SelectShape", [x, np.array([5], np.int64)], out_dtype="int64", attr="I:axis=1")[0].stdout


@pytest.mark.parametrize("shape,axes", [((1, 3, 1, 2), None), ((1, 3, 1, 2), [0]), ((1, 3, 1, 2), [-2]),
                                        ((1, 3, 1, 2), [1]), ((1, 3, 1, 2), [7]), ((1,), None), ((), None)])
def test_squeeze_matches_numpy(shape, axes):
    x = values(shape, np.int16)
    attr = "" if axes is None else int_list("axis", axes)
    valid = tuple(a for a in (axes or []) if -len(shape) <= a < len(shape) and shape[a] == 1)
    want = np.squeeze(x) if axes is None else (np.squeeze(x, axis=valid) if valid else x)
    assert_same_bits(run_op("Squeeze", [x], attr=attr)[1], want)


@pytest.mark.parametrize("axis", [0, 1, 2, -1, -2, -3])
def test_expand_dims_matches_numpy(axis):
    x = values((2, 3), np.float64)
    assert_same_bits(run_op("ExpandDims", [x], attr="I:axis=%d" % axis)[1], np.expand_dims(x, axis))


def test_expand_dims_refuses_axis_outside():
    for axis in (3, -4):
        assert_refused(*run_op("ExpandDims", [values((2, 3), np.float32)], attr="I:axis=%d" % axis),
                       "axis %d is out of range for rank 3" % axis)


RESHAPE = [
    ((2, 3, 4), [0, -1], (2, 12)), ((2, 3, 4), [-3, 4], (6, 4)), ((2, 3, 4), [2, -2], (2, 3, 4)),
    ((2, 3, 4), [-4, 1, -1, 3, 4], (1, 2, 3, 4)), ((2, 3, 4), [-5, 24], (24,)), ((4, 6), [-4, -1, 2, -1], (2, 2, 6)),
    ((0, 5), [0, -1], (0, 0)), ((2, 3, 4), [-1], (24,)), ((6,), [-4, 2, 3], (2, 3)),
]


@pytest.mark.parametrize("shape,codes,want_shape", RESHAPE)
def test_dyn_reshape_codes(shape, codes, want_shape):
    x = values(shape, np.float32)
    code_type = (np.int16, np.int32, np.int64)[len(codes) % 3]
    proc, got = run_op("DynReshape", [x, np.array(codes, code_type)])
    assert got is not None, proc.stdout
    assert_same_bits(got, x.reshape(want_shape))


@pytest.mark.parametrize("shape,codes,printed", [
    ((2, 3, 4), [-1, -1], "Reshape should not get newshape with more than one -1 values!"),
    ((2, 3, 4), [-4, 2], "split dont have left dim and right dim!"),
    ((2, 3, 4), [-4, -1, 0], "split dims parameter invalid, d0 = -1, d1 = 0"),
    ((25,), [5, 5, -4, 1, 1], "src_idx should exceed input rank, src_idx = 2, in_shape rank = 1"),
    ((2, 3), [0, 0, 0], "run past the input shape"),
    ((2, 3), [0, -3], "run past the input shape"),
    ((2, 3), [4, 2], "does not hold the 6 elements"),
    ((6,), [-4, 2, 4], "does not hold the 6 elements"),
])
def test_dyn_reshape_refusals(shape, codes, printed):
    proc, got = run_op("DynReshape", [values(shape, np.float32), np.array(codes, np.int64)])
    assert_refused(proc, got, printed)
