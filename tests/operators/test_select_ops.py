"""Select through op_run against numpy's np.where(c != 0, x, y) over element
types and broadcast ranks 1 to 6 (the flat paths of equal shapes and
one-element values included), on both sides of the split at 5,000 elements,
and the refusals of shapes that do not broadcast."""
import numpy as np
import pytest

from op_tester import assert_same_bits, keys_eight as keys, pick, random_array, rng_for, run_op

# (condition, x, y shapes): equal shapes, one-element values, broadcast of
# every rank from 1 to 6, leading 1s that are stripped, and outputs of 4,999,
# 5,000 and 5,001 elements.
SELECT_CASES = [
    ((), (), ()), ((5,), (5,), (5,)), ((5,), (5,), ()), ((2, 3), (1,), (2, 3)), ((4,), (1,), (4,)),
    ((1,), (4,), (1,)), ((2, 1), (1, 3), (2, 3)), ((2, 3), (3,), (2, 1)), ((4,), (2, 4), (3, 1, 4)),
    ((2, 1, 3, 1), (1, 4, 1, 5), (2, 4, 3, 5)), ((1, 2, 1, 3, 1), (2, 1, 2, 1, 2), (2,)),
    ((2, 1, 2, 1, 2, 1), (1, 3, 1, 2, 1, 3), (1, 1, 2, 1, 1, 3)), ((1, 1, 2, 3), (2, 3), (1, 2, 1)),
    ((4999,), (4999,), (1,)), ((5000, 1), (1,), (5000, 3)), ((1, 5001), (5001,), (3, 1)),
]


def condition(shape, rng):
    """Bytes in which every non-zero value (1, 0x80, 0xFF among them) is true."""
    return rng.choice(np.array([0, 1, 0x80, 0xFF], np.uint8), size=shape)


@pytest.mark.parametrize("key,dtype", keys("Select"))
def test_select_matches_where(key, dtype):
    rng = rng_for(key)
    for cs, xs, ys in pick(SELECT_CASES, key, rng, 5):
        c = condition(cs, rng)
        x = random_array(dtype, xs, rng)
        y = random_array(dtype, ys, rng)
        proc, got = run_op(key, [c.view(np.bool_), x, y], out_dtype=np.dtype(dtype).name)
        assert proc.returncode == 0, (key, cs, xs, ys, proc.stdout)
        assert_same_bits(got, np.where(c != 0, x, y).astype(dtype), key)


def test_select_kernel_example_and_nan_payloads():
    c = np.array([[0], [7]], np.uint8).view(np.bool_)
    proc, got = run_op("Select_int32_t", [c, np.array([[10, 20, 30]], np.int32), np.arange(1, 7, dtype=np.int32)
                                          .reshape(2, 3)], out_dtype="int32")
    assert proc.returncode == 0 and got.tolist() == [[1, 2, 3], [10, 20, 30]]
    payload = np.array([0x7FF8000000000123, 0x8000000000000000, 0x7FF0000000000000], np.uint64).view(np.float64)
    proc, got = run_op("Select_double", [np.array([1, 1, 1], np.uint8).view(np.bool_), payload, np.float64(0)],
                       out_dtype="float64")
    assert proc.returncode == 0 and got.view(np.uint64).tolist() == payload.view(np.uint64).tolist()


def test_select_refusals():
    rows = [
        # (condition, x, y shapes, words printed)
        ((2, 3), (2, 4), (2, 3), "do not broadcast"),
        ((3,), (2,), (1,), "do not broadcast"),
        ((2, 1, 1, 1, 1, 1, 1), (1, 2, 1, 1, 1, 1, 1), (1,), "broadcast rank 7 is not supported"),
    ]
    for cs, xs, ys, printed in rows:
        proc, _ = run_op("Select_float", [np.ones(cs, np.bool_), np.zeros(xs, np.float32), np.zeros(ys, np.float32)],
                            out_dtype="float32")
        assert proc.returncode == 1 and printed in proc.stdout, (cs, xs, ys, proc.stdout)
    # Rank 7 with a leading 1 is stripped to rank 6; equal shapes of rank 7 take the flat path.
    for cs, xs in [((1, 2, 1, 1, 1, 1, 2), (1, 1, 2, 1, 1, 1, 2)), ((2,) * 7, (2,) * 7)]:
        c = np.ones(cs, np.bool_)
        x = np.arange(np.prod(xs), dtype=np.float32).reshape(xs)
        proc, got = run_op("Select_float", [c, x, np.float32(-1)], out_dtype="float32")
        assert proc.returncode == 0, proc.stdout
        assert_same_bits(got, np.where(c, x, np.float32(-1)))
    # The condition is one byte per element.
    proc, _ = run_op("Select_float", [np.ones(3, np.int32), np.zeros(3, np.float32), np.zeros(3, np.float32)],
                        out_dtype="float32")
    assert proc.returncode == 1 and "type checking fail" in proc.stdout
