"""Cast, toFix32 and LUT through op_run: every Cast key against numpy's astype
for values that fit, the die's conversions (NaN, +-2.7, 1e10, values out of
range, the detours through int32 and int64 that an unsigned output code
selects) as a table, toFix32's worked codes, and LUT against table[idx]."""
import zlib

import numpy as np
import pytest

from op_tester import assert_same_bits, run_op

NP = {"uint8_t": np.uint8, "int32_t": np.int32, "int64_t": np.int64, "float": np.float32, "double": np.float64}
CAST_PAIRS = [
    ("float", "uint8_t"), ("uint8_t", "float"), ("uint8_t", "double"), ("uint8_t", "int32_t"),
    ("uint8_t", "int64_t"), ("int32_t", "float"), ("int32_t", "double"), ("int32_t", "int64_t"),
    ("int32_t", "uint8_t"), ("float", "double"), ("float", "int32_t"), ("float", "int64_t"),
    ("int64_t", "float"), ("int64_t", "double"), ("int64_t", "int32_t"), ("double", "int64_t"),
    ("double", "int32_t"), ("double", "float"), ("int64_t", "int64_t"),
]
KEY_TYPES = dict({"Cast_%s_%s" % p: p for p in CAST_PAIRS}, Cast=("float", "float"))
NP_NAME = {np.uint8: "uint8", np.int8: "int8", np.int32: "int32", np.int64: "int64", np.float32: "float32",
           np.float64: "float64", np.uint32: "uint32", np.uint64: "uint64", np.bool_: "bool"}


@pytest.mark.parametrize("src,dst", CAST_PAIRS + [("float", "float")])
def test_cast_matches_astype_for_values_that_fit(src, dst):
    rng = np.random.default_rng(zlib.crc32((src + dst).encode()))
    low = 0 if "uint8" in src + dst else -100
    # 4,999 and 5,001 elements: the calling thread alone, then the pool.
    for n in (7, 4999, 5001):
        values = rng.uniform(low, 200, size=n)
        x = values.astype(NP[src])
        key = "Cast" if src == dst == "float" else "Cast_%s_%s" % (src, dst)
        proc, got = run_op(key, [x], out_dtype=NP_NAME[NP[dst]])
        assert proc.returncode == 0, (key, proc.stdout, proc.stderr)
        assert_same_bits(got, x.astype(NP[dst]), err_msg=key)


I64 = np.iinfo(np.int64)
I32 = np.iinfo(np.int32)
NAN = float("nan")
# (key, input values, input type as the tensor's code says, output code,
#  expected values viewed as the key's destination type). An input type
# other than the key's source carries the same bytes under another code.
CAST_TABLE = [
    ("Cast_float_int32_t", [2.9, -2.9, NAN, 3e9, -3e9, 2.7, -2.7, 1e10], "float32", "int32",
     [2, -2, 0, I32.max, I32.min, 2, -2, I32.max]),
    ("Cast_float_int64_t", [2.7, -2.7, 1e10, NAN, -1e30], "float32", "int64", [2, -2, 10**10, 0, I64.min]),
    ("Cast_double_int64_t", [2.7, -2.7, 1e10, NAN, 1e30, -1e30], "float64", "int64",
     [2, -2, 10**10, 0, I64.max, I64.min]),
    ("Cast_double_int32_t", [2.7, -2.7, 1e10, NAN, -1e30], "float64", "int32", [2, -2, I32.max, 0, I32.min]),
    # An unsigned output code and a float32 input code: through int32.
    ("Cast_float_uint8_t", [-1.5, -2.9, 256.7, 300.0, 3e9, -3e9, NAN], "float32", "uint8",
     [255, 254, 0, 44, 255, 0, 0]),
    ("Cast_float_int32_t", [3e9], "float32", "uint32", [I32.max]),
    ("Cast", [2.7, -2.7, 1e10], "float32", "uint32", [2.0, -2.0, 2147483648.0]),
    ("Cast_float_int64_t", [1e10, -1e10, NAN], "float32", "uint64", [I32.max, I32.min, 0]),
    ("Cast_float_double", [2.7, -2.7, 1e10], "float32", "uint64", [2.0, -2.0, float(I32.max)]),
    # Another unsigned output code with another input code: through int64.
    ("Cast_float_uint8_t", [3e9, 5e9, -1.5], "int32", "uint8", [0, 0, 255]),
    ("Cast_float_int32_t", [3e9, 1e10], "int32", "uint32", [3000000000 - 2**32, 1410065408]),
    ("Cast", [1e10, 2.7], "int32", "uint32", [1e10, 2.0]),
    ("Cast_double_int32_t", [1e10, -2.7], "float64", "uint32", [1410065408, -2]),
    ("Cast_int32_t_uint8_t", [300, -1, 256], "int32", "uint8", [44, 255, 0]),
    ("Cast_int64_t_int64_t", [4294967297, 2147483648, -5], "int64", "uint64", [4294967297, 2147483648, -5]),
    # Signed or float output codes: direct.
    ("Cast_float_uint8_t", [-1.5, 2.0, 300.0, 5e9, NAN], "float32", "int8", [0, 2, 44, 255, 0]),
    ("Cast_float_uint8_t", [-1.5, 2.0, 300.0, 5e9], "float32", "bool", [0, 2, 44, 255]),
    ("Cast_int64_t_int32_t", [4294967297, 2147483648, -1], "int64", "int32", [1, I32.min, -1]),
    ("Cast_int32_t_uint8_t", [300, -1, 256], "int32", "int8", [44, 255, 0]),
    ("Cast_double_float", [1e39, -1e39, NAN, 0.1], "float64", "float32",
     [float("inf"), float("-inf"), NAN, np.float32(0.1)]),
    ("Cast_int64_t_float", [2**53 + 1, -(2**40) - 1], "int64", "float32", [2.0**53, -(2.0**40)]),
]


