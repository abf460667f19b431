#!/usr/bin/python3
"""Runs the reduction benchmark (Sum, Max, Mean of a float32 [64, 256, 1024]
tensor over axis 0, 1, 2 and all axes) and the same cases in numpy and in
PyTorch, and prints the three times and the ratios for each case.

usage: compare_reduce.py [--bench PATH] [--repetitions N] [--threads N]
PATH defaults to build/bin/bench_reduce (or $ZN_BUILD_DIR/bin/...). PyTorch
runs on N threads, by default the thread count of one compute pool of the
operators (8). numpy and PyTorch write into preallocated outputs.
Also reached as compare_numpy.py --reduce.
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_json import benchmark_times, best_us  # noqa: E402  (one reader of the benchmark's JSON)

SHAPE = (64, 256, 1024)
AXES = {"axis0": (0,), "axis1": (1,), "axis2": (2,), "all": (0, 1, 2)}
POOL_THREADS = 8


def run_benchmark(path):
    """{(op, case): us} from names such as "Sum_float/axis0"."""
    return {(name.split("/")[0].split("_")[0], name.split("/")[1]): t for name, t in benchmark_times(path).items()}


def peers(op, case, reps, threads):
    x = (np.arange(np.prod(SHAPE)) % 251).astype(np.float32).reshape(SHAPE) * np.float32(0.25)
    axes = AXES[case]
    out = np.empty(np.sum(x, axis=axes).shape, np.float32)
    np_rule = {"Sum": np.sum, "Max": np.max, "Mean": np.mean}[op]
    np_t = best_us(lambda: np_rule(x, axis=axes, out=out), reps)
    torch_t = None
    try:
        import torch
        torch.set_num_threads(threads)
        tx = torch.from_numpy(x)
        tout = torch.from_numpy(out)
        t_rule = {"Sum": torch.sum, "Max": torch.amax, "Mean": torch.mean}[op]
        torch_t = best_us(lambda: t_rule(tx, dim=axes, out=tout), reps)
    except ImportError:
        pass
    return np_t, torch_t


def main(argv=None):
    default_build = os.environ.get("ZN_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bench", default=os.path.join(default_build, "bin", "bench_reduce"))
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--threads", type=int, default=POOL_THREADS)
    args = parser.parse_args(argv)
    if not os.path.exists(args.bench):
        print("benchmark program not found: %s (build target bench_reduce)" % args.bench, file=sys.stderr)
        return 2
    try:
        ours = run_benchmark(args.bench)
    except RuntimeError as e:
        print(e, file=sys.stderr)
        return 1
    print("load average before the peers: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
    print("%-6s %-6s %10s %10s %10s %10s %10s" % ("op", "axes", "ours(us)", "numpy(us)", "torch(us)",
                                                  "ours/torch", "numpy/ours"))
    for op in ["Sum", "Max", "Mean"]:
        for case in AXES:
            t = ours[(op, case)]
            np_t, torch_t = peers(op, case, args.repetitions, args.threads)
            torch_text = "%10.1f %9.2fx" % (torch_t, t / torch_t) if torch_t else "%10s %10s" % ("-", "-")
            print("%-6s %-6s %10.1f %10.1f %s %9.2fx" % (op, case, t, np_t, torch_text, np_t / t))
    print("ours/torch: our time over PyTorch's on %d threads (at most 1.0 is the goal); "
          "numpy/ours: above 1 means faster than numpy." % args.threads)
    return 0


if __name__ == "__main__":
    sys.exit(main())
