"""What the comparison scripts share: running a Google Benchmark program and
reading its times, and timing a peer's call."""
import argparse
import json
import os
import subprocess
import timeit


def benchmark_times(path, min_time="0.5", repetitions=1, env=None, filter_regex=""):
    """Runs the benchmark program at path (with env added to the
    environment); {case name: real time in us}, the name without its
    "/real_time" suffix. With repetitions > 1 every case is timed that many
    times (each a mean over at least min_time seconds) and the best is kept,
    as best_us does for a peer. filter_regex, when given, selects the cases.
    RuntimeError when the program or a case fails."""
    argv = [path, "--benchmark_format=json", "--benchmark_min_time=%s" % min_time]
    if repetitions > 1:
        argv.append("--benchmark_repetitions=%d" % repetitions)
    if filter_regex:
        argv.append("--benchmark_filter=%s" % filter_regex)
    proc = subprocess.run(argv, capture_output=True, text=True, env=dict(os.environ, **(env or {})))
    if proc.returncode != 0:
        raise RuntimeError(proc.stderr)
    times = {}
    for b in json.loads(proc.stdout)["benchmarks"]:
        if b.get("error_occurred"):
            raise RuntimeError("benchmark %s failed: %s" % (b["name"], b.get("error_message")))
        if b.get("run_type") == "aggregate":
            continue
        scale = {"us": 1.0, "ms": 1e3, "ns": 1e-3}[b["time_unit"]]
        name = b["name"].rsplit("/real_time", 1)[0]
        times[name] = min(times.get(name, float("inf")), b["real_time"] * scale)
    return times


def best_us(f, reps, number=5):
    """The best of reps rounds of number calls of f, per call, in us."""
    return min(timeit.repeat(f, number=number, repeat=reps)) / number * 1e6


def comparison_args(doc, program, argv, threads):
    """The options every comparison script takes: --bench (the benchmark
    program, by default build/bin/<program>, or under $ZN_BUILD_DIR),
    --repetitions and --threads (the peer's thread count)."""
    default_build = os.environ.get("ZN_BUILD_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                                                "build"))
    parser = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bench", default=os.path.join(default_build, "bin", program))
    parser.add_argument("--repetitions", type=int, default=7)
    parser.add_argument("--threads", type=int, default=threads)
    return parser.parse_args(argv)


def load_text():
    """The machine's load, for the last line of a comparison."""
    return "Load average: %.2f %.2f %.2f on %d CPUs" % (os.getloadavg() + (os.cpu_count(),))