@pytest.mark.parametrize("row", range(len(CAST_TABLE)))
def test_cast_die_conversions(row):
    key, values, code, out_code, want = CAST_TABLE[row]
    src, dst = KEY_TYPES[key]
    x = np.array(values, dtype=NP[src])
    if code != NP_NAME[NP[src]]:
        x = x.view(code)
    proc, got = run_op(key, [x], out_dtype=out_code)
    assert proc.returncode == 0, (key, proc.stdout, proc.stderr)
    wanted = np.array(want, dtype=np.float64 if NP[dst] in (np.float32, np.float64) else object)
    got = got.view(np.uint8 if NP[dst] == np.uint8 else NP[dst])
    if NP[dst] == np.uint8:
        wanted = np.array(want, dtype=np.uint8)
    assert_same_bits(got, wanted.astype(got.dtype), err_msg=key)


def test_cast_refuses_an_input_shorter_than_the_output():
    # An int64 key over float32-coded data: 2 elements of 4 bytes cannot
    # give 2 elements of 8 bytes.
    x = np.zeros(2, np.float32)
    proc, got = run_op("Cast_int64_t_int64_t", [x], out_dtype="uint64")
    assert proc.returncode == 1 and got is None
    assert "2 elements need 16 input and 16 output bytes" in proc.stdout


# Cast and toFix32 use no attributes: a well-formed attribute string changes
# nothing, while one that does not read whole (an unknown tag, a bad number,
# a list without brackets, text without a tag) is refused like any other
# operator's. (key, input, output code, expected)
WELL_FORMED_ATTRS = ["", "I:n=3", "S:mode=\"x\";A:l=[1,2]"]
DAMAGED_ATTRS = ["X:foo=1", "I:n=abc", "A:l=", "garbage"]
UNREAD_ROWS = [
    ("Cast_float_int32_t", np.array([2.7, -2.7], np.float32), "int32", np.array([2, -2], np.int32)),
    ("Cast", np.array([1.5], np.float32), "float32", np.array([1.5], np.float32)),
    ("toFix32", np.array([-1.25, 0.5], np.float32), "int32", np.array([-114688, 32768], np.int32)),
    ("toFix32_float", np.array([1.5], np.float32), "int32", np.array([98304], np.int32)),
]


@pytest.mark.parametrize("attr", WELL_FORMED_ATTRS)
def test_cast_and_tofix32_ignore_a_well_formed_attribute_string(attr):
    for key, x, out_dtype, want in UNREAD_ROWS:
        proc, got = run_op(key, [x], out_dtype=out_dtype, attr=attr)
        assert proc.returncode == 0, (key, attr, proc.stdout, proc.stderr)
        assert_same_bits(got, want, err_msg=key)


