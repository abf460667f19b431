#!/usr/bin/python3
"""Runs the gather and transpose benchmark (Transpose of float32
[64, 256, 1024] by [0, 2, 1] and of [8, 128, 128, 64] by [0, 3, 1, 2];
Gather of 4,096 int64-indexed rows from a float32 [50000, 512] table along
axis 0) and the same cases in the peers, and prints ours, the peer's and the
ratio for each case in one run.

usage: compare_gather.py [--bench PATH] [--repetitions N] [--threads N]
PATH defaults to build/bin/bench_gather_transpose (or $ZN_BUILD_DIR/bin/...).
Peers: PyTorch's permute().contiguous() on N threads (by default the thread
count of one compute pool of the operators, 8) for Transpose; np.take into a
preallocated output, on one thread as the operator runs, for Gather.
ratio = our time / the peer's time; at most 1.0 means as fast or faster.
Also reached as compare_numpy.py --gather.
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_json import benchmark_times, best_us  # noqa: E402  (one reader of the benchmark's JSON)

POOL_THREADS = 8
TRANSPOSES = {
    "Transpose_float/64x256x1024/perm021": ((64, 256, 1024), (0, 2, 1)),
    "Transpose_float/8x128x128x64/perm0312": ((8, 128, 128, 64), (0, 3, 1, 2)),
}
GATHER = "Gather_float/50000x512/rows4096"


def run_benchmark(path):
    return benchmark_times(path)


def torch_transpose_us(shape, perm, reps, threads):
    import torch
    torch.set_num_threads(threads)
    x = torch.from_numpy((np.arange(np.prod(shape)) % 251).astype(np.float32).reshape(shape) * np.float32(0.25))
    return best_us(lambda: x.permute(*perm).contiguous(), reps)


def numpy_gather_us(reps):
    table = (np.arange(50000 * 512) % 251).astype(np.float32).reshape(50000, 512) * np.float32(0.25)
    idx = (np.arange(4096, dtype=np.int64) * 7919 + 13) % 50000
    out = np.empty((4096, 512), np.float32)
    return best_us(lambda: np.take(table, idx, axis=0, out=out), reps, number=20)


def main(argv=None):
    default_build = os.environ.get("ZN_BUILD_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                                                "build"))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bench", default=os.path.join(default_build, "bin", "bench_gather_transpose"))
    parser.add_argument("--repetitions", type=int, default=7)
    parser.add_argument("--threads", type=int, default=POOL_THREADS)
    args = parser.parse_args(argv)
    if not os.path.exists(args.bench):
        print("benchmark program not found: %s (build target bench_gather_transpose)" % args.bench, file=sys.stderr)
        return 2
    try:
        import torch  # noqa: F401
        have_torch = True
    except ImportError:
        have_torch = False
    ours = run_benchmark(args.bench)
    print("%-40s %11s %11s %7s  %s" % ("case", "ours(us)", "peer(us)", "ratio", "peer"))
    for name, (shape, perm) in TRANSPOSES.items():
        if not have_torch:
            print("%-40s %11.1f %11s %7s  %s" % (name, ours[name], "-", "-", "PyTorch not installed"))
            continue
        peer = torch_transpose_us(shape, perm, args.repetitions, args.threads)
        print("%-40s %11.1f %11.1f %6.2fx  PyTorch permute().contiguous(), %d threads" %
              (name, ours[name], peer, ours[name] / peer, args.threads))
    peer = numpy_gather_us(args.repetitions)
    print("%-40s %11.1f %11.1f %6.2fx  np.take(axis=0, out=...), one thread" % (GATHER, ours[GATHER], peer,
                                                                               ours[GATHER] / peer))
    print("ratio = our time / the peer's time; the target is at most 1.0x. Load average: %.2f %.2f %.2f on %d CPUs" %
          (os.getloadavg() + (os.cpu_count(),)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
