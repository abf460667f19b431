#!/usr/bin/python3
"""Runs the binary operator benchmark (Add, Sub, Mul, Maximum) and the same
cases in numpy (and in PyTorch on one thread, when installed), and prints the
times and their ratios for each case.

usage: compare_numpy.py [--bench PATH] [--base-bench PATH] [--rounds N] [--repetitions N] [--filter REGEX]
       compare_numpy.py --reduce [compare_reduce.py's options]
       compare_numpy.py --concat [compare_concat.py's options]
       compare_numpy.py --grid-sample [compare_grid_sample.py's options]
       compare_numpy.py --gather [compare_gather.py's options]
       compare_numpy.py --detection-resize [compare_detection_resize.py's options]
       compare_numpy.py --topk [compare_topk.py's options]
PATH defaults to build/bin/bench_binary_ops (or $ZN_BUILD_DIR/bin/...).
--base-bench adds the same benchmark program from another build (say, of the
commit before a change) to every round, as the column "base(us)".
numpy writes into a preallocated output (np.add(a, b, out=c)), as the
operators do; the time of numpy allocating its result is printed as well.
Both sides use 128-byte aligned buffers.
The sides are timed in interleaved rounds (our benchmark program on every
selected case, then numpy and PyTorch on each case, then the next round),
each round the best of --repetitions timings per case, and every figure
printed is the best over all rounds: on a shared, loaded machine this
compares them under the same load. The load average is printed at the start
and at the end.
"""
import argparse
import os
import sys
import timeit

import numpy as np

try:
    import torch
except ImportError:  # the PyTorch column is left out
    torch = None

ROW = 1024
IMAGE_SIDE = 224  # the channel forms: [1, 3, side, side] with [1, 3, 1, 1]; [1, side, side, 3] with [3]
SIZES = [64 << 10, 1 << 20, 16 << 20]
TYPES = {"float": np.float32, "int32_t": np.int32}
OPS = {"Add": np.add, "Sub": np.subtract, "Mul": np.multiply, "Maximum": np.maximum}