@pytest.mark.parametrize("attr", DAMAGED_ATTRS)
def test_cast_and_tofix32_refuse_a_damaged_attribute_string(attr):
    for key, x, out_dtype, _ in UNREAD_ROWS:
        proc, got = run_op(key, [x], out_dtype=out_dtype, attr=attr)
        assert proc.returncode == 2 and got is None, (key, attr, proc.stdout, proc.stderr)
        assert "Invalid rudo attribute(%s)!" % attr in proc.stdout, (key, attr, proc.stdout)


def test_lut_still_parses_its_attribute_string():
    # LUT keeps the shared parser: the unknown tag is refused there.
    proc, _ = run_op("LUT_int8_t", [np.array([0], np.int8), np.array([5], np.int8)], attr="X:foo=1")
    assert proc.returncode == 2 and "Invalid rudo attribute(X:foo=1)!" in proc.stdout, (proc.stdout, proc.stderr)


# toFix32's worked values: input, code.
FIX32 = [
    (0.5, 32768), (1.5, 98304), (1 / 3, 21845), (2.0**-17, 1), (2.0**-18, 0), (32767.0, 2**31 - 2**16),
    (32767.998046875, 2**31 - 128), (32768.0, 2147483647), (1e10, 2147483647), (float("inf"), 2147483647),
    (-0.5, -32768), (-0.25, -49152), (-0.75, -16384), (-1 / 3, -43691), (-1.0, -65536), (-1.25, -114688),
    (-2.75, -147456), (-(2.0**-17), -65536), (-(2.0**-18), -65536), (-32767.5, -(2**31 - 2**15)),
    (-32768.0, -2147483648), (-32768.5, -2147483648), (-1e10, -2147483648), (NAN, 0), (float("-inf"), 0),
    (-0.0, 0),
]


@pytest.mark.parametrize("key", ["toFix32", "toFix32_float"])
def test_tofix32_worked_values(key):
    x = np.array([v for v, _ in FIX32], dtype=np.float32)
    want = np.array([c for _, c in FIX32], dtype=np.int32)
    # Also repeated past 5,000 elements, where the pool converts.
    for reps in (1, 200):
        proc, got = run_op(key, [np.tile(x, reps)], out_dtype="int32")
        assert proc.returncode == 0, proc.stdout
        np.testing.assert_array_equal(got, np.tile(want, reps))


LUT_TYPES = {"uint8_t": np.uint8, "uint16_t": np.uint16, "uint32_t": np.uint32, "uint64_t": np.uint64,
             "int8_t": np.int8, "int16_t": np.int16, "int32_t": np.int32, "int64_t": np.int64}


@pytest.mark.parametrize("suffix", list(LUT_TYPES))
def test_lut_matches_table_indexing(suffix):
    dtype = LUT_TYPES[suffix]
    rng = np.random.default_rng(zlib.crc32(suffix.encode()))
    info = np.iinfo(dtype)
    table = rng.integers(info.min, info.max, size=256, dtype=dtype, endpoint=True)
    idx = rng.integers(0, 256 if info.max >= 255 else 128, size=(2, 3, 50)).astype(dtype)
    if info.max >= 255:
        idx.flat[0] = 255
    proc, got = run_op("LUT_" + suffix, [idx, table])
    assert proc.returncode == 0, proc.stdout
    assert_same_bits(got, table[idx.astype(np.int64)])


@pytest.mark.parametrize("suffix,index", [("uint8_t", 4), ("int8_t", -1), ("int32_t", -2147483648),
                                          ("uint64_t", 2**64 - 1), ("int64_t", 4)])
def test_lut_refuses_an_index_outside_the_table(suffix, index):
    dtype = LUT_TYPES[suffix]
    table = np.arange(4, dtype=dtype)
    proc, got = run_op("LUT_" + suffix, [np.array([1, index, 2], dtype=dtype), table])
    assert proc.returncode == 1 and got is None
    assert "at 1 is outside the table of 4 entries" in proc.stdout


def test_lut_bare_key_and_empty_indices():
    table = np.arange(10, 50, 10, dtype=np.uint8)
    proc, got = run_op("LUT", [np.array([3, 0, 0, 2], np.uint8), table])
    assert proc.returncode == 0
    np.testing.assert_array_equal(got, [40, 10, 10, 30])
    proc, got = run_op("LUT", [np.zeros((0, 2), np.uint8), table])
    assert proc.returncode == 0 and got.shape == (0, 2)
