#!/usr/bin/python3
"""Runs the Concat benchmark (four float32 [8, 64, 128, 128] tensors along
axis 1 and along axis 3) and the same joins in PyTorch (torch.cat into a
preallocated output, on as many threads as the operators' task pool cuts a
copy into) and numpy, and prints the times and the ratio ours / PyTorch.

usage: compare_concat.py [--bench PATH] [--repetitions N] [--threads N]
PATH defaults to build/bin/bench_concat (or $ZN_BUILD_DIR/bin/...).
Also reached as compare_numpy.py --concat.
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_json import benchmark_times, best_us  # noqa: E402  (one reader of the benchmark's JSON)

SHAPE = (8, 64, 128, 128)
INPUTS = 4
# RunChunks cuts a copy into at most eight pieces.
POOL_PIECES = 8


def run_benchmark(path):
    """{axis: us} from names such as "Concat_float/axis1"."""
    return {int(name.split("/")[1][len("axis"):]): t for name, t in benchmark_times(path).items()}


def peers(axis, reps, threads):
    n = int(np.prod(SHAPE))
    xs = [((np.arange(n) + i) % 251).astype(np.float32).reshape(SHAPE) for i in range(INPUTS)]
    out_shape = list(SHAPE)
    out_shape[axis] *= INPUTS
    out = np.empty(out_shape, np.float32)
    np_t = best_us(lambda: np.concatenate(xs, axis=axis, out=out), reps)
    torch_t = None
    try:
        import torch
        torch.set_num_threads(threads)
        txs = [torch.from_numpy(x) for x in xs]
        tout = torch.from_numpy(out)
        torch_t = best_us(lambda: torch.cat(txs, dim=axis, out=tout), reps)
        # On a shared machine one thread can beat eight: printed for context.
        torch.set_num_threads(1)
        torch1_t = best_us(lambda: torch.cat(txs, dim=axis, out=tout), reps)
    except ImportError:
        torch1_t = None
    return np_t, torch_t, torch1_t


def main(argv=None):
    default_build = os.environ.get("ZN_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bench", default=os.path.join(default_build, "bin", "bench_concat"))
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--threads", type=int, default=POOL_PIECES)
    args = parser.parse_args(argv)
    if not os.path.exists(args.bench):
        print("benchmark program not found: %s (build target bench_concat)" % args.bench, file=sys.stderr)
        return 2
    try:
        ours = run_benchmark(args.bench)
    except RuntimeError as e:
        print(e, file=sys.stderr)
        return 1
    print("load average before the peers: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
    print("%-24s %10s %10s %11s %11s %10s" % ("case", "ours(us)", "torch(us)", "ours/torch", "torch1t(us)",
                                                "numpy(us)"))
    for axis in sorted(ours):
        t = ours[axis]
        np_t, torch_t, torch1_t = peers(axis, args.repetitions, args.threads)
        if torch_t:
            torch_text = "%10.1f %10.2fx %11.1f" % (torch_t, t / torch_t, torch1_t)
        else:
            torch_text = "%10s %11s %11s" % ("-", "-", "-")
        print("%-24s %10.1f %s %10.1f" % ("4 x [%s] axis %d" % (",".join(map(str, SHAPE)), axis), t, torch_text, np_t))
    print("ours/torch: our time over PyTorch's torch.cat on %d threads (at most 1.0 is the goal); torch1t: "
          "torch.cat on one thread; numpy: np.concatenate into a preallocated output." % args.threads)
    return 0


if __name__ == "__main__":
    sys.exit(main())
