"""Op tester shared by the operator families' pytest suites: runs one
operator by key through op_run (Create, ParserConfig, DynamicShapeDerived,
allocate, Run) on numpy arrays. A family's suite is a table of inputs,
attribute strings and numpy expectations over run_op."""
import os
import subprocess
import tempfile
import zlib

import numpy as np

OP_RUN = os.path.join(os.environ.get("ZN_BUILD_DIR", "build"), "bin", "op_run")


def random_array(dtype, shape, rng):
    if np.issubdtype(dtype, np.integer):
        info = np.iinfo(dtype)
        # Full range, so that sums and differences wrap around.
        return rng.integers(info.min, info.max, size=shape, dtype=dtype, endpoint=True)
    values = rng.standard_normal(size=shape) * 1e3
    flat = values.reshape(-1)
    specials = [np.nan, np.inf, -np.inf, np.finfo(dtype).max, np.finfo(dtype).tiny / 4, -0.0]
    for i, s in enumerate(specials[: flat.size // 3]):
        flat[i * 3] = s
    return values.astype(dtype)


def assert_same_bits(got, want, err_msg=""):
    """got equals want in type, shape and every bit (signs of zero included);
    a NaN matches any NaN."""
    got, want = np.asarray(got), np.asarray(want)
    assert got.dtype == want.dtype and got.shape == want.shape, (err_msg, got.dtype, want.dtype, got.shape, want.shape)
    if want.dtype.kind == "f":
        np.testing.assert_array_equal(np.isnan(got), np.isnan(want), err_msg=err_msg)
        got, want = np.where(np.isnan(got), 0, got).astype(got.dtype), np.where(np.isnan(want), 0, want).astype(want.dtype)
    np.testing.assert_array_equal(np.atleast_1d(got).view(np.uint8), np.atleast_1d(want).view(np.uint8),
                                  err_msg=err_msg)


def run_op_all(key, inputs, out_dtypes=(), attr="", device=None, outputs=1):
    """Returns the finished process and the list of every output (None on
    failure). out_dtypes: the numpy type name of each output, in order;
    outputs without one take the first input's type."""
    with tempfile.TemporaryDirectory(dir=".") as tmp:
        paths = []
        for i, a in enumerate(inputs):
            p = os.path.join(tmp, "in%d.npy" % i)
            np.save(p, a)
            paths.append(p)
        outs = [os.path.join(tmp, "out%d.npy" % i) for i in range(outputs)]
        cmd = [OP_RUN, "--key", key, "--name", "layer_" + key, "--attr", attr]
        for out in outs:
            cmd += ["--out", out]
        for dtype in out_dtypes:
            cmd += ["--out-dtype", dtype]
        if device is not None:
            cmd += ["--device", str(device)]
        proc = subprocess.run(cmd + paths, capture_output=True, text=True)
        if proc.returncode != 0:
            return proc, None
        return proc, [np.load(out) for out in outs if os.path.exists(out)]


def run_op(key, inputs, out_dtype=None, attr="", device=None):
    """Returns the finished process and the first output (None on failure)."""
    proc, results = run_op_all(key, inputs, [out_dtype] if out_dtype else [], attr, device)
    return proc, results[0] if results else None


def assert_refused(proc, got, line, context=""):
    """The operator refused the call: op_run ended with status 1 (the
    operator failed; a crash ends with a signal, bad arguments with 2), wrote
    no output and printed line, the operator's own on stdout or op_run's
    step line on stderr ("op_run: Run failed")."""
    assert proc.returncode == 1, (context, proc.returncode, proc.stdout, proc.stderr)
    assert got is None, context
    assert line and line in proc.stdout + proc.stderr, (context, line, proc.stdout, proc.stderr)


# The eight element types most families register, by key suffix.
TYPES_EIGHT = {
    "uint8_t": np.uint8, "int8_t": np.int8, "uint16_t": np.uint16, "int16_t": np.int16,
    "int32_t": np.int32, "int64_t": np.int64, "float": np.float32, "double": np.float64,
}


def keys_eight(op):
    """Every key of an eight-type family with its element type; the bare key is float."""
    return [(op + "_" + s, t) for s, t in TYPES_EIGHT.items()] + [(op, np.float32)]


def rng_for(text):
    """A generator seeded by the text (a key), the same in every run."""
    return np.random.default_rng(zlib.crc32(text.encode()))


# ZN_FULL_TESTS=1 runs every case for every key (a longer run than CI's).
FULL_TESTS = os.environ.get("ZN_FULL_TESTS") == "1"


def pick(cases, key, rng, count=3):
    """Every case for the float key, a sample of them (the last, largest one
    included) for the others, so that a suite stays quick; every case for
    every key under ZN_FULL_TESTS=1."""
    if FULL_TESTS or key.endswith("_float"):
        return list(cases)
    chosen = sorted(rng.choice(len(cases) - 1, count - 1, replace=False).tolist()) + [len(cases) - 1]
    return [cases[i] for i in chosen]
