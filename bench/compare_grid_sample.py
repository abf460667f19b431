#!/usr/bin/python3
"""Runs the grid sampler benchmark (bilinear and bicubic sampling, zeros
padding, of a float32 [4, 128, 128, 32] channel-last input at a
[4, 128, 128, 2] grid) and the same cases in PyTorch on one thread (the
operator runs on the calling thread), and prints both times and the ratio.

usage: compare_grid_sample.py [--bench PATH] [--repetitions N]
PATH defaults to build/bin/bench_grid_sample (or $ZN_BUILD_DIR/bin/...).
PyTorch samples its own NCHW layout, writing into a preallocated output is
not offered by F.grid_sample, so its time includes the allocation.
Also reached as compare_numpy.py --grid-sample.
"""
import argparse
import os
import subprocess
import sys
import timeit

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare_reduce import run_benchmark  # noqa: E402  (one reader of the benchmark's JSON)

INPUT = (4, 128, 128, 32)
GRID = (4, 128, 128, 2)


def torch_us(mode, reps):
    import torch
    torch.set_num_threads(1)
    rng = np.random.default_rng(31)
    x = torch.from_numpy(rng.uniform(-1, 1, INPUT).astype(np.float32).transpose(0, 3, 1, 2).copy())
    grid = torch.from_numpy(rng.uniform(-1.1, 1.1, GRID).astype(np.float32))
    f = lambda: torch.nn.functional.grid_sample(x, grid, mode=mode, padding_mode="zeros",  # noqa: E731
                                                align_corners=False)
    number = 5
    return min(timeit.repeat(f, number=number, repeat=reps)) / number * 1e6


def main(argv=None):
    default_build = os.environ.get("ZN_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bench", default=os.path.join(default_build, "bin", "bench_grid_sample"))
    parser.add_argument("--repetitions", type=int, default=5)
    args = parser.parse_args(argv)
    if not os.path.exists(args.bench):
        print("benchmark program not found: %s (build target bench_grid_sample)" % args.bench, file=sys.stderr)
        return 2
    try:
        import torch  # noqa: F401
    except ImportError:
        print("PyTorch is not installed (python3-torch): nothing to compare with", file=sys.stderr)
        return 2
    # The sampler runs on the calling thread: one compute thread, as PyTorch here.
    ours = {case: t for (_, case), t in run_benchmark(args.bench, args.repetitions, 1).items()}
    print("%-10s %12s %14s %8s" % ("mode", "ours(us)", "torch1t(us)", "ratio"))
    for mode in ("bilinear", "bicubic"):
        t = torch_us(mode, args.repetitions)
        print("%-10s %12.1f %14.1f %7.2fx" % (mode, ours[mode], t, ours[mode] / t))
    print("ratio = our time / PyTorch's time on one thread; below 1 means faster than PyTorch (target: at most 1.5)")
    print("machine load (1, 5, 15 min): %.2f %.2f %.2f" % os.getloadavg())
    return 0


if __name__ == "__main__":
    sys.exit(main())
