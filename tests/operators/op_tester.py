"""Op tester shared by the operator families' pytest suites: runs one
operator by key through op_run (Create, ParserConfig, DynamicShapeDerived,
allocate, Run) on numpy arrays. A family's suite is a table of inputs,
attribute strings and numpy expectations over run_op."""
import os
import subprocess
import tempfile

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


def run_op(key, inputs, out_dtype=None, attr="", device=None):
    """Returns the finished process and the first output (None on failure)."""
    with tempfile.TemporaryDirectory(dir=".") as tmp:
        paths = []
        for i, a in enumerate(inputs):
            p = os.path.join(tmp, "in%d.npy" % i)
            np.save(p, a)
            paths.append(p)
        out = os.path.join(tmp, "out.npy")
        cmd = [OP_RUN, "--key", key, "--name", "layer_" + key, "--attr", attr, "--out", out]
        if device is not None:
            cmd += ["--device", str(device)]
        if out_dtype:
            cmd += ["--out-dtype", out_dtype]
        proc = subprocess.run(cmd + paths, capture_output=True, text=True)
        result = np.load(out) if proc.returncode == 0 else None
        return proc, result
