#!/usr/bin/python3
"""Loads generated models shaped as real models are (large weights, small
inputs and outputs: y = w[ids] + x, an embedding table w of float32 ones
whose size is the model's, 8 int32 ids and x of 8 x 64 float32) through our
runtime API and the same model as an ONNX file through ONNX Runtime, side by
side in interleaved rounds, and prints each load's time, MiB/s and the peak
memory it adds, with one read of the model file and its CRC-32 check as the
bound a load cannot beat. After its figures are taken, each load runs the
model once on inputs of zeros and must give w[0] (a sum of 512): a load that
fails, or a model that then does not run, ends the benchmark with the reason.

usage: compare_load.py [--build DIR] [--sizes 16,64,256] [--rounds N]
                       [--ort-dir DIR] [--install-ort] [--work DIR]

DIR defaults to ./build (or $ZN_BUILD_DIR). Each figure is one process
(build/bin/bench_load for ours and the read, node for ONNX Runtime) that
first loads a tiny model of the same form, so that libraries, the emulated
die and the runtimes' own start-up are outside the figure; the peak memory
added is the process's peak resident size during the load less its resident
size before (the peak is reset through /proc/self/clear_refs first). Ours
is Zno::LoadZnoModel: reading the model file, decoding its graph document,
placing the weights in their layer, and making the model-file object's
context (its working memory is that of the small inputs and outputs, so
every size fits the emulated device's 1 GiB). Figures are medians over the
rounds.

ONNX Runtime is onnxruntime-node under --ort-dir (default
$XDG_CACHE_HOME/znrt-bench, i.e. ~/.cache/znrt-bench); --install-ort installs
it there with npm (its prebuilt CPU library; the GPU download is skipped).
Without it the ONNX Runtime columns are left out. The goals printed with the
ratios: our load at most ONNX Runtime's time and within 3x of the read with
its check; the memory it adds at most 2x the constant.
"""
import argparse
import json
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile

from ort_peer import field, ort_module, run_json, vfield

MIB = 1 << 20

# ---- The models ------------------------------------------------------------------------------

# Ids and rows of x: a small batch, as a real model's inputs are.
IDS = 8
WIDTH = 64
RUN_SUM = IDS * WIDTH  # y = w[0] + 0 on inputs of zeros, w all ones
HX_SUCCESS = 1040000
# One load and run of one process; the largest model loads in seconds.
DEADLINE = 600


