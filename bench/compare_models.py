#!/usr/bin/python3
"""Runs the sample models through our runtime (the runtime API, the simple
graph C interface and zno_executor) and the same graphs in numpy and in
PyTorch (1 thread, the compute pool's thread count and all threads), at 1, 2, 4 and 8 streams, in interleaved
rounds, and prints runs per second, median and 99th percentile latency of
each, the ratios against our runtime API and a breakdown of one run.

usage: compare_models.py [--build DIR] [--base-build DIR] [--rounds N]
                         [--seconds S] [--models a,b] [--streams 1,2,4,8]

DIR defaults to ./build (or $ZN_BUILD_DIR). --base-build adds our runtime
from another build (say, of the commit before a change) to the same
interleaved rounds, as the peers "<name>@base". A stream of numpy or PyTorch is
one process running the graph in a loop (the interpreter lock would serialise
threads), with preallocated outputs (out=...) as our runtime has. Figures are
medians over the rounds; the machine load (os.getloadavg) is printed with
them, since other work on the machine moves every figure.
"""
import argparse
import json
import multiprocessing as mp
import os
import re
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
import zno_reference as ref  # noqa: E402  (the samples' own reader and input maker)

try:
    import torch
except ImportError:  # the comparison runs without the PyTorch columns
    torch = None


# ---- The sample graphs in numpy and PyTorch -------------------------------------------------

def sample_inputs(desc_path):
    """Seeded inputs of a sample as the sample build makes them."""
    desc = ref.load_description(desc_path)
    return desc, ref.make_inputs(desc, seed=1)


def constants(desc):
    return {c["name"]: ref.constant(c) for c in desc.get("constants", [])}


def make_graph(name, desc, inputs, lib):
    """A function running one pass of the sample with preallocated outputs."""
    k = constants(desc)
    if lib == "numpy":
        x = {n: np.ascontiguousarray(v) for n, v in inputs.items()}
        if name == "postprocess":
            f, b, zero, thr = x["features"], x["bias"], k["zero"], k["threshold"]
            s, relu, mask = np.empty_like(f), np.empty_like(f), np.empty(f.shape, dtype=bool)

            def run():
                np.add(f, b, out=s)
                np.maximum(s, zero, out=relu)
                relu.reshape(2, -1)
                np.greater(s, thr, out=mask)
            return run
        if name == "preprocess":
            img, mean, scale = x["image"], k["mean"], k["scale"]
            c, y = np.empty_like(img), np.empty_like(img)

            def run():
                np.subtract(img, mean, out=c)
                np.multiply(c, scale, out=y)
            return run
        a, b = x["a"], x["b"]
        y = np.empty_like(a)
        return lambda: np.add(a, b, out=y)
    t = {n: torch.from_numpy(np.ascontiguousarray(v)) for n, v in inputs.items()}
    kt = {n: torch.from_numpy(v) for n, v in k.items()}
    if name == "postprocess":
        f, b, zero, thr = t["features"], t["bias"], kt["zero"], kt["threshold"]
        s, relu, mask = torch.empty_like(f), torch.empty_like(f), torch.empty(f.shape, dtype=torch.bool)

        def run():
            torch.add(f, b, out=s)
            torch.maximum(s, zero, out=relu)
            relu.reshape(2, -1)
            torch.gt(s, thr, out=mask)
        return run
    if name == "preprocess":
        img, mean, scale = t["image"], kt["mean"], kt["scale"]
        c, y = torch.empty_like(img), torch.empty_like(img)

        def run():
            torch.sub(img, mean, out=c)
            torch.mul(c, scale, out=y)
        return run
    a, b = t["a"], t["b"]
    y = torch.empty_like(a)
    return lambda: torch.add(a, b, out=y)


def pool_threads():
    """Threads of our compute pool an operator call uses: ZN_COMPUTE_THREADS
    (1 to 8) or 8, as the operator library reads it."""
    v = os.environ.get("ZN_COMPUTE_THREADS", "")
    return int(v) if v.isdigit() and 1 <= int(v) <= 8 else 8


def stream_worker(name, desc_path, lib, threads, seconds, start, queue):
    if lib != "numpy":
        torch.set_num_threads(threads)
    desc, inputs = sample_inputs(desc_path)
    run = make_graph(name, desc, inputs, lib)
    warm_end = time.perf_counter() + 0.2
    for _ in range(50):  # warm caches and pools, for at most 0.2 s
        run()
        if time.perf_counter() > warm_end:
            break
    lat = []
    start.wait()
    t_end = time.perf_counter() + seconds
    now = time.perf_counter_ns
    while True:
        t0 = now()
        run()
        lat.append(now() - t0)
        if len(lat) % 16 == 0 and time.perf_counter() > t_end:
            break
    queue.put(lat)


