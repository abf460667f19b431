#!/usr/bin/python3
"""Runs the reduction benchmark (Sum, Max, Mean of a float32 [64, 256, 1024]
tensor over axis 0, 1, 2 and all axes) and the same cases in numpy and in
PyTorch, and prints the three times and the ratios for each case.

usage: compare_reduce.py [--bench PATH] [--base-build DIR] [--rounds N] [--repetitions N] [--threads N]
                         [--huge-pages]
PATH defaults to build/bin/bench_reduce (or $ZN_BUILD_DIR/bin/...).
--base-build adds DIR/bin/bench_reduce (another build of ours, e.g. of the
main branch) to every round, and its time and ours over it to the table.
--huge-pages puts our input on huge pages as numpy puts the peers' (a base
build older than the option ignores it). Ours and
PyTorch run on N threads, by default the thread count of one compute pool of
the operators (8; ours through ZN_COMPUTE_THREADS, 1 to 8). numpy and PyTorch
write into preallocated outputs.
The three are timed in interleaved rounds (our benchmark program, then the
peers, then the next round), each round the best of --repetitions timings
per case, and every figure printed is the best over all rounds: on a shared,
loaded machine this compares the three under the same load.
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
OPS = ["Sum", "Max", "Mean"]


def run_benchmark(path, reps, threads, huge_pages=False):
    """{(op, case): us} from names such as "Sum_float/axis0"."""
    env = {"ZN_COMPUTE_THREADS": str(threads), "ZN_BENCH_HUGE_PAGES": "1" if huge_pages else "0"}
    times = benchmark_times(path, min_time="0.1", repetitions=reps, env=env)
    return {(name.split("/")[0].split("_")[0], name.split("/")[1]): t for name, t in times.items()}


def peer_rules():
    """({(op, case): (numpy call, PyTorch call or None)}, the torch module or
    None); each call writes into its own preallocated output."""
    x = (np.arange(np.prod(SHAPE)) % 251).astype(np.float32).reshape(SHAPE) * np.float32(0.25)
    try:
        import torch
        tx = torch.from_numpy(x)
    except ImportError:
        torch = None
    rules = {}
    for op in OPS:
        np_rule = {"Sum": np.sum, "Max": np.max, "Mean": np.mean}[op]
        for case, axes in AXES.items():
            out = np.empty(np.sum(x, axis=axes).shape, np.float32)
            np_call = (lambda f, a, o: lambda: f(x, axis=a, out=o))(np_rule, axes, out)
            t_call = None
            if torch is not None:
                t_rule = {"Sum": torch.sum, "Max": torch.amax, "Mean": torch.mean}[op]
                tout = torch.from_numpy(np.empty_like(out))
                t_call = (lambda f, a, o: lambda: f(tx, dim=a, out=o))(t_rule, axes, tout)
            rules[(op, case)] = (np_call, t_call)
    return rules, torch


def loadavg():
    return " ".join(open("/proc/loadavg").read().split()[:3])


def main(argv=None):
    default_build = os.environ.get("ZN_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bench", default=os.path.join(default_build, "bin", "bench_reduce"))
    parser.add_argument("--base-build", default="", help="another build of ours to measure alongside")
    parser.add_argument("--huge-pages", action="store_true", help="our input on huge pages, as numpy's")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--threads", type=int, default=POOL_THREADS)
    args = parser.parse_args(argv)
    programs = {"ours": args.bench}
    if args.base_build:
        programs["base"] = os.path.join(args.base_build, "bin", "bench_reduce")
    for path in programs.values():
        if not os.path.exists(path):
            print("benchmark program not found: %s (build target bench_reduce)" % path, file=sys.stderr)
            return 2
    rules, torch = peer_rules()
    best = {}

    def keep(key, t):
        best[key] = min(best.get(key, float("inf")), t)

    print("load average at the start: %s" % loadavg())
    for _ in range(max(1, args.rounds)):
        try:
            runs = {who: run_benchmark(path, args.repetitions, args.threads, args.huge_pages)
                    for who, path in programs.items()}
        except RuntimeError as e:
            print(e, file=sys.stderr)
            return 1
        for key, (np_call, t_call) in rules.items():
            for who, times in runs.items():
                keep(key + (who,), times[key])
            keep(key + ("numpy",), best_us(np_call, args.repetitions))
            if t_call is not None:
                torch.set_num_threads(args.threads)
                keep(key + ("torch",), best_us(t_call, args.repetitions))
                # On a shared machine one thread can beat eight: printed for context.
                torch.set_num_threads(1)
                keep(key + ("torch1",), best_us(t_call, args.repetitions))
    print("load average at the end: %s (%d rounds of %d timings each)" % (loadavg(), args.rounds, args.repetitions))
    base_head = "%10s %10s" % ("base(us)", "ours/base") if args.base_build else ""
    print("%-6s %-6s %10s %10s %10s %10s %11s %10s %s" % ("op", "axes", "ours(us)", "numpy(us)", "torch(us)",
                                                          "ours/torch", "torch1t(us)", "numpy/ours", base_head))
    for op in OPS:
        for case in AXES:
            t = best[(op, case, "ours")]
            np_t = best[(op, case, "numpy")]
            torch_t = best.get((op, case, "torch"))
            if torch_t:
                torch_text = "%10.1f %9.2fx %11.1f" % (torch_t, t / torch_t, best[(op, case, "torch1")])
            else:
                torch_text = "%10s %10s %11s" % ("-", "-", "-")
            base_text = ""
            if args.base_build:
                base_t = best[(op, case, "base")]
                base_text = "%10.1f %9.2fx" % (base_t, t / base_t)
            print("%-6s %-6s %10.1f %10.1f %s %9.2fx %s" % (op, case, t, np_t, torch_text, np_t / t, base_text))
    base_note = "; ours/base: below 1 means faster than the base build" if args.base_build else ""
    print("ours/torch: our time over PyTorch's, both on %d threads (at most 1.0 is the goal); torch1t: PyTorch on "
          "one thread; numpy/ours: above 1 means faster than numpy%s." % (args.threads, base_note))
    return 0


if __name__ == "__main__":
    sys.exit(main())
