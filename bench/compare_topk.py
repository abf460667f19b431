#!/usr/bin/python3
"""Runs the top-k benchmark (TopK, k = 100, largest, sorted, of float32
[1024, 4096] along the last axis and of [4096, 1024] along axis 0) and
torch.topk on the same data, and prints ours, PyTorch's and the ratio for each
case in one run.

usage: compare_topk.py [--bench PATH] [--repetitions N] [--threads N]
PATH defaults to build/bin/bench_topk (or $ZN_BUILD_DIR/bin/...).
PyTorch runs on N threads, by default the threads one operator run of ours
uses: the calling thread and seven of its device's task pool (8).
ratio = our time / PyTorch's time; the target is at most 1.0x.
Also reached as compare_numpy.py --topk.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_json import benchmark_times, best_us, comparison_args, load_text  # noqa: E402  (shared with the other comparisons)

POOL_THREADS = 8
K = 100
CASES = {
    "TopK_float/1024x4096/axis1/k100": ((1024, 4096), 1),
    "TopK_float/4096x1024/axis0/k100": ((4096, 1024), 0),
}


def data(shape):
    """The benchmark's values: a fixed scramble of 0 .. n-1, scaled."""
    i = np.arange(np.prod(shape), dtype=np.int64)
    return ((i * 2654435761) % 1000003).astype(np.float32).reshape(shape) * np.float32(0.25)


def torch_topk_us(shape, axis, reps, threads):
    import torch
    torch.set_num_threads(threads)
    x = torch.from_numpy(data(shape))
    out_shape = list(shape)
    out_shape[axis] = K
    values = torch.empty(out_shape, dtype=torch.float32)
    indices = torch.empty(out_shape, dtype=torch.int64)
    return best_us(lambda: torch.topk(x, K, dim=axis, largest=True, sorted=True, out=(values, indices)), reps)


def main(argv=None):
    args = comparison_args(__doc__, "bench_topk", argv, POOL_THREADS)
    if not os.path.exists(args.bench):
        print("benchmark program not found: %s (build target bench_topk)" % args.bench, file=sys.stderr)
        return 2
    try:
        import torch  # noqa: F401
    except ImportError:
        torch = None
    ours = benchmark_times(args.bench)
    print("%-40s %11s %11s %7s  %s" % ("case", "ours(us)", "torch(us)", "ratio", "peer"))
    for name, (shape, axis) in CASES.items():
        if torch is None:
            print("%-40s %11.1f %11s %7s  %s" % (name, ours[name], "-", "-", "PyTorch not installed"))
            continue
        peer = torch_topk_us(shape, axis, args.repetitions, args.threads)
        print("%-40s %11.1f %11.1f %6.2fx  torch.topk, %d threads" % (name, ours[name], peer, ours[name] / peer,
                                                                      args.threads))
    print("ratio = our time / PyTorch's time; the target is at most 1.0x. " + load_text())
    return 0


if __name__ == "__main__":
    sys.exit(main())