def measure_python(name, desc_path, lib, threads, streams, seconds):
    ctx = mp.get_context("fork")
    start = ctx.Barrier(streams + 1)
    queue = ctx.Queue()
    procs = [ctx.Process(target=stream_worker, args=(name, desc_path, lib, threads, seconds, start, queue))
             for _ in range(streams)]
    for p in procs:
        p.start()
    start.wait()
    t0 = time.perf_counter()
    lat = [queue.get() for _ in procs]
    wall = time.perf_counter() - t0
    for p in procs:
        p.join()
    all_lat = np.sort(np.concatenate([np.array(x, dtype=np.float64) for x in lat])) / 1e3
    return {"runs_per_s": len(all_lat) / wall, "p50_us": float(all_lat[len(all_lat) // 2]),
            "p99_us": float(all_lat[min(len(all_lat) - 1, len(all_lat) * 99 // 100)])}


# ---- Our runtime -------------------------------------------------------------------------

def run_bench(bench, pattern, seconds):
    # The report goes to a file: the runtime prints its own lines on stdout.
    with tempfile.NamedTemporaryFile(suffix=".json") as report:
        proc = subprocess.run([bench, "--benchmark_out_format=json", "--benchmark_out=" + report.name,
                               "--benchmark_filter=" + pattern, "--benchmark_min_time=%g" % seconds],
                              capture_output=True, text=True)
        if proc.returncode != 0:
            raise RuntimeError("%s failed: %s" % (bench, proc.stderr[-2000:]))
        doc = json.load(open(report.name))
    out = {}
    for b in doc["benchmarks"]:
        if b.get("error_occurred"):
            raise RuntimeError("benchmark %s failed: %s" % (b["name"], b.get("error_message")))
        out[b["name"]] = b
    return out


def measure_ours(bench, api, name, streams, seconds):
    pattern = "^Model/%s/%s/real_time/threads:%d$" % (api, name, streams)
    res = run_bench(bench, pattern, seconds)
    b = next(iter(res.values()))
    return {"runs_per_s": b["items_per_second"], "p50_us": b["p50_us"], "p99_us": b["p99_us"]}


def measure_executor(executor, model_path, streams, seconds):
    proc = subprocess.run([executor, "-r", model_path, "-m", "perf", "-d", "0", "-s", str(streams),
                           "-u", str(max(1, int(round(seconds))))], capture_output=True, text=True)
    m = re.search(r"fps avg: ([0-9.]+)", proc.stdout)
    if proc.returncode != 0 or m is None:
        raise RuntimeError("zno_executor failed: %s %s" % (proc.stdout[-1000:], proc.stderr[-1000:]))
    return {"runs_per_s": float(m.group(1)), "p50_us": float("nan"), "p99_us": float("nan")}


def breakdown(bench, seconds):
    """Parts/* of bench_models: name (without /real_time) -> microseconds, or
    for the real runs (Parts/run, Parts/async_run) a dict of their medians:
    run (the caller's time), graph (the runtime's own time of the graph run)
    and api (the difference)."""
    res = run_bench(bench, "^Parts/", seconds)
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}
    out = {}
    for k, v in res.items():
        key = k.replace("/real_time", "")
        if "run_us" in v:
            out[key] = {"run": v["run_us"], "graph": v["graph_us"], "api": v["api_us"]}
        else:
            out[key] = v["real_time"] * scale[v["time_unit"]]
    return out


def main():
    build = os.environ.get("ZN_BUILD_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build"))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=build)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=1.0, help="time of one measurement")
    parser.add_argument("--models", default="postprocess,preprocess")
    parser.add_argument("--streams", default="1,2,4,8")
    parser.add_argument("--no-executor", action="store_true", help="leave zno_executor out")
    parser.add_argument("--base-build", default="", help="another build of ours to measure alongside")
    args = parser.parse_args()
    bench = os.path.join(args.build, "bin", "bench_models")
    executor = os.path.join(args.build, "bin", "zno_executor")
    examples = os.path.join(args.build, "examples")
    if not os.path.exists(bench):
        print("benchmark program not found: %s (build target bench_models)" % bench, file=sys.stderr)
        return 2
    models = [m for m in args.models.split(",") if m]
    streams = [int(s) for s in args.streams.split(",") if s]
    if args.rounds < 1 or args.seconds <= 0 or not models or any(s < 1 for s in streams):
        parser.error("rounds, seconds and streams must be positive")
    peers = ["runtime_api", "simplegraph"]
    if not args.no_executor and os.path.exists(executor):
        peers.append("zno_executor")
    builds = {"": (bench, executor)}
    if args.base_build:
        builds["@base"] = (os.path.join(args.base_build, "bin", "bench_models"),
                           os.path.join(args.base_build, "bin", "zno_executor"))
        peers += [p + "@base" for p in list(peers)]
    peers.append("numpy")
    all_threads = os.cpu_count() or 1
    pool = pool_threads()
    if torch is not None:
        peers += ["torch_1t", "torch_pool", "torch_all"]

    load_before = os.getloadavg()
    results = {}  # (model, streams, peer) -> list of measurements
    parts = []
    for rnd in range(args.rounds):
        for name in models:
            desc_path = os.path.join(examples, name + ".json")
            for s in streams:
                for peer in peers:
                    kind, _, tag = peer.partition("@")
                    which_bench, which_executor = builds["@" + tag if tag else ""]
                    if kind in ("runtime_api", "simplegraph"):
                        r = measure_ours(which_bench, kind, name, s, args.seconds)
                    elif kind == "zno_executor":
                        r = measure_executor(which_executor, os.path.join(examples, name + ".zno"), s, args.seconds)
                    elif peer == "numpy":
                        r = measure_python(name, desc_path, "numpy", 1, s, args.seconds)
                    else:
                        threads = {"torch_1t": 1, "torch_pool": pool}.get(peer, all_threads)
                        r = measure_python(name, desc_path, "torch", threads, s, args.seconds)
                    results.setdefault((name, s, peer), []).append(r)
        parts.append(breakdown(bench, min(args.seconds, 0.5)))
    load_after = os.getloadavg()

    def med(xs, key):
        v = sorted(x[key] for x in xs)
        return v[len(v) // 2]

    print("load average (1/5/15 min): before %.1f %.1f %.1f, after %.1f %.1f %.1f; %d cores; %d rounds of %.1f s"
          % (load_before + load_after + (all_threads, args.rounds, args.seconds)))
    print("torch_pool: PyTorch on our compute pool's %d threads; torch_all: on all %d cores" % (pool, all_threads))
    print("%-12s %3s %-18s %12s %10s %10s %12s %12s" %
          ("model", "str", "peer", "runs/s", "p50 us", "p99 us", "api/peer", "vs 1 stream"))
    for name in models:
        for s in streams:
            api = med(results[(name, s, "runtime_api")], "runs_per_s")
            for peer in peers:
                xs = results[(name, s, peer)]
                rate = med(xs, "runs_per_s")
                one = med(results[(name, streams[0], peer)], "runs_per_s")
                print("%-12s %3d %-18s %12.0f %10.1f %10.1f %11.2fx %11.2fx" %
                      (name, s, peer, rate, med(xs, "p50_us"), med(xs, "p99_us"), api / rate, rate / one))
    print("api/peer: our runtime API's runs/s over the peer's (above 1: we are faster);"
          " vs 1 stream: runs/s over the same peer's at %d stream(s)" % streams[0])

    def part(key, field=None):
        """Median over rounds of one part (None when this build has no such part)."""
        xs = [p[key] if field is None else p[key][field] for p in parts if key in p]
        return sorted(xs)[len(xs) // 2] if xs else None

    print("\nwhere a run of one stream goes (real runs; medians over rounds, microseconds):")
    for name in models:
        run, graph, api = (part("Parts/run/" + name, f) for f in ("run", "graph", "api"))
        if run is None:
            continue
        arun = part("Parts/async_run/" + name, "run")
        ops = part("Parts/operators/" + name)
        mapping = part("Parts/map_unmap_io/" + name)
        copies = part("Parts/device_copy_outputs/" + name)
        print("  %s: synchronous run %.1f = runtime API around the graph run %.1f + graph run %.1f"
              % (name, run, api, graph))
        print("  %s  in the graph run: its CPU operators (timed alone) %.1f; device calls for the caller's memory"
              " (timed alone): map+unmap of every input and output %.1f, a copy of every output %.1f"
              % (" " * len(name), ops, mapping, copies))
        print("  %s  asynchronous run %.1f: hand-off to the runner thread and back %.1f"
              % (" " * len(name), arun, arun - run))
    print("  (Parts/run times each run twice: by the caller and by the runtime itself. The operators, map/unmap and"
          " copies are the calls a run makes, timed alone: they show which share moved, not an exact sum)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