def table_rows(size_mib):
    return max(IDS, size_mib * MIB // (4 * WIDTH))


def description(rows):
    return {"name": "load",
            "inputs": [{"name": "ids", "dtype": "int32", "shape": [IDS]},
                       {"name": "x", "dtype": "float32", "shape": [IDS, WIDTH]}],
            "constants": [{"name": "w", "dtype": "float32", "shape": [rows, WIDTH], "fill": {"value": 1}}],
            "layers": [{"op": "Gather", "inputs": ["w", "ids"], "outputs": ["e"]},
                       {"op": "Add", "inputs": ["e", "x"], "outputs": ["y"]}],
            "outputs": ["y"]}








def onnx_model(rows):
    """An ONNX model (IR 8, opset 13) of y = Gather(w, ids) + x with w an
    initializer of rows x 64 float32 ones, written field by field from
    onnx.proto."""
    float_type, int32_type = 1, 6

    def value_info(name, elem, dims):
        shape = b"".join(field(1, vfield(1, d)) for d in dims)                 # TensorShapeProto.dim
        tensor_type = vfield(1, elem) + field(2, shape)                        # TypeProto.Tensor
        return field(1, name.encode()) + field(2, field(1, tensor_type))       # ValueInfoProto

    gather = field(1, b"w") + field(1, b"ids") + field(2, b"e") + field(3, b"gather") + field(4, b"Gather")
    add = field(1, b"e") + field(1, b"x") + field(2, b"y") + field(3, b"add") + field(4, b"Add")
    weights = struct.pack("<f", 1.0) * (rows * WIDTH)
    initializer = vfield(1, rows) + vfield(1, WIDTH) + vfield(2, float_type) + field(8, b"w") + field(9, weights)
    graph = (field(1, gather) + field(1, add) + field(2, b"load") + field(5, initializer)
             + field(11, value_info("ids", int32_type, [IDS])) + field(11, value_info("x", float_type, [IDS, WIDTH]))
             + field(12, value_info("y", float_type, [IDS, WIDTH])))
    opset = field(1, b"") + vfield(2, 13)
    return vfield(1, 8) + field(2, b"compare_load") + field(7, graph) + field(8, opset)


def make_models(build, work, sizes_mib):
    """{size: (zno, onnx)} in work, size 0 being the tiny warm-up model."""
    zno_build = os.path.join(build, "bin", "zno_build")
    models = {}
    for size in [0] + sizes_mib:
        rows = table_rows(size)
        base = os.path.join(work, "table_%d" % size)
        if not os.path.exists(base + ".zno"):
            with open(base + ".json", "w") as f:
                json.dump(description(rows), f)
            subprocess.run([zno_build, base + ".json", base + ".zno"], check=True)
        if not os.path.exists(base + ".onnx"):
            with open(base + ".onnx.tmp", "wb") as f:
                f.write(onnx_model(rows))
            os.replace(base + ".onnx.tmp", base + ".onnx")
        models[size] = (base + ".zno", base + ".onnx")
    return models


# ---- The runs --------------------------------------------------------------------------------

ORT_SCRIPT = r"""
const fs = require("fs");
const ort = require(process.argv[2]);
const kib = (key) => Number(fs.readFileSync("/proc/self/status", "utf8").match(new RegExp(key + ":\\s*(\\d+)"))[1]);
(async () => {
  await (await ort.InferenceSession.create(process.argv[3])).release();
  fs.writeFileSync("/proc/self/clear_refs", "5");  // the peak starts over from the present size
  const before = kib("VmRSS");
  const start = process.hrtime.bigint();
  const session = await ort.InferenceSession.create(process.argv[4]);
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  const added = kib("VmHWM") - before;
  const ids = Number(process.argv[5]), width = Number(process.argv[6]);
  const feeds = {ids: new ort.Tensor("int32", new Int32Array(ids), [ids]),
                 x: new ort.Tensor("float32", new Float32Array(ids * width), [ids, width])};
  const y = (await session.run(feeds)).y.data;
  let sum = 0;
  for (const v of y) sum += v;
  console.log(JSON.stringify({seconds: seconds, peak_added_kib: added, status: 0, run_status: 0, output_sum: sum}));
  await session.release();
})().catch((e) => { console.error(e); process.exit(1); });
"""






def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__.split("\n\n", 1)[1])
    parser.add_argument("--build", default=os.environ.get("ZN_BUILD_DIR", "build"))
    parser.add_argument("--sizes", default="16,64,256", help="constant sizes in MiB (default 16,64,256)")
    parser.add_argument("--rounds", type=int, default=5)
    cache = os.environ.get("XDG_CACHE_HOME", os.path.join(os.path.expanduser("~"), ".cache"))
    parser.add_argument("--ort-dir", default=os.path.join(cache, "znrt-bench"))
    parser.add_argument("--install-ort", action="store_true")
    parser.add_argument("--work", help="folder for the generated models (default: a temporary one, removed)")
    args = parser.parse_args()
    try:
        sizes = [int(s) for s in args.sizes.split(",") if s]
    except ValueError:
        parser.error("--sizes takes sizes in MiB such as 16,64,256")
    if not sizes or any(s <= 0 for s in sizes) or args.rounds < 1:
        parser.error("sizes and rounds must be positive")
    build = os.path.abspath(args.build)
    bench = os.path.join(build, "bin", "bench_load")
    if not os.access(bench, os.X_OK):
        sys.exit("compare_load: %s not built (cmake --build %s --target bench_load zno_build)" % (bench, build))
    ort = ort_module(args.ort_dir, args.install_ort, "compare_load")

    work = args.work or tempfile.mkdtemp(prefix="znload-")
    os.makedirs(work, exist_ok=True)
    try:
        models = make_models(build, work, sizes)
        run_dir = os.path.join(work, "run")
        os.makedirs(run_dir, exist_ok=True)
        env = dict(os.environ, ZN_EMU_ROOT=os.path.join(work, "emu"))
        script = os.path.join(work, "ort_load.js")
        with open(script, "w") as f:
            f.write(ORT_SCRIPT)
        peers = ["ours", "read+crc"] + (["ort"] if ort else [])
        results = {(size, peer): [] for size in sizes for peer in peers}
        warm_zno, warm_onnx = models[0]
        for r in range(args.rounds):
            for size in sizes:
                zno, onnx = models[size]
                for peer in peers:
                    if peer == "ours":
                        argv = [bench, "--warmup", warm_zno, "--run", zno]
                    elif peer == "read+crc":
                        argv = [bench, "--warmup", warm_zno, "--read-crc", zno]
                    else:
                        argv = ["node", script, ort, warm_onnx, onnx, str(IDS), str(WIDTH)]
                    result = run_json(argv, env, run_dir, DEADLINE)
                    ran = {"ours": HX_SUCCESS, "ort": 0}.get(peer)
                    if ran is not None and (result.get("run_status") != ran or result.get("output_sum") != RUN_SUM):
                        raise RuntimeError("%s: the %d MiB model loaded but its run gave %s (want a sum of %d)"
                                           % (peer, size, result, RUN_SUM))
                    results[(size, peer)].append(result)
            print("round %d of %d done (load average %.1f)" % (r + 1, args.rounds, os.getloadavg()[0]),
                  file=sys.stderr)
        report(sizes, peers, results, models)
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


def report(sizes, peers, results, models):
    def med(size, peer, key):
        return statistics.median(x[key] for x in results[(size, peer)])

    print("load of a model of one float32 weight table, then one run of it (load figures, medians; machine"
          " load %.1f)" % os.getloadavg()[0])
    head = "%8s %10s" % ("weights", "file")
    for peer in peers:
        head += " | %-8s %7s %8s %9s" % (peer, "s", "MiB/s", "peak+MiB")
    print(head + " | ours/ort  ours/read  peak/const")
    for size in sizes:
        file_mib = os.path.getsize(models[size][0]) / MIB
        line = "%5d MiB %6.1f MiB" % (size, file_mib)
        for peer in peers:
            s = med(size, peer, "seconds")
            line += " | %-8s %7.3f %8.0f %9.1f" % ("", s, size / s, med(size, peer, "peak_added_kib") / 1024)
        ours = med(size, "ours", "seconds")
        ratio_ort = "%8.2f" % (ours / med(size, "ort", "seconds")) if "ort" in peers else "%8s" % "-"
        line += " | %s  %9.2f  %10.2f" % (ratio_ort, ours / med(size, "read+crc", "seconds"),
                                          med(size, "ours", "peak_added_kib") / 1024 / size)
        print(line)
    print("goals: ours/ort <= 1, ours/read <= 3, peak/const <= 2")


if __name__ == "__main__":
    main()