def shapes(form, n):
    if form == "same":
        return (n // ROW, ROW), (n // ROW, ROW)
    if form == "row":
        return (n // ROW, ROW), (ROW,)
    if form == "channel":
        return (1, 3, n // (3 * IMAGE_SIDE), IMAGE_SIDE), (1, 3, 1, 1)
    if form == "channel_last":
        return (1, n // (3 * IMAGE_SIDE), IMAGE_SIDE, 3), (3,)
    return (n,), ()


def aligned(array):
    """A copy of array whose data starts on a 128-byte boundary, as the
    benchmark's buffers (and the runtime's pool blocks) do."""
    raw = np.empty(array.nbytes + 128, dtype=np.uint8)
    offset = (-raw.ctypes.data) % 128
    out = raw[offset:offset + array.nbytes].view(array.dtype).reshape(array.shape)
    out[...] = array
    return out


def numpy_time_us(op, dtype, form, n, reps):
    ls, rs = shapes(form, n)
    a = (np.arange(np.prod(ls, dtype=np.int64)) % 251).astype(dtype).reshape(ls)
    b = (np.arange(max(1, int(np.prod(rs, dtype=np.int64)))) % 13).astype(dtype).reshape(rs)
    a, b = aligned(a), aligned(b)
    c = aligned(np.zeros(np.broadcast_shapes(ls, rs), dtype=dtype))
    f = OPS[op]
    number = max(1, int(2e7 // n))
    with_out = min(timeit.repeat(lambda: f(a, b, out=c), number=number, repeat=reps)) / number * 1e6
    alloc = min(timeit.repeat(lambda: f(a, b), number=number, repeat=reps)) / number * 1e6
    return with_out, alloc


def loadavg():
    return " ".join(open("/proc/loadavg").read().split()[:3])


TORCH_OPS = {"Add": "add", "Sub": "sub", "Mul": "mul", "Maximum": "maximum"}


def torch_time_us(op, dtype, form, n, reps):
    """PyTorch on one thread, writing into a preallocated output."""
    torch.set_num_threads(1)
    ls, rs = shapes(form, n)
    a = torch.from_numpy(aligned((np.arange(np.prod(ls, dtype=np.int64)) % 251).astype(dtype).reshape(ls)))
    b = torch.from_numpy(aligned((np.arange(max(1, int(np.prod(rs, dtype=np.int64)))) % 13).astype(dtype)
                                 .reshape(rs)))
    c = torch.from_numpy(aligned(np.zeros(np.broadcast_shapes(ls, rs), dtype=dtype)))
    f = getattr(torch, TORCH_OPS[op])
    number = max(1, int(2e7 // n))
    return min(timeit.repeat(lambda: f(a, b, out=c), number=number, repeat=reps)) / number * 1e6


def main():
    if "--reduce" in sys.argv[1:]:
        # The reductions against numpy and PyTorch: compare_reduce.py.
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import compare_reduce
        return compare_reduce.main([a for a in sys.argv[1:] if a != "--reduce"])
    if "--concat" in sys.argv[1:]:
        # Concat of four large tensors against PyTorch's torch.cat: compare_concat.py.
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import compare_concat
        return compare_concat.main([a for a in sys.argv[1:] if a != "--concat"])
    if "--grid-sample" in sys.argv[1:]:
        # The grid sampler against PyTorch on one thread: compare_grid_sample.py.
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import compare_grid_sample
        return compare_grid_sample.main([a for a in sys.argv[1:] if a != "--grid-sample"])
    if "--gather" in sys.argv[1:]:
        # Transpose and Gather against PyTorch and numpy: compare_gather.py.
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import compare_gather
        return compare_gather.main([a for a in sys.argv[1:] if a != "--gather"])
    if "--detection-resize" in sys.argv[1:]:
        # Upsample, NMS and ROIAlign against PyTorch and torchvision: compare_detection_resize.py.
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import compare_detection_resize
        return compare_detection_resize.main([a for a in sys.argv[1:] if a != "--detection-resize"])
    if "--topk" in sys.argv[1:]:
        # TopK against torch.topk: compare_topk.py.
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import compare_topk
        return compare_topk.main([a for a in sys.argv[1:] if a != "--topk"])
    default_build = os.environ.get("ZN_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bench", default=os.path.join(default_build, "bin", "bench_binary_ops"))
    parser.add_argument("--base-bench", default=None, help="the benchmark program of a base build, timed alongside")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--filter", default="", help="only the benchmark cases matching this expression")
    args = parser.parse_args()
    if not os.path.exists(args.bench):
        print("benchmark program not found: %s (build target bench_binary_ops)" % args.bench, file=sys.stderr)
        return 2
    if args.base_bench is not None and not os.path.exists(args.base_bench):
        print("base benchmark program not found: %s" % args.base_bench, file=sys.stderr)
        return 2
    if args.rounds < 1 or args.repetitions < 1:
        parser.error("rounds and repetitions must be positive")
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from bench_json import benchmark_times
    best = {}

    def keep(key, t):
        best[key] = min(best.get(key, float("inf")), t)

    print("load average at the start: %s" % loadavg())
    cases = []
    for _ in range(args.rounds):
        try:
            ours = benchmark_times(args.bench, min_time="0.2", repetitions=args.repetitions,
                                   filter_regex=args.filter)
            base = {}
            if args.base_bench is not None:
                base = benchmark_times(args.base_bench, min_time="0.2", repetitions=args.repetitions,
                                       filter_regex=args.filter)
        except RuntimeError as e:
            print(e, file=sys.stderr)
            return 1
        # names are "Add_float/same/65536"
        cases = sorted((name.split("/")[0], name.split("/")[1], int(name.split("/")[2])) for name in ours)
        for key, form, n in cases:
            keep((key, form, n, "ours"), ours["%s/%s/%d" % (key, form, n)])
            if "%s/%s/%d" % (key, form, n) in base:
                keep((key, form, n, "base"), base["%s/%s/%d" % (key, form, n)])
            op, type_name = key.split("_", 1)
            np_t, np_alloc = numpy_time_us(op, TYPES[type_name], form, n, args.repetitions)
            keep((key, form, n, "numpy"), np_t)
            keep((key, form, n, "np-alloc"), np_alloc)
            if torch is not None:
                keep((key, form, n, "torch1"), torch_time_us(op, TYPES[type_name], form, n, args.repetitions))
    print("load average at the end: %s (%d rounds of %d timings each)" % (loadavg(), args.rounds, args.repetitions))
    print("%-22s %-7s %9s %11s %11s %12s %8s %9s %11s %9s" %
          ("operator", "form", "elements", "ours(us)", "numpy(us)", "np-alloc(us)", "ratio", "ours GB/s",
           "torch1t(us)", "vs best") + ("  base(us)  vs base" if args.base_bench is not None else ""))
    worst = None
    worst_best = None
    for key, form, n in cases:
        t = best[(key, form, n, "ours")]
        np_t = best[(key, form, n, "numpy")]
        ls, rs = shapes(form, n)
        itemsize = np.dtype(TYPES[key.split("_", 1)[1]]).itemsize
        moved = (int(np.prod(ls)) + max(1, int(np.prod(rs))) + n) * itemsize
        ratio = np_t / t
        worst = ratio if worst is None else min(worst, ratio)
        line = "%-22s %-7s %9d %11.1f %11.1f %12.1f %7.2fx %9.2f" % (
            key, form, n, t, np_t, best[(key, form, n, "np-alloc")], ratio, moved / t / 1e3)
        if torch is not None:
            th_t = best[(key, form, n, "torch1")]
            vs_best = min(np_t, th_t) / t
            worst_best = vs_best if worst_best is None else min(worst_best, vs_best)
            line += " %11.1f %8.2fx" % (th_t, vs_best)
        if (key, form, n, "base") in best:
            line += " %9.1f %7.2fx" % (best[(key, form, n, "base")], best[(key, form, n, "base")] / t)
        print(line)
    if worst is None:
        print("no benchmark case matched", file=sys.stderr)
        return 1
    print("ratio = numpy time (preallocated output) / our time; above 1 means faster than numpy. Lowest: %.2fx" % worst)
    if torch is not None:
        print("vs best = the faster of numpy and PyTorch on one thread / our time. Lowest: %.2fx" % worst_best)
    if args.base_bench is not None:
        print("vs base = the base build's time / our time; above 1 means faster than the base")
    return 0


if __name__ == "__main__":
    sys.exit(main())
